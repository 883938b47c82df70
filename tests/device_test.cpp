#include "harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string stored = make_record({"DUKO00ABCDE"});
const std::string serial = "DUKO1234567";

const std::string differs =
    "verify error: the record read back differs from the one written\n";

struct special_case {
  std::string name;
  std::vector<std::string> args;
  std::string out;
  int status;
};

PRINTS_ITS_NAME(special_case)

class SpecialFile : public testing::TestWithParam<special_case> {};

// /dev/full refuses the write; /dev/null and /dev/zero take every write and
// cannot be synced, but neither gives the record back: only the read-back
// tells.
TEST_P(SpecialFile, TellsWhatItDidWithTheRecord) {
  const run_result result = run_factory(GetParam().args);
  EXPECT_EQ(result.out, GetParam().out);
  EXPECT_EQ(result.status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Dev, SpecialFile,
    testing::Values(special_case{"full_refuses_the_write",
                                 {"-p", "/dev/full", "-w", serial},
                                 "write error: No space left on device\n",
                                 255},
                    special_case{"null_drops_it",
                                 {"-p", "/dev/null", "-w", serial},
                                 "read error: incomplete data\n" + differs,
                                 255},
                    special_case{"null_holds_no_record",
                                 {"-p", "/dev/null", "-r"},
                                 "DUKO0000000\n",
                                 0},
                    special_case{"zero_drops_it",
                                 {"-p", "/dev/zero", "-w", serial},
                                 differs,
                                 255}),
    case_name());

struct place_case {
  std::string name;
  std::string cwd;  // where the tool starts; LINK is a link to /dev there
  std::string path; // as given to -p; NAME stands for a unique name
  std::string made; // where a file would appear, NAME as in path
  bool refused;
  bool needs_root = false; // to create it in /
};

PRINTS_ITS_NAME(place_case)

std::string with_name(std::string text, const std::string &name) {
  const std::size_t at = text.find("NAME");
  return at == std::string::npos ? text : text.replace(at, 4, name);
}

class Place : public testing::TestWithParam<place_case> {};

// A missing node in /dev is a missing device however the path reaches it,
// and never a file created in the memory-backed /dev; a path that only
// looks like one is created like any other.
TEST_P(Place, OfANewFileIsJudgedWhereThePathLeads) {
  const place_case &c = GetParam();
  // Where the refusal fails, an ordinary user's create in /dev fails too,
  // with another line.
  if (c.needs_root && geteuid() != 0)
    GTEST_SKIP() << "creating a file in / needs root";
  temp_dir dir;
  fs::create_directory_symlink("/dev", dir.file("LINK"));
  const std::string name = "factory-test-" + std::to_string(getpid());
  const std::string path = with_name(c.path, name);
  const std::string made = with_name(c.made, name);
  ASSERT_FALSE(fs::exists(fs::symlink_status(made)));
  // A directory under /dev that this machine lacks is made for the test,
  // as udev would make it, and removed after.
  fs::path parent = fs::path(made).parent_path();
  fs::path made_from;
  while (!fs::exists(parent) && geteuid() == 0) {
    made_from = parent;
    parent = parent.parent_path();
  }
  if (!made_from.empty())
    fs::create_directories(fs::path(made).parent_path());
  if (!fs::is_directory(fs::path(made).parent_path()))
    GTEST_SKIP() << "there is no " << fs::path(made).parent_path()
                 << " here, and making it needs root";
  run_options options;
  options.cwd = c.cwd.empty() ? dir.path() : c.cwd;
  const run_result result = run_factory({"-p", path, "-w", serial}, options);
  const std::optional<std::string> after = read_file(made);
  // Where /dev/shm is read-only there is nothing to remove, nor can there be.
  std::error_code ignored;
  fs::remove(made, ignored);
  if (!made_from.empty())
    fs::remove_all(made_from);
  if (c.refused) {
    EXPECT_EQ(result.out,
              "file " + path +
                  " open to write error No such file or directory\n");
    EXPECT_EQ(result.status, 255);
    EXPECT_FALSE(after);
  } else {
    EXPECT_EQ(result.out, set_to(serial));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(after, make_record({serial}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, Place,
    testing::Values(
        place_case{"in_dev", "", "/dev/NAME", "/dev/NAME", true},
        place_case{"double_slash", "", "//dev/NAME", "/dev/NAME", true},
        place_case{"dot", "", "/./dev/NAME", "/dev/NAME", true},
        place_case{"dot_dot_from_tmp", "/tmp", "../dev/NAME", "/dev/NAME",
                   true},
        place_case{"bare_name_in_dev", "/dev", "NAME", "/dev/NAME", true},
        place_case{"link_to_dev", "", "LINK/NAME", "/dev/NAME", true},
        place_case{"under_dev", "", "/dev/shm/NAME", "/dev/shm/NAME", true},
        place_case{"two_levels_under_dev", "", "/dev/disk/by-partlabel/NAME",
                   "/dev/disk/by-partlabel/NAME", true},
        place_case{"dev_as_a_prefix", "", "/devNAME", "/devNAME", false, true},
        place_case{"out_of_dev", "", "/dev/../tmp/NAME", "/tmp/NAME", false}),
    case_name());

// A path is the user's text: it reaches the terminal escaped, as a serial
// number does, so no path can forge a line or drive the terminal.
TEST(Device, PrintedPathsAreEscaped) {
  temp_dir dir;
  const std::string file = "a\x1B[2J\nSerial\\b";
  write_file(dir.file(file), "not a directory");
  const std::string path = dir.file(file) + "/unit.rec";
  const std::string shown = dir.path() + "/a\\x1B[2J\\x0ASerial\\\\b/unit.rec";
  run_result result = run_factory({"-p", path, "-r"});
  EXPECT_EQ(result.out, "file " + shown + " open read error Not a directory\n");
  EXPECT_EQ(result.status, 255);
  result = run_factory({"-p", path, "-w", serial});
  EXPECT_EQ(result.out, "file " + shown + " open read error Not a directory\n" +
                            "file " + shown +
                            " open to write error Not a directory\n");
  EXPECT_EQ(result.status, 255);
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
  EXPECT_LT(sync, dir_sync);
  EXPECT_LT(dir_sync, message);
  // The descriptor written is the one read back, and closed after it.
  EXPECT_LT(close, message);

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
                         "trace=fsync,fcntl,pread64", "-P", node},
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
           (calls[direct].find("F_SETFL") == std::string::npos ||
            calls[direct].find("O_DIRECT") == std::string::npos))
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

// Where direct I/O is refused on a partition, the plain read-back comes
// after the cached page of the record was dropped.
TEST(LoopDevice, FallbackDropsTheRecordsCachedPage) {
  SKIP_UNLESS_TRACEABLE();
  if (FACTORY_STATIC || FACTORY_SANITIZED)
    GTEST_SKIP() << "the preloaded library that refuses O_DIRECT cannot reach "
                    "a static or sanitized binary's calls";
  temp_dir dir;
  const std::string image = dir.file("partition.img");
  write_file(image, pattern(1 << 20));
  const loop_device loop(image);
  if (loop.node().empty())
    GTEST_SKIP() << loop.why();
  const std::string &node = loop.node();
  const std::string trace = dir.file("trace");
  run_options refusing;
  refusing.environment = {"LD_PRELOAD=" FACTORY_MEDIUM_SHIM,
                          "FACTORY_SHIM_REFUSE_DIRECT=1"};
  const run_result result = run_traced({"-qq", "-y", "-o", trace, "-P", node,
                                        "-e", "trace=openat,fadvise64,pread64"},
                                       {"-p", node, "-w", serial}, refusing);
  EXPECT_EQ(result.out, set_to(serial));
  EXPECT_EQ(result.status, 0);
  const std::string calls = read_file(trace).value_or("");
  EXPECT_EQ(calls.find("O_DIRECT"), std::string::npos) << calls;
  const std::size_t read_back = calls.rfind("pread64(");
  ASSERT_NE(read_back, std::string::npos) << calls;
  const std::size_t dropped = calls.rfind("fadvise64(", read_back);
  ASSERT_NE(dropped, std::string::npos) << calls;
  EXPECT_EQ(calls.find("<" + node + ">, 0, 4096, POSIX_FADV_DONTNEED) = 0\n",
                       dropped),
            dropped + std::string("fadvise64(").size() + 1)
      << calls;
}

// An erased partition holds no record: it reads as a new unit, and the
// first write replaces 100 bytes of it and nothing else.
TEST(LoopDevice, ErasedPartitionHoldsNoRecord) {
  temp_dir dir;
  const std::string image = dir.file("partition.img");
  const std::string erased(1 << 20, '\xFF');
  write_file(image, erased);
  const loop_device loop(image, 4096);
  if (loop.node().empty())
    GTEST_SKIP() << loop.why();
  const std::string &node = loop.node();
  run_result result = run_factory({"-p", node, "-r"});
  EXPECT_EQ(result.out, "DUKO0000000\n");
  EXPECT_EQ(result.status, 0);
  result = run_factory({"-p", node, "-j"});
  EXPECT_EQ(
      result.out,
      "{\"status\":\"no_record\",\"reason\":\"erased\",\"valid\":false}\n");
  EXPECT_EQ(result.status, 255);
  result = run_factory({"-p", node, "-w", serial});
  EXPECT_EQ(result.out, set_to(serial));
  EXPECT_EQ(result.status, 0);
  record_fields fresh{serial};
  fresh.reserved = {0xFF, 0xFF};
  EXPECT_EQ(read_file(node), make_record(fresh) + erased.substr(100));
}

// Why an ext4 file system cannot be made and mounted here, or an empty text.
std::string ext4_unavailable() {
  if (geteuid() != 0)
    return "mounting a file system needs root";
  if (!have_program("mkfs.ext4") || !have_program("mount"))
    return "mkfs.ext4 or mount is not installed (e2fsprogs, mount)";
  return "";
}

// A partition in use is never written: a mounted file system there is
// refused whole, byte for byte, while reads go on; once unmounted it is
// refused for the file system it holds, and made once that is erased. A file on
// ext4 mounted data=journal, whose direct reads the page cache serves, has its
// pages dropped before it is read back.
TEST(MountedExt4, BusyPartitionIsNotWrittenAndJournalledFilesAreReadBack) {
  const std::string why = ext4_unavailable();
  if (!why.empty())
    GTEST_SKIP() << why;
  temp_dir dir;
  const std::string image = dir.file("partition.img");
  write_file(image, std::string(16 << 20, '\0'));
  // Inode tables and journal made now: ext4lazyinit would write them once
  // mounted, while the test compares the device's bytes.
  const run_result made =
      run({"mkfs.ext4", "-q", "-F", "-E",
           "lazy_itable_init=0,lazy_journal_init=0", image});
  ASSERT_EQ(made.status, 0) << made.err;
  const loop_device loop(image);
  if (loop.node().empty())
    GTEST_SKIP() << loop.why();
  const std::string &node = loop.node();
  const std::string mount_point = dir.file("mnt");
  fs::create_directory(mount_point);
  const run_result mounted =
      run({"mount", "-o", "data=journal", node, mount_point});
  if (mounted.status != 0)
    GTEST_SKIP() << "the file system cannot be mounted here: " << mounted.err;
  // A failed assertion must not leave the file system mounted and its loop
  // device attached: unmounted on every way out, before the detach.
  struct unmounter {
    const std::string &at;
    ~unmounter() {
      if (run({"mountpoint", "-q", at}).status == 0)
        run({"/bin/umount", at});
    }
  } unmount{mount_point};
  const std::string before = read_file(node).value_or("");

  run_result result = run_factory({"-p", node, "-w", serial});
  const std::string busy_after = read_file(node).value_or("");
  EXPECT_EQ(result.out,
            "file " + node + " open to write error Device or resource busy\n");
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(busy_after == before) << "the mounted partition was changed";
  result = run_factory({"-p", node, "-r"});
  EXPECT_EQ(result.out, "DUKO0000000\n");
  EXPECT_EQ(result.status, 0);

  const std::string file = mount_point + "/unit.rec";
  const std::string trace = dir.file("trace");
  const std::string untraceable = tracing_unavailable();
  if (untraceable.empty()) {
    result = run_traced({"-qq", "-y", "-o", trace, "-P", file, "-e",
                         "trace=fcntl,fadvise64,pread64"},
                        {"-p", file, "-w", serial});
    const std::string calls = read_file(trace).value_or("");
    const std::size_t direct = calls.find("O_DIRECT");
    const std::size_t dropped = calls.find("POSIX_FADV_DONTNEED) = 0", direct);
    const std::size_t read_back = calls.find("pread64(", direct);
    ASSERT_NE(direct, std::string::npos) << calls;
    EXPECT_LT(dropped, read_back) << calls;
  } else {
    result = run_factory({"-p", file, "-w", serial});
  }
  EXPECT_EQ(result.out, set_to(serial));
  EXPECT_EQ(result.status, 0);

  ASSERT_EQ(run({"/bin/umount", mount_point}).status, 0);
  // Unmounted, it still holds a file system, which a record would damage.
  std::string unmounted = read_file(node).value_or("");
  result = run_factory({"-p", node, "-w", serial});
  EXPECT_EQ(result.out, "file " + node +
                            " open to write error Device holds a file system "
                            "(ext4)\n");
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(read_file(node) == unmounted);
  // Its signature erased, as the manual says, the partition is the record's.
  ASSERT_EQ(run({"wipefs", "-q", "-a", node}).status, 0);
  unmounted = read_file(node).value_or("");
  result = run_factory({"-p", node, "-w", serial});
  EXPECT_EQ(result.out, set_to(serial));
  EXPECT_EQ(result.status, 0);
  const std::string after = read_file(node).value_or("");
  EXPECT_TRUE(after.compare(0, 100, make_record({serial})) == 0);
  EXPECT_TRUE(after.compare(100, std::string::npos, unmounted, 100) == 0);
}

// A create that another writer's create beats, between this update's look
// for the file and its own exclusive create, opens the file that writer
// made and goes on.
TEST(NewFile, CreateThatLosesTheRaceOpensTheOtherFile) {
  if (FACTORY_STATIC || FACTORY_SANITIZED)
    GTEST_SKIP() << "the preloaded library that holds the create back cannot "
                    "reach a static or sanitized binary's calls";
  temp_dir dir;
  const std::string device = dir.file("unit.rec");
  const std::string creating = dir.file("creating");
  run_options held;
  held.environment = {"LD_PRELOAD=" FACTORY_MEDIUM_SHIM,
                      "FACTORY_SHIM_CREATING=" + creating};
  running update = start(factory_argv({"-p", device, "-w", serial}), held);
  const bool reached = appears(creating);
  if (reached)
    write_file(device, stored);
  fs::remove(creating);
  const run_result result = finish(update);
  ASSERT_TRUE(reached) << "the update never reached its create";
  EXPECT_EQ(result.out, set_to(serial));
  EXPECT_EQ(result.status, 0);
  // The update read no record, so the file it wrote is the other writer's.
  EXPECT_EQ(read_file(device), make_record({serial}));
}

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

PRINTS_ITS_NAME(new_file_case)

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
