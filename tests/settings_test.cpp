#include "harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// In a row, DIR stands for the test's directory.
std::string in_dir(const std::string &text, const std::string &dir) {
  return replaced(text, "DIR", dir);
}

struct settings_case {
  std::string name;
  std::string text; // the settings file
  std::string path; // the record's path it gives; empty: the default
  // What makes systemd refuse the file, as the tool says it after the
  // file's name; empty where it does not.
  std::string refused = "";
  // FACTORY_PATH as systemd before 254 reads it, where that differs.
  std::optional<std::string> before_254 = std::nullopt;
};

const std::string not_utf8 =
    " holds a setting that is not UTF-8, which systemd refuses";

PRINTS_ITS_NAME(settings_case)

const char generator[] = "/usr/lib/systemd/user-environment-generators/"
                         "30-systemd-environment-d-generator";

// A systemd whose parser reads the rows: its generator, and its library.
struct systemd_build {
  std::string generator;
  std::string library;
};

// The host's, and systemd 254 where FACTORY_SYSTEMD_254 names the root it
// was unpacked in (.ci/systemd-254) and its generator runs here: the name
// reaches builds of other architectures too, in a chroot of their own.
systemd_build host_systemd() { return {generator, ""}; }
std::optional<systemd_build> systemd_254() {
  static const std::optional<systemd_build> found =
      []() -> std::optional<systemd_build> {
    const char *root = std::getenv("FACTORY_SYSTEMD_254");
    if (root == nullptr || *root == '\0')
      return std::nullopt;
    const systemd_build systemd{std::string(root) + generator,
                                std::string(root) +
                                    "/usr/lib/x86_64-linux-gnu/systemd"};
    temp_dir empty;
    if (run({"env", "-i", "XDG_CONFIG_HOME=" + empty.path(),
             "LD_LIBRARY_PATH=" + systemd.library, systemd.generator})
            .status != 0)
      return std::nullopt;
    return systemd;
  }();
  return found;
}

// The host's systemd version, from systemctl --version.
int host_systemd_version() {
  const run_result result = run({"systemctl", "--version"});
  int version = 0;
  (void)std::sscanf(result.out.c_str(), "systemd %d", &version);
  return version;
}

// What systemd's own parser, the one EnvironmentFile= uses, makes of the
// file: FACTORY_PATH's value, nullopt where it sets none, or "refused".
// The environment.d generator reads it without systemd running and prints
// the result, a value with a quote or a dollar sign double-quoted.
std::optional<std::string> systemd_reading(const systemd_build &systemd,
                                           const temp_dir &dir,
                                           const std::string &text) {
  fs::create_directories(dir.file("xdg/environment.d"));
  write_file(dir.file("xdg/environment.d/50-factory.conf"), text);
  const run_result result =
      run({"env", "-i", "XDG_CONFIG_HOME=" + dir.file("xdg"),
           "LD_LIBRARY_PATH=" + systemd.library, systemd.generator});
  if (result.status != 0)
    return "refused";
  for (const std::string &line : lines_of(result.out)) {
    if (line.rfind("FACTORY_PATH=", 0) != 0)
      continue;
    std::string value = line.substr(13);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      std::string plain;
      for (std::size_t i = 1; i + 1 < value.size(); i++) {
        if (value[i] == '\\' && i + 2 < value.size())
          i++;
        plain += value[i];
      }
      value = plain;
    }
    return value;
  }
  return std::nullopt;
}

// The row's reading by one systemd: the tool's, or for an older one the
// reading that differs.
void expect_reading(const systemd_build &systemd, bool older,
                    const settings_case &c, const temp_dir &dir,
                    const std::string &text, const std::string &path) {
  const std::optional<std::string> oracle = systemd_reading(systemd, dir, text);
  if (older && c.before_254)
    EXPECT_EQ(oracle.value_or("(unset)"), in_dir(*c.before_254, dir.path()));
  else if (!c.refused.empty())
    EXPECT_TRUE(!oracle || *oracle == "refused") << *oracle;
  else if (c.path.empty())
    EXPECT_TRUE(!oracle || oracle->empty()) << *oracle;
  else
    EXPECT_EQ(oracle.value_or("(unset)"), path);
}

