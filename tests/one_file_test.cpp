// An update works on the one file it opened: a path renamed, replaced or
// made a link meanwhile, a stat that fails, a FIFO, a read that fails, and a
// dry run that must change nothing.
#include "harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string serial = "DUKO2222222";

// Waits, within a bound, until the trace shows a call that starts with call.
bool trace_shows(const std::string &trace, const std::string &call) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string &line : lines_of(read_file(trace).value_or("")))
      if (line.rfind(call, 0) == 0)
        return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// An ext4 of 8 MiB made by mkfs.ext4 in dir; empty where it cannot be.
std::string ext4_image(const temp_dir &dir) {
  const std::string image = dir.file("ext4.img");
  write_file(image, "");
  fs::resize_file(image, 8 << 20);
  return run({"mkfs.ext4", "-q", "-F", image}).status == 0 ? image : "";
}

// A pipeline replaces the image by rename while a guarded update is held at
// each of its calls on the file in turn: the image that took its place is
// never written, and the update never reports success.
TEST(OneFile, RenameDuringAnUpdateNeverWritesTheOtherFile) {
  SKIP_UNLESS_TRACEABLE();
  for (const char *call : {"openat", "flock", "read", "write", "fsync"}) {
    SCOPED_TRACE(call);
    temp_dir dir;
    const std::string image = dir.file("img");
    const std::string other = make_record({"DUKO3333333"});
    write_file(image, make_record({"DUKO1111111"}));
    write_file(dir.file("B"), other);
    const std::string trace = dir.file("trace");
    running update = start_traced(
        {"-qq", "-o", trace, "-P", image, "-e",
         std::string("inject=") + call + ":delay_enter=300000:when=1"},
        {"-p", image, "-w", serial, "--expect", "DUKO1111111"});
    const bool held = trace_shows(trace, std::string(call) + "(");
    if (held)
      fs::rename(dir.file("B"), image);
    const run_result result = finish(update);
    ASSERT_TRUE(held) << read_file(trace).value_or("");
    EXPECT_EQ(result.status, 255) << result.out;
    EXPECT_EQ(read_file(image), other);
  }
}

// A path that appears while the update creates it, a link to a file
// system, is judged as what it is.
TEST(OneFile, PathThatAppearsDuringTheCreateIsJudged) {
  SKIP_UNLESS_PRELOADABLE();
  if (!have_program("mkfs.ext4"))
    GTEST_SKIP() << "mkfs.ext4 is not installed";
  temp_dir dir;
  const std::string image = ext4_image(dir);
  ASSERT_FALSE(image.empty());
  const std::string before = read_file(image).value_or("");
  const std::string path = dir.file("unit.rec");
  const std::string creating = dir.file("creating");
  run_options held;
  held.environment = {"LD_PRELOAD=" FACTORY_MEDIUM_SHIM,
                      "FACTORY_SHIM_CREATING=" + creating};
  running update = start(factory_argv({"-p", path, "-w", serial}), held);
  const bool reached = appears(creating);
  if (reached)
    fs::create_symlink(image, path);
  fs::remove(creating);
  const run_result result = finish(update);
  ASSERT_TRUE(reached) << "the update never reached its create";
  EXPECT_EQ(result.out, "file " + path +
                            " open to write error Device holds a file system "
                            "(ext4)\n");
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(read_file(image) == before) << "the file system was changed";
}

// Whatever error the stat of the opened file gives, the update refuses:
// no error is taken for "nothing there".
TEST(OneFile, FailedStatRefuses) {
  SKIP_UNLESS_TRACEABLE();
  if (!have_program("mkfs.ext4"))
    GTEST_SKIP() << "mkfs.ext4 is not installed";
  temp_dir dir;
  const std::string image = ext4_image(dir);
  ASSERT_FALSE(image.empty());
  const std::string before = read_file(image).value_or("");
  for (const char *error :
       {"EIO", "ENOMEM", "ESTALE", "EINTR", "EOVERFLOW", "EACCES"}) {
    SCOPED_TRACE(error);
    const run_result result = run_traced(
        {"-qq", "-o", "/dev/null", "-P", image, "-e",
         std::string("inject=newfstatat,fstat:error=") + error + ":when=1"},
        {"-p", image, "-w", serial});
    EXPECT_EQ(result.status, 255) << result.out;
    EXPECT_EQ(result.out.find("successfully"), std::string::npos);
    EXPECT_TRUE(read_file(image) == before) << "the file system was changed";
  }
}

struct fifo_case {
  std::string name;
  std::vector<std::string> args; // DEV for the FIFO
  std::string out;
};

PRINTS_ITS_NAME(fifo_case)

