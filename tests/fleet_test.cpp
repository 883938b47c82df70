#include "harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string stored = make_record({"DUKO1A2B3C4"});

// Text fields that hold what would break a metrics file or a JSON string:
// a quote, a backslash, a newline and bytes 0x80 to 0xFF.
const std::string hostile = [] {
  record_fields f{"DUKO1A2B3C4"};
  f.model = "q\"b\\n\nz";
  f.version = "\x80\xFF";
  return flip_bit(make_record(f), 90 * 8);
}();

// What -P prints: the valid gauge, then the info gauge with labels.
std::string metrics(const std::string &path, bool valid,
                    const std::string &labels) {
  return "# HELP factory_record_valid Whether the factory record at the path "
         "is valid (1) or not (0).\n"
         "# TYPE factory_record_valid gauge\n"
         "factory_record_valid{path=\"" +
         path + "\"} " + (valid ? "1" : "0") +
         "\n"
         "# HELP factory_record_info The factory record's state and fields as "
         "labels; always 1.\n"
         "# TYPE factory_record_info gauge\n"
         "factory_record_info{path=\"" +
         path + "\"," + labels + "} 1\n";
}

enum class setup { file, directory, denied };

// One record state as every fleet engine sees it.
struct fleet_case {
  std::string name;
  setup where;
  std::optional<std::string> device;
  bool valid;
  std::string labels;      // the info line's labels after the path
  std::string json_status; // and the reason, where there is one
  std::string json_reason;
};

PRINTS_ITS_NAME(fleet_case)

const std::vector<fleet_case> fleet_cases = {
    {"valid_record", setup::file, stored + "tail", true,
     R"(status="valid",serial_number="DUKO1A2B3C4",)"
     R"(factory_mac="A2:1A:2B:3C:40:00",model_name="dUKO",version_text="1v0")",
     "valid", ""},
    {"damaged_hostile_texts", setup::file, hostile, false,
     R"(status="bad_crc",serial_number="DUKO1A2B3C4",)"
     R"(factory_mac="A2:1A:2B:3C:40:00",model_name="q\"b\\\\n\\x0Az",)"
     R"(version_text="\\x80\\xFF")",
     "bad_crc", ""},
    {"erased", setup::file, std::string(100, '\xFF'), false,
     R"(status="no_record",reason="erased")", "no_record", "erased"},
    {"missing_path", setup::file, std::nullopt, false,
     R"(status="no_record",reason="missing")", "no_record", "missing"},
    {"short_file", setup::file, stored.substr(0, 40), false,
     R"(status="no_record",reason="short")", "no_record", "short"},
    {"directory", setup::directory, std::nullopt, false,
     R"(status="read_error",error="Is a directory")", "read_error", ""},
    {"permission_denied", setup::denied, stored, false,
     R"(status="open_error",error="Permission denied")", "open_error", ""},
};

// The case's record at its place in dir, and the tool that reads it.
struct placed {
  std::string path;
  user_tool tool;
};

placed place(const fleet_case &c, const temp_dir &dir) {
  placed p{dir.file("unit.rec"), {FACTORY_BINARY, {}}};
  if (c.where == setup::directory) {
    p.path = dir.file("records");
    fs::create_directory(p.path);
  }
  if (c.device)
    write_file(p.path, *c.device);
  if (c.where == setup::denied) {
    p.tool = as_ordinary_user(dir);
    deny_access(p.path);
  }
  return p;
}

class Prometheus : public testing::TestWithParam<fleet_case> {};

TEST_P(Prometheus, PrintsEveryStateAsMetrics) {
  const fleet_case &c = GetParam();
  temp_dir dir;
  const placed p = place(c, dir);
  const run_result result =
      run({p.tool.binary, "-P", "-p", p.path}, p.tool.options);
  EXPECT_EQ(result.out, metrics(p.path, c.valid, c.labels));
  EXPECT_EQ(result.status, c.valid ? 0 : 255);
  EXPECT_EQ(result.err, "");
}

