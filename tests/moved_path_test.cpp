#include "harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string serial = "DUKO1234567";

// Waits, within a bound, until the trace shows count calls that start with
// call.
bool trace_reaches(const std::string &trace, const std::string &call,
                   std::size_t count) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::size_t seen = 0;
    for (const std::string &line : lines_of(read_file(trace).value_or("")))
      seen += line.rfind(call, 0) == 0;
    if (seen >= count)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The directory of a new record swapped for a link to /dev while any one
// open of the update is held back: no file ever appears in /dev, and an
// exit 0 means the record is in the directory the update judged.
TEST(NewFile, DirectorySwappedForALinkToDevIsNeverFollowed) {
  SKIP_UNLESS_TRACEABLE();
  if (geteuid() != 0)
    GTEST_SKIP() << "only root could create a file in /dev at all";
  const std::string name = "factory-race-" + std::to_string(getpid());
  const std::string in_dev = "/dev/" + name;
  bool swapped_any = false;
  for (std::size_t open = 1;; open++) {
    SCOPED_TRACE("the open held back: " + std::to_string(open));
    temp_dir dir;
    const std::string real = dir.file("real");
    const std::string records = dir.file("records");
    fs::create_directory(records);
    const std::string trace = dir.file("trace");
    running update = start_traced(
        {"-qq", "-o", trace, "-e", "trace=openat", "-e",
         "inject=openat:delay_enter=100000:when=" + std::to_string(open)},
        {"-p", records + "/" + name, "-w", serial});
    const bool held = trace_reaches(trace, "openat(", open);
    if (held) {
      fs::rename(records, real);
      fs::create_directory_symlink("/dev", records);
    }
    const run_result result = finish(update);
    const bool made_in_dev = fs::exists(fs::symlink_status(in_dev));
    fs::remove(in_dev);
    EXPECT_FALSE(made_in_dev);
    if (!held) {
      // Past the update's last open: it ran whole, and so did every other.
      EXPECT_EQ(result.status, 0) << result.out;
      break;
    }
    swapped_any = true;
    if (result.status == 0) {
      EXPECT_EQ(read_file(real + "/" + name), make_record({serial}));
    } else {
      EXPECT_EQ(result.status, 255) << result.out;
    }
  }
  EXPECT_TRUE(swapped_any);
}

// An update of path held at its sync while move() points the path
// elsewhere, then let go: it must fail its verify.
void check_verify_fails_when_moved(const temp_dir &dir, const std::string &path,
                                   const std::function<void()> &move) {
  const std::string trace = dir.file("trace");
  running update = start_traced({"-qq", "-o", trace, "-e", "trace=fsync", "-e",
                                 "inject=fsync:delay_enter=300000"},
                                {"-p", path, "-w", serial});
  const bool held = trace_reaches(trace, "fsync(", 1);
  if (held)
    move();
  const run_result result = finish(update);
  ASSERT_TRUE(held) << "the update never reached its sync";
  EXPECT_EQ(
      result.out,
      "verify error: the record read back differs from the one written\n");
  EXPECT_EQ(result.status, 255);
}

// A path that leads to another file by the time of the read-back, even one
// that holds the very bytes written, is a verify error.
TEST(Verify, ReadBackOfAnotherFileFails) {
  SKIP_UNLESS_TRACEABLE();
  temp_dir dir;
  const std::string device = dir.file("unit.rec");
  check_verify_fails_when_moved(dir, device, [&] {
    fs::rename(device, dir.file("moved.rec"));
    write_file(device, make_record({serial}));
  });
  EXPECT_EQ(read_file(dir.file("moved.rec")), make_record({serial}));
}

// A link to a device re-pointed, between the write and the read-back, at
// another device that holds the very page written: a verify error, since
// the device read back is not the one written.
TEST(Verify, ReadBackOfAnotherDeviceFails) {
  SKIP_UNLESS_TRACEABLE();
  temp_dir dir;
  const std::string tail = pattern(1 << 20);
  const std::string written = make_record({serial}) + tail;
  write_file(dir.file("a.img"), make_record({"DUKO00ABCDE"}) + tail);
  write_file(dir.file("b.img"), written);
  const loop_device a(dir.file("a.img"));
  if (a.node().empty())
    GTEST_SKIP() << a.why();
  const loop_device b(dir.file("b.img"));
  ASSERT_FALSE(b.node().empty()) << b.why();
  const std::string link = dir.file("record");
  fs::create_symlink(a.node(), link);
  check_verify_fails_when_moved(dir, link, [&] {
    fs::create_symlink(b.node(), dir.file("record.new"));
    fs::rename(dir.file("record.new"), link);
  });
  EXPECT_EQ(read_file(a.node()).value_or("").substr(0, 100),
            written.substr(0, 100));
}

} // namespace
