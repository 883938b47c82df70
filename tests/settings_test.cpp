#include "harness.h"

#include <gtest/gtest.h>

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
  bool runs = true; // false: systemd refuses the file
};

PRINTS_ITS_NAME(settings_case)

const char generator[] = "/usr/lib/systemd/user-environment-generators/"
                         "30-systemd-environment-d-generator";

// What systemd's own parser, the one EnvironmentFile= uses, makes of the
// file: FACTORY_PATH's value, nullopt where it sets none, or "refused".
// The environment.d generator reads it without systemd running and prints
// the result, a value with a quote or a dollar sign double-quoted.
std::optional<std::string> systemd_reading(const temp_dir &dir,
                                           const std::string &text) {
  fs::create_directories(dir.file("xdg/environment.d"));
  write_file(dir.file("xdg/environment.d/50-factory.conf"), text);
  const run_result result =
      run({"env", "-i", "XDG_CONFIG_HOME=" + dir.file("xdg"), generator});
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

// A tool that prints its arguments where the record's metrics would be.
std::string stand_in_tool(const temp_dir &dir) {
  const std::string tool = dir.file("tool");
  write_file(tool, "#!/bin/sh\nprintf 'factory_record_info{args=\"%s\"} 1\\n' "
                   "\"$*\"\nexit 0\n");
  fs::permissions(tool, fs::perms(0755));
  return tool;
}

class Settings : public testing::TestWithParam<settings_case> {};

// The fact and the collector read the settings file as systemd reads it for
// the boot unit, whose parser is the oracle: each gives the tool the path
// systemd gives, runs nothing the file holds, and the fact prints one JSON
// object whatever it holds.
TEST_P(Settings, GiveThePathSystemdGives) {
  const settings_case &c = GetParam();
  temp_dir dir;
  const std::string text = in_dir(c.text, dir.path());
  const std::string path =
      c.path.empty() ? "/dev/sda2" : in_dir(c.path, dir.path());
  if (fs::exists(generator)) {
    const std::optional<std::string> oracle = systemd_reading(dir, text);
    if (!c.runs)
      EXPECT_TRUE(!oracle || *oracle == "refused") << *oracle;
    else if (c.path.empty())
      EXPECT_TRUE(!oracle || oracle->empty()) << *oracle;
    else
      EXPECT_EQ(oracle.value_or("(unset)"), path);
  }
  write_file(dir.file("settings"), text);
  const std::string tool = stand_in_tool(dir);
  const std::vector<std::pair<std::string, std::string>> substitutions = {
      {"@FACTORY_TOOL@", tool},
      {"@FACTORY_DEFAULTS_FILE@", dir.file("settings")},
      {"@FACTORY_SETTINGS_READER@",
       FACTORY_SOURCE_DIR "/systemd/factory-settings"},
      {"net=/sys/class/net", "net=" + dir.file("net")},
      {"units=/etc/systemd/system", "units=" + dir.file("units")}};

  const std::string fact =
      configured_script(FACTORY_SOURCE_DIR "/ansible/factory.fact.in",
                        dir.file("factory.fact"), substitutions);
  const run_result fact_run = run({fact});
  EXPECT_EQ(fact_run.status, 0);
  const bool too_long = path.size() >= 128;
  if (!c.runs) {
    EXPECT_EQ(fact_run.out,
              "{\"status\":\"open_error\",\"error\":\"" + dir.file("settings") +
                  " holds a setting that is not UTF-8, which systemd "
                  "refuses\",\"valid\":false}\n");
  } else if (too_long) {
    EXPECT_EQ(fact_run.out, "{\"status\":\"open_error\",\"error\":\"FACTORY_"
                            "PATH is 128 bytes or more\",\"valid\":false}\n");
  } else {
    EXPECT_EQ(fact_run.out,
              "factory_record_info{args=\"-j -p " + path + "\"} 1\n");
  }

  const std::string collector =
      configured_script(FACTORY_SOURCE_DIR "/systemd/factory-metrics.in",
                        dir.file("factory-metrics"), substitutions);
  fs::create_directory(dir.file("textfiles"));
  const run_result collected = run({collector, dir.file("textfiles")});
  if (c.runs) {
    EXPECT_EQ(collected.status, 0) << collected.err;
    EXPECT_EQ(read_file(dir.file("textfiles/factory.prom")),
              "factory_record_info{args=\"-P -p " + path + "\"} 1\n");
  } else {
    EXPECT_EQ(collected.status, 1);
    EXPECT_FALSE(read_file(dir.file("textfiles/factory.prom")));
  }
  // Nothing in the file ran.
  EXPECT_FALSE(fs::exists(dir.file("ran")));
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
        settings_case{"not_utf8", "FACTORY_PATH=DIR/\xFF.rec\n", "", false}),
    case_name());

} // namespace
