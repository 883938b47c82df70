// Faults injected for real into every system call that an update makes on
// its path: whatever fails, or kills the run, the path holds the old record
// or the new one, and success is reported only with the new one in place.
#include "harness.h"

#include <gtest/gtest.h>

#include <tuple>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

const std::string serial = "DUKO7654321";
const std::string tail(300, 'T');

// What a path holds, as a text that tells every state apart.
std::string snapshot(const std::string &path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0)
    return "<no file>";
  if (S_ISDIR(status.st_mode))
    return "<directory>" +
           std::to_string(std::distance(fs::directory_iterator(path),
                                        fs::directory_iterator()));
  return read_file(path).value_or("<unreadable>");
}

// Snapshots compared without printing megabytes of them: the sizes and the
// first byte that differs.
testing::AssertionResult
same_state(const std::string &actual,
           const std::optional<std::string> &expected) {
  if (expected && actual == *expected)
    return testing::AssertionSuccess();
  if (!expected)
    return testing::AssertionFailure()
           << "the path holds " << actual.size() << " bytes, none expected";
  std::size_t at = 0;
  while (at < actual.size() && at < expected->size() &&
         actual[at] == (*expected)[at])
    at++;
  return testing::AssertionFailure()
         << "the path holds " << actual.size() << " bytes, expected "
         << expected->size() << "; they differ from byte " << at;
}

enum class kind { file, missing, directory, loop };

struct scenario {
  std::string name;
  kind what;
};

PRINTS_ITS_NAME(scenario)

// The path of a scenario, put back into its state before the update for
// every run.
class subject {
public:
  subject(kind what, const temp_dir &dir)
      : what_(what), path_(dir.file("unit.rec")), dir_(dir.path()) {
    if (what_ == kind::directory)
      path_ = dir.file("records");
    if (what_ == kind::loop) {
      const std::string image = dir.file("partition.img");
      write_file(image, pattern(1 << 20));
      loop_.emplace(image);
      path_ = loop_->node();
      dir_ = "/dev";
    }
  }
  // Empty when the scenario can run here, else why not.
  std::string unavailable() const {
    return what_ == kind::loop && path_.empty() ? loop_->why() : "";
  }
  const std::string &path() const { return path_; }
  const std::string &dir() const { return dir_; }

  void reset() const {
    switch (what_) {
    case kind::file:
      write_file(path_, make_record(custom("DUKO00ABCDE")) + tail);
      break;
    case kind::missing:
      fs::remove(path_);
      break;
    case kind::directory:
      fs::remove_all(path_);
      fs::create_directory(path_);
      break;
    case kind::loop:
      write_file(path_, pattern(1 << 20));
      break;
    }
  }

  // The path after a successful update, when the load found what was stored
  // and when it failed to read it.
  std::optional<std::string> updated(bool load_failed) const {
    switch (what_) {
    case kind::file:
      return make_record(load_failed ? record_fields{serial} : custom(serial)) +
             tail;
    case kind::missing:
      return make_record({serial});
    case kind::directory:
      return std::nullopt;
    case kind::loop: {
      // No valid record there: a fresh one keeps the two bytes the load
      // read into its reserved field.
      const std::string old = pattern(1 << 20);
      record_fields fresh{serial};
      if (!load_failed)
        fresh.reserved = {static_cast<std::uint8_t>(old[98]),
                          static_cast<std::uint8_t>(old[99])};
      return make_record(fresh) + old.substr(100);
    }
    }
    return std::nullopt;
  }

  // Every state a failed or killed update may leave: the old one, the new
  // one, and, where the update created the file, the empty file before the
  // record was written.
  std::vector<std::string>
  acceptable_after_failure(const std::string &old) const {
    std::vector<std::string> states{old};
    if (const auto done = updated(false))
      states.push_back(*done);
    if (what_ == kind::missing)
      states.push_back("");
    return states;
  }

private:
  kind what_;
  std::string path_;
  std::string dir_;
  std::optional<loop_device> loop_;
};

