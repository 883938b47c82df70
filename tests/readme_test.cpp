// The README's code, run as written against the built tool.
#include "harness.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// The README's first block of that language after the line that holds
// heading; empty where there is none.
std::string readme_block(const std::string &heading,
                         const std::string &language) {
  const std::string readme =
      read_file(FACTORY_SOURCE_DIR "/README.md").value_or("");
  const std::size_t at = readme.find(heading);
  const std::string fence = "```" + language + "\n";
  const std::size_t start = readme.find(fence, at);
  if (at == std::string::npos || start == std::string::npos)
    return "";
  const std::size_t end = readme.find("\n```\n", start);
  return readme.substr(start + fence.size(), end - start - fence.size() + 1);
}

// Partition 2 of a 4 MiB MBR image, at 2 MiB, 1 MiB long.
constexpr std::size_t record_at = 2 << 20;

std::string image_with(const std::string &record) {
  std::string image(4 << 20, '\0');
  image.replace(0, 512,
                make_mbr({{0, 0x83, 2048, 2048}, {0, 0x83, 4096, 2048}}));
  image.replace(record_at, record.size(), record);
  return image;
}

struct station_case {
  std::string name;
  std::string before;    // the record in partition 2
  std::string partition; // as stamp() is given it
  std::string serial;
  std::string fault;   // none, once or always: the read-back fails
  std::string outcome; // the keys that tell, as JSON
  std::string after;   // the record in partition 2 afterwards
};

PRINTS_ITS_NAME(station_case)

class Stamp : public testing::TestWithParam<station_case> {};

// The README's stamp() on each case a station meets. The tool it finds on
// PATH is the built one, behind a script that fails its read-back where
// the case says, with the preloaded shim.
TEST_P(Stamp, EndsRightInEveryCase) {
  const station_case &c = GetParam();
  if (c.fault != "none")
    SKIP_UNLESS_PRELOADABLE();
  if (!have_program("python3"))
    GTEST_SKIP() << "python3 is not installed";
  const std::string code = readme_block("**On a station.**", "python");
  ASSERT_FALSE(code.empty()) << "the README has no station code";
  temp_dir dir;
  fs::create_directory(dir.file("bin"));
  write_file(dir.file("station.py"), code);
  write_file(dir.file("bin/factory"),
             "#!/bin/sh\n"
             "if [ \"$FAULT\" = always ] || { [ \"$FAULT\" = once ] && "
             "mkdir \"$0.failed\" 2>/dev/null; }; then\n"
             "  exec env LD_PRELOAD=" FACTORY_MEDIUM_SHIM
             " FACTORY_SHIM_FAIL_PREAD_AFTER_SYNC=1 " FACTORY_BINARY " \"$@\"\n"
             "fi\n"
             "exec " FACTORY_BINARY " \"$@\"\n");
  fs::permissions(dir.file("bin/factory"), fs::perms(0755));
  const std::string image = dir.file("disk.img");
  write_file(image, image_with(c.before));
  const std::string driver =
      "import json, sys\n"
      "exec(open(sys.argv[1]).read())\n"
      "outcome = stamp(sys.argv[2], sys.argv[3], sys.argv[4])\n"
      "keys = ('outcome', 'status', 'step', 'found_serial_number', "
      "'reason')\n"
      "print(json.dumps({k: outcome[k] for k in keys if k in outcome}, "
      "separators=(',', ':')))\n";
  run_options options;
  options.environment = {"PATH=" + dir.file("bin") + ":/usr/bin:/bin",
                         "FAULT=" + c.fault};
  const run_result result =
      run({"python3", "-c", driver, dir.file("station.py"), image, c.partition,
           c.serial},
          options);
  EXPECT_EQ(result.out, c.outcome + "\n") << result.err;
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string after = read_file(image).value_or("");
  EXPECT_TRUE(after.substr(record_at, 100) ==
              (c.after + std::string(100, '\0')).substr(0, 100))
      << "partition 2 holds another record";
}

const std::string serial = "DUKO1A2B3C4";
const std::string stamped = make_record({serial});
const std::string other = make_record({"DUKO7654321"});

INSTANTIATE_TEST_SUITE_P(
    Readme, Stamp,
    testing::Values(
        station_case{"blank_image", "", "2", serial, "none",
                     "{\"outcome\":\"written\"}", stamped},
        station_case{"stamped_already", stamped, "2", serial, "none",
                     "{\"outcome\":\"written\"}", stamped},
        station_case{"another_serial_there", other, "2", serial, "none",
                     "{\"outcome\":\"refused\",\"status\":\"guard\","
                     "\"found_serial_number\":\"DUKO7654321\"}",
                     other},
        station_case{"read_back_fails_once", "", "2", serial, "once",
                     "{\"outcome\":\"written\"}", stamped},
        station_case{"read_back_always_fails", "", "2", serial, "always",
                     "{\"outcome\":\"failed\",\"step\":\"read_back\"}",
                     stamped},
        station_case{"double_scan", "", "2", "DUKO1A2B3C44", "none",
                     "{\"outcome\":\"refused\",\"status\":\"bad_serial\","
                     "\"reason\":\"longer than 11 characters\"}",
                     ""},
        station_case{"bad_command_line", "", "0", serial, "none",
                     "{\"outcome\":\"refused\",\"status\":\"usage\","
                     "\"reason\":\"--partition takes a number from 1 to "
                     "128\"}",
                     ""}),
    case_name());

// The README's two-port unit: the settings line it adds, the units it
// enables, and the address it says each port's interface gets, as the
// built tool gives it from a record of DUKO1A2B3C4.
TEST(Readme, TwoPortUnitGetsTheAddressesItShows) {
  const std::string code = readme_block("**More than one port.**", "sh");
  ASSERT_FALSE(code.empty()) << "the README has no two-port unit";
  temp_dir dir;
  std::string settings_line, enabled;
  std::vector<std::pair<std::string, std::string>> shown;
  for (const std::string &line : lines_of(code)) {
    const std::string echo = "echo '";
    const std::string enable = "systemctl enable ";
    const std::string asked = "factory -m --interface ";
    if (line.rfind(echo, 0) == 0) {
      settings_line = line.substr(echo.size(), line.rfind('\'') - echo.size());
    } else if (line.rfind(enable, 0) == 0) {
      enabled = line.substr(enable.size());
    } else if (line.rfind(asked, 0) == 0) {
      const std::string rest = line.substr(asked.size());
      const std::size_t hash = rest.find('#');
      ASSERT_NE(hash, std::string::npos) << line;
      shown.emplace_back(rest.substr(0, rest.find(' ')),
                         rest.substr(hash + 2, 17));
    }
  }
  ASSERT_EQ(settings_line.rfind("FACTORY_PORTS=", 0), 0u) << settings_line;
  ASSERT_EQ(shown.size(), 2u) << code;
  write_file(dir.file("unit.rec"), make_record({"DUKO1A2B3C4"}));
  write_file(dir.file("settings"), "FACTORY_PATH=" + dir.file("unit.rec") +
                                       "\n" + settings_line + "\n");
  std::string listed;
  for (const auto &[name, address] : shown) {
    const run_result result = run_factory(
        {"--settings", dir.file("settings"), "-m", "--interface", name});
    EXPECT_EQ(result.out, address + "\n") << name;
    EXPECT_EQ(result.status, 0) << name;
    listed += (listed.empty() ? "" : " ") + ("factory-mac@" + name);
  }
  EXPECT_EQ(enabled, listed);
}

} // namespace
