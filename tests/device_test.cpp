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

// /dev/null cannot be synced; that is no failure of the write.
TEST(Device, SpecialFileThatCannotBeSynced) {
  run_result result = run_factory({"-p", "/dev/null", "-w", "DUKO1234567"});
  EXPECT_EQ(result.out,
            "read error: incomplete data\n" + set_to("DUKO1234567"));
  EXPECT_EQ(result.status, 0);
  result = run_factory({"-p", "/dev/null", "-r"});
  EXPECT_EQ(result.out, "DUKO0000000\n");
  EXPECT_EQ(result.status, 0);
}

// A caller whose output is lost must not take the run for a success.
TEST(Device, OutputThatCannotBeWrittenFails) {
  temp_dir dir;
  const std::string device = dir.file("unit.rec");
  write_file(device, stored);
  run_options to_full;
  to_full.stdout_path = "/dev/full";
  EXPECT_EQ(run_factory({"-p", device, "-r"}, to_full).status, 255);
  EXPECT_EQ(run_factory({"-p", device, "-r"}).status, 0);
}

TEST(Device, PermissionDenied) {
  temp_dir dir;
  const std::string device = dir.file("unit.rec");
  write_file(device, stored);
  run_options options;
  std::string binary = FACTORY_BINARY;
  if (geteuid() == 0) {
    // The unprivileged child must reach the directory and the binary, which
    // may sit in a tree that only root can enter.
    fs::permissions(dir.path(), fs::perms(0755));
    binary = dir.file("factory");
    fs::copy_file(FACTORY_BINARY, binary);
    fs::permissions(binary, fs::perms(0755));
    fs::permissions(device, fs::perms(0600));
    options.uid = 65534;
  } else {
    fs::permissions(device, fs::perms::none);
  }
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
  EXPECT_EQ(read_file(device), stored);
}

// The record lives on a raw partition: a write through the node replaces the
// first 100 bytes and nothing else.
TEST(Device, LoopBlockDevice) {
  temp_dir dir;
  const std::string image = dir.file("partition.img");
  const std::string contents = pattern(1 << 20);
  write_file(image, contents);
  const loop_device loop(image);
  if (loop.node().empty())
    GTEST_SKIP() << loop.why();
  const std::string &node = loop.node();
  ASSERT_TRUE(fs::is_block_file(node));

  run_result result = run_factory({"-p", node, "-r"});
  EXPECT_EQ(result.out, "DUKO0000000\n");
  EXPECT_EQ(result.status, 255);

  result = run_factory({"-p", node, "-w", "duko1a2b3c4"});
  EXPECT_EQ(result.out, set_to("DUKO1A2B3C4"));
  EXPECT_EQ(result.status, 0);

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
  const std::string why = tracing_unavailable();
  if (!why.empty())
    GTEST_SKIP() << why;
  temp_dir dir;
  const std::string device = dir.file("unit.rec");
  const std::string trace = dir.file("trace");
  const std::vector<std::string> strace = {
      "-qq", "-y", "-o", trace, "-e", "trace=write,ftruncate,fsync,close"};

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

} // namespace