// Prometheus's own checker takes every state's metrics.
TEST_P(Prometheus, PromtoolAcceptsEveryState) {
  const fleet_case &c = GetParam();
  if (!have_program("promtool"))
    GTEST_SKIP() << "promtool is not installed (prometheus)";
  temp_dir dir;
  const placed p = place(c, dir);
  const run_result result =
      run({p.tool.binary, "-P", "-p", p.path}, p.tool.options);
  const std::string out = dir.file("metrics");
  write_file(out, result.out);
  run_options input;
  input.stdin_path = out;
  const run_result check = run({"promtool", "check", "metrics"}, input);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

INSTANTIATE_TEST_SUITE_P(States, Prometheus, testing::ValuesIn(fleet_cases),
                         case_name());

// A path is the user's text: the label holds it escaped, whatever it is.
TEST(Prometheus, PathLabelIsEscaped) {
  temp_dir dir;
  const std::string path = dir.path() + "/a\"b\\c\nd";
  const run_result result = run_factory({"-P", "-p", path});
  const std::string label = dir.path() + "/a\\\"b\\\\\\\\c\\\\x0Ad";
  EXPECT_EQ(result.out,
            metrics(label, false, R"(status="no_record",reason="missing")"));
}

} // namespace

namespace {

// Why a program the test needs is missing, or an empty text.
std::string missing(const std::string &program, const std::string &package) {
  return have_program(program)
             ? ""
             : program + " is not installed (" + package + ")";
}

// A free port on 127.0.0.1, as the kernel picks one.
int free_port() {
  const run_result probe =
      run({"python3", "-c",
           "import socket; s = socket.socket(); s.bind(('127.0.0.1', 0)); "
           "print(s.getsockname()[1])"});
  return probe.status == 0 ? std::stoi(probe.out) : 0;
}

// One bounded request.
run_result scrape(const std::string &url) {
  run_options bounded;
  bounded.bound = std::chrono::seconds(10);
  return run({"python3", "-c",
              "import sys, urllib.request\n"
              "sys.stdout.write(urllib.request.urlopen(sys.argv[1], "
              "timeout=5).read().decode())",
              url},
             bounded);
}

std::string line_starting(const std::string &text, const std::string &start) {
  for (const std::string &line : lines_of(text))
    if (line.rfind(start, 0) == 0)
      return line;
  return "";
}

// Debian's node exporter on 127.0.0.1 at a free port, over a textfile
// directory, stopped by its PID however the test ends. first_page is its
// first answer, waited for within 5 s.
struct node_exporter {
  running server;
  std::string url;
  run_result first_page;
  explicit node_exporter(const std::string &textfiles) {
    const int port = free_port();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    url = "http://" + address + "/metrics";
    first_page.status = -1;
    if (port == 0)
      return;
    server =
        start({"prometheus-node-exporter", "--web.listen-address=" + address,
               "--collector.disable-defaults", "--collector.textfile",
               "--collector.textfile.directory=" + textfiles});
    for (int i = 0; i < 100 && first_page.status != 0; i++) {
      first_page = scrape(url);
      if (first_page.status != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~node_exporter() {
    if (server.pid < 0)
      return;
    kill(server.pid, SIGTERM);
    finish(server);
  }
  node_exporter(const node_exporter &) = delete;
  node_exporter &operator=(const node_exporter &) = delete;
};

// Debian's node exporter reads each state's metrics through its textfile
// collector without a scrape error, with the labels the tool gave.
TEST(NodeExporter, ScrapesEveryState) {
  std::string why =
      missing("prometheus-node-exporter", "prometheus-node-exporter") +
      missing("python3", "python3");
  if (!why.empty())
    GTEST_SKIP() << why;
  temp_dir textfiles;
  const node_exporter exporter(textfiles.path());
  const std::string &url = exporter.url;
  const run_result metrics_page = exporter.first_page;
  EXPECT_EQ(metrics_page.status, 0) << metrics_page.err;
  for (const fleet_case &c : fleet_cases) {
    if (metrics_page.status != 0)
      break;
    SCOPED_TRACE(c.name);
    temp_dir dir;
    const placed p = place(c, dir);
    run_options to_file;
    to_file.stdout_path = textfiles.file("factory.prom");
    write_file(to_file.stdout_path, "");
    to_file.uid = p.tool.options.uid;
    if (to_file.uid)
      fs::permissions(to_file.stdout_path, fs::perms(0666));
    run({p.tool.binary, "-P", "-p", p.path}, to_file);
    const run_result page = scrape(url);
    ASSERT_EQ(page.status, 0) << page.err;
    EXPECT_NE(page.out.find("\nnode_textfile_scrape_error 0\n"),
              std::string::npos)
        << page.out;
    const std::string path_label = "path=\"" + p.path + "\"";
    EXPECT_EQ(line_starting(page.out, "factory_record_valid{"),
              "factory_record_valid{" + path_label + "} " +
                  (c.valid ? "1" : "0"));
    // The exporter orders the labels by name.
    const std::string info = line_starting(page.out, "factory_record_info{");
    EXPECT_NE(info.find(path_label), std::string::npos) << info;
    const std::string labels = c.labels + ",";
    for (std::size_t at = 0, next;
         (next = labels.find("\",", at)) != std::string::npos; at = next + 2)
      EXPECT_NE(info.find(labels.substr(at, next + 1 - at)), std::string::npos)
          << labels.substr(at, next + 1 - at) << " in " << info;
  }
}

// Why ansible cannot run here as that user, or an empty text: it needs a
// /dev/shm it may write, which build chroots often lack.
std::string ansible_unavailable(const run_options &as) {
  const std::string why = missing("ansible", "ansible-core");
  if (!why.empty())
    return why;
  if (run({"test", "-w", "/dev/shm"}, as).status != 0)
    return "ansible needs a /dev/shm that this user may write, and this "
           "machine has none";
  return "";
}

// An environment that ansible runs in, under dir/home.
std::vector<std::string> ansible_environment(const temp_dir &dir) {
  // Ansible runs only in a UTF-8 locale, whatever the caller's.
  return {"LC_ALL=C.UTF-8", "HOME=" + dir.file("home"),
          "ANSIBLE_HOME=" + dir.file("home"),
          "ANSIBLE_LOCAL_TEMP=" + dir.file("home/tmp"),
          "ANSIBLE_REMOTE_TMP=" + dir.file("home/remote")};
}

class AnsibleFact : public testing::TestWithParam<fleet_case> {};

// ansible -m setup over the shipped fact script: every state is a fact,
// with its status and reason, and the run succeeds.
TEST_P(AnsibleFact, IsTheRecordInEveryState) {
  const fleet_case &c = GetParam();
  temp_dir dir;
  const placed p = place(c, dir);
  const std::string settings = dir.file("settings");
  write_file(settings,
             "# the unit's record\nFACTORY_PATH=\"" + p.path + "\"\n");
  fs::create_directory(dir.file("facts.d"));
  configured_script(FACTORY_SOURCE_DIR "/ansible/factory.fact.in",
                    dir.file("facts.d/factory.fact"),
                    {{"@FACTORY_TOOL@", p.tool.binary},
                     {"@FACTORY_DEFAULTS_FILE@", settings}});
  fs::permissions(dir.path(), fs::perms(0755));
  fs::permissions(settings, fs::perms(0644));
  run_options options = p.tool.options;
  fs::create_directory(dir.file("home"));
  if (options.uid)
    fs::permissions(dir.file("home"), fs::perms(0777));
  options.environment = ansible_environment(dir);
  const std::string why = ansible_unavailable(options);
  if (!why.empty())
    GTEST_SKIP() << why;
  const run_result result =
      run({"ansible", "localhost", "-c", "local", "-m", "setup", "-a",
           "fact_path=" + dir.file("facts.d") + " filter=ansible_local"},
          options);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("\"status\": \"" + c.json_status + "\""),
            std::string::npos)
      << result.out;
  if (!c.json_reason.empty()) {
    EXPECT_NE(result.out.find("\"reason\": \"" + c.json_reason + "\""),
              std::string::npos)
        << result.out;
  }
  EXPECT_EQ(result.out.find("Failure executing fact script"), std::string::npos)
      << result.out;
}

INSTANTIATE_TEST_SUITE_P(States, AnsibleFact, testing::ValuesIn(fleet_cases),
                         case_name());

// The fact leaves the settings to the tool, which it runs with nothing of
// its environment, and succeeds whatever the tool's status.
TEST(AnsibleFact, LeavesTheSettingsToTheTool) {
  temp_dir dir;
  const std::string tool = dir.file("tool");
  write_file(tool,
             "#!/bin/sh\nprintf '%s %s\\n' \"$*\" \"${FACTORY_PATH-unset}\""
             "\nexit 255\n");
  fs::permissions(tool, fs::perms(0755));
  const std::string fact = configured_script(
      FACTORY_SOURCE_DIR "/ansible/factory.fact.in", dir.file("factory.fact"),
      {{"@FACTORY_TOOL@", tool},
       {"@FACTORY_DEFAULTS_FILE@", dir.file("settings")}});
  run_options options;
  options.environment = {"FACTORY_PATH=/dev/nvme0n1"};
  const run_result result = run({fact}, options);
  EXPECT_EQ(result.out, "--settings " + dir.file("settings") + " -j unset\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
}

// The shipped collector script, with the built tool, the settings file
// dir/settings, and dir/net and dir/units for /sys/class/net and the
// enabled units.
std::string collector(const temp_dir &dir,
                      const std::string &tool = FACTORY_BINARY) {
  return configured_script(
      FACTORY_SOURCE_DIR "/systemd/factory-metrics.in",
      dir.file("factory-metrics"),
      {{"@FACTORY_TOOL@", tool},
       {"@FACTORY_DEFAULTS_FILE@", dir.file("settings")},
       {"net=/sys/class/net", "net=" + dir.file("net")},
       {"units=/etc/systemd/system", "units=" + dir.file("units")}});
}

// Settings that name the record.
void settings_naming(const temp_dir &dir, const std::string &path) {
  write_file(dir.file("settings"), "FACTORY_PATH=" + path + "\n");
}

// The collector replaces its file whole: a reader that reads it over and
// over while it runs 200 times never sees part of one, and the record's
// state, whatever it is, is a success.
TEST(Collector, ReplacesTheFileWhole) {
  temp_dir dir;
  const std::string script = collector(dir);
  const std::string textfiles = dir.file("textfiles");
  fs::create_directory(textfiles);
  const std::string device = dir.file("unit.rec");
  settings_naming(dir, device);
  run_options options;
  const std::string valid = metrics(device, true, fleet_cases[0].labels);
  const std::string missing_record =
      metrics(device, false, R"(status="no_record",reason="missing")");
  ASSERT_EQ(run({script, textfiles}, options).status, 0);
  EXPECT_EQ(read_file(textfiles + "/factory.prom"), missing_record);
  write_file(device, stored);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, partial{0};
  std::thread reader([&] {
    while (!done) {
      const std::optional<std::string> text =
          read_file(textfiles + "/factory.prom");
      reads++;
      if (!text || (*text != valid && *text != missing_record))
        partial++;
    }
  });
  int failed = 0;
  for (int i = 0; i < 200; i++)
    failed += run({script, textfiles}, options).status != 0;
  done = true;
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(partial, 0) << "of " << reads << " reads";
  EXPECT_GT(reads, 200);
  EXPECT_EQ(read_file(textfiles + "/factory.prom"), valid);
  // Only the one file is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(textfiles),
                          fs::directory_iterator()),
            1);
  // node exporter runs as a user of its own.
  EXPECT_EQ(fs::status(textfiles + "/factory.prom").permissions() &
                fs::perms::others_read,
            fs::perms::others_read);
}

// A link in place of the directory is refused, and nothing is written where
// it leads; a missing directory fails the run.
TEST(Collector, FollowsNoLinkInPlaceOfTheDirectory) {
  temp_dir dir;
  const std::string script = collector(dir);
  fs::create_directory(dir.file("elsewhere"));
  fs::create_directory_symlink(dir.file("elsewhere"), dir.file("textfiles"));
  settings_naming(dir, dir.file("unit.rec"));
  run_options options;
  run_result result = run({script, dir.file("textfiles")}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "factory-metrics: " + dir.file("textfiles") +
                            ": not a directory of that name\n");
  EXPECT_TRUE(fs::is_empty(dir.file("elsewhere")));
  result = run({script, dir.file("nowhere")}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "factory-metrics: " + dir.file("nowhere") +
                            ": no such directory\n");
}

// Output cut short by a full disk leaves the last whole file in place.
TEST(Collector, KeepsTheLastFileWhenItCannotWriteANewOne) {
  if (!have_program("prlimit"))
    GTEST_SKIP() << "prlimit is not installed (util-linux)";
  temp_dir dir;
  const std::string script = collector(dir);
  const std::string textfiles = dir.file("textfiles");
  fs::create_directory(textfiles);
  const std::string before = "# an earlier run's file\n";
  write_file(textfiles + "/factory.prom", before);
  settings_naming(dir, dir.file("unit.rec"));
  run_options options;
  options.file_size_limit = 100;
  const run_result result = run({script, textfiles}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_file(textfiles + "/factory.prom"), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(textfiles),
                          fs::directory_iterator()),
            1);
}

// A tool killed in mid-line, before the end of its info line, whose
// address the collector's own appends then find on an interface: the last
// whole file stays.
TEST(Collector, KeepsTheLastFileWhenTheToolStopsInMidLine) {
  temp_dir dir;
  const std::string textfiles = dir.file("textfiles");
  fs::create_directory(textfiles);
  fs::create_directories(dir.file("net/eth0"));
  write_file(dir.file("net/eth0/address"), "a2:1a:2b:3c:40:00\n");
  const std::string device = dir.file("unit.rec");
  write_file(device, stored);
  settings_naming(dir, device);
  ASSERT_EQ(run({collector(dir), textfiles}).status, 0);
  const std::optional<std::string> before =
      read_file(textfiles + "/factory.prom");
  const std::string cut = dir.file("cut-short");
  write_file(cut, "#!/bin/sh\n'" FACTORY_BINARY
                  "' \"$@\" | head -c -4\nkill -9 $$\n");
  fs::permissions(cut, fs::perms(0755));
  const run_result result = run({collector(dir, cut), textfiles});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("cannot write"), std::string::npos) << result.err;
  EXPECT_EQ(read_file(textfiles + "/factory.prom"), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(textfiles),
                          fs::directory_iterator()),
            1);
}

} // namespace