std::vector<std::string> path_filter(const subject &s) {
  return {"-P", s.path(), "-P", s.dir()};
}

struct traced_call {
  std::string name;
  int ordinal; // among the traced calls of that name, from 1
  std::string line;
};

// The calls the update makes on its path and on the directory that holds it,
// in a run without faults, which must itself end as an update does.
std::vector<traced_call> calls_of_update(const subject &s,
                                         const std::string &trace) {
  s.reset();
  const std::string old = snapshot(s.path());
  std::vector<std::string> options = path_filter(s);
  options.insert(options.end(), {"-qq", "-y", "-o", trace});
  const run_result result = run_traced(options, {"-p", s.path(), "-w", serial});
  if (const auto done = s.updated(false)) {
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(same_state(snapshot(s.path()), *done));
  } else {
    EXPECT_EQ(result.status, 255) << result.out << result.err;
    EXPECT_TRUE(same_state(snapshot(s.path()), old));
  }
  std::vector<traced_call> calls;
  for (const std::string &line : lines_of(read_file(trace).value_or(""))) {
    const std::string name = line.substr(0, line.find('('));
    int ordinal = 1;
    for (const traced_call &call : calls)
      ordinal += call.name == name;
    calls.push_back({name, ordinal, line});
  }
  return calls;
}

bool starts_with(const std::string &text, const std::string &prefix) {
  return text.rfind(prefix, 0) == 0;
}

bool is_load_line(const std::string &line, const std::string &path) {
  return starts_with(line, "read error: ") ||
         starts_with(line, "file " + path + " open read error ");
}

bool is_write_failure(const std::string &line, const std::string &path) {
  return starts_with(line, "write error: ") ||
         starts_with(line, "verify error: ") ||
         starts_with(line, "file " + path + " open to write error ");
}

// Whether calls[i] closes a descriptor that the last open of its number made
// with O_PATH, which names a place and holds nothing to lose.
bool closes_a_place(const std::vector<traced_call> &calls, std::size_t i) {
  if (calls[i].name != "close")
    return false;
  const std::string &line = calls[i].line;
  const std::string fd = line.substr(6, line.find('<') - 6);
  for (std::size_t j = i; j-- > 0;)
    if (calls[j].name == "openat" &&
        calls[j].line.find(") = " + fd + "<") != std::string::npos)
      return calls[j].line.find("O_PATH") != std::string::npos;
  return false;
}

// Where the calls of the update's phases begin: from the write on, every
// call is part of putting the record on the device, and its failure is the
// update's; the read-back begins where direct I/O is switched on.
struct phases {
  std::size_t writing;
  std::size_t reading_back;
};

phases phases_of(const std::vector<traced_call> &calls) {
  std::size_t writing = 0;
  while (writing < calls.size() && calls[writing].name != "write")
    writing++;
  std::size_t reading_back = writing;
  while (reading_back < calls.size() &&
         !(calls[reading_back].name == "fcntl" &&
           calls[reading_back].line.find("O_DIRECT") != std::string::npos))
    reading_back++;
  return {writing, reading_back};
}

// The exit status a fault at calls[i] must give, where the phase fixes it.
// The read-back's close, like the load's, loses nothing; nor does that of a
// directory opened to find where a new file would lie.
std::optional<int> status_for_fault(const std::vector<traced_call> &calls,
                                    std::size_t i, const phases &at) {
  if ((i > at.reading_back && calls[i].name == "close") ||
      closes_a_place(calls, i))
    return 0;
  if (i >= at.writing)
    return 255;
  return std::nullopt;
}

// A run that succeeded despite the fault printed the success line, after at
// most the load's line, and left the new record.
void check_success_despite_fault(const subject &s, const traced_call &call,
                                 const std::vector<std::string> &lines,
                                 const std::string &after) {
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back() + "\n", set_to(serial));
  // A read again of a damaged record that fails leaves the bytes of the
  // first read in the buffer, its reserved field among them.
  const bool reread = call.name == "read" && call.ordinal > 1;
  const bool load_failed =
      !reread && lines.size() == 2 && is_load_line(lines[0], s.path());
  EXPECT_LE(lines.size(), 2u);
  EXPECT_TRUE(same_state(after, s.updated(load_failed)));
}

