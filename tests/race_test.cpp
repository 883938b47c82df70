// Runs of the tool that race each other, or a process rewriting the record,
// as on a line where a script and a technician touch the same unit.
#include "harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <set>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

const std::string incomplete = "read error: incomplete data\n";
const std::string differs =
    "verify error: the record read back differs from the one written\n";

std::string serial_number(int n) {
  char text[12];
  std::snprintf(text, sizeof text, "DUKO%07X", n);
  return text;
}

// Writers that all find no file and create it at once: a lost race to
// create is no reason to fail, and the record that stays is one whose
// writer reported success.
TEST(Races, WritersCreatingOneFile) {
  constexpr int writers = 16;
  constexpr int rounds = 100;
  const auto deadline = clock_type::now() + std::chrono::seconds(5);
  int round = 0;
  for (; round < rounds && clock_type::now() < deadline; round++) {
    temp_dir dir;
    const std::string device = dir.file("unit.rec");
    std::vector<running> children;
    for (int w = 0; w < writers; w++)
      children.push_back(start(factory_argv(
          {"-p", device, "-w", serial_number(round * writers + w)})));
    std::vector<run_result> results;
    for (running &child : children)
      results.push_back(finish(child));
    std::set<std::string> succeeded;
    for (int w = 0; w < writers; w++) {
      const std::string serial = serial_number(round * writers + w);
      const run_result &r = results[w];
      // The load may find the file another writer has just created, still
      // empty.
      std::string out = r.out;
      if (out.rfind(incomplete, 0) == 0)
        out.erase(0, incomplete.size());
      if (r.status == 0) {
        EXPECT_EQ(out, set_to(serial)) << "round " << round;
        succeeded.insert(make_record({serial}));
      } else {
        EXPECT_EQ(out, differs) << "round " << round;
        EXPECT_EQ(r.status, 255);
      }
    }
    const std::string after = read_file(device).value_or("");
    ASSERT_EQ(succeeded.count(after), 1u)
        << "round " << round << ": the file holds no successful writer's "
        << "record";
  }
  if (round < 10)
    GTEST_SKIP() << "only " << round << " rounds ran in 5 s, too few to tell";
}

// A record being rewritten in place is never taken for a damaged one.
TEST(Races, ReadersBesideARewrite) {
  temp_dir dir;
  const std::string device = dir.file("unit.rec");
  const std::string first = make_record({"DUKO1111111"});
  const std::string second = make_record({"DUKO2222222"});
  write_file(device, first);
  const pid_t rewriter = fork();
  ASSERT_GE(rewriter, 0);
  if (rewriter == 0) {
    // Never outlives a test that crashed before it could kill it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() == 1)
      _exit(1);
    // Yield the processor to the readers where the two share one.
    if (setpriority(PRIO_PROCESS, 0, 19) != 0)
      _exit(1);
    const int fd = open(device.c_str(), O_WRONLY);
    for (;;)
      for (const std::string *record : {&second, &first})
        if (pwrite(fd, record->data(), record->size(), 0) != 100)
          _exit(1);
  }
  constexpr int reads = 3000;
  const auto deadline = clock_type::now() + std::chrono::seconds(4);
  int done = 0;
  int failed = 0;
  std::string failure;
  for (; done < reads && clock_type::now() < deadline; done++) {
    const run_result r = run_factory({"-p", device, "-r"});
    if (r.status != 0 ||
        (r.out != "DUKO1111111\n" && r.out != "DUKO2222222\n")) {
      failed++;
      failure = r.out;
    }
  }
  kill(rewriter, SIGKILL);
  int status;
  waitpid(rewriter, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the rewriter stopped on its own";
  EXPECT_EQ(failed, 0) << "of " << done << " reads; the last printed "
                       << failure;
  if (done < 200)
    GTEST_SKIP() << "only " << done << " reads ran in 4 s, too few to tell";
}

} // namespace

namespace {

// Two stations stamp one image at once, each guarded to find no record:
// in every round exactly one succeeds, and the other is refused, naming
// the serial number it found.
struct station_case {
  std::string name;
  bool image_exists; // a golden image, or a record file neither has made
};

PRINTS_ITS_NAME(station_case)

class TwoStations : public testing::TestWithParam<station_case> {};

TEST_P(TwoStations, ExactlyOneStampsEachRound) {
  const station_case &c = GetParam();
  const std::string serials[2] = {"DUKO00000A1", "DUKO00000B2"};
  for (int round = 0; round < 40; round++) {
    temp_dir dir;
    const std::string image = dir.file("golden.img");
    if (c.image_exists)
      write_file(image, std::string(1 << 20, '\0'));
    running children[2];
    for (int i = 0; i < 2; i++)
      children[i] = start(
          factory_argv({"-p", image, "-w", serials[i], "--expect", "none"}));
    run_result results[2] = {finish(children[0]), finish(children[1])};
    // A station that found the file just created, still empty, says so
    // first.
    for (run_result &result : results)
      if (!c.image_exists && result.out.rfind(incomplete, 0) == 0)
        result.out.erase(0, incomplete.size());
    const int winner = results[0].status == 0 ? 0 : 1;
    const int loser = 1 - winner;
    ASSERT_EQ(results[winner].out, set_to(serials[winner])) << round;
    EXPECT_EQ(results[loser].status, 255) << round;
    EXPECT_EQ(results[loser].out,
              "Guard failed: the record holds " + serials[winner] + "\n")
        << round;
    EXPECT_EQ(run_factory({"-p", image, "-r"}).out, serials[winner] + "\n")
        << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Races, TwoStations,
                         testing::Values(station_case{"golden_image", true},
                                         station_case{"new_file", false}),
                         case_name());

} // namespace
