// What a station's sequencer needs of an update: one JSON outcome, a guard
// on what the record must hold, and a dry run.
#include "harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <unistd.h>

namespace {

// The record that the update rows start from when they need a valid one: guard_none_over_a_record
// expects its serial DUKO00ABCDE to be named, and guard_that_holds matches it even when typed in
// lower case. It goes through custom(), as kept_1234567 does, so a row can tell whether an update
// changed the serial alone.
const std::string stored = make_record(custom("DUKO00ABCDE"));
// 1,048,576 bytes of 0xFF, the size partition_with gives its images. A guard of none accepts this
// content as holding no record. The new record then replaces the first 100 bytes, with its
// reserved bytes left at 0xFF, and the remainder has to stay as it was.
const std::string erased(1 << 20, '\xFF');

// A record partition of 1 MiB with the record at its start.
std::string partition_with(const std::string &record) {
  std::string bytes = record;
  // Fills up with zero bytes to 1,048,576, so an empty record gives an all-zero partition, the
  // start of written_fresh. A string longer than that would be cut.
  bytes.resize(1 << 20, '\0');
  return bytes;
}

// As check_case, with DEV in the line too, for the outcome's path.
class Station : public testing::TestWithParam<device_case> {};

// Each row is an image before, a command line, and what must be true afterwards: standard output
// to the letter, the exit status, whether standard error is silent, and the bytes then at the
// path.
TEST_P(Station, UpdateEndsAsTheSequencerReadsIt) {
  const device_case &c = GetParam();
  temp_dir dir;
  const std::string device = dir.file("unit.img");
  // A row with std::nullopt here starts with no file at the path, which is how
  // guard_none_where_there_is_no_file and dry_run_creates_nothing tell creating a file from
  // changing one.
  if (c.before)
    write_file(device, *c.before);
  const run_result result = run_factory(on_device(c.args, device));
  // The temporary path is known only at run time, so rows write DEV in the expected text and it is
  // filled in here, in plain messages as well as in the JSON path key.
  EXPECT_EQ(result.out, replaced(c.out, "DEV", device));
  EXPECT_EQ(result.status, c.status);
  // Only unknown_option expects text on standard error next to its outcome. In the other rows a
  // stray message fails the test, and that message is then printed.
  EXPECT_EQ(result.err.empty(), !c.complaint) << result.err;
  // Both sides are optional, so a row ending in std::nullopt passes only if no file was created.
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing images of 1 MiB.
  EXPECT_TRUE(read_file(device) == c.after) << "the path holds other bytes";
}

const std::string outcome_json = "--outcome=json";
// Left without its closing brace so that a row can add the kept key, false over zeros and true
// over a stored record. The address follows from the serial: the digits 1234567 after DUKO fill
// 12:34:56:7, a zero completes that byte, and the last byte is 00, all behind A2.
const std::string written_to_dev =
    "{\"outcome\":\"written\",\"written\":true,\"path\":\"DEV\",\"partition\":"
    "null,\"serial_number\":\"DUKO1234567\",\"factory_mac\":\"A2:12:34:56:70:"
    "00\"";
// Built without custom(), since a write over zeros has no earlier record to take anything from.
// Compare kept_1234567.
const std::string fresh_1234567 = partition_with(make_record({"DUKO1234567"}));

// The outcome for a serial that was not accepted, which is why it has no serial_number key, unlike
// refusals that come after a good serial. The reason is pasted in without JSON escaping, so it
// must hold no quote or backslash.
std::string bad_serial(const std::string &reason) {
  return "{\"outcome\":\"refused\",\"status\":\"bad_serial\",\"written\":"
         "false,\"path\":\"DEV\",\"partition\":null,\"reason\":\"" +
         reason + "\"}\n";
}

// The partition key stays null even in the rows that pass --partition 0 or 129, because a number
// outside 1 to 128 is not taken over into the outcome. With 128 the outcome is of status partition
// and carries the number.
std::string usage(const std::string &reason) {
  return "{\"outcome\":\"refused\",\"status\":\"usage\",\"written\":false,"
         "\"path\":\"DEV\",\"partition\":null,\"reason\":\"" +
         reason + "\"}\n";
}
// What stored must become after an update to DUKO1234567: the new serial, with the rest of what
// custom() sets carried over. A tool that wrote a fresh record instead would yield fresh_1234567
// and fail.
const std::string kept_1234567 =
    partition_with(make_record(custom("DUKO1234567")));

// Fields are name, arguments, bytes before, output, status, bytes after, and optionally the
// standard error flag. Every row with status 255 or --no-act lists the same content before and
// after, so an unwanted write shows up. Under --expect a serial of 12 characters is refused, while
// the bare -w row cuts DUKO90000011 to DUKO9000001; keep both behaviours when changing the
// parsing.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, Station,
    testing::Values(
        device_case{"written_fresh",
                    {"-p", "DEV", "-w", "duko1234567", outcome_json},
                    partition_with(""),
                    written_to_dev + ",\"kept\":false}\n",
                    0,
                    fresh_1234567},
        device_case{"written_over_a_record_it_keeps",
                    {"-p", "DEV", "-w", "DUKO1234567", outcome_json},
                    partition_with(stored),
                    written_to_dev + ",\"kept\":true}\n",
                    0,
                    kept_1234567},
        device_case{"bad_serial",
                    {"-p", "DEV", "-w", "DUKO12345G7", outcome_json},
                    partition_with(stored),
                    bad_serial("not hexadecimal after DUKO"),
                    255,
                    partition_with(stored)},
        // What a scanner gets wrong, each with its reason.
        device_case{"double_scan",
                    {"-p", "DEV", "-w", "DUKO12345677", "--expect", "none",
                     outcome_json},
                    partition_with(stored),
                    bad_serial("longer than 11 characters"),
                    255,
                    partition_with(stored)},
        device_case{"short_scan",
                    {"-p", "DEV", "-w", "DUKO123456", outcome_json},
                    partition_with(stored),
                    bad_serial("shorter than 11 characters"),
                    255,
                    partition_with(stored)},
        device_case{"no_prefix",
                    {"-p", "DEV", "-w", "DUK01234567", outcome_json},
                    partition_with(stored),
                    bad_serial("does not begin with DUKO"),
                    255,
                    partition_with(stored)},
        device_case{"placeholder_under_a_guard",
                    {"-p", "DEV", "-w", "duko0000000", "--expect", "none",
                     outcome_json},
                    partition_with(stored),
                    bad_serial("the placeholder DUKO0000000"),
                    255,
                    partition_with(stored)},
        // A bad command line, named before anything is parsed.
        device_case{"partition_zero",
                    {"-p", "DEV", "--partition", "0", "-w", "DUKO1234567",
                     outcome_json},
                    partition_with(stored),
                    usage("--partition takes a number from 1 to 128"),
                    255,
                    partition_with(stored)},
        device_case{"partition_past_the_usage",
                    {"-p", "DEV", "--partition", "129", "-w", "DUKO1234567",
                     outcome_json},
                    partition_with(stored),
                    usage("--partition takes a number from 1 to 128"),
                    255,
                    partition_with(stored)},
        device_case{"unknown_option",
                    {"-p", "DEV", "-q", "-w", "DUKO1234567", outcome_json},
                    partition_with(stored),
                    usage("unknown option, or one without its argument: -q"),
                    255,
                    partition_with(stored),
                    true},
        device_case{"no_action",
                    {"-p", "DEV", outcome_json},
                    partition_with(stored),
                    usage("no action: give -r, -w, -m, -a, -j or -P"),
                    255,
                    partition_with(stored)},
        // The last partition the usage names is one.
        device_case{"partition_128",
                    {"-p", "DEV", "--partition", "128", "-w", "DUKO1234567",
                     outcome_json},
                    partition_with(stored),
                    "{\"outcome\":\"refused\",\"status\":\"partition\","
                    "\"written\":false,\"path\":\"DEV\",\"partition\":128,"
                    "\"serial_number\":\"DUKO1234567\",\"reason\":\"No "
                    "partition table\"}\n",
                    255,
                    partition_with(stored)},
        device_case{"container_with_partition",
                    {"-p", "DEV", "--partition", "1", "-w", "DUKO1234567",
                     outcome_json},
                    partition_with("QFI\xFB\0\0\0\x03"),
                    "{\"outcome\":\"refused\",\"status\":\"medium\","
                    "\"written\":false,\"path\":\"DEV\",\"partition\":1,"
                    "\"serial_number\":\"DUKO1234567\",\"reason\":\"Device "
                    "holds a virtual disk (qcow2)\"}\n",
                    255,
                    partition_with("QFI\xFB\0\0\0\x03")},
        device_case{"medium_that_holds_a_table",
                    {"-p", "DEV", "-w", "DUKO1234567", outcome_json},
                    partition_with(make_mbr({{0, 0x83, 2048, 2048}})),
                    "{\"outcome\":\"refused\",\"status\":\"medium\","
                    "\"written\":false,\"path\":\"DEV\",\"partition\":null,"
                    "\"serial_number\":\"DUKO1234567\",\"reason\":\"Device "
                    "holds partitions\"}\n",
                    255,
                    partition_with(make_mbr({{0, 0x83, 2048, 2048}}))},
        device_case{"no_such_partition",
                    {"-p", "DEV", "--partition", "3", "-w", "DUKO1234567",
                     outcome_json},
                    partition_with(make_mbr({{0, 0x83, 1024, 1024}})),
                    "{\"outcome\":\"refused\",\"status\":\"partition\","
                    "\"written\":false,\"path\":\"DEV\",\"partition\":3,"
                    "\"serial_number\":\"DUKO1234567\","
                    "\"reason\":\"No such partition\"}\n",
                    255,
                    partition_with(make_mbr({{0, 0x83, 1024, 1024}}))},
        // The guard.
        device_case{
            "guard_that_holds",
            {"-p", "DEV", "-w", "DUKO1234567", "--expect", "duko00abcde"},
            partition_with(stored),
            set_to("DUKO1234567"),
            0,
            kept_1234567},
        device_case{"guard_of_another_serial",
                    {"-p", "DEV", "-w", "DUKO1234567", "--expect",
                     "DUKO7654321", outcome_json},
                    partition_with(stored),
                    "{\"outcome\":\"refused\",\"status\":\"guard\","
                    "\"written\":false,\"path\":\"DEV\",\"partition\":null,"
                    "\"serial_number\":\"DUKO1234567\",\"found\":\"valid\","
                    "\"found_serial_number\":\"DUKO00ABCDE\"}\n",
                    255,
                    partition_with(stored)},
        device_case{"guard_none_over_a_record",
                    {"-p", "DEV", "-w", "DUKO1234567", "--expect", "none"},
                    partition_with(stored),
                    "Guard failed: the record holds DUKO00ABCDE\n",
                    255,
                    partition_with(stored)},
        device_case{
            "guard_none_over_an_erased_partition",
            {"-p", "DEV", "-w", "DUKO1234567", "--expect", "none"},
            erased,
            set_to("DUKO1234567"),
            0,
            make_record({.serial = "DUKO1234567", .reserved = {0xFF, 0xFF}}) +
                erased.substr(100)},
        device_case{"guard_none_over_a_damaged_record",
                    {"-p", "DEV", "-w", "DUKO1234567", "--expect", "none"},
                    partition_with(flip_bit(stored, 400)),
                    "Guard failed: the record is damaged\n",
                    255,
                    partition_with(flip_bit(stored, 400))},
        device_case{"guard_none_where_there_is_no_file",
                    {"-p", "DEV", "-w", "DUKO1234567", "--expect", "none"},
                    std::nullopt,
                    set_to("DUKO1234567"),
                    0,
                    make_record({"DUKO1234567"})},
        // A scanner that read a digit twice, and the placeholder.
        device_case{"guard_refuses_a_serial_of_12",
                    {"-p", "DEV", "-w", "DUKO90000011", "--expect", "none"},
                    erased,
                    "Invalid serial number!\n",
                    255,
                    erased},
        device_case{"guard_refuses_the_placeholder",
                    {"-p", "DEV", "-w", "DUKO0000000", "--expect", "none"},
                    erased,
                    "Invalid serial number!\n",
                    255,
                    erased},
        device_case{"unguarded_takes_the_first_11",
                    {"-p", "DEV", "-w", "DUKO90000011"},
                    std::nullopt,
                    set_to("DUKO9000001"),
                    0,
                    make_record({"DUKO9000001"})},
        device_case{"guard_of_a_bad_serial",
                    {"-p", "DEV", "-w", "DUKO1234567", "--expect", "DUKO12"},
                    partition_with(stored),
                    "Invalid parameters!\n",
                    255,
                    partition_with(stored)},
        device_case{"outcome_of_another_form",
                    {"-p", "DEV", "-w", "DUKO1234567", "--outcome", "xml"},
                    partition_with(stored),
                    "Invalid parameters!\n",
                    255,
                    partition_with(stored)},
        // The dry run.
        device_case{"dry_run",
                    {"-p", "DEV", "-w", "DUKO1234567", "--no-act"},
                    partition_with(stored),
                    "Serial number would be set to the DUKO1234567 value\n",
                    0,
                    partition_with(stored)},
        device_case{"dry_run_in_json",
                    {"-p", "DEV", "-w", "DUKO1234567", "--no-act", "--expect",
                     "DUKO00ABCDE", outcome_json},
                    partition_with(stored),
                    "{\"outcome\":\"checked\",\"written\":false,\"path\":"
                    "\"DEV\",\"partition\":null,\"serial_number\":"
                    "\"DUKO1234567\",\"factory_mac\":\"A2:12:34:56:70:00\","
                    "\"kept\":true}\n",
                    0,
                    partition_with(stored)},
        device_case{
            "dry_run_that_a_guard_stops",
            {"-p", "DEV", "-w", "DUKO1234567", "--no-act", "--expect", "none"},
            partition_with(stored),
            "Guard failed: the record holds DUKO00ABCDE\n",
            255,
            partition_with(stored)},
        device_case{"dry_run_creates_nothing",
                    {"-p", "DEV", "-w", "DUKO1234567", "--no-act"},
                    std::nullopt,
                    "Serial number would be set to the DUKO1234567 value\n",
                    0,
                    std::nullopt},
        device_case{"dry_run_of_a_medium_that_holds_a_table",
                    {"-p", "DEV", "-w", "DUKO1234567", "--no-act"},
                    partition_with(make_mbr({{0, 0x83, 2048, 2048}})),
                    "file DEV open to write error Device holds partitions\n",
                    255,
                    partition_with(make_mbr({{0, 0x83, 2048, 2048}}))}),
    case_name());

