#include "harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string stored = make_record({"DUKO00ABCDE"});

TEST(Device, FullDeviceFailsTheWrite) {
  const run_result result =
      run_factory({"-p", "/dev/full", "-w", "DUKO1234567"});
  EXPECT_EQ(result.out, "write error: No space left on device\n");
  EXPECT_EQ(result.status, 255);
}

const std::string differs =
    "verify error: the record read back differs from the one written\n";

// /dev/null and /dev/zero take every write and cannot be synced, but neither
// gives the record back: only the read-back tells.
TEST(Device, MediaThatDropTheWriteFailTheVerify) {
  run_result result = run_factory({"-p", "/dev/null", "-w", "DUKO1234567"});
  EXPECT_EQ(result.out, "read error: incomplete data\n" + differs);
  EXPECT_EQ(result.status, 255);
  result = run_factory({"-p", "/dev/null", "-r"});
  EXPECT_EQ(result.out, "DUKO0000000\n");
  EXPECT_EQ(result.status, 0);

  result = run_factory({"-p", "/dev/zero", "-w", "DUKO1234567"});
  EXPECT_EQ(result.out, differs);
  EXPECT_EQ(result.status, 255);
}

// A missing node names a missing device, never a file to create in /dev.
TEST(Device, MissingDeviceNodeIsNotCreated) {
  if (geteuid() != 0)
    GTEST_SKIP() << "creating a file in /dev needs root";
  const std::string node =
      "/dev/factory-test-missing-" + std::to_string(getpid());
  ASSERT_FALSE(fs::exists(fs::symlink_status(node)));
  const run_result result = run_factory({"-p", node, "-w", "DUKO1234567"});
  const bool created = fs::exists(fs::symlink_status(node));
  fs::remove(node);
  EXPECT_EQ(result.out, "file " + node +
                            " open to write error No such file or directory\n");
  EXPECT_EQ(result.status, 255);
  EXPECT_FALSE(created);
}

// A caller whose output is lost must not take the run for a success.
TEST(Device, OutputThatCannotBeWrittenFails) {
  temp_dir dir;
  const std::string device = dir.file("unit.rec");
  write_file(device, stored);
  run_options to_full;
  to_full.stdout_path = "/dev/full";
  EXPECT_EQ(run_factory({"-p", device, "-r"}).status, 0);
  for (const char *action : {"-r", "-h", "-V", "--help"})
    EXPECT_EQ(run_factory({"-p", device, action}, to_full).status, 255)
        << action;
}

TEST(Device, PermissionDenied) {
  temp_dir dir;
  const std::string device = dir.file("unit.rec");
  write_file(device, stored);
  const user_tool user = as_ordinary_user(dir);
  const std::string &binary = user.binary;
  const run_options &options = user.options;
  deny_access(device);
  const std::string denied = " Permission denied\n";

  run_result result = run({binary, "-p", device, "-r"}, options);
  EXPECT_EQ(result.out, "file " + device + " open read error" + denied);
  EXPECT_EQ(result.status, 255);

  for (const char *action : {"-m", "-a"}) {
    result = run({binary, "-p", device, action}, options);
    EXPECT_EQ(result.out, "file " + device + " open read error" + denied)
        << action;
    EXPECT_EQ(result.status, 255) << action;
  }

  result = run({binary, "-p", device, "-w", "DUKO1234567"}, options);
  EXPECT_EQ(result.out, "file " + device + " open read error" + denied +
                            "file " + device + " open to write error" + denied);
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "");
  restore_access(device);
  EXPECT_EQ(read_file(device), stored);
}

// Index of the first traced call of that name on the descriptor of target
// (and that returned 0, when asked), or npos. strace -y shows each
// descriptor with its path, as in "fsync(3</tmp/unit.rec>)   = 0".
std::size_t call_on(const std::vector<std::string> &calls,
                    const std::string &name, const std::string &target,
                    bool succeeded = false) {
  const std::string start = name + "(";
  const std::string fd = "<" + target + ">";
  for (std::size_t i = 0; i < calls.size(); i++) {
    const std::string &line = calls[i];
    const std::size_t at = line.find('<');
    if (line.rfind(start, 0) != 0 || at == std::string::npos ||
        line.compare(at, fd.size(), fd) != 0)
      continue;
    if (!succeeded ||
        (line.size() > 3 && line.substr(line.size() - 3) == "= 0"))
      return i;
  }
  return std::string::npos;
}

