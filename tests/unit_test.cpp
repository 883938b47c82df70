// The boot unit and the script it runs: the address of a valid record goes
// onto the interface, and without one nothing changes.
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string no_record = "No valid factory record\n";

// A unit as the build installs it, and what its job allows it.
struct unit_case {
  std::string name;
  std::string file;     // as installed
  std::string instance; // the unit systemd runs: the file, or an instance
  std::set<std::string> capabilities;
  std::set<std::string> address_families;
};

PRINTS_ITS_NAME(unit_case)

const std::vector<unit_case> unit_cases = {
    // Reads one block device and sets a link address over netlink.
    {"boot_unit",
     "factory-mac@.service",
     "factory-mac@eth0.service",
     {"CAP_NET_ADMIN"},
     {"AF_NETLINK"}},
    // Reads one block device and writes one directory, with no network.
    {"metrics",
     "factory-metrics.service",
     "factory-metrics.service",
     {},
     {"AF_UNIX"}},
    {"metrics_timer", "factory-metrics.timer", "factory-metrics.timer", {}, {}},
};

// The units that run something, whose sandboxes are judged: not the timer.
std::vector<unit_case> services() {
  std::vector<unit_case> cases;
  for (const unit_case &c : unit_cases)
    if (c.file.find(".service") != std::string::npos)
      cases.push_back(c);
  return cases;
}

// The installed units, and a link that makes an instance of a template, in
// a directory where systemd looks below root whatever the prefix.
std::string install_instance(const std::string &root, const unit_case &c) {
  const run_result install = install_build(root);
  EXPECT_EQ(install.status, 0) << install.out << install.err;
  const std::string units = root + "/etc/systemd/system";
  fs::create_directories(units);
  for (const char *file : {"factory-mac@.service", "factory-metrics.service",
                           "factory-metrics.timer"})
    fs::copy_file(
        installed(root, std::string(FACTORY_SYSTEMD_UNITDIR "/") + file),
        units + "/" + file);
  if (c.instance != c.file)
    fs::create_symlink(c.file, units + "/" + c.instance);
  // The targets a unit with the default dependencies is ordered against.
  for (const char *system :
       {"/usr/lib/systemd/system", "/lib/systemd/system"}) {
    std::error_code none;
    for (const auto &entry : fs::directory_iterator(system, none))
      if (entry.path().extension() == ".target" &&
          !fs::exists(units + "/" + entry.path().filename().string()))
        fs::copy_file(entry.path(),
                      units + "/" + entry.path().filename().string());
  }
  return units + "/" + c.instance;
}

// Why the installed unit cannot be looked at here, with systemd-analyze if
// asked, or an empty text.
std::string unit_unavailable(bool analyze) {
  if (!FACTORY_SYSTEMD)
    return "built without the units (FACTORY_SYSTEMD=OFF)";
  if (analyze && !have_program("systemd-analyze"))
    return "systemd-analyze is not installed (package systemd)";
  return "";
}

class Units : public testing::TestWithParam<unit_case> {};

TEST_P(Units, VerifyWithoutAWarning) {
  const std::string why = unit_unavailable(true);
  if (!why.empty())
    GTEST_SKIP() << why;
  temp_dir dir;
  const std::string &root = dir.path();
  // A template is verified through an instance of it.
  const std::string unit = install_instance(root, GetParam());
  std::vector<std::string> verify = {"systemd-analyze", "verify",
                                     "--root=" + root};
  // The check of the Documentation= page needs man itself.
  if (!have_program("man"))
    verify.push_back("--man=no");
  verify.push_back(unit);
  run_options manuals;
  manuals.environment = {"MANPATH=" + installed(root, FACTORY_MANDIR)};
  const run_result result = run(verify, manuals);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out + result.err, "");
}

// systemd's own measure of a service's exposure.
class Sandboxes : public testing::TestWithParam<unit_case> {};

TEST_P(Sandboxes, ExposureIsLow) {
  const std::string why = unit_unavailable(true);
  if (!why.empty())
    GTEST_SKIP() << why;
  temp_dir dir;
  const std::string unit = install_instance(dir.path(), GetParam());
  const run_result result = run(
      {"systemd-analyze", "security", "--offline=true", "--no-pager", unit});
  const std::string marker = "Overall exposure level for ";
  const std::size_t at = result.out.find(marker);
  if (at == std::string::npos &&
      result.err.find("--offline") != std::string::npos)
    GTEST_SKIP() << "this systemd-analyze cannot judge a unit file offline";
  ASSERT_NE(at, std::string::npos) << result.out << result.err;
  const std::string rest = result.out.substr(result.out.find(": ", at) + 2);
  EXPECT_LE(std::stod(rest), 2.0) << result.out;
}

// The values a unit gives a setting, over all its lines: an empty
// assignment clears what came before, as systemd reads it.
std::set<std::string> setting(const std::vector<std::string> &unit,
                              const std::string &name) {
  std::set<std::string> values;
  for (const std::string &line : unit) {
    if (line.rfind(name + "=", 0) != 0)
      continue;
    const std::string value = line.substr(name.size() + 1);
    if (value.empty())
      values.clear();
    std::istringstream words(value);
    for (std::string word; words >> word;)
      values.insert(word);
  }
  return values;
}