// A write that fails says at which step and with which error, by name.
TEST(Station, FailedStepNamesItsError) {
  // Linux's /dev/full accepts an open but fails each write with ENOSPC, so the write step fails
  // without a full disk or any injected fault.
  const run_result result =
      run_factory({"-p", "/dev/full", "-w", "DUKO1234567", "--outcome=json"});
  // The written key is true here although the write failed, as in the FailedStep outcomes, while
  // refusals have false. A reader must judge success by the outcome key.
  EXPECT_EQ(result.out,
            "{\"outcome\":\"failed\",\"step\":\"write\",\"written\":true,"
            "\"path\":\"/dev/full\",\"partition\":null,\"serial_number\":"
            "\"DUKO1234567\",\"errno\":\"ENOSPC\",\"error\":\"No space left "
            "on device\"}\n");
  EXPECT_EQ(result.status, 255);
}

// An update waits a bounded time for another's lock, then gives up, writing
// nothing; a read never waits for it.
TEST(Station, LockHeldElsewhereRefusesAfterItsWait) {
  if (!have_program("flock"))
    GTEST_SKIP() << "flock is not installed (util-linux)";
  temp_dir dir;
  const std::string device = dir.file("unit.img");
  write_file(device, partition_with(stored));
  // The holder sleeps 15 s so that it outlasts the update's wait, which is expected to be at least
  // 9 s. If the tool's wait is ever raised to near 15 s, this has to grow too, or the update would
  // get the lock and write.
  running holder = start({"flock", device, "sleep", "15"});
  // Tries the lock without waiting until that fails, which shows the holder has it. Without this
  // the update could start first and succeed. The pauses add up to at most 100 times 10 ms, about
  // one second.
  for (int i = 0; i < 100; i++) {
    if (run({"flock", "-n", device, "true"}).status != 0)
      break;
    usleep(10000);
  }
  // Taken before the read and used again for the update, so waited covers both runs.
  const auto started = std::chrono::steady_clock::now();
  const run_result read = run_factory({"-p", device, "-r"});
  EXPECT_EQ(read.out, "DUKO00ABCDE\n");
  // Two seconds leaves room for a slow machine yet is well below the update's wait, so a read that
  // queued for the lock would be caught.
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::seconds(2));
  const run_result result =
      run_factory({"-p", device, "-w", "DUKO1234567", "--outcome=json"});
  const auto waited = std::chrono::steady_clock::now() - started;
  // The negative pid signals the holder's whole process group. The sleep inherits the locked
  // descriptor from flock, so killing flock alone would leave the lock held. It comes before
  // finish, which would otherwise wait out the sleep.
  kill(-holder.pid, SIGKILL);
  finish(holder);
  EXPECT_EQ(result.out,
            "{\"outcome\":\"refused\",\"status\":\"locked\",\"written\":false,"
            "\"path\":\"" +
                device +
                "\",\"partition\":null,\"serial_number\":\"DUKO1234567\"}\n");
  EXPECT_EQ(result.status, 255);
  // Only the lower bound is checked. A wait beyond the holder's 15 s would show up as a written
  // record instead of a locked outcome.
  EXPECT_GE(waited, std::chrono::seconds(9));
  EXPECT_EQ(read_file(device), partition_with(stored));
}

