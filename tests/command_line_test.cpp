/*
 * Runs the tool with good and bad command lines and checks what it prints, its exit status and
 * what it leaves on disk. Table cases go through check_case or ActWhereTheParserMeetsThem, with
 * DEV in the arguments standing for the path of the case's device file; plain tests cover what a
 * table row cannot express, such as which files were opened. A rejected command line has one
 * shape, the text in invalid with status 255 and the file as it was, which refused() fills in so
 * that a row need give little more than its arguments.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

const std::string stored = make_record({"DUKO00ABCDE"});
const std::string invalid = "Invalid parameters!\n";

// Names for the trailing arguments of refused(), so that a row reads as words and not as a bare
// true or an empty optional.
constexpr bool complains = true;
const std::optional<std::string> no_file = std::nullopt;

// A bad command line: the usage line, exit 255, and the path as it was.
device_case refused(const std::string &name, std::vector<std::string> args,
                    const std::optional<std::string> &before = stored,
                    bool complaint = false) {
  // The same value serves as before and after, so a case given no_file also demands that the path
  // still does not exist afterwards.
  return {.name = name,
          .args = std::move(args),
          .before = before,
          .out = invalid,
          .status = 255,
          .after = before,
          .complaint = complaint};
}

// Lets a row expect a complaint while keeping the stored record as its starting state, without
// having to spell that out.
device_case refused(const std::string &name, std::vector<std::string> args,
                    bool complaint) {
  return refused(name, std::move(args), stored, complaint);
}

// The plain TEST cases below share this name but not this fixture. The instantiated ones carry a
// prefix, as in Options/CommandLine, which keeps the two suites apart.
class CommandLine : public testing::TestWithParam<device_case> {};

TEST_P(CommandLine, Runs) { check_case(GetParam()); }

// Where options repeat, the later one counts: -r then -w writes, -w then -r reads, and the second
// of two paths or serials is used. A serial argument is cut to its first eleven characters, so
// DUKO7654321-and-a-great-deal-more becomes DUKO7654321, and dUkO2222222 is stored in capitals. An
// unknown option or a missing argument is expected to bring a complaint as well; a missing action
// is not. After a double hyphen, -r is an operand and no longer an action.
INSTANTIATE_TEST_SUITE_P(
    Options, CommandLine,
    testing::Values(
        refused("no_arguments", {}), refused("path_alone", {"-p", "DEV"}),
        refused("path_alone_creates_nothing", {"-p", "DEV"}, no_file),
        device_case{.name = "read_then_write_writes",
                    .args = {"-r", "-w", "DUKO1234567", "-p", "DEV"},
                    .before = stored,
                    .out = set_to("DUKO1234567"),
                    .status = 0,
                    .after = make_record({"DUKO1234567"})},
        device_case{.name = "write_then_read_reads",
                    .args = {"-w", "DUKO1234567", "-r", "-p", "DEV"},
                    .before = stored,
                    .out = "DUKO00ABCDE\n",
                    .status = 0,
                    .after = stored},
        device_case{.name = "path_after_action",
                    .args = {"-r", "-p", "DEV"},
                    .before = stored,
                    .out = "DUKO00ABCDE\n",
                    .status = 0,
                    .after = stored},
        device_case{.name = "path_before_action",
                    .args = {"-p", "DEV", "-r"},
                    .before = stored,
                    .out = "DUKO00ABCDE\n",
                    .status = 0,
                    .after = stored},
        device_case{.name = "last_path_wins",
                    .args = {"-p", "/nonexistent/unit.rec", "-p", "DEV", "-r"},
                    .before = stored,
                    .out = "DUKO00ABCDE\n",
                    .status = 0,
                    .after = stored},
        refused("unknown_option_runs_nothing",
                {"-w", "DUKO1234567", "-x", "-p", "DEV"}, complains),
        refused("write_without_serial", {"-p", "DEV", "-w"}, complains),
        refused("path_without_argument", {"-r", "-p"}, no_file, complains),
        device_case{
            .name = "second_serial_wins",
            .args = {"-p", "DEV", "-w", "DUKO1111111", "-w", "dUkO2222222"},
            .before = stored,
            .out = set_to("DUKO2222222"),
            .status = 0,
            .after = make_record({"DUKO2222222"})},
        device_case{
            .name = "long_serial_argument_uses_first_eleven",
            .args = {"-p", "DEV", "-w",
                     "DUKO7654321-and-a-great-deal-more-than-32-characters"},
            .before = stored,
            .out = set_to("DUKO7654321"),
            .status = 0,
            .after = make_record({"DUKO7654321"})},
        refused("double_hyphen_ends_options", {"-p", "DEV", "--", "-r"})),
    case_name());

// A path typed without -p is refused, not left for the action to run on the
// default partition, wherever it stands.
INSTANTIATE_TEST_SUITE_P(
    Operands, CommandLine,
    testing::Values(
        refused("write_then_a_path", {"-w", "DUKO1234567", "DEV"}),
        refused("write_creates_nothing", {"-w", "DUKO1234567", "DEV"}, no_file),
        refused("read_then_a_path", {"-r", "DEV"}),
        refused("after_double_hyphen", {"-r", "--", "DEV"}),
        refused("first", {"DEV", "-w", "DUKO1234567"}),
        refused("beside_a_path", {"unit", "-p", "DEV", "serial", "-r"})),
    case_name());

// Refused before anything is opened: the default partition is not touched.
TEST(CommandLine, OperandOpensNothing) {
  // Output and status alone cannot show that a device was opened and closed again, so this needs a
  // system call trace.
  SKIP_UNLESS_TRACEABLE();
  temp_dir dir;
  const std::string trace = dir.file("trace");
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"-w", "DUKO1234567", "unit.rec"},
        {"-r", "--", "unit.rec"}}) {
    // The operand is a relative name, so the tool runs inside the temporary directory, where a
    // file created by mistake would be found by the last check.
    run_options here;
    here.cwd = dir.path();
    // Tracing just the calls that open files keeps the command's own arguments, which contain
    // unit.rec, out of the log; otherwise the search for that name would match them.
    const run_result result =
        run_traced({"-qq", "-f", "-o", trace, "-e", "trace=open,openat,creat"},
                   args, here);
    EXPECT_EQ(result.out, invalid);
    EXPECT_EQ(result.status, 255);
    const std::string calls = read_file(trace).value_or("");
    EXPECT_EQ(calls.find("/dev/sda2"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("unit.rec"), std::string::npos) << calls;
    EXPECT_FALSE(read_file(dir.file("unit.rec")));
  }
}

// An empty path, as an unset shell variable gives, is no unit without a
// record, whatever the action and wherever it stands.
INSTANTIATE_TEST_SUITE_P(
    EmptyPath, CommandLine,
    testing::Values(refused("read", {"-r", "-p", ""}),
                    refused("write", {"-p", "", "-w", "DUKO1234567"}),
                    refused("mac", {"-m", "-p", ""}),
                    refused("all", {"-p", "", "-a"}),
                    refused("json", {"-j", "-p", ""}),
                    refused("before_a_path", {"-p", "", "-p", "DEV", "-r"})),
    case_name());

// A path is held in 128 bytes with its terminator: 127 characters fit, and
// a longer one is refused before anything is opened, rather than cut short.
TEST(CommandLine, PathLengthLimit) {
  temp_dir dir;
  // The directory's length varies, so the padding makes up the rest: a prefix of 20 characters
  // takes 107 more to reach 127, or 108 to reach 128. The prefix itself must be no longer than
  // 127, or the unsigned subtraction wraps.
  const std::string prefix = dir.path() + "/";
  const std::string fits = prefix + std::string(127 - prefix.size(), 'a');
  const std::string too_long = prefix + std::string(128 - prefix.size(), 'b');
  ASSERT_EQ(fits.size(), 127u);

  // The long path has to go first, while the directory is still empty: a file created under a
  // shortened name would then show up in the check below.
  run_result result = run_factory({"-p", too_long, "-w", "DUKO1234567"});
  EXPECT_EQ(result.out, invalid);
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // Nothing exists at this path yet, so the write also has to create the file, under its full
  // name.
  result = run_factory({"-p", fits, "-w", "DUKO1234567"});
  EXPECT_EQ(result.out, set_to("DUKO1234567"));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(fits), make_record({"DUKO1234567"}));
}

// One command line that ends in the parser. The first line includes its newline, and complaint
// says whether anything is expected on standard error.
struct early_exit_case {
  std::string name;
  std::vector<std::string> args;
  std::string first_line;
  int status;
  bool complaint = false;
};

PRINTS_ITS_NAME(early_exit_case)

class HelpAndVersion : public testing::TestWithParam<early_exit_case> {};

// -h and -V act where the parser meets them: an action named before them
// never runs, and a bad option before them still makes a bad command line.
TEST_P(HelpAndVersion, ActWhereTheParserMeetsThem) {
  const early_exit_case &c = GetParam();
  temp_dir dir;
  const std::string device = dir.file("unit.rec");
  write_file(device, stored);
  const run_result result = run_factory(on_device(c.args, device));
  // Only the first line is compared, since help goes on for many more. For the invalid text the
  // newline is at index 19, so 20 characters are taken. With no newline at all, npos + 1 wraps to
  // 0 and the empty result fails the comparison.
  EXPECT_EQ(result.out.substr(0, result.out.find('\n') + 1), c.first_line);
  EXPECT_EQ(result.status, c.status);
  // Checks both ways: a complaint must appear where one is expected, and standard error must be
  // empty everywhere else.
  EXPECT_EQ(result.err.empty(), !c.complaint) << result.err;
  // Several rows name a write with a valid serial that differs from the stored one, so a write
  // that did run would change these bytes.
  EXPECT_EQ(read_file(device), stored);
}

const std::string usage = "usage: factory [-p PATH | --settings FILE]\n";
const std::string version = std::string("factory ") + FACTORY_VERSION + "\n";

// Order decides between -h and -x: whichever comes first sets the result, status 0 or 255. An
// operand ahead of -h does not count as a bad option, so the usage is still printed.
INSTANTIATE_TEST_SUITE_P(
    Options, HelpAndVersion,
    testing::Values(
        early_exit_case{"help", {"-h"}, usage, 0},
        early_exit_case{"long_help", {"--help"}, usage, 0},
        early_exit_case{"help_after_write_writes_nothing",
                        {"-p", "DEV", "-w", "DUKO7654321", "-h"},
                        usage,
                        0},
        early_exit_case{"help_before_bad_option", {"-h", "-x"}, usage, 0},
        early_exit_case{
            "bad_option_before_help", {"-x", "-h"}, invalid, 255, true},
        early_exit_case{"help_beside_an_operand", {"DEV", "-h"}, usage, 0},
        early_exit_case{"version", {"-V"}, version, 0},
        early_exit_case{"long_version", {"--version"}, version, 0},
        early_exit_case{"version_after_write_writes_nothing",
                        {"-w", "DUKO7654321", "-p", "DEV", "--version"},
                        version,
                        0},
        early_exit_case{"unknown_long_option",
                        {"--serial", "-r", "-p", "DEV"},
                        invalid,
                        255,
                        true}),
    case_name());

// The usage names every option and the device used without -p.
TEST(HelpAndVersion, UsageListsEveryOption) {
  // Each pattern starts with a newline and the indent, so it matches an option's own entry and not
  // a mention elsewhere; --settings FILE, for one, also stands in the first usage line. A pattern
  // that ends in a newline requires the entry to have nothing else on that line.
  const run_result result = run_factory({"--help"});
  ASSERT_EQ(result.status, 0);
  for (const char *line :
       {"\n  -r ", "\n  -w SERIAL ", "\n  -m ", "\n  -a ", "\n  -j, --json ",
        "\n  -P, --prometheus\n", "\n  -p PATH ", "\n  --settings FILE\n",
        "\n  --partition N ", "\n  --sector-size 512|4096\n",
        "\n  --expect SERIAL|none\n", "\n  --no-act ",
        "\n  --outcome text|json\n", "\n  --port N ", "\n  --interface NAME\n",
        "\n  --setting NAME ", "\n  -h, --help ", "\n  -V, --version "})
    EXPECT_NE(result.out.find(line), std::string::npos) << line;
  EXPECT_NE(result.out.find("/dev/sda2"), std::string::npos);
}

} // namespace