namespace {

// A dir/net entry for an interface with its address.
void interface_at(const temp_dir &dir, const std::string &name,
                  const std::string &address) {
  fs::create_directories(dir.file("net/" + name));
  write_file(dir.file("net/" + name + "/address"), address + "\n");
}

// factory-mac@ enabled for an interface, as systemctl enable links it.
void enabled_for(const temp_dir &dir, const std::string &instance) {
  const std::string wants = dir.file("units/multi-user.target.wants");
  fs::create_directories(wants);
  fs::create_symlink("/lib/systemd/system/factory-mac@.service",
                     wants + "/factory-mac@" + instance + ".service");
}

const std::string interface_help =
    "# HELP factory_mac_interface Whether the interface carries its factory "
    "MAC address (1), or factory-mac@ is enabled for it and it does not "
    "(0).\n# TYPE factory_mac_interface gauge\n";

// Beside the record, the collector says which interfaces carry its address,
// in node exporter's lower case, and which one the boot unit is enabled for
// without it; one neither carrying it nor enabled has no series.
TEST(Collector, WritesTheInterfacesThatCarryTheAddress) {
  temp_dir dir;
  const std::string script = collector(dir);
  fs::create_directory(dir.file("textfiles"));
  const std::string device = dir.file("unit.rec");
  settings_naming(dir, device);
  write_file(device, stored);
  interface_at(dir, "eth0", "a2:1a:2b:3c:40:00");
  interface_at(dir, "eth1", "52:54:00:12:34:56");
  interface_at(dir, "br-lan", "52:54:00:12:34:57");
  interface_at(dir, "lo", "00:00:00:00:00:00");
  enabled_for(dir, "eth1");
  enabled_for(dir, "br\\x2dlan");
  run_result result = run({script, dir.file("textfiles")});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(dir.file("textfiles/factory.prom")),
            metrics(device, true, fleet_cases[0].labels) + interface_help +
                "factory_mac_interface{device=\"br-lan\",address=\"a2:1a:2b:"
                "3c:40:00\"} 0\n"
                "factory_mac_interface{device=\"eth0\",address=\"a2:1a:2b:3c:"
                "40:00\"} 1\n"
                "factory_mac_interface{device=\"eth1\",address=\"a2:1a:2b:3c:"
                "40:00\"} 0\n");
  // Without a valid record there is no address to look for.
  write_file(device, flip_bit(stored, 3));
  result = run({script, dir.file("textfiles")});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(lines_of(read_file(dir.file("textfiles/factory.prom")).value_or(""))
                .size(),
            6u);
}

