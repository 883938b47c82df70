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
  if (geteuid() != 0)
    GTEST_SKIP() << "attaching a loop device needs root";
  if (!have_program("losetup"))
    GTEST_SKIP() << "losetup is not installed";
  temp_dir dir;
  const std::string image = dir.file("partition.img");
  std::string contents(1 << 20, '\0');
  for (std::size_t i = 0; i < contents.size(); i++)
    contents[i] = static_cast<char>((i * 31 + 11) & 0xFF);
  write_file(image, contents);
  const run_result attach =
      run({"/bin/sh", "-c", "losetup -f --show " + image});
  if (attach.status != 0 || attach.out.empty())
    GTEST_SKIP() << "no loop device could be attached: " << attach.err;
  const std::string node = attach.out.substr(0, attach.out.find('\n'));
  struct detach {
    std::string node;
    ~detach() { run({"/bin/sh", "-c", "losetup -d " + node}); }
  } detach_at_end{node};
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

  const std::string after = read_file(image).value_or("");
  ASSERT_EQ(after.size(), contents.size());
  // The pattern is no valid record: a fresh one replaces it, keeping the two
  // bytes the load read into its reserved field.
  record_fields fresh{"DUKO1A2B3C4"};
  fresh.reserved = {static_cast<std::uint8_t>(contents[98]),
                    static_cast<std::uint8_t>(contents[99])};
  EXPECT_EQ(after.substr(0, 100), make_record(fresh));
  EXPECT_TRUE(after.compare(100, std::string::npos, contents, 100) == 0);
}

// Success is printed only after the record was synced to the device.
TEST(Device, WriteIsSyncedBeforeSuccess) {
  if (!have_program("strace"))
    GTEST_SKIP() << "strace is not installed";
  temp_dir dir;
  const std::string device = dir.file("unit.rec");
  const std::string trace = dir.file("trace");
  const run_result result =
      run({"/bin/sh", "-c",
           // LeakSanitizer cannot run under a tracer.
           "ASAN_OPTIONS=detect_leaks=0 strace -o " + trace +
               " -e trace=openat,write,fsync,close " + FACTORY_BINARY + " -p " +
               device + " -w DUKO1234567"});
  if (result.err.find("PTRACE") != std::string::npos)
    GTEST_SKIP() << "tracing is not permitted here: " << result.err;
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, set_to("DUKO1234567"));

  // The write descriptor is the one opened with O_TRUNC.
  const std::string calls = read_file(trace).value_or("");
  const std::size_t open = calls.find("O_TRUNC");
  ASSERT_NE(open, std::string::npos) << calls;
  const std::size_t eq = calls.find("= ", open);
  const std::string fd = calls.substr(eq + 2, calls.find('\n', eq) - eq - 2);
  const std::size_t write = calls.find("write(" + fd + ",", open);
  const std::size_t sync = calls.find("fsync(" + fd + ")", open);
  const std::size_t close = calls.find("close(" + fd + ")", open);
  const std::size_t message = calls.find("write(1,", open);
  ASSERT_NE(write, std::string::npos) << calls;
  ASSERT_NE(sync, std::string::npos) << calls;
  ASSERT_NE(close, std::string::npos) << calls;
  ASSERT_NE(message, std::string::npos) << calls;
  const std::string sync_line =
      calls.substr(sync, calls.find('\n', sync) - sync);
  EXPECT_NE(sync_line.find("= 0"), std::string::npos) << sync_line;
  EXPECT_LT(write, sync);
  EXPECT_LT(sync, close);
  EXPECT_LT(close, message);
}

} // namespace