// The sandbox, setting by setting: no capability or address family beyond
// the job's, read access to every block device and write access to none.
TEST_P(Sandboxes, SandboxAllowsOnlyTheJob) {
  const unit_case &c = GetParam();
  const std::string why = unit_unavailable(false);
  if (!why.empty())
    GTEST_SKIP() << why;
  temp_dir dir;
  const run_result install = install_build(dir.path());
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  const std::vector<std::string> unit = lines_of(
      read_file(installed(dir.path(), FACTORY_SYSTEMD_UNITDIR "/" + c.file))
          .value_or(""));
  EXPECT_EQ(setting(unit, "CapabilityBoundingSet"), c.capabilities);
  EXPECT_EQ(setting(unit, "AmbientCapabilities"), std::set<std::string>{});
  EXPECT_EQ(setting(unit, "RestrictAddressFamilies"), c.address_families);
  EXPECT_EQ(setting(unit, "DevicePolicy"), std::set<std::string>{"closed"});
  // Block devices and MTD character nodes, for reading alone.
  EXPECT_EQ(setting(unit, "DeviceAllow"),
            (std::set<std::string>{"block-*", "char-mtd", "r"}));
  EXPECT_EQ(setting(unit, "User"), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Installed, Units, testing::ValuesIn(unit_cases),
                         case_name());
INSTANTIATE_TEST_SUITE_P(Installed, Sandboxes, testing::ValuesIn(services()),
                         case_name());

// The rule, as udevadm test applies it to interfaces of a network
// namespace: the step is spawned for an interface whose unit is enabled,
// or whose name the rule cannot look for, and for no other: 100 veth
// pairs spawn nothing.
TEST(UdevRule, SpawnsTheStepOnlyForAnEnabledInterface) {
  const std::string why = unit_unavailable(false);
  if (!why.empty())
    GTEST_SKIP() << why;
  if (geteuid() != 0)
    GTEST_SKIP() << "network and mount namespaces need root";
  for (const char *tool : {"udevadm", "unshare", "ip"})
    if (!have_program(tool))
      GTEST_SKIP() << tool << " is not installed";
  const std::string script = R"SH(
ns=factory-rule-$$
ip netns add "$ns" || exit 77
trap 'ip netns del "$ns"' EXIT
ip -n "$ns" link add v0 type veth peer name br-x || exit 77
i=1
while [ $i -le 100 ]; do
  ip -n "$ns" link add "c$i" type veth peer name "d$i" || exit 77
  i=$((i + 1))
done
ip netns exec "$ns" unshare -m --propagation private sh -c '
  for d in /etc/udev/rules.d /lib/udev/rules.d /usr/lib/udev/rules.d       /run/udev/rules.d /etc/systemd/system /run/systemd/system; do
    [ -d "$d" ] && mount -t tmpfs none "$d"
  done
  cp "$0" /etc/udev/rules.d/
  steps() { udevadm test --action="$1" "/sys/class/net/$2" 2>&1 |
    grep -c -e "Starting .*factory-mac-udev" -e "run: .*factory-mac-udev" ; }
  echo "not_enabled $(steps add v0)"
  echo "name_the_rule_cannot_look_for $(steps add br-x)"
  churn=0 i=1
  while [ $i -le 100 ]; do
    churn=$((churn + $(steps add "c$i"))) i=$((i + 1))
  done
  echo "100_veth_pairs $churn"
  for at in /etc /run; do
    mkdir -p "$at/systemd/system/multi-user.target.wants"
    ln -s /dev/null "$at/systemd/system/multi-user.target.wants/factory-mac@v0.service"
    echo "enabled_in_$at $(steps add v0) $(steps remove v0)"
    rm "$at/systemd/system/multi-user.target.wants/factory-mac@v0.service"
  done
' "$0"
)SH";
  const run_result result =
      run({"sh", "-c", script, FACTORY_BUILD_DIR "/81-factory-mac.rules"});
  if (result.status == 77)
    GTEST_SKIP() << "no network namespace or veth here: " << result.err;
  EXPECT_EQ(result.out, "not_enabled 0\n"
                        "name_the_rule_cannot_look_for 1\n"
                        "100_veth_pairs 0\n"
                        "enabled_in_/etc 1 1\n"
                        "enabled_in_/run 1 1\n")
      << result.err;
}