// With FACTORY_PORTS, each enabled interface is looked at for its own
// port's address, which a bridge over it carries too; one enabled but not
// listed is looked at for the record's.
TEST(Collector, WritesEachPortsOwnAddress) {
  temp_dir dir;
  const std::string script = collector(dir);
  fs::create_directory(dir.file("textfiles"));
  const std::string device = dir.file("unit.rec");
  write_file(dir.file("settings"),
             "FACTORY_PATH=" + device + "\nFACTORY_PORTS=eth0 eth1 eth2\n");
  write_file(device, stored);
  interface_at(dir, "eth0", "a2:1a:2b:3c:40:00");
  interface_at(dir, "eth1", "a2:1a:2b:3c:40:01");
  interface_at(dir, "eth2", "a2:1a:2b:3c:40:00");
  interface_at(dir, "br0", "a2:1a:2b:3c:40:01");
  interface_at(dir, "eth3", "52:54:00:12:34:56");
  for (const char *name : {"eth0", "eth1", "eth2", "eth3"})
    enabled_for(dir, name);
  const run_result result = run({script, dir.file("textfiles")});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(dir.file("textfiles/factory.prom")),
            metrics(device, true, fleet_cases[0].labels) + interface_help +
                "factory_mac_interface{device=\"br0\",address=\"a2:1a:2b:3c:"
                "40:01\"} 1\n"
                "factory_mac_interface{device=\"eth0\",address=\"a2:1a:2b:3c:"
                "40:00\"} 1\n"
                "factory_mac_interface{device=\"eth1\",address=\"a2:1a:2b:3c:"
                "40:01\"} 1\n"
                "factory_mac_interface{device=\"eth2\",address=\"a2:1a:2b:3c:"
                "40:02\"} 0\n"
                "factory_mac_interface{device=\"eth3\",address=\"a2:1a:2b:3c:"
                "40:00\"} 0\n");
}