struct step_case {
  // The part before a colon is the step the outcome must name; what follows only tells rows apart.
  // Both read_back:error and read_back:differs expect the step read_back.
  std::string name;
  std::vector<std::string> strace;      // inject options, or none
  std::vector<std::string> environment; // the medium shim's, or none
  // Pasted straight after the serial number's closing quote, so it starts with a comma, or is
  // empty when the failure has no system error.
  std::string end; // the outcome's keys after serial_number
};

PRINTS_ITS_NAME(step_case)

class FailedStep : public testing::TestWithParam<step_case> {};

// Each step of a write that fails names itself, and its error where the
// system gave one; the record left is the old one or the new one.
TEST_P(FailedStep, IsNamedInTheOutcome) {
  const step_case &c = GetParam();
  // Each row asks only for the means it uses, so a machine that cannot trace still runs the rows
  // that preload the shim, and the other way round.
  if (!c.strace.empty())
    SKIP_UNLESS_TRACEABLE();
  if (!c.environment.empty())
    SKIP_UNLESS_PRELOADABLE();
  temp_dir dir;
  const std::string device = dir.file("unit.img");
  write_file(device, partition_with(stored));
  const std::vector<std::string> args = {"-p", device, "-w", "DUKO1234567",
                                         "--outcome=json"};
  run_options options;
  options.environment = c.environment;
  // The trace goes to /dev/null so that it does not mix with the tool's own output, and -P keeps
  // strace to calls that touch the record's path. The row's inject options are added behind these.
  std::vector<std::string> strace = {"-qq", "-o", "/dev/null", "-P", device};
  strace.insert(strace.end(), c.strace.begin(), c.strace.end());
  const run_result result = c.strace.empty()
                                ? run_factory(args, options)
                                : run_traced(strace, args, options);
  // For a name without a colon, such as sync, find returns npos and substr then gives the whole
  // name.
  EXPECT_EQ(result.out,
            "{\"outcome\":\"failed\",\"step\":\"" +
                c.name.substr(0, c.name.find(':')) +
                "\",\"written\":true,\"path\":\"" + device +
                "\",\"partition\":null,\"serial_number\":\"DUKO1234567\"" +
                c.end + "}\n");
  EXPECT_EQ(result.status, 255);
  // Whole images are compared, so a record with old and new bytes mixed matches neither side, and
  // nor does a file that is gone.
  const std::optional<std::string> after = read_file(device);
  EXPECT_TRUE(after == partition_with(stored) ||
              after == partition_with(make_record(custom("DUKO1234567"))));
}

const std::string eio = ",\"errno\":\"EIO\",\"error\":\"Input/output error\"";

// The sync row injects the error into both fsync and fdatasync, so it holds whichever of them the
// tool calls. The read_back:differs row has no errno to report, since the read itself succeeds and
// only the bytes are wrong.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, FailedStep,
    testing::Values(
        step_case{"sync", {"-e", "inject=fsync,fdatasync:error=EIO"}, {}, eio},
        step_case{"read_back:error",
                  {},
                  {"LD_PRELOAD=" FACTORY_MEDIUM_SHIM,
                   "FACTORY_SHIM_FAIL_PREAD_AFTER_SYNC=1"},
                  eio},
        step_case{
            "read_back:differs",
            {},
            {"LD_PRELOAD=" FACTORY_MEDIUM_SHIM, "FACTORY_SHIM_FLIP_BYTE=99"},
            ""}),
    [](const testing::TestParamInfo<step_case> &info) {
      // GoogleTest allows only letters, digits and underscores in these names, so read_back:error
      // becomes read_back_error. Names must stay unique after that change.
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), ':', '_');
      return name;
    });

} // namespace