const std::string stored = make_record({"DUKO1A2B3C4"});

class Settings : public testing::TestWithParam<settings_case> {};

// Without -p the tool takes the record's path from the settings file as
// systemd 254 reads an EnvironmentFile=, whose own parser is the oracle,
// with the host's: it reads the record there, runs nothing the file holds,
// and refuses a file that systemd refuses.
TEST_P(Settings, GiveThePathSystemdGives) {
  const settings_case &c = GetParam();
  temp_dir dir;
  const std::string text = in_dir(c.text, dir.path());
  const std::string path =
      c.path.empty() ? "/dev/sda2" : in_dir(c.path, dir.path());
  if (fs::exists(generator)) {
    SCOPED_TRACE("the host's systemd");
    static const int version = host_systemd_version();
    expect_reading(host_systemd(), version < 254, c, dir, text, path);
  }
  if (const std::optional<systemd_build> systemd = systemd_254()) {
    SCOPED_TRACE("systemd 254");
    expect_reading(*systemd, false, c, dir, text, path);
  }
  const std::string settings = dir.file("settings");
  write_file(settings, text);
  if (!c.refused.empty() || path.size() >= 128) {
    const std::string why = !c.refused.empty() ? settings + c.refused
                                               : "FACTORY_PATH in " + settings +
                                                     " is 128 bytes or more";
    const run_result result = run_factory({"--settings", settings, "-r"});
    EXPECT_EQ(result.out, "settings error: " + why + "\n");
    EXPECT_EQ(result.status, 255);
  } else if (c.path.empty()) {
    // The default is no file of the test's: its path in the metrics shows
    // it was taken.
    const run_result result = run_factory({"--settings", settings, "-P"});
    EXPECT_NE(result.out.find("\nfactory_record_valid{path=\"/dev/sda2\"} "),
              std::string::npos)
        << result.out;
  } else {
    fs::create_directories(fs::path(path).parent_path());
    write_file(path, stored);
    const run_result result = run_factory({"--settings", settings, "-r"});
    EXPECT_EQ(result.out, "DUKO1A2B3C4\n");
    EXPECT_EQ(result.status, 0);
  }
  // Nothing in the file ran.
  EXPECT_FALSE(fs::exists(dir.file("ran")));
}