// The configured directory may lie past a link (/var to /srv/var) and end
// in a slash; a killed run's temporary is removed by the next, and nothing
// else.
TEST(Collector, TakesTheDirectoryAsItsCanonicalFormAndTidiesUp) {
  temp_dir dir;
  const std::string script = collector(dir);
  settings_naming(dir, dir.file("unit.rec"));
  fs::create_directories(dir.file("srv/var/textfiles"));
  fs::create_directory_symlink(dir.file("srv/var"), dir.file("var"));
  const std::string textfiles = dir.file("srv/var/textfiles");
  write_file(textfiles + "/.factory.prom.ABCDEFGHIJ", "a killed run's\n");
  write_file(textfiles + "/.factory.prom.kept", "another's\n");
  const run_result result = run({script, dir.file("var/textfiles/")});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(read_file(textfiles + "/factory.prom"));
  EXPECT_FALSE(fs::exists(textfiles + "/.factory.prom.ABCDEFGHIJ"));
  EXPECT_TRUE(fs::exists(textfiles + "/.factory.prom.kept"));
}

// Where the fleet's files land unless a packager moves them.
TEST(Build, DefaultTextfileDirectoryIsNodeExportersOwn) {
  temp_dir dir;
  const run_result configured =
      run({FACTORY_CMAKE_COMMAND, "-S", FACTORY_SOURCE_DIR, "-B",
           dir.file("build"), "-DBUILD_TESTING=OFF"});
  ASSERT_EQ(configured.status, 0) << configured.err;
  const std::string cache =
      read_file(dir.file("build/CMakeCache.txt")).value_or("");
  EXPECT_NE(cache.find("\nFACTORY_TEXTFILE_DIR:PATH=/var/lib/prometheus/"
                       "node-exporter\n"),
            std::string::npos);
}

