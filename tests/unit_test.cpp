// The boot unit and the script it runs: the address of a valid record goes
// onto the interface, and without one nothing changes.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string script = FACTORY_SOURCE_DIR "/systemd/factory-mac";
const std::string no_record = "No valid factory record\n";

TEST(BootUnit, VerifiesWithoutAWarning) {
  if (!have_program("systemd-analyze"))
    GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
  temp_dir dir;
  const std::string &root = dir.path();
  const run_result install = install_build(root);
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  // A template is verified through an instance of it.
  const std::string units = installed(root, FACTORY_SYSTEMD_UNITDIR);
  fs::create_symlink("factory-mac@.service",
                     units + "/factory-mac@eth0.service");
  std::vector<std::string> verify = {
      "/usr/bin/env", "MANPATH=" + installed(root, "share/man"),
      "systemd-analyze", "verify", "--root=" + root};
  // The check of the Documentation= page needs man itself.
  if (!have_program("man"))
    verify.push_back("--man=no");
  verify.push_back(units + "/factory-mac@eth0.service");
  const run_result result = run(verify);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out + result.err, "");
}

struct interface_case {
  std::string name;
  std::optional<std::string> record;
  bool sets; // the address becomes the record's
  std::string err;
};

void PrintTo(const interface_case &c, std::ostream *out) { *out << c.name; }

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
  const std::string tool_dir = fs::path(FACTORY_BINARY).parent_path();
  // Prints the address before, the script's exit status, the address after.
  const std::string address =
      "ip link show dev tap0 | sed -n 's|.*link/ether \\([^ ]*\\).*|\\1|p'";
  const std::string steps = "ip tuntap add dev tap0 mode tap && " + address +
                            " && { FACTORY_PATH='" + device + "' PATH='" +
                            tool_dir + "':\"$PATH\" '" + script +
                            "' tap0; echo $?; } && " + address;
  const run_result result =
      run({"/usr/bin/unshare", "-n", "/bin/sh", "-c", steps});
  const std::vector<std::string> lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 3u) << result.out << result.err;
  EXPECT_EQ(result.err, c.err);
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
        interface_case{"valid_record", make_record({"DUKO1A2B3C4"}), true, ""},
        interface_case{"missing_record", std::nullopt, false, no_record},
        interface_case{"damaged_record",
                       flip_bit(make_record({"DUKO1A2B3C4"}), 77 * 8), false,
                       no_record}),
    case_name());

} // namespace