class Fifo : public testing::TestWithParam<fifo_case> {};

// A FIFO holds no record: refused at once, never waited on.
TEST_P(Fifo, IsRefusedWithoutWaiting) {
  const fifo_case &c = GetParam();
  temp_dir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  run_options bounded;
  bounded.bound = std::chrono::seconds(10);
  const run_result result = run_factory(on_device(c.args, fifo), bounded);
  EXPECT_FALSE(result.killed_at_bound);
  EXPECT_EQ(result.out, replaced(c.out, "DEV", fifo));
  EXPECT_EQ(result.status, 255);
}

INSTANTIATE_TEST_SUITE_P(
    Refused, Fifo,
    testing::Values(
        fifo_case{"write",
                  {"-p", "DEV", "-w", "DUKO1A2B3C4"},
                  "file DEV open to write error Path is a FIFO, which holds "
                  "no record\n"},
        fifo_case{
            "dry_run",
            {"-p", "DEV", "-w", "DUKO1A2B3C4", "--no-act", "--outcome", "json"},
            "{\"outcome\":\"refused\",\"status\":\"medium\","
            "\"written\":false,\"path\":\"DEV\",\"partition\":null,"
            "\"serial_number\":\"DUKO1A2B3C4\",\"reason\":\"Path is a "
            "FIFO, which holds no record\"}\n"},
        fifo_case{"read",
                  {"-p", "DEV", "-r"},
                  "file DEV open read error No such device or address\n"}),
    case_name());

// One read error on a record that holds other fields: the update fails at
// the load and writes nothing, rather than a fresh record over them.
TEST(OneFile, ReadErrorOfTheLoadWritesNothing) {
  SKIP_UNLESS_TRACEABLE();
  temp_dir dir;
  const std::string device = dir.file("unit.rec");
  record_fields fields{"DUKO1111111"};
  fields.model = "ModelX-9000";
  fields.version = "2v7";
  const std::string stored = make_record(fields);
  write_file(device, stored);
  const run_result result =
      run_traced({"-qq", "-o", "/dev/null", "-P", device, "-e",
                  "inject=read:error=EIO:when=1"},
                 {"-p", device, "-w", serial, "--outcome", "json"});
  EXPECT_EQ(result.out,
            "{\"outcome\":\"failed\",\"step\":\"load\",\"written\":false,"
            "\"path\":\"" +
                device +
                "\",\"partition\":null,\"serial_number\":\"DUKO2222222\","
                "\"errno\":\"EIO\",\"error\":\"Input/output error\"}\n");
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(read_file(device), stored);
}

// The events of closes after a write on path, read without waiting.
int closes_after_write(int inotify) {
  int events = 0;
  alignas(inotify_event) char buffer[4096];
  while (true) {
    pollfd ready{inotify, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0)
      return events;
    const ssize_t n = read(inotify, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
      events += (event->mask & IN_CLOSE_WRITE) != 0;
      at += static_cast<ssize_t>(sizeof *event + event->len);
    }
  }
}

// A dry run opens nothing for writing, so the close that udev's watch
// takes for a change never comes; the write's does.
TEST(DryRun, ClosesNothingItWrote) {
  temp_dir dir;
  const std::string device = dir.file("unit.rec");
  write_file(device, make_record({"DUKO1111111"}));
  const int inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(inotify, 0);
  ASSERT_GE(inotify_add_watch(inotify, device.c_str(), IN_CLOSE_WRITE), 0);
  run_result result = run_factory(
      {"-p", device, "-w", serial, "--expect", "DUKO1111111", "--no-act"});
  EXPECT_EQ(result.out,
            "Serial number would be set to the " + serial + " value\n");
  EXPECT_EQ(closes_after_write(inotify), 0);
  result = run_factory({"-p", device, "-w", serial});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(closes_after_write(inotify), 1);
  close(inotify);
}

// What the write refuses, the dry run refuses: a dangling link, which the
// write would not follow to create its target.
TEST(DryRun, RefusesADanglingLinkAsTheWriteDoes) {
  temp_dir dir;
  const std::string link = dir.file("dl");
  fs::create_symlink("missing.rec", link);
  for (const char *no_act : {"--no-act", "--outcome=text"}) {
    SCOPED_TRACE(no_act);
    const run_result result =
        run_factory({"-p", link, "-w", "DUKO1A2B3C4", no_act});
    EXPECT_EQ(result.out,
              "file " + link + " open to write error File exists\n");
    EXPECT_EQ(result.status, 255);
    EXPECT_FALSE(fs::exists(dir.file("missing.rec")));
  }
}

} // namespace