// promtool's own checks of the shipped rules and their tests.
TEST(Rules, PassPromtoolsChecksAndTests) {
  const std::string why = missing("promtool", "prometheus");
  if (!why.empty())
    GTEST_SKIP() << why;
  const run_result checked =
      run({"promtool", "check", "rules",
           FACTORY_SOURCE_DIR "/prometheus/factory.rules.yml"});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  run_options in_rules;
  in_rules.cwd = FACTORY_SOURCE_DIR "/prometheus";
  const run_result tested =
      run({"promtool", "test", "rules", "factory.rules.test.yml"}, in_rules);
  EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
}

// A scrape's samples of the fleet's series, as input series of a promtool
// test: each labelled with the unit's instance, constant for 40 minutes.
std::string series_of(const std::string &page, const std::string &instance) {
  std::string series;
  for (const std::string &line : lines_of(page)) {
    if (line.rfind("factory_", 0) != 0 &&
        line.rfind("node_textfile_mtime_seconds{", 0) != 0)
      continue;
    const std::size_t close = line.rfind('}');
    std::string selector =
        line.substr(0, close) + ",instance=\"" + instance + "\",job=\"node\"}";
    for (std::size_t at = 0;
         (at = selector.find('\'', at)) != std::string::npos; at += 2)
      selector.insert(at, "'");
    series += "      - series: '" + selector + "'\n        values: '" +
              line.substr(close + 2) + "x40'\n";
  }
  return series;
}