// Success is printed only after the record was synced to the device and, for
// a file the run created, after the directory that names it was synced too.
TEST(Device, WriteIsSyncedBeforeSuccess) {
  SKIP_UNLESS_TRACEABLE();
  temp_dir dir;
  const std::string device = dir.file("unit.rec");
  const std::string trace = dir.file("trace");
  const std::vector<std::string> strace = {
      "-qq", "-y", "-o", trace, "-e", "trace=write,fsync,close"};

  run_result result = run_traced(strace, {"-p", device, "-w", "DUKO1234567"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, set_to("DUKO1234567"));
  std::vector<std::string> calls = lines_of(read_file(trace).value_or(""));
  const std::size_t write = call_on(calls, "write", device);
  const std::size_t sync = call_on(calls, "fsync", device, true);
  const std::size_t close = call_on(calls, "close", device, true);
  const std::size_t dir_sync = call_on(calls, "fsync", dir.path(), true);
  std::size_t message = 0;
  while (message < calls.size() && calls[message].rfind("write(1<", 0) != 0)
    message++;
  ASSERT_NE(write, std::string::npos) << read_file(trace).value_or("");
  ASSERT_LT(message, calls.size()) << read_file(trace).value_or("");
  EXPECT_LT(write, sync);
  EXPECT_LT(sync, close);
  EXPECT_LT(close, dir_sync);
  EXPECT_LT(dir_sync, message);

  // An update of a file that was there already leaves its directory alone.
  result = run_traced(strace, {"-p", device, "-w", "DUKO7654321"});
  ASSERT_EQ(result.status, 0) << result.err;
  calls = lines_of(read_file(trace).value_or(""));
  EXPECT_NE(call_on(calls, "fsync", device, true), std::string::npos);
  EXPECT_EQ(call_on(calls, "fsync", dir.path()), std::string::npos);
}

class LoopDevice : public testing::TestWithParam<unsigned> {};

// The record lives on a raw partition: a write through the node replaces the
// first 100 bytes and nothing else, and is read back from the device itself,
// past the page cache, after it was synced.
TEST_P(LoopDevice, WriteReplacesTheRecordAndReadsItBackDirectly) {
  temp_dir dir;
  const std::string image = dir.file("partition.img");
  const std::string contents = pattern(1 << 20);
  write_file(image, contents);
  const loop_device loop(image, GetParam());
  if (loop.node().empty())
    GTEST_SKIP() << loop.why();
  const std::string &node = loop.node();
  ASSERT_TRUE(fs::is_block_file(node));

  run_result result = run_factory({"-p", node, "-r"});
  EXPECT_EQ(result.out, "DUKO0000000\n");
  EXPECT_EQ(result.status, 255);

  const std::string why = tracing_unavailable();
  const std::string trace = dir.file("trace");
  if (why.empty())
    result = run_traced({"-qq", "-y", "-o", trace, "-e",
                         "trace=fsync,openat,pread64", "-P", node},
                        {"-p", node, "-w", "duko1a2b3c4"});
  else
    result = run_factory({"-p", node, "-w", "duko1a2b3c4"});
  EXPECT_EQ(result.out, set_to("DUKO1A2B3C4"));
  EXPECT_EQ(result.status, 0);
  if (why.empty()) {
    const std::vector<std::string> calls =
        lines_of(read_file(trace).value_or(""));
    const std::size_t sync = call_on(calls, "fsync", node, true);
    std::size_t direct = sync;
    while (direct < calls.size() &&
           calls[direct].find("O_RDONLY|O_DIRECT)") == std::string::npos)
      direct++;
    std::size_t read_back = direct;
    while (read_back < calls.size() &&
           calls[read_back].rfind("pread64(", 0) != 0)
      read_back++;
    ASSERT_LT(read_back, calls.size()) << read_file(trace).value_or("");
    EXPECT_NE(calls[read_back].find(", 4096, 0) = 4096"), std::string::npos)
        << calls[read_back];
  }

  result = run_factory({"-p", node, "-r"});
  EXPECT_EQ(result.out, "DUKO1A2B3C4\n");
  EXPECT_EQ(result.status, 0);

  const std::string after = read_file(node).value_or("");
  ASSERT_EQ(after.size(), contents.size());
  // The pattern is no valid record: a fresh one replaces it, keeping the two
  // bytes the load read into its reserved field.
  record_fields fresh{"DUKO1A2B3C4"};
  fresh.reserved = {static_cast<std::uint8_t>(contents[98]),
                    static_cast<std::uint8_t>(contents[99])};
  EXPECT_EQ(after.substr(0, 100), make_record(fresh));
  EXPECT_TRUE(after.compare(100, std::string::npos, contents, 100) == 0);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, LoopDevice, testing::Values(512u, 4096u),
                         [](const testing::TestParamInfo<unsigned> &info) {
                           return "sectors_of_" + std::to_string(info.param);
                         });

// A new record file is readable and writable by all, less the umask.
TEST(NewFile, ModeIsThatOfTheUmask) {
  for (const auto &[umask, mode] : {std::pair{0u, 0666u}, {027u, 0640u}}) {
    temp_dir dir;
    const std::string device = dir.file("unit.rec");
    run_options options;
    options.umask = umask;
    ASSERT_EQ(run_factory({"-p", device, "-w", "DUKO1234567"}, options).status,
              0);
    struct stat status;
    ASSERT_EQ(stat(device.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, mode) << "umask " << umask;
  }
}

// A name that leads nowhere is refused, not followed to create its target.
TEST(NewFile, DanglingSymbolicLinkIsRefused) {
  temp_dir dir;
  const std::string link = dir.file("unit.rec");
  fs::create_symlink(dir.file("target.rec"), link);
  const run_result result = run_factory({"-p", link, "-w", "DUKO1234567"});
  EXPECT_EQ(result.out, "file " + link + " open to write error File exists\n");
  EXPECT_EQ(result.status, 255);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file("target.rec"))));
  EXPECT_TRUE(fs::is_symlink(link));
}