// The settings file may be missing, the instance name is taken literally,
// and the script is the installed one.
TEST(BootUnit, TakesOnlyWhatItNeedsFromOutside) {
  const std::string why = unit_unavailable(false);
  if (!why.empty())
    GTEST_SKIP() << why;
  temp_dir dir;
  const run_result install = install_build(dir.path());
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  const std::vector<std::string> unit =
      lines_of(read_file(installed(dir.path(), FACTORY_SYSTEMD_UNITDIR
                                   "/factory-mac@.service"))
                   .value_or(""));
  const auto has = [&](const std::string &line) {
    return std::find(unit.begin(), unit.end(), line) != unit.end();
  };
  // The tool alone reads the settings file, for the script.
  EXPECT_TRUE(setting(unit, "EnvironmentFile").empty());
  EXPECT_TRUE(
      has("ExecStart=:" FACTORY_FULL_LIBEXECDIR "/factory/factory-mac %I"));
  EXPECT_TRUE(has("WantedBy=multi-user.target"));
  EXPECT_TRUE(has("ConditionPathExists=/sys/class/net/%I"));
  // udev holds an interface while its unit starts: the longest start, the
  // script's longest wait for the record and for the record's lock, stays
  // 30 s or more inside udev's 180 s for an event.
  const std::string script_text =
      read_file(FACTORY_SOURCE_DIR "/systemd/factory-mac.in").value_or("");
  EXPECT_NE(script_text.find("[ \"$wait\" -le 90 ]"), std::string::npos);
  EXPECT_NE(script_text.find("flock -w 30 "), std::string::npos);
  const std::set<std::string> timeout = setting(unit, "TimeoutStartSec");
  ASSERT_EQ(timeout.size(), 1u);
  const int longest = std::stoi(*timeout.begin());
  EXPECT_GE(longest, 90 + 30);
  EXPECT_LE(longest, 180 - 30);
  // Started from within udev's event of the interface: bound to nothing
  // that waits for udev to be done with it.
  for (const char *line :
       {"BindsTo=sys-subsystem-net-devices-%i.device",
        "After=sys-subsystem-net-devices-%i.device", "After=local-fs.target"})
    EXPECT_FALSE(has(line)) << line;
  // udev runs the installed step while it applies the rules, once
  // 80-net-setup-link.rules has named the interface.
  const std::string rules =
      installed(dir.path(), FACTORY_UDEV_RULESDIR "/81-factory-mac.rules");
  const std::vector<std::string> rule = lines_of(read_file(rules).value_or(""));
  const std::string step = FACTORY_FULL_LIBEXECDIR "/factory/factory-mac-udev";
  for (const std::string &line :
       {"ACTION==\"add\", IMPORT{program}=\"" + step + " $name %k\"",
        "ACTION==\"remove\", RUN+=\"" + step + " --gone $name\""})
    EXPECT_NE(std::find(rule.begin(), rule.end(), line), rule.end())
        << line << "\n"
        << rules;
  EXPECT_EQ(access(installed(dir.path(), step).c_str(), X_OK), 0) << step;
  EXPECT_GT(std::string("81-factory-mac.rules"), "80-net-setup-link.rules");
  const std::string script = read_file(installed(dir.path(), FACTORY_LIBEXECDIR
                                                 "/factory/factory-mac"))
                                 .value_or("");
  EXPECT_NE(script.find("\nfactory='" FACTORY_FULL_SBINDIR "/factory'\n"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find("${FACTORY_PATH:-/dev/sda2}"), std::string::npos)
      << script;
}

// The script, from its source, with the tool and ip of the test's choosing,
// and the record's default path, /dev/sda2 unless given.
std::string
script_with(const temp_dir &dir, const std::string &tool, const std::string &ip,
            const std::string &default_path = "/dev/sda2",
            std::vector<std::pair<std::string, std::string>> more = {}) {
  more.insert(more.begin(), {{"@FACTORY_DEFAULT_PATH@", default_path},
                             {"@FACTORY_TOOL@", tool},
                             {"@FACTORY_IP@", ip},
                             {"@FACTORY_UDEVADM@", "/bin/false"},
                             {"@FACTORY_DEFAULTS_FILE@", dir.file("settings")},
                             {"@FACTORY_NAMES_DIR@", dir.file("names")},
                             {"net=/sys/class/net", "net=" + dir.file("net")}});
  return configured_script(FACTORY_SOURCE_DIR "/systemd/factory-mac.in",
                           dir.file("factory-mac"), more);
}

// A stand-in that writes its arguments, one a line, and its environment to
// files named after it in dir, prints out and exits with status.
std::string stand_in(const temp_dir &dir, const std::string &name,
                     const std::string &out, int status) {
  const std::string path = dir.file(name);
  write_file(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + path +
                       ".args'\nenv > '" + path + ".env'\nprintf '" + out +
                       "'\nexit " + std::to_string(status) + "\n");
  fs::permissions(path, fs::perms(0755));
  return path;
}

// text with every DIR replaced by dir.
std::string in_dir(const std::string &text, const std::string &dir) {
  return replaced(text, "DIR", dir);
}

// The tool's stand-in: it answers --setting NAME with the row's line for
// NAME, or with a refusal of the file, and is otherwise stand_in's.
std::string tool_stand_in(const temp_dir &dir, const std::string &out,
                          int status, const std::vector<std::string> &settings,
                          bool refused) {
  std::string answers;
  for (const std::string &line : settings) {
    const std::string name = line.substr(0, line.find('='));
    answers += "  " + name + ") echo '" +
               in_dir(line.substr(name.size() + 1), dir.path()) + "' ;;\n";
  }
  const std::string path = dir.file("tool");
  write_file(path,
             "#!/bin/sh\nif [ \"$3\" = --setting ]; then\n" +
                 std::string(refused ? "  echo 'settings error: " +
                                           dir.file("settings") +
                                           " holds a NUL byte, which "
                                           "systemd refuses'\n  exit 255\n"
                                     : "") +
                 "  case $4 in\n" + answers + "  *) echo ;;\n  esac\n" +
                 "  exit 0\nfi\nprintf '%s\\n' \"$@\" > '" + path +
                 ".args'\nenv > '" + path + ".env'\nprintf '" + out +
                 "'\nexit " + std::to_string(status) + "\n");
  fs::permissions(path, fs::perms(0755));
  return path;
}

const std::string address = "A2:1A:2B:3C:40:00";
const std::string default_read =
    "--settings\nDIR/settings\n-p\nDIR/sda2\n-m\n--interface\neth0\n";
const std::string sets_eth0 =
    "link\nset\ndev\neth0\naddress\n" + address + "\n";

// A field left out of a row has the value of a run that sets eth0's
// address from the record at the default path.
struct script_case {
  std::string name;
  std::vector<std::string> environment = {}; // besides a PATH of stand-ins
  std::string interface = "eth0";
  std::string tool_out = address + "\\n";
  int tool_status = 0;
  int ip_status = 0;
  std::string tool_args = default_read; // what the tool is asked, a line each
  std::string ip_args = sets_eth0;      // empty when ip must not run
  int status = 0;
  std::string err = "";
  // The addresses other interfaces carry, "NAME ADDRESS" each.
  std::vector<std::string> interfaces = {};
  // Links in an interface's directory: "NAME LINK TARGET", as a bridge or
  // bond the interface joined is its master and its upper_ device.
  std::vector<std::string> links = {};
  // What the tool read in the settings file, "NAME=value" each, or that it
  // refused the file.
  std::vector<std::string> settings = {};
  bool refused = false;
  // The udev step's note on the interface, whose index is 7.
  std::string note = "";
};

PRINTS_ITS_NAME(script_case)

class Script : public testing::TestWithParam<script_case> {};

std::string wait_refused(const std::string &value) {
  return "factory-mac: FACTORY_WAIT=" + value +
         " is not a whole number of seconds from 0 to 90; waiting 10\n";
}

// What the script hands the tool and ip, and what it makes of their answers.
// A PATH of other stand-ins and the settings' other variables reach neither.
TEST_P(Script, RunsTheToolAndIpItWasBuiltWith) {
  const script_case &c = GetParam();
  temp_dir dir;
  const std::string tool =
      tool_stand_in(dir, c.tool_out, c.tool_status, c.settings, c.refused);
  const std::string ip = stand_in(dir, "ip", "", c.ip_status);
  fs::create_directory(dir.file("path"));
  stand_in(dir, "path/factory", "A2:00:00:00:00:00\\n", 0);
  stand_in(dir, "path/ip", "", 0);
  for (const char *device : {"sda2", "mmcblk0p2", "a b*"})
    write_file(dir.file(device), "");
  fs::create_directories(dir.file("net/" + c.interface));
  write_file(dir.file("net/" + c.interface + "/ifindex"), "7\n");
  if (!c.note.empty()) {
    fs::create_directory(dir.file("names"));
    write_file(dir.file("names/" + c.interface), c.note + "\n");
  }
  for (const std::string &interface : c.interfaces) {
    const std::string name = interface.substr(0, interface.find(' '));
    fs::create_directory(dir.file("net/" + name));
    write_file(dir.file("net/" + name + "/address"),
               interface.substr(name.size() + 1) + "\n");
  }
  for (const std::string &link : c.links) {
    const std::vector<std::string> words = [&] {
      std::vector<std::string> w;
      std::size_t at = 0, space;
      while ((space = link.find(' ', at)) != std::string::npos) {
        w.push_back(link.substr(at, space - at));
        at = space + 1;
      }
      w.push_back(link.substr(at));
      return w;
    }();
    fs::create_directories(dir.file("net/" + words[0]));
    fs::create_symlink("../" + words[2],
                       dir.file("net/" + words[0] + "/" + words[1]));
  }
  run_options options;
  for (const std::string &variable : c.environment)
    options.environment.push_back(in_dir(variable, dir.path()));
  options.environment.push_back("PATH=" + dir.file("path") + ":/usr/bin:/bin");
  options.environment.push_back("SETTING_OF_ANOTHER=1");
  const std::string script = script_with(dir, tool, ip, dir.file("sda2"));
  const run_result result = run({script, c.interface}, options);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.err, in_dir(c.err, dir.path()));
  EXPECT_EQ(read_file(tool + ".args").value_or(""),
            in_dir(c.tool_args, dir.path()));
  EXPECT_EQ(read_file(ip + ".args").value_or(""), c.ip_args);
  EXPECT_FALSE(read_file(dir.file("path/factory.args")));
  EXPECT_FALSE(read_file(dir.file("path/ip.args")));
  for (const std::string &env : {tool + ".env", ip + ".env"})
    EXPECT_EQ(read_file(env).value_or("").find("SETTING_OF_ANOTHER"),
              std::string::npos)
        << env;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, Script,
    testing::Values(
        script_case{.name = "path_unset"},
        script_case{.name = "path_empty", .environment = {"FACTORY_PATH="}},
        script_case{.name = "path_set",
                    .environment = {"FACTORY_PATH=DIR/mmcblk0p2"},
                    .tool_args = replaced(default_read, "sda2", "mmcblk0p2")},
        script_case{.name = "path_in_the_settings",
                    .tool_args = replaced(default_read, "sda2", "mmcblk0p2"),
                    .settings = {"FACTORY_PATH=DIR/mmcblk0p2"}},
        script_case{
            .name = "settings_before_the_environment",
            .environment = {"FACTORY_PATH=DIR/sda2", "FACTORY_WAIT=abc"},
            .tool_args = replaced(default_read, "sda2", "mmcblk0p2"),
            .settings = {"FACTORY_PATH=DIR/mmcblk0p2", "FACTORY_WAIT=5"}},
        script_case{.name = "wait_in_the_settings",
                    .err = wait_refused("1e9"),
                    .settings = {"FACTORY_WAIT=1e9"}},
        // The file is never passed over for the default path.
        script_case{.name = "settings_refused",
                    .tool_args = "",
                    .ip_args = "",
                    .status = 1,
                    .err = "factory-mac: settings error: DIR/settings holds a "
                           "NUL byte, which systemd refuses\n",
                    .refused = true},
        script_case{.name = "named_by_the_udev_step",
                    .tool_args = replaced(default_read, "\neth0\n", "\nlan1\n"),
                    .note = "7 lan1"},
        script_case{.name = "note_on_another_interface", .note = "8 lan1"},
        script_case{.name = "no_record",
                    .tool_out = "No valid factory record\\n",
                    .tool_status = 255,
                    .ip_args = "",
                    .status = 1,
                    .err = "factory-mac: DIR/sda2: No valid factory record\n"},
        script_case{.name = "ip_fails", .ip_status = 2, .status = 2},
        script_case{.name = "hostile_interface_name",
                    .interface = "$PATH; touch x y",
                    .tool_args = replaced(default_read, "\neth0\n",
                                          "\n$PATH; touch x y\n"),
                    .ip_args = "link\nset\ndev\n$PATH; touch x y\naddress\n" +
                               address + "\n"},
        script_case{.name = "path_with_a_space_and_a_star",
                    .environment = {"FACTORY_PATH=DIR/a b*"},
                    .tool_args = replaced(default_read, "sda2", "a b*")},
        script_case{
            .name = "another_interface_has_the_address",
            .ip_args = "",
            .status = 1,
            .err = "factory-mac: eth0: " + address +
                   " is already the address of eth1\n",
            .interfaces = {"eth0 52:54:00:12:34:56", "eth1 a2:1a:2b:3c:40:00"}},
        script_case{
            .name = "interface_has_the_address_already",
            .ip_args = "",
            .err = "",
            .interfaces = {"eth0 a2:1a:2b:3c:40:00", "eth1 52:54:00:12:34:57"}},
        script_case{
            .name = "its_bridge_carries_the_address_too",
            .ip_args = "",
            .interfaces = {"br0 a2:1a:2b:3c:40:00", "eth0 a2:1a:2b:3c:40:00"},
            .links = {"eth0 master br0"}},
        script_case{
            .name = "its_bond_carries_the_address",
            .interfaces = {"bond0 a2:1a:2b:3c:40:00", "eth0 52:54:00:12:34:56"},
            .links = {"eth0 upper_bond0 bond0"}},
        script_case{.name = "a_bridge_over_its_bond_carries_the_address",
                    .interfaces = {"br0 a2:1a:2b:3c:40:00",
                                   "bond0 52:54:00:12:34:57",
                                   "eth0 52:54:00:12:34:56"},
                    .links = {"eth0 master bond0", "bond0 master br0"}},
        script_case{.name = "a_bridge_of_another_interface_is_another",
                    .ip_args = "",
                    .status = 1,
                    .err = "factory-mac: eth0: " + address +
                           " is already the address of br0\n",
                    .interfaces = {"br0 a2:1a:2b:3c:40:00",
                                   "eth0 52:54:00:12:34:56",
                                   "eth1 a2:1a:2b:3c:40:00"},
                    .links = {"eth1 master br0"}},
        script_case{.name = "wait_with_leading_zeros",
                    .environment = {"FACTORY_WAIT=08"}},
        script_case{.name = "wait_of_the_longest",
                    .environment = {"FACTORY_WAIT=90"}},
        script_case{.name = "wait_too_long",
                    .environment = {"FACTORY_WAIT=91"},
                    .err = wait_refused("91")},
        script_case{.name = "wait_of_five_minutes",
                    .environment = {"FACTORY_WAIT=300"},
                    .err = wait_refused("300")},
        script_case{.name = "wait_of_a_billion",
                    .environment = {"FACTORY_WAIT=1000000000"},
                    .err = wait_refused("1000000000")},
        script_case{.name = "wait_in_exponent_form",
                    .environment = {"FACTORY_WAIT=1e9"},
                    .err = wait_refused("1e9")},
        script_case{.name = "wait_negative",
                    .environment = {"FACTORY_WAIT=-5"},
                    .err = wait_refused("-5")},
        script_case{.name = "wait_with_a_fraction",
                    .environment = {"FACTORY_WAIT=3.5"},
                    .err = wait_refused("3.5")},
        script_case{.name = "wait_not_a_number",
                    .environment = {"FACTORY_WAIT=abc"},
                    .err = wait_refused("abc")},
        script_case{.name = "device_that_never_appears",
                    .environment = {"FACTORY_PATH=DIR/late", "FACTORY_WAIT=1"},
                    .tool_args = "",
                    .ip_args = "",
                    .status = 1,
                    .err = "factory-mac: DIR/late: no such device\n"}),
    case_name());