// The rows run against systemd 254's parser only where it was unpacked.
TEST(Settings, AreReadBySystemd254Too) {
  if (!systemd_254())
    GTEST_SKIP() << "FACTORY_SYSTEMD_254 names no unpacked systemd 254 that "
                    "runs here: .ci/systemd-254 DIR unpacks one";
  EXPECT_TRUE(fs::exists(systemd_254()->generator));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Settings,
    testing::Values(
        settings_case{"plain", "FACTORY_PATH=DIR/unit.rec\n", "DIR/unit.rec"},
        settings_case{"trailing_blank", "FACTORY_PATH=DIR/unit.rec \n",
                      "DIR/unit.rec"},
        settings_case{"blanks_around_the_equals_sign",
                      "FACTORY_PATH = DIR/unit.rec\n", "DIR/unit.rec"},
        settings_case{"leading_blanks", "  \tFACTORY_PATH=DIR/unit.rec\n",
                      "DIR/unit.rec"},
        settings_case{"crlf", "# settings\r\nFACTORY_PATH=DIR/unit.rec\r\n",
                      "DIR/unit.rec"},
        settings_case{"no_final_newline", "FACTORY_PATH=DIR/unit.rec",
                      "DIR/unit.rec"},
        settings_case{"blank_inside", "FACTORY_PATH=DIR/unit two.rec  \n",
                      "DIR/unit two.rec"},
        settings_case{"double_quoted", "FACTORY_PATH=\"DIR/unit.rec\"\n",
                      "DIR/unit.rec"},
        settings_case{"single_quoted", "FACTORY_PATH='DIR/a\\\"b'\n",
                      "DIR/a\\\"b"},
        settings_case{"escaped_quote", "FACTORY_PATH=\"DIR/a\\\"b\"\n",
                      "DIR/a\"b"},
        settings_case{"other_escape_kept", "FACTORY_PATH=\"DIR/a\\nb\"\n",
                      "DIR/a\\nb"},
        settings_case{"continuation", "FACTORY_PATH=DIR/a\\\nb.rec\n",
                      "DIR/ab.rec"},
        settings_case{"quoted_then_comment",
                      "FACTORY_PATH=\"DIR/unit.rec\" # the unit's\n",
                      "DIR/unit.rec# the unit's"},
        settings_case{"quoted_parts_join", "FACTORY_PATH=\"DIR/\" 'a'b\n",
                      "DIR/ab"},
        settings_case{"comment_line", "#FACTORY_PATH=DIR/x\n; also\n", ""},
        // A comment ends at its newline, a backslash before it or not.
        settings_case{"comment_ending_in_a_backslash",
                      "# moved \\\nFACTORY_PATH=DIR/unit.rec\n", "DIR/unit.rec",
                      "", std::string("(unset)")},
        settings_case{"comment_ending_in_two_backslashes",
                      "; moved \\\\\nFACTORY_PATH=DIR/unit.rec\n",
                      "DIR/unit.rec"},
        settings_case{"last_wins",
                      "FACTORY_PATH=DIR/x\nFACTORY_PATH=DIR/unit.rec\n",
                      "DIR/unit.rec"},
        settings_case{"no_equals_sign", "FACTORY_PATH DIR/x\n", ""},
        settings_case{"empty", "FACTORY_PATH=\n", ""},
        settings_case{"other_names_only",
                      "FACTORY_WAIT=3\nFACTORY_PATHS=DIR/x\n", ""},
        settings_case{"command_substitution",
                      "FACTORY_PATH=DIR/$(touch DIR/ran)\n",
                      "DIR/$(touch DIR/ran)"},
        settings_case{"backticks", "FACTORY_PATH=DIR/`touch DIR/ran`\n",
                      "DIR/`touch DIR/ran`"},
        settings_case{"too_long", "FACTORY_PATH=DIR/" + std::string(130, 'a'),
                      "DIR/" + std::string(130, 'a')},
        settings_case{"not_utf8", "FACTORY_PATH=DIR/\xFF.rec\n", "", not_utf8},
        settings_case{"utf8", "FACTORY_PATH=DIR/caf\xC3\xA9.rec\n",
                      "DIR/caf\xC3\xA9.rec"},
        settings_case{"other_name_not_utf8",
                      "FACTORY_PATH=DIR/unit.rec\nOTHER=\xC3\n", "", not_utf8},
        settings_case{"overlong", "FACTORY_PATH=DIR/\xC0\xAF\n", "", not_utf8},
        settings_case{"surrogate", "FACTORY_PATH=DIR/\xED\xA0\x80\n", "",
                      not_utf8},
        settings_case{"noncharacter", "FACTORY_PATH=DIR/\xEF\xBF\xBE\n", "",
                      not_utf8},
        settings_case{"past_the_last_character",
                      "FACTORY_PATH=DIR/\xF4\x90\x80\x80\n", "", not_utf8},
        settings_case{"nul_byte",
                      "FACTORY_PATH=DIR/unit.rec\n" + std::string(1, '\0') +
                          "FACTORY_PATH=DIR/x\n",
                      "", " holds a NUL byte, which systemd refuses"}),
    case_name());

// One line a run prints, and its status, where the settings file is what
// the row makes of it.
struct settings_file_case {
  std::string name;
  // The file; "(directory)" or "(fifo)" for one of them in its place.
  std::string text;
  std::size_t size; // where not 0, the text is padded to this size
  std::string out;  // SETTINGS stands for the file's name
  int status;
};

PRINTS_ITS_NAME(settings_file_case)

class SettingsFile : public testing::TestWithParam<settings_file_case> {};

// The text and a comment after it, size bytes in all.
std::string padded(std::string text, std::size_t size) {
  if (size == 0)
    return text;
  text += "#";
  text.resize(size - 1, 'x');
  return text + "\n";
}