// The rules fire on what the real collector wrote, as the real node
// exporter serves it: a unit whose enabled interface lacks the address, one
// that shares its serial number and carries the address nowhere, and one
// with a damaged record.
TEST(Rules, FireOnWhatTheCollectorWrote) {
  const std::string why =
      missing("promtool", "prometheus") +
      missing("prometheus-node-exporter", "prometheus-node-exporter") +
      missing("python3", "python3");
  if (!why.empty())
    GTEST_SKIP() << why;
  temp_dir textfiles;
  const node_exporter exporter(textfiles.path());
  const std::string &url = exporter.url;
  run_result page = exporter.first_page;
  ASSERT_EQ(page.status, 0) << page.err;

  std::string series;
  std::string damaged_path;
  std::string b_path;
  for (const char *unit : {"a", "b", "c"}) {
    temp_dir dir;
    const std::string device = dir.file("unit.rec");
    settings_naming(dir, device);
    const std::string record = make_record({"DUKO1A2B3C4"});
    write_file(device, std::string(unit) == "c" ? flip_bit(record, 5) : record);
    if (std::string(unit) == "a") {
      interface_at(dir, "eth0", "a2:1a:2b:3c:40:00");
      interface_at(dir, "eth1", "52:54:00:12:34:56");
      enabled_for(dir, "eth1");
    }
    if (std::string(unit) == "c")
      damaged_path = device;
    if (std::string(unit) == "b")
      b_path = device;
    const run_result collected = run({collector(dir), textfiles.path()});
    ASSERT_EQ(collected.status, 0) << collected.err;
    page = scrape(url);
    ASSERT_EQ(page.status, 0) << page.err;
    series += series_of(page.out, unit);
  }
  const std::string test =
      "rule_files:\n  - " FACTORY_SOURCE_DIR "/prometheus/factory.rules.yml\n"
      "evaluation_interval: 1m\n"
      "tests:\n  - interval: 1m\n    input_series:\n" +
      series +
      "    alert_rule_test:\n"
      "      - eval_time: 31m\n        alertname: FactoryRecordNotValid\n"
      "        exp_alerts:\n"
      "          - exp_labels: {severity: warning, instance: c, job: node, "
      "path: '" +
      damaged_path +
      "', status: bad_crc}\n"
      "            exp_annotations:\n"
      "              summary: c has no valid factory record\n"
      "              description: 'The factory record at " +
      damaged_path +
      " on c is not valid: status bad_crc, reason none.'\n"
      "      - eval_time: 31m\n        alertname: FactorySerialDuplicated\n"
      "        exp_alerts:\n"
      "          - exp_labels: {severity: critical, serial_number: "
      "DUKO1A2B3C4}\n"
      "            exp_annotations:\n"
      "              summary: 2 units carry serial number DUKO1A2B3C4\n"
      "              description: '2 units have a valid factory record with "
      "serial number DUKO1A2B3C4; each unit must have its own.'\n"
      "      - eval_time: 31m\n        alertname: FactoryMacNotCarried\n"
      "        exp_alerts:\n"
      "          - exp_labels: {severity: warning, instance: a, job: node, "
      "device: eth1, address: 'a2:1a:2b:3c:40:00'}\n"
      "            exp_annotations:\n"
      "              summary: eth1 of a lacks its factory MAC address\n"
      "              description: 'factory-mac@eth1 is enabled on a, but eth1 "
      "does not carry a2:1a:2b:3c:40:00.'\n"
      "          - exp_labels: {severity: warning, instance: b, job: node, "
      "path: '" +
      b_path +
      "'}\n"
      "            exp_annotations:\n"
      "              summary: No interface of b carries its factory MAC "
      "address\n"
      "              description: 'b has a valid factory record, but none of "
      "its interfaces carries the factory MAC address.'\n"
      "      - eval_time: 31m\n        alertname: FactoryMetricsStale\n"
      "        exp_alerts: []\n";
  temp_dir work;
  write_file(work.file("scraped.test.yml"), test);
  const run_result tested =
      run({"promtool", "test", "rules", work.file("scraped.test.yml")});
  EXPECT_EQ(tested.status, 0) << tested.out << tested.err << test;
}

} // namespace