// The wait for a record device that never appears is the one set: none for
// 0, where the default would wait 10 s, and at least two seconds for 2,
// whatever the zeros before it. Each tenth of a second of the wait starts
// a sleep, which under emulation takes a good deal longer: only 0 has an
// upper bound, far below the default.
TEST(Script, WaitsAsLongAsItIsTold) {
  for (const auto &[wait, seconds] :
       std::vector<std::pair<std::string, int>>{{"0", 0}, {"002", 2}}) {
    temp_dir dir;
    const std::string tool = tool_stand_in(dir, address + "\\n", 0, {}, false);
    const std::string ip = stand_in(dir, "ip", "", 0);
    run_options options;
    options.environment = {"FACTORY_PATH=" + dir.file("late"),
                           "FACTORY_WAIT=" + wait};
    const auto started = std::chrono::steady_clock::now();
    const run_result result =
        run({script_with(dir, tool, ip), "eth0"}, options);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.status, 1) << wait;
    EXPECT_EQ(result.err,
              "factory-mac: " + dir.file("late") + ": no such device\n");
    EXPECT_GE(took, std::chrono::seconds(seconds)) << wait;
    if (seconds == 0) {
      EXPECT_LT(took, std::chrono::seconds(5)) << wait;
    }
  }
}

// A record device that appears while the script waits is read, however
// the wait is written: 08 is eight seconds, not a bad octal number.
TEST(Script, WaitsForALateDevice) {
  for (const char *wait : {"5", "08"}) {
    temp_dir dir;
    const std::string tool = tool_stand_in(dir, address + "\\n", 0, {}, false);
    const std::string ip = stand_in(dir, "ip", "", 0);
    const std::string late = dir.file("late");
    run_options options;
    options.environment = {"FACTORY_PATH=" + late,
                           std::string("FACTORY_WAIT=") + wait};
    running script = start({script_with(dir, tool, ip), "eth0"}, options);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const bool waited = !read_file(tool + ".args");
    write_file(late, "");
    const run_result result = finish(script);
    EXPECT_TRUE(waited) << wait;
    EXPECT_EQ(result.status, 0) << wait << ": " << result.err;
    EXPECT_EQ(
        read_file(tool + ".args"),
        replaced(in_dir(default_read, dir.path()), dir.file("sda2"), late))
        << wait;
  }
}