// The file is read whole up to 64 KiB, refused over it, and refused where
// it cannot be read; no part of it is used then.
TEST_P(SettingsFile, IsReadWholeOrRefused) {
  const settings_file_case &c = GetParam();
  temp_dir dir;
  const std::string settings = dir.file("settings");
  write_file(dir.file("unit.rec"), stored);
  if (c.text == "(directory)")
    fs::create_directory(settings);
  else if (c.text == "(fifo)")
    ASSERT_EQ(mkfifo(settings.c_str(), 0600), 0);
  else
    write_file(settings, padded(in_dir(c.text, dir.path()), c.size));
  run_options bounded;
  bounded.bound = std::chrono::seconds(20);
  const run_result result =
      run_factory({"--settings", settings, "-r"}, bounded);
  EXPECT_EQ(result.out, replaced(c.out, "SETTINGS", settings));
  EXPECT_EQ(result.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, SettingsFile,
    testing::Values(
        settings_file_case{"at_the_bound", "FACTORY_PATH=DIR/unit.rec\n",
                           64 * 1024, "DUKO1A2B3C4\n", 0},
        settings_file_case{
            "past_the_bound", "FACTORY_PATH=DIR/unit.rec\n", 64 * 1024 + 1,
            "settings error: SETTINGS is larger than 64 KiB\n", 255},
        // Every action reads it: one that could block is not opened to wait.
        settings_file_case{"directory", "(directory)", 0,
                           "settings error: SETTINGS is not a regular file\n",
                           255},
        settings_file_case{"fifo", "(fifo)", 0,
                           "settings error: SETTINGS is not a regular file\n",
                           255}),
    case_name());

// A settings file that the user may not read is an error, not a unit with
// no settings.
TEST(SettingsFile, ThatCannotBeReadIsAnError) {
  temp_dir dir;
  const user_tool tool = as_ordinary_user(dir);
  const std::string settings = dir.file("settings");
  write_file(settings, "FACTORY_PATH=" + dir.file("unit.rec") + "\n");
  deny_access(settings);
  const run_result result =
      run({tool.binary, "--settings", settings, "-r"}, tool.options);
  restore_access(settings);
  EXPECT_EQ(result.out, "settings error: " + settings +
                            " cannot be read: Permission "
                            "denied\n");
  EXPECT_EQ(result.status, 255);
}

// Every action takes the record where the settings put it, the update
// too; -p puts it elsewhere and reads no settings file at all, and without
// either the tool reads the file it was built with.
TEST(SettingsFile, NameTheRecordOfEveryActionButForP) {
  temp_dir dir;
  const std::string settings = dir.file("settings");
  const std::string record = dir.file("unit.rec");
  write_file(settings, "FACTORY_PATH=" + record + "\n");
  write_file(record, stored);
  const std::vector<std::string> with = {"--settings", settings};
  auto run_with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), with.begin(), with.end());
    return run_factory(args);
  };
  EXPECT_EQ(run_with({"-r"}).out, "DUKO1A2B3C4\n");
  EXPECT_EQ(run_with({"-m"}).out, "A2:1A:2B:3C:40:00\n");
  EXPECT_NE(run_with({"-j"}).out.find("\"serial_number\":\"DUKO1A2B3C4\""),
            std::string::npos);
  EXPECT_NE(run_with({"-P"}).out.find("{path=\"" + record + "\"} 1\n"),
            std::string::npos);
  EXPECT_EQ(run_with({"-w", "DUKO7654321"}).out, set_to("DUKO7654321"));
  EXPECT_EQ(run_factory({"-p", record, "-r"}).out, "DUKO7654321\n");

  SKIP_UNLESS_TRACEABLE();
  const std::string trace = dir.file("trace");
  auto opened = [&](const std::vector<std::string> &args) {
    const run_result result =
        run_traced({"-qq", "-f", "-o", trace, "-e", "trace=open,openat"}, args);
    EXPECT_EQ(result.out, "DUKO7654321\n");
    return read_file(trace).value_or("");
  };
  const std::string other = dir.file("other.rec");
  fs::copy_file(record, other);
  const std::string with_p =
      opened({"--settings", settings, "-p", other, "-r"});
  EXPECT_EQ(with_p.find(settings), std::string::npos) << with_p;
  EXPECT_EQ(with_p.find(FACTORY_DEFAULTS_FILE), std::string::npos) << with_p;
  const std::string without = opened({"-p", other, "-r"});
  EXPECT_EQ(without.find(FACTORY_DEFAULTS_FILE), std::string::npos) << without;
  const run_result built_in =
      run_traced({"-qq", "-f", "-o", trace, "-e", "trace=open,openat"}, {"-j"});
  EXPECT_NE(read_file(trace).value_or("").find("\"" FACTORY_DEFAULTS_FILE "\""),
            std::string::npos)
      << built_in.out;
}

