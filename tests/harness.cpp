/*
 * Runs programs as child processes under a time limit, and builds the byte images they are tested
 * on: records, DOS tables and GPT disks. start() forks a child and returns its pid, pipe and
 * deadline, and finish() drains the pipe, reaps the child and reads its stderr; run(), the traced
 * runs, the install and the loop device commands all go through this pair. The builders write
 * little-endian fields at fixed offsets and compute a checksum only once the bytes it covers are
 * in place. check_case() joins the two halves: it writes a device file, runs the tool on it and
 * compares output, status and the file left behind.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

temp_dir::temp_dir() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/factory-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  // The overload that takes an error code reports a failed removal there instead of throwing,
  // which a destructor must not do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened gives nullopt and an empty one gives "", so callers can tell a
// missing file from one without bytes.
std::optional<std::string> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out)
    throw std::runtime_error("cannot write " + path);
}

// The newline that ends the text adds no empty line, but one in the middle counts: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Walks PATH as a shell would, except that empty entries are skipped. It looks only for execute
// permission and starts nothing.
bool have_program(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string directory; std::getline(directories, directory, ':');)
    if (!directory.empty() &&
        access((directory + "/" + name).c_str(), X_OK) == 0)
      return true;
  return false;
}

// Stdout comes back through a pipe, so that a limit on the size of the
// child's files leaves it alone; stderr goes to a file.
running start(const std::vector<std::string> &argv,
              const run_options &options) {
  running child;
  child.program = argv.at(0);
  child.bound = options.bound;
  // The clock starts here and not in finish(), so time spent on other children between the two
  // calls counts against this one's bound.
  child.deadline = std::chrono::steady_clock::now() + options.bound;
  child.capture = std::make_unique<temp_dir>();
  const std::string err_path = child.capture->file("err");
  std::vector<char *> args;
  // The pointers lead into the caller's strings, which the forked child has its own copy of until
  // exec replaces it. exec needs the null at the end to know where the list stops.
  for (const std::string &arg : argv)
    args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  // An added variable replaces an inherited one of its name: the dynamic
  // loader takes the last of two, getenv the first.
  std::vector<char *> environment;
  for (const std::string &variable : options.environment)
    environment.push_back(const_cast<char *>(variable.c_str()));
  for (char **variable = environ; *variable != nullptr; variable++) {
    const std::string inherited = *variable;
    // The name keeps its '=', so an added "PATH=/x" replaces "PATH=..." but leaves "PATH_INFO=..."
    // alone.
    const std::string name = inherited.substr(0, inherited.find('=') + 1);
    bool replaced = false;
    for (const std::string &added : options.environment)
      replaced = replaced || added.rfind(name, 0) == 0;
    if (!replaced)
      environment.push_back(*variable);
  }
  environment.push_back(nullptr);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0)
    throw std::runtime_error("pipe failed");

  pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A group of its own, so that a child past its bound is killed with all
    // it started (strace and its tracee, a shell and its commands).
    setpgid(0, 0);
    close(pipe_fds[0]);
    // With a stdout_path the child drops its write end of the pipe, so finish() sees the output
    // end at once and goes on to wait for the exit. The file must exist already, as the open does
    // not create it.
    int out = options.stdout_path.empty()
                  ? pipe_fds[1]
                  : open(options.stdout_path.c_str(), O_WRONLY);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open(options.stdin_path.empty() ? "/dev/null"
                                             : options.stdin_path.c_str(),
                  O_RDONLY);
    // A child that cannot be set up leaves with 126, here and below. It uses _exit so that buffers
    // and exit handlers copied from the test process are not run a second time.
    if (out < 0 || err < 0 || in < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        dup2(in, 0) < 0)
      _exit(126);
    // Descriptors 0 to 2 are the ones just put in place and must stay open. Without a stdout_path,
    // out is the pipe's write end and comes up twice; the second close merely fails.
    for (int fd : {out, err, in, pipe_fds[1]})
      if (fd > 2)
        close(fd);
    // An ignored signal stays ignored across exec, so the program itself meets EFBIG. The limit
    // also covers the stderr file, but not the pipe.
    if (options.file_size_limit) {
      const rlimit limit{*options.file_size_limit, *options.file_size_limit};
      if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR ||
          setrlimit(RLIMIT_FSIZE, &limit) != 0)
        _exit(126);
    }
    // This comes after the opens, so relative stdin and stdout paths are taken from the test's own
    // directory and not from cwd.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
      _exit(126);
    if (options.umask)
      umask(static_cast<mode_t>(*options.umask));
    // The user is changed last, because without root the process could no longer drop its groups
    // or change its gid. The files above were opened before that, with the test's own rights.
    if (options.uid && (setgroups(0, nullptr) != 0 ||
                        setgid(*options.uid) != 0 || setuid(*options.uid) != 0))
      _exit(126);
    // The program is looked up on the test's own PATH; a PATH in options.environment reaches the
    // program but does not change which one is found.
    execvpe(args[0], args.data(), environment.data());
    // Reached only when exec fails; 127 is also what a shell returns for a command it cannot find.
    _exit(127);
  }
  // While the parent held this end open, reading the pipe would never come to an end. Closing it
  // here also keeps it out of children started later.
  close(pipe_fds[1]);
  child.pid = pid;
  child.out_fd = pipe_fds[0];
  return child;
}

// To be called once for each child: it closes the pipe and reaps the pid but leaves both numbers
// in child, so a second call would fail in waitpid.
run_result finish(running &child) {
  const pid_t pid = child.pid;
  const int out_fd = child.out_fd;
  const auto deadline = child.deadline;
  run_result result;
  const auto left_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now())
        .count();
  };
  char buffer[4096];
  // Output is drained before the wait, since a child that fills the pipe blocks until someone
  // reads. The loop ends when every process holding the write end has closed it, not just the
  // child itself.
  for (;;) {
    pollfd readable{out_fd, POLLIN, 0};
    const long long ms = left_ms();
    // Once no time is left poll is not called, as a negative timeout would make it wait forever;
    // the 0 is then handled as a timeout.
    const int ready = ms > 0 ? poll(&readable, 1, static_cast<int>(ms)) : 0;
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready == 0) {
      result.killed_at_bound = true;
      break;
    }
    const ssize_t n = read(out_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  close(out_fd);
  int wstatus = 0;
  // The child is gone or about to be once its output ends; the pause
  // between looks doubles up to 10 ms.
  auto pause = std::chrono::microseconds(20);
  // Closing stdout does not mean the child has exited, so the deadline holds here too. WNOHANG
  // gives 0 while it still runs, and the pauses go 20, 40, 80 µs and so on up to 10000.
  while (!result.killed_at_bound) {
    const pid_t done = waitpid(pid, &wstatus, WNOHANG);
    if (done == pid)
      break;
    if (done < 0 && errno != EINTR)
      throw std::runtime_error("waitpid failed");
    if (left_ms() <= 0)
      result.killed_at_bound = true;
    else
      std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, decltype(pause)(10000));
  }
  if (result.killed_at_bound) {
    // The group goes first, to take along whatever the child started. The second kill reaches a
    // child that has not yet made its own group, when the first finds nothing.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so this wait has no bound; it leaves no zombie and fills wstatus,
    // which then gives status -1.
    waitpid(pid, &wstatus, 0);
    ADD_FAILURE() << child.program << " did not finish within "
                  << child.bound.count() << " s and was killed";
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  // Read only after the child has been reaped, so that its last words are in the file.
  result.err = read_file(child.capture->file("err")).value_or("");
  return result;
}

run_result run(const std::vector<std::string> &argv,
               const run_options &options) {
  running child = start(argv, options);
  return finish(child);
}

std::vector<std::string> factory_argv(const std::vector<std::string> &args) {
  std::vector<std::string> argv{FACTORY_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

run_result run_factory(const std::vector<std::string> &args,
                       const run_options &options) {
  return run(factory_argv(args), options);
}

// A failure does not throw: node_ stays empty and why_ holds the reason, so that a test can skip
// itself.
loop_device::loop_device(const std::string &image, unsigned sector_size) {
  if (geteuid() != 0) {
    why_ = "attaching a loop device needs root";
    return;
  }
  if (!have_program("losetup")) {
    why_ = "losetup is not installed";
    return;
  }
  std::vector<std::string> argv = {"losetup", "-f", "--show"};
  if (sector_size)
    argv.insert(argv.end(), {"--sector-size", std::to_string(sector_size)});
  argv.push_back(image);
  const run_result attach = run(argv);
  if (attach.status != 0 || attach.out.empty()) {
    why_ = "no loop device could be attached: " + attach.err;
    return;
  }
  // losetup --show prints the device's path and a newline, which must not become part of the name.
  node_ = attach.out.substr(0, attach.out.find('\n'));
}

loop_device::~loop_device() {
  if (!node_.empty())
    run({"losetup", "-d", node_});
}

running start_traced(const std::vector<std::string> &strace_options,
                     const std::vector<std::string> &args,
                     run_options options) {
  std::vector<std::string> argv{"strace"};
  argv.insert(argv.end(), strace_options.begin(), strace_options.end());
  argv.push_back(FACTORY_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  // LeakSanitizer cannot run under a tracer.
  options.environment.push_back("ASAN_OPTIONS=detect_leaks=0");
  return start(argv, options);
}

run_result run_traced(const std::vector<std::string> &strace_options,
                      const std::vector<std::string> &args,
                      const run_options &options) {
  running child = start_traced(strace_options, args, options);
  return finish(child);
}

std::string tracing_unavailable() {
  if (!have_program("strace"))
    return "strace is not installed";
  // Having strace installed is not enough, as a container may forbid ptrace, so a harmless command
  // is traced. The trace goes to /dev/null, which leaves only strace's own complaint in err.
  const run_result probe = run({"strace", "-qq", "-o", "/dev/null", "true"});
  if (probe.status != 0)
    return "tracing is not permitted here: " + probe.err;
  return "";
}

user_tool as_ordinary_user(const temp_dir &dir) {
  user_tool tool{FACTORY_BINARY, {}};
  if (geteuid() != 0)
    return tool;
  // mkdtemp makes the directory with mode 0700, which would keep uid 65534 from reaching the copy
  // inside.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  tool.binary = dir.file("factory");
  std::filesystem::copy_file(FACTORY_BINARY, tool.binary);
  std::filesystem::permissions(tool.binary, std::filesystem::perms(0755));
  tool.options.uid = 65534;
  return tool;
}

void deny_access(const std::string &path) {
  // Root's own file, closed to others, is closed to uid 65534; an ordinary
  // user closes the file to itself.
  std::filesystem::permissions(path, geteuid() == 0
                                         ? std::filesystem::perms(0600)
                                         : std::filesystem::perms::none);
}

void restore_access(const std::string &path) {
  std::filesystem::permissions(path, std::filesystem::perms(0644));
}

bool appears(const std::string &path) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(path) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Looks once more, so that a file which came during the last pause still counts.
  return std::filesystem::exists(path);
}

run_result install_build(const std::string &root) {
  run_options options;
  // cmake --install puts DESTDIR in front of each absolute path it installs to, so the files land
  // below root.
  options.environment = {"DESTDIR=" + root};
  return run({FACTORY_CMAKE_COMMAND, "--install", FACTORY_BUILD_DIR}, options);
}

std::string installed(const std::string &root, const std::string &path) {
  if (path[0] == '/')
    return root + path;
  return root + FACTORY_INSTALL_PREFIX + "/" + path;
}

std::string configured_script(
    const std::string &source, const std::string &path,
    std::vector<std::pair<std::string, std::string>> substitutions) {
  std::string text = read_file(source).value_or("");
  // Added last, so a caller's own value for this name is used first and leaves nothing for the
  // default to replace.
  substitutions.push_back({"@FACTORY_DEFAULT_PATH@", FACTORY_DEFAULT_PATH});
  for (const auto &[name, value] : substitutions)
    for (std::size_t at; (at = text.find(name)) != std::string::npos;)
      text.replace(at, name.size(), value);
  write_file(path, text);
  std::filesystem::permissions(path, std::filesystem::perms(0755));
  return path;
}

std::string set_to(const std::string &serial) {
  return "Serial number has been set to the " + serial +
         " value successfully\n";
}

namespace {

// Lowest byte first, whatever the host's byte order: 4096, or 0x1000, becomes 00 10 00 00.
void put_u32(std::string &bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; i++)
    bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void put_text(std::string &bytes, std::size_t offset, std::size_t width,
              const std::string &text) {
  // Takes out as many bytes as it puts in, so the offsets after it hold. Longer text is cut at
  // width with no zero to end it; shorter text leaves the rest of the field as it was.
  bytes.replace(offset, std::min(width, text.size()), text, 0, width);
}

// Takes the seven hex digits from index 4 on, the last one as a high half byte: "0123456789A"
// gives A2:45:67:89:A0:00. A serial under 11 characters, or one without a hex digit where a group
// starts, throws.
std::array<std::uint8_t, 6> mac_of(const std::string &serial) {
  auto hex = [&](std::size_t at, std::size_t count) {
    return static_cast<std::uint8_t>(
        std::stoul(serial.substr(at, count), nullptr, 16));
  };
  return {0xA2,
          hex(4, 2),
          hex(6, 2),
          hex(8, 2),
          static_cast<std::uint8_t>(hex(10, 1) << 4),
          0x00};
}

} // namespace

// The MAC is not set, so make_record() still derives it from the serial.
record_fields custom(const std::string &serial) {
  record_fields f{serial};
  f.model = "Model-X rev 7";
  f.version = "9v9-beta";
  f.reserved = {0x5A, 0xA5};
  f.format_version = 3;
  f.record_size = 4096;
  return f;
}

std::string make_record(const record_fields &fields) {
  std::string bytes(100, '\0');
  put_u32(bytes, 0, fields.format_version);
  put_u32(bytes, 4, fields.record_size);
  put_text(bytes, 12, 32, fields.model);
  put_text(bytes, 44, 32, fields.serial);
  const auto mac = fields.mac ? *fields.mac : mac_of(fields.serial);
  for (std::size_t i = 0; i < mac.size(); i++)
    bytes[76 + i] = static_cast<char>(mac[i]);
  put_text(bytes, 82, 16, fields.version);
  bytes[98] = static_cast<char>(fields.reserved[0]);
  bytes[99] = static_cast<char>(fields.reserved[1]);
  // Comes last: the CRC covers all 100 bytes with its own four still zero, so a field written
  // after it would make the record invalid.
  put_u32(bytes, 8,
          static_cast<std::uint32_t>(
              crc32(0, reinterpret_cast<const Bytef *>(bytes.data()), 100)));
  return bytes;
}

// Bits count from the lowest of each byte: bit 10 is bit 2 of byte 1, mask 0x04.
std::string flip_bit(std::string bytes, std::size_t bit) {
  bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
  return bytes;
}

std::vector<std::string> on_device(std::vector<std::string> args,
                                   const std::string &device) {
  // Only an argument that is "DEV" as a whole is replaced; replaced() also finds a name inside a
  // longer text.
  for (std::string &arg : args)
    if (arg == "DEV")
      arg = device;
  return args;
}

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // Starts 11, 42, 73. As 31 is odd, 256 bytes in a row hold each value once, so shifted or
  // missing bytes show up.
  for (std::size_t i = 0; i < bytes.size(); i++)
    bytes[i] = static_cast<char>((i * 31 + 11) & 0xFF);
  return bytes;
}

void check_case(const device_case &c) {
  temp_dir dir;
  const std::string device = dir.file("unit.rec");
  if (c.before)
    write_file(device, *c.before);
  const run_result result = run_factory(on_device(c.args, device));
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.status, c.status);
  if (c.complaint)
    EXPECT_NE(result.err, "");
  else
    EXPECT_EQ(result.err, "");
  // read_file() gives nullopt for a missing file, so this one comparison also checks that no file
  // was created when after is missing.
  EXPECT_EQ(read_file(device), c.after);
}

namespace {

void put_u64(std::string &bytes, std::size_t at, std::uint64_t value) {
  for (std::size_t b = 0; b < 8; b++)
    bytes[at + b] = static_cast<char>((value >> (8 * b)) & 0xFF);
}

void put_u32_at(std::string &bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t b = 0; b < 4; b++)
    bytes[at + b] = static_cast<char>((value >> (8 * b)) & 0xFF);
}

std::uint32_t zlib_crc(const std::string &bytes, std::size_t at,
                       std::size_t length) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef *>(bytes.data() + at),
            static_cast<uInt>(length)));
}

constexpr std::size_t gpt_entry_size = 128;

} // namespace

std::string make_mbr(const std::vector<mbr_entry> &entries,
                     const std::string &boot_code) {
  // The boot code may fill only the first 446 bytes. The four entries of 16 bytes follow, from 446
  // to 509, and then the two signature bytes.
  std::string sector = boot_code.substr(0, 446);
  sector.resize(512, '\0');
  // Entries past the fourth are dropped. The cylinder, head and sector bytes of each entry stay
  // zero; only the start and the count of sectors tell where it lies.
  for (std::size_t i = 0; i < entries.size() && i < 4; i++) {
    const std::size_t at = 446 + 16 * i;
    sector[at] = static_cast<char>(entries[i].boot);
    sector[at + 4] = static_cast<char>(entries[i].type);
    put_u32_at(sector, at + 8, entries[i].start);
    put_u32_at(sector, at + 12, entries[i].sectors);
  }
  sector[510] = static_cast<char>(0x55);
  sector[511] = static_cast<char>(0xAA);
  return sector;
}

void seal_gpt_header(std::string &image, std::size_t at) {
  // A GPT header's CRC is taken over its 92 bytes with the CRC field itself zero, so the old value
  // must be cleared first. Call this again after changing a header field.
  put_u32_at(image, at + 16, 0);
  put_u32_at(image, at + 16, zlib_crc(image, at, 92));
}

std::string make_gpt(const gpt_disk &disk) {
  const std::uint64_t block = disk.block;
  std::string image = disk.fill;
  // Fill longer than the disk is cut and shorter fill is followed by zeros, so the image is always
  // blocks * block bytes.
  image.resize(disk.blocks * block, '\0');
  const std::uint64_t last = disk.blocks - 1;
  // Rounded up to whole blocks: 128 entries take 16384 bytes, which is 32 blocks of 512 or 4 of
  // 4096.
  const std::uint64_t entry_blocks =
      (disk.entry_count * gpt_entry_size + block - 1) / block;
  // The MBR's count has 32 bits, so a larger disk is given as 0xFFFFFFFF.
  const std::uint32_t pmbr_sectors = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(disk.blocks - 1, 0xFFFFFFFFu));
  image.replace(0, 512, make_mbr({{0, 0xEE, 1, pmbr_sectors}}));
  std::string entries(disk.entry_count * gpt_entry_size, '\0');
  // There must be no more partitions than entry_count, as the array is not grown for them.
  for (std::size_t i = 0; i < disk.partitions.size(); i++) {
    const std::size_t at = i * gpt_entry_size;
    // The Linux file system type, and a unique GUID of the entry's number.
    const char linux_type[16] = {'\xAF', '\x3D', '\xC6', '\x0F', '\x83', '\x84',
                                 '\x72', '\x47', '\x8E', '\x79', '\x3D', '\x69',
                                 '\xD8', '\x47', '\x7D', '\xE4'};
    // An all-zero type is what marks a GPT entry as unused, so such an entry keeps its zeros here.
    // Its first and last are still written below.
    if (disk.partitions[i].last != 0) {
      entries.replace(at, 16, linux_type, 16);
      entries[at + 16] = static_cast<char>(i + 1);
    }
    put_u64(entries, at + 32, disk.partitions[i].first);
    put_u64(entries, at + 40, disk.partitions[i].last);
  }
  // Covers the whole array, unused entries too, and is the same for both headers, which describe
  // identical copies.
  const std::uint32_t entries_crc = zlib_crc(entries, 0, entries.size());
  // The primary at block 1 with its entries at 2; the backup at the last
  // block with its entries just before it.
  for (const bool primary : {true, false}) {
    const std::uint64_t at = primary ? 1 : last;
    // On 2048 blocks of 512 with 128 entries, the backup header is at 2047 and its entries at
    // 2015. The disk must be large enough for both copies, or the subtraction wraps round.
    const std::uint64_t entries_at = primary ? 2 : last - entry_blocks;
    std::string header(block, '\0');
    header.replace(0, 8, "EFI PART");
    put_u32_at(header, 8, 0x00010000);
    put_u32_at(header, 12, 92);
    put_u64(header, 24, at);
    // Each header names the other's block, which is how a reader finds the backup from the
    // primary.
    put_u64(header, 32, primary ? last : 1);
    // With 128 entries and blocks of 512, the usable blocks by default run from 34 to the one just
    // before the backup's entries.
    put_u64(header, 40,
            disk.first_usable != 0 ? disk.first_usable : 2 + entry_blocks);
    put_u64(header, 48,
            disk.last_usable != 0 ? disk.last_usable : last - entry_blocks - 1);
    header[56] = 0x42;
    put_u64(header, 72, entries_at);
    put_u32_at(header, 80, disk.entry_count);
    put_u32_at(header, 84, gpt_entry_size);
    put_u32_at(header, 88, entries_crc);
    // Sealed only when every field is set, the CRC of the entries among them, since that lies
    // within the 92 bytes.
    seal_gpt_header(header, 0);
    image.replace(at * block, block, header);
    image.replace(entries_at * block, entries.size(), entries);
  }
  return image;
}

std::string replaced(std::string text, const std::string &name,
                     const std::string &value) {
  // Goes on after the value just put in, so a value that contains the name is not replaced again.
  // The name must not be empty.
  for (std::size_t at = 0; (at = text.find(name, at)) != std::string::npos;
       at += value.size())
    text.replace(at, name.size(), value);
  return text;
}