// The lock on the record is waited for a bounded time: an instance that
// holds it for ever fails the other, which says so. The bound is cut to a
// second here; a wait without one never gets that far.
TEST(Script, LockOnTheRecordIsWaitedForBoundedly) {
  if (!have_program("flock"))
    GTEST_SKIP() << "flock is not installed (util-linux)";
  temp_dir dir;
  const std::string tool = tool_stand_in(dir, address + "\\n", 0, {}, false);
  const std::string ip = stand_in(dir, "ip", "", 0);
  const std::string record = dir.file("unit.rec");
  write_file(record, make_record({"DUKO1A2B3C4"}));
  running holder = start({"flock", record, "sleep", "30"});
  for (int i = 0; i < 100 && run({"flock", "-n", record, "true"}).status == 0;
       i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  run_options options;
  options.environment = {"FACTORY_PATH=" + record};
  options.bound = std::chrono::seconds(15);
  const run_result result =
      run({script_with(dir, tool, ip, "/dev/sda2",
                       {{"/usr/bin/flock -w 30 9", "/usr/bin/flock -w 1 9"}}),
           "eth0"},
          options);
  kill(-holder.pid, SIGKILL);
  finish(holder);
  EXPECT_FALSE(result.killed_at_bound) << "the lock was waited for unbounded";
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "factory-mac: " + record + ": another instance holds the record\n");
  EXPECT_FALSE(read_file(tool + ".args")) << "the record was read";
}