struct new_file_case {
  std::string name;
  std::string cwd;  // where the tool starts; empty for a fresh directory
  std::string path; // as given to -p, relative to cwd when not absolute
  bool needs_root;
};

void PrintTo(const new_file_case &c, std::ostream *out) { *out << c.name; }

class NewFileAt : public testing::TestWithParam<new_file_case> {};

// A record created anywhere, with or without a directory in its path, is
// there after a power cut: the directory that names it is synced.
TEST_P(NewFileAt, IsCreatedAndItsDirectorySynced) {
  const new_file_case &c = GetParam();
  if (c.needs_root && geteuid() != 0)
    GTEST_SKIP() << "creating a file in / needs root";
  SKIP_UNLESS_TRACEABLE();
  temp_dir dir;
  run_options options;
  options.cwd = c.cwd.empty() ? dir.path() : c.cwd;
  const std::string file =
      c.path[0] == '/' ? c.path : options.cwd + "/" + c.path;
  const std::string directory = fs::path(file).parent_path().string();
  const std::string trace = dir.file("trace");
  ASSERT_FALSE(fs::exists(file));
  const run_result result =
      run_traced({"-qq", "-y", "-o", trace, "-e", "trace=fsync"},
                 {"-p", c.path, "-w", "DUKO1234567"}, options);
  const std::optional<std::string> after = read_file(file);
  fs::remove(file);
  EXPECT_EQ(result.out, set_to("DUKO1234567"));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(after, make_record({"DUKO1234567"}));
  const std::vector<std::string> calls =
      lines_of(read_file(trace).value_or(""));
  EXPECT_NE(call_on(calls, "fsync", directory, true), std::string::npos)
      << read_file(trace).value_or("");
}

INSTANTIATE_TEST_SUITE_P(
    Paths, NewFileAt,
    testing::Values(
        new_file_case{"relative_without_a_slash", "", "unit.rec", false},
        new_file_case{"in_the_root_directory", "/tmp",
                      "/factory-test-" + std::to_string(getpid()) + ".rec",
                      true}),
    case_name());

} // namespace