namespace {

// The shipped playbook over two hosts: one whose fact shows a valid record
// passes, one without the fact fails, each saying why.
TEST(Playbook, FailsAHostWithoutAValidRecord) {
  temp_dir dir;
  fs::create_directory(dir.file("home"));
  run_options options;
  options.environment = ansible_environment(dir);
  const std::string why = ansible_unavailable(options) +
                          missing("ansible-playbook", "ansible-core");
  if (!why.empty())
    GTEST_SKIP() << why;
  write_file(dir.file("unit.rec"), stored);
  settings_naming(dir, dir.file("unit.rec"));
  fs::create_directories(dir.file("valid"));
  fs::create_directories(dir.file("missing"));
  // A host whose fact says its record is not valid, as the real fact does
  // for a damaged one: its status alone must not pass it.
  fs::create_directories(dir.file("damaged"));
  write_file(dir.file("damaged/factory.fact"),
             "#!/bin/sh\necho '{\"status\":\"bad_crc\",\"serial_number\":"
             "\"DUKO1A2B3C4\",\"valid\":false}'\n");
  fs::permissions(dir.file("damaged/factory.fact"), fs::perms::owner_all,
                  fs::perm_options::add);
  configured_script(FACTORY_SOURCE_DIR "/ansible/factory.fact.in",
                    dir.file("valid/factory.fact"),
                    {{"@FACTORY_TOOL@", FACTORY_BINARY},
                     {"@FACTORY_DEFAULTS_FILE@", dir.file("settings")}});
  configured_script(
      FACTORY_SOURCE_DIR "/ansible/factory-check.yml.in",
      dir.file("factory-check.yml"),
      {{"@FACTORY_ANSIBLE_FACTS_FULL_DIR@", "/etc/ansible/facts.d"}});
  write_file(dir.file("inventory"),
             "valid factory_facts_dir=" + dir.file("valid") +
                 "\nmissing factory_facts_dir=" + dir.file("missing") +
                 "\ndamaged factory_facts_dir=" + dir.file("damaged") + "\n");
  const run_result result =
      run({"ansible-playbook", "-i", dir.file("inventory"), "-c", "local",
           dir.file("factory-check.yml")},
          options);
  EXPECT_EQ(result.status, 2) << result.out << result.err;
  EXPECT_NE(result.out.find("ok: [valid] => {\n    \"changed\": false,\n"
                            "    \"msg\": \"valid factory record, serial "
                            "number DUKO1A2B3C4\"\n}"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("fatal: [missing]: FAILED! => {\n    "
                            "\"assertion\": \"ansible_local.factory is "
                            "defined\",\n    \"changed\": false,\n    "
                            "\"evaluated_to\": false,\n    \"msg\": \"no "
                            "factory fact: the factory package is not "
                            "installed\"\n}"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("fatal: [damaged]: FAILED! => {\n    "
                            "\"assertion\": \"ansible_local.factory.valid | "
                            "default(false) is sameas true\""),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("no valid factory record: status bad_crc, reason "
                            "none"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("valid                      : ok=2    changed=0 "
                            "   unreachable=0    failed=0"),
            std::string::npos)
      << result.out;
}

} // namespace

namespace {

// As for the boot unit, the tool reads the settings file; FACTORY_PATH from
// the service manager (systemd.setenv=) stands only where the file sets
// none, and an empty one not at all.
TEST(Collector, TakesThePathAsTheBootUnitDoes) {
  temp_dir dir;
  // The tool says the file's FACTORY_PATH is what dir/named holds.
  const std::string tool = dir.file("tool");
  write_file(tool, "#!/bin/sh\nif [ \"$3\" = --setting ]; then cat '" +
                       dir.file("named") +
                       "'; exit; fi\nprintf 'factory_record_info{args=\"%s\"} "
                       "1\\n' \"$*\"\n");
  fs::permissions(tool, fs::perms(0755));
  const std::string script = collector(dir, tool);
  fs::create_directory(dir.file("textfiles"));
  const std::string written = dir.file("textfiles/factory.prom");
  const std::string from_settings = "--settings " + dir.file("settings");
  struct row {
    std::vector<std::string> environment;
    std::string named; // the file's FACTORY_PATH
    std::string args;
  };
  for (const row &r : std::vector<row>{
           {{}, "", from_settings},
           {{"FACTORY_PATH="}, "", from_settings},
           {{"FACTORY_PATH=/dev/nvme0n1"},
            "",
            from_settings + " -p /dev/nvme0n1"},
           {{"FACTORY_PATH=/dev/nvme0n1"}, "/dev/sdb2", from_settings}}) {
    write_file(dir.file("named"), r.named + "\n");
    run_options options;
    options.environment = r.environment;
    ASSERT_EQ(run({script, dir.file("textfiles")}, options).status, 0);
    EXPECT_EQ(read_file(written),
              "factory_record_info{args=\"" + r.args + " -P\"} 1\n")
        << (r.environment.empty() ? "(unset)" : r.environment[0]) << " "
        << r.named;
  }
}

} // namespace