// Two instances at once, for two interfaces and one record: one carries the
// address, the other fails naming it.
TEST(Script, TwoInterfacesAtOnceGetOneAddress) {
  temp_dir dir;
  // The tool answers slowly, so that the two overlap; ip puts the address
  // where the script looks for it.
  const std::string tool = dir.file("tool");
  write_file(tool, "#!/bin/sh\n[ \"$3\" = --setting ] && echo && exit\n"
                   "sleep 0.3\necho " +
                       address + "\n");
  const std::string ip = dir.file("ip");
  write_file(ip, "#!/bin/sh\nprintf '%s\\n' \"$6\" | tr A-F a-f > '" +
                     dir.file("net") + "'/\"$4\"/address\n");
  fs::permissions(tool, fs::perms(0755));
  fs::permissions(ip, fs::perms(0755));
  const std::string device = dir.file("unit.rec");
  write_file(device, "");
  for (const char *name : {"eth0", "eth1"}) {
    fs::create_directories(dir.file("net/") + name);
    write_file(dir.file("net/") + name + "/address", "52:54:00:12:34:56\n");
  }
  run_options options;
  options.environment = {"FACTORY_PATH=" + device};
  const std::string script = script_with(dir, tool, ip);
  running first = start({script, "eth0"}, options);
  running second = start({script, "eth1"}, options);
  const run_result results[] = {finish(first), finish(second)};
  int set = 0;
  for (const char *name : {"eth0", "eth1"})
    set += read_file(dir.file("net/") + name + "/address") ==
           "a2:1a:2b:3c:40:00\n";
  EXPECT_EQ(set, 1);
  EXPECT_EQ(results[0].status + results[1].status, 1)
      << results[0].err << results[1].err;
  const std::string &err = results[0].status ? results[0].err : results[1].err;
  EXPECT_TRUE(err == "factory-mac: eth0: " + address +
                         " is already the address of eth1\n" ||
              err == "factory-mac: eth1: " + address +
                         " is already the address of eth0\n")
      << err;
}

// The script with the built tool and a real settings file, and an ip that
// puts the address where the script looks for it.
struct script_with_tool {
  temp_dir dir;
  std::string script;
  explicit script_with_tool(const std::string &settings) {
    const std::string ip = dir.file("ip");
    write_file(ip, "#!/bin/sh\nprintf '%s\\n' \"$6\" | tr A-F a-f > '" +
                       dir.file("net") + "'/\"$4\"/address\n");
    fs::permissions(ip, fs::perms(0755));
    write_file(dir.file("unit.rec"), make_record({"DUKO1A2B3C4"}));
    write_file(dir.file("settings"),
               "FACTORY_PATH=" + dir.file("unit.rec") + "\n" + settings);
    for (const char *name : {"eth0", "eth1", "eth2"}) {
      fs::create_directories(dir.file("net/") + name);
      write_file(dir.file("net/") + name + "/address", "52:54:00:12:34:56\n");
    }
    script = script_with(dir, FACTORY_BUILD_DIR "/factory", ip);
  }
  std::string address_of(const std::string &name) const {
    return read_file(dir.file("net/" + name + "/address")).value_or("");
  }
};