// Where the settings cannot be used, each form says so in its own way, and
// the update writes nothing: the record's path is not known.
TEST(SettingsFile, ThatIsRefusedStopsEveryAction) {
  temp_dir dir;
  const std::string settings = dir.file("settings");
  write_file(settings, "FACTORY_PATH=" + dir.file("\xFF") + "\n");
  const std::string why = settings + not_utf8;
  const std::vector<std::string> with = {"--settings", settings};
  auto run_with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), with.begin(), with.end());
    const run_result result = run_factory(args);
    EXPECT_EQ(result.status, 255) << args.back();
    return result.out;
  };
  for (const char *action : {"-r", "-m", "-a"})
    EXPECT_EQ(run_with({action}), "settings error: " + why + "\n") << action;
  EXPECT_EQ(run_with({"-w", "DUKO7654321"}), "settings error: " + why + "\n");
  EXPECT_EQ(run_with({"-j"}), "{\"status\":\"settings_error\",\"error\":\"" +
                                  why + "\",\"valid\":false}\n");
  EXPECT_NE(run_with({"-P"}).find("\nfactory_record_info{path=\"\",status="
                                  "\"settings_error\",error=\"" +
                                  why + "\"} 1\n"),
            std::string::npos);
  EXPECT_EQ(run_with({"-w", "DUKO7654321", "--outcome", "json"}),
            "{\"outcome\":\"refused\",\"status\":\"settings\",\"written\":"
            "false,\"path\":\"\",\"partition\":null,\"reason\":\"" +
                why + "\"}\n");
  EXPECT_EQ(fs::directory_entry(dir.path()).exists(), true);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()),
                          fs::directory_iterator()),
            1)
      << "the update created a file";
}

// Each interface's port, from FACTORY_PORTS in the settings file beside
// the record's path, and what the scripts read with --setting.
struct ports_case {
  std::string name;
  std::string text; // the settings file, after FACTORY_PATH=DIR/unit.rec
  std::vector<std::string> args; // after --settings DIR/settings
  std::string out;               // DIR and SETTINGS stand for the paths
  int status;
};

PRINTS_ITS_NAME(ports_case)

class Ports : public testing::TestWithParam<ports_case> {};

TEST_P(Ports, GiveEachInterfaceItsOwnAddress) {
  const ports_case &c = GetParam();
  temp_dir dir;
  const std::string settings = dir.file("settings");
  write_file(settings, "FACTORY_PATH=" + dir.file("unit.rec") + "\n" + c.text);
  write_file(dir.file("unit.rec"), stored);
  std::vector<std::string> args = {"--settings", settings};
  for (const std::string &arg : c.args)
    args.push_back(in_dir(arg, dir.path()));
  const run_result result = run_factory(args);
  EXPECT_EQ(result.out,
            replaced(in_dir(c.out, dir.path()), "SETTINGS", settings));
  EXPECT_EQ(result.status, c.status);
}

const std::string m = "-m";
const std::string interface = "--interface";