// A failed run said why in its last line, after at most the load's line.
// A load that read the record but not the rest of the page fails the
// update with its own line, before anything is written.
void check_failure_line(const subject &s, const std::vector<std::string> &lines,
                        const std::string &out, const std::string &old,
                        const std::string &after) {
  ASSERT_FALSE(lines.empty());
  if (lines.size() == 1 && starts_with(lines[0], "read error: ")) {
    EXPECT_TRUE(same_state(after, old)) << out;
    return;
  }
  EXPECT_TRUE(is_write_failure(lines.back(), s.path())) << out;
  EXPECT_LE(lines.size(), 2u) << out;
  if (lines.size() == 2) {
    EXPECT_TRUE(is_load_line(lines[0], s.path())) << out;
  }
}

class Faults : public testing::TestWithParam<scenario> {};

// Each call of a traced update is hit in turn, by its ordinal among the
// calls of its name: the sweep means every call, in order.
TEST_P(Faults, UpdateLeavesTheOldRecordOrTheNewOne) {
  SKIP_UNLESS_TRACEABLE();
  temp_dir dir;
  const subject s(GetParam().what, dir);
  if (!s.unavailable().empty())
    GTEST_SKIP() << s.unavailable();
  // strace writes its trace outside the directory it watches.
  temp_dir traces;
  const std::string trace = traces.file("trace");
  const std::vector<traced_call> calls = calls_of_update(s, trace);
  ASSERT_FALSE(calls.empty());
  const phases at = phases_of(calls);
  // Only a directory, which opens for no write, is never written.
  ASSERT_EQ(at.writing == calls.size(), GetParam().what == kind::directory);

  for (std::size_t i = 0; i < calls.size(); i++) {
    const traced_call &call = calls[i];
    for (const std::string fault :
         {"error=EIO", "error=ENOSPC", "signal=SIGKILL"}) {
      SCOPED_TRACE(fault + " at " + call.line);
      s.reset();
      const std::string old = snapshot(s.path());
      std::vector<std::string> options = path_filter(s);
      options.insert(options.end(),
                     {"-o", trace, "-e",
                      "inject=" + call.name + ":" + fault +
                          ":when=" + std::to_string(call.ordinal)});
      const run_result result =
          run_traced(options, {"-p", s.path(), "-w", serial});
      const std::string after = snapshot(s.path());
      const std::vector<std::string> lines = lines_of(result.out);
      const bool killed = fault == "signal=SIGKILL";
      if (killed) {
        EXPECT_EQ(result.status, -1) << result.err;
      } else {
        ASSERT_NE(read_file(trace).value_or("").find("(INJECTED)"),
                  std::string::npos)
            << "the fault missed its call";
        if (const std::optional<int> status = status_for_fault(calls, i, at)) {
          EXPECT_EQ(result.status, *status) << result.out;
        }
      }
      if (result.status == 0) {
        check_success_despite_fault(s, call, lines, after);
        continue;
      }
      EXPECT_EQ(result.out.find("successfully"), std::string::npos)
          << result.out;
      if (!killed) {
        EXPECT_EQ(result.status, 255);
        check_failure_line(s, lines, result.out, old, after);
      }
      const std::vector<std::string> states = s.acceptable_after_failure(old);
      EXPECT_NE(std::find(states.begin(), states.end(), after), states.end())
          << "the path holds " << after.size() << " bytes of neither record";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Faults,
    testing::Values(scenario{"file_with_record", kind::file},
                    scenario{"missing_file", kind::missing},
                    scenario{"directory", kind::directory},
                    scenario{"loop_device", kind::loop}),
    case_name());

// A read that fails is a failure, never the placeholder of an unset unit;
// an update reports it and goes on with a fresh record.
class Directory : public testing::TestWithParam<const char *> {};

// A directory at the path is a read error for every action, and an update
// goes on to the open for writing, which fails too.
TEST_P(Directory, IsAReadErrorNeverAnUnsetUnit) {
  temp_dir dir;
  const std::string action = GetParam();
  std::vector<std::string> args = {action, "-p", dir.path()};
  std::string out = "read error: Is a directory\n";
  if (action == "-w") {
    args.insert(args.begin() + 1, serial);
    out += "file " + dir.path() + " open to write error Is a directory\n";
  }
  const run_result result = run_factory(args);
  EXPECT_EQ(result.out, out);
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(ReadErrors, Directory,
                         testing::Values("-r", "-m", "-a", "-w"),
                         [](const testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param + 1);
                         });

TEST(ReadErrors, FailingDiskIsNoUnsetUnit) {
  SKIP_UNLESS_TRACEABLE();
  temp_dir dir;
  const std::string device = dir.file("unit.rec");
  const std::string stored = make_record(custom("DUKO00ABCDE"));
  write_file(device, stored);
  const std::vector<std::string> fail_read = {
      "-qq", "-o", "/dev/null", "-P", device, "-e", "inject=read:error=EIO"};

  run_result result = run_traced(fail_read, {"-p", device, "-r"});
  EXPECT_EQ(result.out, "read error: Input/output error\n");
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(read_file(device), stored);

  // An update would lose the fields that could not be read.
  result = run_traced(fail_read, {"-p", device, "-w", serial});
  EXPECT_EQ(result.out, "read error: Input/output error\n");
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(read_file(device), stored);
}

// A node whose driver is gone (ENODEV) is a unit without the device.
TEST(ReadErrors, NoSuchDeviceReadsAsNoRecord) {
  SKIP_UNLESS_TRACEABLE();
  temp_dir dir;
  const std::string device = dir.file("unit.rec");
  write_file(device, make_record({serial}));
  const run_result result = run_traced({"-qq", "-o", "/dev/null", "-P", device,
                                        "-e", "inject=openat:error=ENODEV"},
                                       {"-p", device, "-r"});
  EXPECT_EQ(result.out, "DUKO0000000\n");
  EXPECT_EQ(result.status, 0);
}

struct lying_write_case {
  std::string name;
  std::string inject;
  std::string out;
};

PRINTS_ITS_NAME(lying_write_case)

class LyingMedium : public testing::TestWithParam<lying_write_case> {};

// A write call that reports less than nothing done, or all of it done while
// writing nothing, is caught before success is reported, and the old record
// is still all there is.
TEST_P(LyingMedium, WriteThatDoesNothingFails) {
  SKIP_UNLESS_TRACEABLE();
  temp_dir dir;
  const std::string device = dir.file("unit.rec");
  const std::string before = make_record(custom("DUKO00ABCDE")) + tail;
  write_file(device, before);
  const run_result result =
      run_traced({"-qq", "-o", "/dev/null", "-P", device, "-e",
                  "inject=write,pwrite64:" + GetParam().inject},
                 {"-p", device, "-w", serial});
  EXPECT_EQ(result.out, GetParam().out);
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(read_file(device), before);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, LyingMedium,
    testing::Values(lying_write_case{"nothing_written", "retval=0",
                                     "write error: Input/output error\n"},
                    lying_write_case{
                        "dropped_silently", "retval=100",
                        "verify error: the record read back differs from the "
                        "one written\n"}),
    case_name());

// Where the preloaded medium refuses direct I/O, if anywhere.
enum class direct_io { allowed, open_refused, read_refused };

struct fallback_case {
  std::string name;
  direct_io direct;
  std::vector<std::string> faults; // strace -e options
  std::string out;
  int status;
  std::vector<std::string> shim = {}; // the preloaded medium's settings
};

PRINTS_ITS_NAME(fallback_case)

class Fallback : public testing::TestWithParam<fallback_case> {};

// Where direct I/O is refused, by the open or by the read, the record is
// read back plainly after its cached pages were dropped; a failure there is
// the verify's.
TEST_P(Fallback, ReadsBackPlainlyWhereDirectIoIsRefused) {
  SKIP_UNLESS_TRACEABLE();
  const fallback_case &c = GetParam();
  if (c.direct != direct_io::allowed)
    SKIP_UNLESS_PRELOADABLE();
  temp_dir dir;
  const std::string device = dir.file("unit.rec");
  const std::string trace = dir.file("trace");
  write_file(device, make_record(custom("DUKO00ABCDE")));
  std::vector<std::string> options = {"-qq", "-o", trace, "-P", device};
  for (const std::string &fault : c.faults)
    options.insert(options.end(), {"-e", fault});
  run_options refusing;
  if (c.direct != direct_io::allowed)
    refusing.environment = {"LD_PRELOAD=" FACTORY_MEDIUM_SHIM,
                            c.direct == direct_io::open_refused
                                ? "FACTORY_SHIM_REFUSE_DIRECT=1"
                                : "FACTORY_SHIM_REFUSE_DIRECT_READ=1"};
  refusing.environment.insert(refusing.environment.end(), c.shim.begin(),
                              c.shim.end());
  const run_result result =
      run_traced(options, {"-p", device, "-w", serial}, refusing);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.status, c.status);
  const std::string calls = read_file(trace).value_or("");
  // The plain read-back, where direct I/O is switched off again.
  const std::size_t plain = calls.rfind("F_SETFL, ");
  ASSERT_NE(plain, std::string::npos) << calls;
  EXPECT_EQ(calls.find("O_DIRECT", plain), std::string::npos) << calls;
  EXPECT_EQ(calls.find("O_DIRECT") == std::string::npos,
            c.direct == direct_io::open_refused)
      << calls;
  // The record's page alone: the rest of an image stays in the cache.
  EXPECT_NE(calls.find(", 0, 4096, POSIX_FADV_DONTNEED)", plain),
            std::string::npos)
      << calls;
  EXPECT_EQ(read_file(device), make_record(custom(serial)));
}

INSTANTIATE_TEST_SUITE_P(
    Verify, Fallback,
    testing::Values(
        fallback_case{
            "open_refuses", direct_io::open_refused, {}, set_to(serial), 0},
        fallback_case{
            "read_refuses", direct_io::read_refused, {}, set_to(serial), 0},
        fallback_case{"dropping_the_pages_fails",
                      direct_io::open_refused,
                      {"inject=fadvise64:error=EIO"},
                      "verify error: Input/output error\n",
                      255},
        fallback_case{"plain_read_fails",
                      direct_io::open_refused,
                      {},
                      "verify error: Input/output error\n",
                      255,
                      {"FACTORY_SHIM_FAIL_PREAD_AFTER_SYNC=1"}}),
    case_name());

struct flip_case {
  std::string name;
  std::size_t byte;
  std::string tail;
};

PRINTS_ITS_NAME(flip_case)

class ReadBackFlip : public testing::TestWithParam<flip_case> {};

// A medium that gives back one byte of the written page wrong, in the record
// or in what follows it, fails the verify: every byte read back is compared.
TEST_P(ReadBackFlip, FailsTheVerify) {
  SKIP_UNLESS_PRELOADABLE();
  const flip_case &c = GetParam();
  temp_dir dir;
  const std::string device = dir.file("unit.rec");
  write_file(device, make_record(custom("DUKO00ABCDE")) + c.tail);
  run_options flipping;
  flipping.environment = {"LD_PRELOAD=" FACTORY_MEDIUM_SHIM,
                          "FACTORY_SHIM_FLIP_BYTE=" + std::to_string(c.byte)};
  const run_result result = run_factory({"-p", device, "-w", serial}, flipping);
  EXPECT_EQ(result.out, "verify error: the record read back differs from the "
                        "one written\n");
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(read_file(device), make_record(custom(serial)) + c.tail);
}

INSTANTIATE_TEST_SUITE_P(
    Verify, ReadBackFlip,
    testing::Values(flip_case{"last_byte_of_the_record", 99, ""},
                    flip_case{"byte_150_of_the_page", 150, pattern(4096)},
                    flip_case{"last_byte_of_the_page", 4095, pattern(4096)}),
    case_name());

// A medium that serves a read-back in pieces, as a FUSE file may, is read
// on until the page is whole.
TEST(Verify, ReadBackInPiecesIsReadWhole) {
  SKIP_UNLESS_PRELOADABLE();
  temp_dir dir;
  const std::string device = dir.file("unit.rec");
  const std::string tail = pattern(8192);
  write_file(device, make_record(custom("DUKO00ABCDE")) + tail);
  run_options pieces;
  pieces.environment = {"LD_PRELOAD=" FACTORY_MEDIUM_SHIM,
                        "FACTORY_SHIM_SHORT_PREADS=512"};
  const run_result result = run_factory({"-p", device, "-w", serial}, pieces);
  EXPECT_EQ(result.out, set_to(serial));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(device), make_record(custom(serial)) + tail);
}