// Listed in FACTORY_PORTS, two interfaces set at once get their own ports'
// addresses; one not listed gets none.
TEST(Script, GivesEachListedPortItsOwnAddress) {
  script_with_tool unit("FACTORY_PORTS=\"eth0 eth1\"\n");
  running first = start({unit.script, "eth0"});
  running second = start({unit.script, "eth1"});
  const run_result results[] = {finish(first), finish(second)};
  for (const run_result &result : results) {
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
  }
  EXPECT_EQ(unit.address_of("eth0"), "a2:1a:2b:3c:40:00\n");
  EXPECT_EQ(unit.address_of("eth1"), "a2:1a:2b:3c:40:01\n");
  const run_result other = run({unit.script, "eth2"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err, "factory-mac: " + unit.dir.file("unit.rec") +
                           ": settings error: eth2 is not one of "
                           "FACTORY_PORTS in " +
                           unit.dir.file("settings") + "\n");
  EXPECT_EQ(unit.address_of("eth2"), "52:54:00:12:34:56\n");
}

// A settings file the tool refuses stops the script with the tool's reason:
// the record at the default path is never read.
TEST(Script, StopsAtSettingsTheToolRefuses) {
  for (const std::string &text :
       {std::string("FACTORY_WAIT=1\0\n", 15), std::string("X=\xC3\n")}) {
    script_with_tool unit(text);
    const run_result result = run({unit.script, "eth0"});
    EXPECT_EQ(result.status, 1);
    const std::string why = text.find('\0') != std::string::npos
                                ? " holds a NUL byte, which systemd refuses"
                                : " holds a setting that is not UTF-8, which "
                                  "systemd refuses";
    EXPECT_EQ(result.err, "factory-mac: settings error: " +
                              unit.dir.file("settings") + why + "\n");
    EXPECT_EQ(unit.address_of("eth0"), "52:54:00:12:34:56\n");
  }
}

struct interface_case {
  std::string name;
  std::optional<std::string> record;
  bool sets; // the address becomes the record's
  std::string err;
};

PRINTS_ITS_NAME(interface_case)

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

// What can make an interface in a network namespace of its own, or why
// nothing can.
std::string interface_unavailable() {
  if (geteuid() != 0)
    return "a network namespace with an interface needs root";
  if (!have_program("unshare") || !have_program("ip"))
    return "unshare or ip is not installed";
  const run_result probe = run({"/usr/bin/unshare", "-n", "/bin/sh", "-c",
                                "ip tuntap add dev tap0 mode tap"});
  if (probe.status != 0)
    return "no tap device can be made here: " + probe.err;
  return "";
}

class Interface : public testing::TestWithParam<interface_case> {};

TEST_P(Interface, TakesTheAddressOfAValidRecordOnly) {
  const interface_case &c = GetParam();
  const std::string why = interface_unavailable();
  if (!why.empty())
    GTEST_SKIP() << why;
  temp_dir dir;
  const std::string device = dir.file("unit.rec");
  if (c.record)
    write_file(device, *c.record);
  const run_result ip = run({"/bin/sh", "-c", "command -v ip"});
  const std::string script =
      script_with(dir, FACTORY_BINARY, lines_of(ip.out).at(0));
  // Prints the address before, the script's exit status, the address after.
  const std::string address =
      "ip link show dev tap0 | sed -n 's|.*link/ether \\([^ ]*\\).*|\\1|p'";
  const std::string steps = "ip tuntap add dev tap0 mode tap && " + address +
                            " && { FACTORY_WAIT=0 FACTORY_PATH='" + device +
                            "' '" + script + "' tap0; echo $?; } && " + address;
  const run_result result =
      run({"/usr/bin/unshare", "-n", "/bin/sh", "-c", steps});
  const std::vector<std::string> lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 3u) << result.out << result.err;
  EXPECT_EQ(result.err,
            c.err.empty() ? "" : "factory-mac: " + device + ": " + c.err);
  if (c.sets) {
    EXPECT_EQ(lines[1], "0");
    // ip prints the address in lower case.
    EXPECT_EQ(lower(lines[2]), lower("A2:1A:2B:3C:40:00"));
  } else {
    EXPECT_NE(lines[1], "0");
    EXPECT_EQ(lower(lines[2]), lower(lines[0]));
  }
  EXPECT_EQ(read_file(device), c.record);
}

INSTANTIATE_TEST_SUITE_P(
    Records, Interface,
    testing::Values(
        interface_case{.name = "valid_record",
                       .record = make_record({"DUKO1A2B3C4"}),
                       .sets = true,
                       .err = ""},
        interface_case{.name = "missing_record",
                       .record = std::nullopt,
                       .sets = false,
                       .err = "no such device\n"},
        interface_case{.name = "damaged_record",
                       .record = flip_bit(make_record({"DUKO1A2B3C4"}), 77 * 8),
                       .sets = false,
                       .err = no_record}),
    case_name());

} // namespace