INSTANTIATE_TEST_SUITE_P(
    List, Ports,
    testing::Values(
        ports_case{"none_listed",
                   "",
                   {m, interface, "eth1"},
                   "A2:1A:2B:3C:40:00\n",
                   0},
        ports_case{"empty_list",
                   "FACTORY_PORTS=\n",
                   {m, interface, "eth1"},
                   "A2:1A:2B:3C:40:00\n",
                   0},
        ports_case{"first",
                   "FACTORY_PORTS=lan0 lan1\n",
                   {m, interface, "lan0"},
                   "A2:1A:2B:3C:40:00\n",
                   0},
        ports_case{"second",
                   "FACTORY_PORTS=lan0 lan1\n",
                   {m, interface, "lan1"},
                   "A2:1A:2B:3C:40:01\n",
                   0},
        ports_case{"blanks_and_quotes",
                   "FACTORY_PORTS=\" lan0\t\tlan1 wan\"\n",
                   {m, interface, "wan"},
                   "A2:1A:2B:3C:40:02\n",
                   0},
        ports_case{"last_setting_wins",
                   "FACTORY_PORTS=wan\nFACTORY_PORTS=lan0 wan\n",
                   {m, interface, "wan"},
                   "A2:1A:2B:3C:40:01\n",
                   0},
        ports_case{"with_p_the_file_still_lists_them",
                   "FACTORY_PORTS=lan0 lan1\n",
                   {"-p", "DIR/unit.rec", m, interface, "lan1"},
                   "A2:1A:2B:3C:40:01\n",
                   0},
        ports_case{"not_listed",
                   "FACTORY_PORTS=lan0 lan1\n",
                   {m, interface, "eth0"},
                   "settings error: eth0 is not one of FACTORY_PORTS in "
                   "SETTINGS\n",
                   255},
        ports_case{"listed_twice",
                   "FACTORY_PORTS=lan0 lan1 lan0\n",
                   {m, interface, "lan1"},
                   "settings error: FACTORY_PORTS in SETTINGS lists lan0 "
                   "twice\n",
                   255},
        ports_case{"no_interface_name",
                   "FACTORY_PORTS=lan0 a/b\n",
                   {m, interface, "lan0"},
                   "settings error: FACTORY_PORTS in SETTINGS lists a/b, "
                   "which names no interface\n",
                   255},
        ports_case{"name_too_long",
                   "FACTORY_PORTS=lan0 abcdefghijklmnop\n",
                   {m, interface, "lan0"},
                   "settings error: FACTORY_PORTS in SETTINGS lists "
                   "abcdefghijklmnop, which names no interface\n",
                   255},
        ports_case{"too_long",
                   "FACTORY_PORTS=" + std::string(1024, 'a') + "\n",
                   {m, interface, "lan0"},
                   "settings error: FACTORY_PORTS in SETTINGS is 1024 bytes "
                   "or more\n",
                   255},
        ports_case{"bad_interface_argument",
                   "",
                   {m, interface, "a b"},
                   "Invalid parameters!\n",
                   255},
        ports_case{"interface_without_m",
                   "",
                   {"-r", interface, "lan0"},
                   "Invalid parameters!\n",
                   255},
        ports_case{"interface_and_port",
                   "",
                   {m, interface, "lan0", "--port", "1"},
                   "Invalid parameters!\n",
                   255},
        ports_case{"setting_path",
                   "",
                   {"--setting", "FACTORY_PATH"},
                   "DIR/unit.rec\n",
                   0},
        ports_case{"setting_path_unset",
                   "FACTORY_PATH=\n",
                   {"--setting", "FACTORY_PATH"},
                   "\n",
                   0},
        ports_case{"setting_wait",
                   "FACTORY_WAIT=\"7\"\n",
                   {"--setting", "FACTORY_WAIT"},
                   "7\n",
                   0},
        ports_case{
            "setting_unset", "", {"--setting", "FACTORY_PORTS"}, "\n", 0},
        ports_case{"setting_other",
                   "",
                   {"--setting", "PATH"},
                   "Invalid parameters!\n",
                   255},
        ports_case{"setting_with_p",
                   "",
                   {"-p", "DIR/unit.rec", "--setting", "FACTORY_PATH"},
                   "Invalid parameters!\n",
                   255},
        ports_case{"setting_of_a_refused_file",
                   "X=\xFF\n",
                   {"--setting", "FACTORY_PATH"},
                   "settings error: SETTINGS" + not_utf8 + "\n",
                   255}),
    case_name());

} // namespace