// Where the rest of the page cannot be read, the update could not verify
// it: it fails before anything is written, however well the record reads.
TEST(Verify, UnreadableRestOfThePageFailsBeforeAnyWrite) {
  SKIP_UNLESS_PRELOADABLE();
  temp_dir dir;
  const std::string device = dir.file("unit.rec");
  const std::string before = make_record(custom("DUKO00ABCDE")) + pattern(4096);
  write_file(device, before);
  run_options failing;
  failing.environment = {"LD_PRELOAD=" FACTORY_MEDIUM_SHIM,
                         "FACTORY_SHIM_FAIL_READ_PAST=100"};
  const run_result result = run_factory({"-p", device, "-w", serial}, failing);
  EXPECT_EQ(result.out, "read error: Input/output error\n");
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(read_file(device), before);
  // A read of the record alone reads nothing past it.
  EXPECT_EQ(run_factory({"-p", device, "-r"}, failing).out, "DUKO00ABCDE\n");
}

// A file's 4 KiB tail and more come through an update byte for byte.
TEST(Verify, TailOfThePageIsKept) {
  temp_dir dir;
  const std::string device = dir.file("unit.rec");
  const std::string tail = pattern(4096 + 512);
  write_file(device, make_record(custom("DUKO00ABCDE")) + tail);
  const run_result result = run_factory({"-p", device, "-w", serial});
  EXPECT_EQ(result.out, set_to(serial));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(device), make_record(custom(serial)) + tail);
}