namespace {

// A restart of the unit once its interface joined a bridge or a bond, which
// took the interface's address: the script succeeds, in a network
// namespace of its own with the real ip and tool.
TEST(Interface, InABridgeOrABondKeepsItsAddress) {
  if (geteuid() != 0)
    GTEST_SKIP() << "a network namespace with an interface needs root";
  if (!have_program("unshare") || !have_program("ip"))
    GTEST_SKIP() << "unshare or ip is not installed";
  // Each upper device that can be made here is tried: a machine without the
  // bond driver still tries the bridge.
  std::vector<std::string> uppers;
  std::string missing;
  for (const char *upper : {"bridge", "bond"}) {
    // In the namespaces the steps run in: a chroot, for one, has no mount
    // namespace to give.
    const run_result probe =
        run({"/usr/bin/unshare", "-n", "-m", "/bin/sh", "-c",
             std::string("mount -t sysfs sysfs /sys && ip link add up0 type ") +
                 upper + " && ip tuntap add dev tap0 mode tap"});
    if (probe.status == 0)
      uppers.push_back(upper);
    else
      missing += std::string(" ") + upper + ": " + probe.err;
  }
  if (uppers.empty())
    GTEST_SKIP() << "no bridge, bond or tap device can be made here:"
                 << missing;
  if (!missing.empty())
    std::cout << "not tried here:" << missing << "\n";
  temp_dir dir;
  const std::string device = dir.file("unit.rec");
  write_file(device, make_record({"DUKO1A2B3C4"}));
  const run_result ip = run({"/bin/sh", "-c", "command -v ip"});
  const std::string script = configured_script(
      FACTORY_SOURCE_DIR "/systemd/factory-mac.in", dir.file("factory-mac"),
      {{"@FACTORY_TOOL@", FACTORY_BINARY},
       {"@FACTORY_IP@", lines_of(ip.out).at(0)},
       {"@FACTORY_UDEVADM@", "/bin/false"}});
  for (const std::string &upper : uppers) {
    SCOPED_TRACE(upper);
    // The script once, the interface joins, the script again.
    const std::string run_it =
        "FACTORY_PATH='" + device + "' '" + script + "' tap0; echo $?; ";
    const std::string steps =
        "ip tuntap add dev tap0 mode tap && " + run_it +
        "ip link add up0 type " + upper +
        " && ip link set tap0 down && ip link set tap0 master up0 && " +
        run_it + "cat /sys/class/net/up0/address /sys/class/net/tap0/address";
    // sysfs mounted anew shows the namespace's interfaces alone.
    const run_result result =
        run({"/usr/bin/unshare", "-n", "-m", "/bin/sh", "-c",
             "mount -t sysfs sysfs /sys && " + steps});
    EXPECT_EQ(lines_of(result.out),
              (std::vector<std::string>{"0", "0", "a2:1a:2b:3c:40:00",
                                        "a2:1a:2b:3c:40:00"}))
        << result.out << result.err;
    EXPECT_EQ(result.err, "");
  }
}

struct udev_case {
  std::string name;
  std::vector<std::string> args; // what udev runs it with
  std::string state;             // what systemctl is-enabled says of the unit
  int start_status;              // what systemctl start exits with
  std::string calls; // systemctl's arguments, a line each, a run a line
  int status;
};

PRINTS_ITS_NAME(udev_case)

class UdevStep : public testing::TestWithParam<udev_case> {};

// udev's step starts the unit of an interface that it is enabled for, by
// the unit's escaped name, ends as the unit does and prints nothing for
// udev to import; it leaves every other interface alone at once, and stops
// the unit of one that went.
TEST_P(UdevStep, StartsTheUnitOfAnEnabledInterfaceAlone) {
  const udev_case &c = GetParam();
  const std::string escape = "/usr/bin/systemd-escape";
  if (!fs::exists(escape))
    GTEST_SKIP() << "systemd-escape is not installed (package systemd)";
  temp_dir dir;
  const std::string systemctl = dir.file("systemctl");
  // A start says what the note on the interface's name holds then.
  const std::string calls = dir.file("calls");
  write_file(systemctl,
             "#!/bin/sh\necho \"$*\" >>'" + calls + "'\ncase $1 in\n" +
                 "is-enabled) echo " + c.state + "; [ " + c.state +
                 " = enabled ] ;;\nstart) echo started; cat '" +
                 dir.file("names") + "'/* >>'" + calls +
                 "' 2>/dev/null; exit " + std::to_string(c.start_status) +
                 " ;;\nstop) echo stopped ;;\nesac\n");
  fs::permissions(systemctl, fs::perms(0755));
  fs::create_directories(dir.file("net/eth0"));
  write_file(dir.file("net/eth0/ifindex"), "7\n");
  const std::string step = configured_script(
      FACTORY_SOURCE_DIR "/systemd/factory-mac-udev.in", dir.file("step"),
      {{"@FACTORY_SYSTEMCTL@", systemctl},
       {"@FACTORY_SYSTEMD_ESCAPE@", escape},
       {"@FACTORY_NAMES_DIR@", dir.file("names")},
       {"net=/sys/class/net", "net=" + dir.file("net")}});
  std::vector<std::string> argv = {step};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const run_result result = run(argv);
  EXPECT_EQ(read_file(dir.file("calls")).value_or(""), c.calls);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  // No note outlives the start.
  EXPECT_TRUE(!fs::exists(dir.file("names")) ||
              fs::is_empty(dir.file("names")));
}

const std::string asked_eth0 = "is-enabled -- factory-mac@eth0.service\n";
const std::string started_eth0 = "start -- factory-mac@eth0.service\n";

INSTANTIATE_TEST_SUITE_P(
    Interfaces, UdevStep,
    testing::Values(
        udev_case{"enabled",
                  {"eth0", "eth0"},
                  "enabled",
                  0,
                  asked_eth0 + started_eth0,
                  0},
        udev_case{"enabled_for_the_run",
                  {"eth0"},
                  "enabled-runtime",
                  0,
                  asked_eth0 + started_eth0,
                  0},
        udev_case{"unit_failed",
                  {"eth0", "eth0"},
                  "enabled",
                  1,
                  asked_eth0 + started_eth0,
                  1},
        udev_case{"name_with_a_dash",
                  {"br-lan", "br-lan"},
                  "enabled",
                  0,
                  "is-enabled -- factory-mac@br\\x2dlan.service\n"
                  "start -- factory-mac@br\\x2dlan.service\n",
                  0},
        udev_case{"disabled",
                  {"eth1", "eth1"},
                  "disabled",
                  0,
                  "is-enabled -- factory-mac@eth1.service\n",
                  0},
        udev_case{"masked", {"eth0", "eth0"}, "masked", 0, asked_eth0, 0},
        udev_case{"linked_indirectly",
                  {"eth0", "eth0"},
                  "indirect",
                  0,
                  asked_eth0,
                  0},
        udev_case{"being_renamed",
                  {"ens3", "eth0"},
                  "enabled",
                  0,
                  "is-enabled -- factory-mac@ens3.service\n" + started_eth0 +
                      "7 ens3\nstop --no-block -- factory-mac@eth0.service\n",
                  0},
        udev_case{"being_renamed_and_failed",
                  {"ens3", "eth0"},
                  "enabled",
                  1,
                  "is-enabled -- factory-mac@ens3.service\n" + started_eth0 +
                      "7 ens3\n",
                  1},
        udev_case{"gone",
                  {"--gone", "eth0"},
                  "enabled",
                  0,
                  asked_eth0 + "stop --no-block -- factory-mac@eth0.service\n",
                  0},
        udev_case{"gone_but_not_enabled",
                  {"--gone", "eth1"},
                  "disabled",
                  0,
                  "is-enabled -- factory-mac@eth1.service\n",
                  0}),
    case_name());

} // namespace