// A first read that claims the whole record and delivers none of it, as one
// that meets a rewrite may, is read again: the record is valid. when=1 is
// the point: the first read of the path, the only one the traced run makes
// before the read again.
TEST(ReadAgain, FirstReadOfNothingIsNoVerdict) {
  SKIP_UNLESS_TRACEABLE();
  temp_dir dir;
  const std::string device = dir.file("unit.rec");
  write_file(device, make_record(custom("DUKO00ABCDE")));
  const run_result result = run_traced({"-qq", "-o", "/dev/null", "-P", device,
                                        "-e", "inject=read:retval=100:when=1"},
                                       {"-p", device, "-r"});
  EXPECT_EQ(result.out, "DUKO00ABCDE\n");
  EXPECT_EQ(result.status, 0);
}

// A read that crosses another process's write tears; the record is damaged
// only where every one of the 32 reads shows it: 31 torn reads and a whole
// one read as valid, 32 torn as damaged.
TEST(ReadAgain, DamageIsTheVerdictOf32Reads) {
  SKIP_UNLESS_PRELOADABLE();
  temp_dir dir;
  const std::string device = dir.file("unit.rec");
  write_file(device, make_record(custom("DUKO00ABCDE")));
  for (const auto &[torn, out, status] :
       {std::tuple{"31", "DUKO00ABCDE\n", 0},
        std::tuple{"32", "DUKO0000000\n", 255}}) {
    run_options tearing;
    tearing.environment = {"LD_PRELOAD=" FACTORY_MEDIUM_SHIM,
                           std::string("FACTORY_SHIM_TEAR_READS=") + torn};
    const run_result result = run_factory({"-p", device, "-r"}, tearing);
    EXPECT_EQ(result.out, out) << torn << " torn";
    EXPECT_EQ(result.status, status) << torn << " torn";
  }
}

// Each action writes what it prints at once: a reader of its output never
// meets half of it.
TEST(Output, EachActionWritesOnce) {
  SKIP_UNLESS_TRACEABLE();
  temp_dir dir;
  const std::string device = dir.file("unit.rec");
  write_file(device, make_record(custom("DUKO00ABCDE")));
  for (const char *action : {"-r", "-m", "-a", "-j", "-P"}) {
    const std::string trace = dir.file("trace");
    const run_result result =
        run_traced({"-qq", "-o", trace, "-e", "trace=write,writev"},
                   {"-p", device, action});
    EXPECT_EQ(result.status, 0) << action;
    std::size_t writes = 0;
    for (const std::string &line : lines_of(read_file(trace).value_or("")))
      writes +=
          line.rfind("write(1,", 0) == 0 || line.rfind("writev(1,", 0) == 0;
    EXPECT_EQ(writes, 1u) << action;
  }
}

struct size_limit_case {
  std::string name;
  unsigned limit;
  std::optional<std::string> before;
  bool refused;
};

PRINTS_ITS_NAME(size_limit_case)

class FileSizeLimit : public testing::TestWithParam<size_limit_case> {};

// Under a limit shorter than the record the kernel would stop the write part
// way, with a signal that kills the run (as prlimit leaves it): the update is
// refused before anything is opened, and the path stays as it was.
TEST_P(FileSizeLimit, ShorterThanARecordIsRefusedWhole) {
  const size_limit_case &c = GetParam();
  if (!have_program("prlimit"))
    GTEST_SKIP() << "prlimit is not installed (util-linux)";
  temp_dir dir;
  const std::string device = dir.file("unit.rec");
  if (c.before)
    write_file(device, *c.before);
  const run_result result =
      run({"prlimit", "--fsize=" + std::to_string(c.limit), FACTORY_BINARY,
           "-p", device, "-w", serial});
  if (c.refused) {
    EXPECT_EQ(result.out, "write error: File too large\n");
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(read_file(device), c.before);
  } else {
    EXPECT_EQ(result.out, set_to(serial));
    EXPECT_EQ(result.status, 0);
    const std::string tail = c.before ? c.before->substr(100) : "";
    EXPECT_EQ(read_file(device),
              make_record(c.before ? custom(serial) : record_fields{serial}) +
                  tail);
  }
}

const std::string with_tail =
    make_record(custom("DUKO00ABCDE")) + pattern(8192);

INSTANTIATE_TEST_SUITE_P(
    Writes, FileSizeLimit,
    testing::Values(
        size_limit_case{"none_over_a_record", 0,
                        make_record(custom("DUKO00ABCDE")) + tail, true},
        size_limit_case{"fifty_over_a_record", 50,
                        make_record(custom("DUKO00ABCDE")), true},
        size_limit_case{"fifty_over_a_tail", 50, with_tail, true},
        size_limit_case{"fifty_over_nothing", 50, std::nullopt, true},
        size_limit_case{"one_short_over_a_record", 99,
                        make_record(custom("DUKO00ABCDE")), true},
        size_limit_case{"one_short_over_a_tail", 99, with_tail, true},
        size_limit_case{"one_short_over_nothing", 99, std::nullopt, true},
        size_limit_case{"a_record_over_a_tail", 100, with_tail, false},
        size_limit_case{"a_record_over_nothing", 100, std::nullopt, false}),
    case_name());

} // namespace
