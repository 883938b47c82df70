#include "harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

const std::string serial = "DUKO1234567";
const std::string stored = make_record(custom("DUKO00ABCDE"));

// The start of partition n, in bytes, as sfdisk --json gives it.
std::optional<std::uint64_t> sfdisk_start(const std::string &image,
                                          const std::string &node) {
  const run_result json =
      run({"sh", "-c",
           "sfdisk --json \"$0\" | python3 -c 'import json, sys; t = "
           "json.load(sys.stdin)[\"partitiontable\"]; print(t.get("
           "\"sectorsize\", 512)); [print(p[\"node\"], p[\"start\"]) for p "
           "in t[\"partitions\"]]'",
           image});
  const std::vector<std::string> lines = lines_of(json.out);
  if (json.status != 0 || lines.empty())
    return std::nullopt;
  const std::uint64_t sector = std::stoull(lines[0]);
  for (std::size_t i = 1; i < lines.size(); i++) {
    const std::size_t space = lines[i].find(' ');
    if (lines[i].substr(0, space) == node)
      return std::stoull(lines[i].substr(space + 1)) * sector;
  }
  return std::nullopt;
}

struct partition_case {
  std::string name;
  std::string table; // sfdisk's script
  unsigned sector_size;
  unsigned n;
};

PRINTS_ITS_NAME(partition_case)

// The image's table written by sfdisk, and the start of partition n as
// sfdisk --json gives it: on the file itself, or, for another sector size,
// through a loop device of that size (root only). *why says what failed.
std::optional<std::uint64_t> make_table(const std::string &image,
                                        const partition_case &c,
                                        std::string *why) {
  std::optional<loop_device> loop;
  std::string target = image;
  std::string node = image + std::to_string(c.n);
  if (c.sector_size != 512) {
    loop.emplace(image, c.sector_size);
    if (loop->node().empty()) {
      *why = loop->why();
      return std::nullopt;
    }
    target = loop->node();
    node = target + "p" + std::to_string(c.n);
  }
  const run_result made =
      run({"sh", "-c", "printf \"$1\" | sfdisk -q \"$0\"", target, c.table});
  if (made.status != 0) {
    *why = "sfdisk failed: " + made.err;
    return std::nullopt;
  }
  const std::optional<std::uint64_t> start = sfdisk_start(target, node);
  if (!start)
    *why = "sfdisk lists no " + node;
  return start;
}

class Partition : public testing::TestWithParam<partition_case> {};

// An image is stamped at the start of partition n, as sfdisk placed it:
// every other byte of the image stays as it was, and every action reads
// the record there.
TEST_P(Partition, OfAnImageIsStampedWhereTheTableSays) {
  const partition_case &c = GetParam();
  if (!have_program("sfdisk") || !have_program("python3"))
    GTEST_SKIP() << "sfdisk or python3 is not installed";
  if (c.sector_size != 512 && geteuid() != 0)
    GTEST_SKIP() << "a table of " << c.sector_size
                 << "-byte blocks is made on a loop device, which needs root";
  temp_dir dir;
  const std::string image = dir.file("disk.img");
  write_file(image, pattern(16 << 20));
  std::string why;
  const std::optional<std::uint64_t> start = make_table(image, c, &why);
  ASSERT_TRUE(start) << why;
  std::string before = read_file(image).value_or("");
  before.replace(*start, 100, stored);
  write_file(image, before);

  const std::string n = std::to_string(c.n);
  run_result result =
      run_factory({"-p", image, "--partition", n, "-w", serial});
  EXPECT_EQ(result.out, set_to(serial));
  EXPECT_EQ(result.status, 0);
  std::string expected = before;
  expected.replace(*start, 100, make_record(custom(serial)));
  EXPECT_TRUE(read_file(image) == expected) << "bytes outside the record";

  result = run_factory({"--partition", n, "-p", image, "-r"});
  EXPECT_EQ(result.out, serial + "\n");
  EXPECT_EQ(result.status, 0);
  result = run_factory({"-p", image, "--partition", n, "-m"});
  EXPECT_EQ(result.out, "A2:12:34:56:70:00\n");

  // The unit that boots the image reads it on its own partition.
  if (geteuid() != 0 || !have_program("partx"))
    return;
  const loop_device loop(image, c.sector_size);
  ASSERT_FALSE(loop.node().empty()) << loop.why();
  ASSERT_EQ(run({"partx", "-a", loop.node()}).status, 0);
  const run_result direct = run_factory({"-p", loop.node() + "p" + n, "-j"});
  const run_result through = run_factory({"-p", image, "--partition", n, "-j"});
  run({"partx", "-d", loop.node()});
  EXPECT_EQ(direct.status, 0) << direct.out;
  EXPECT_EQ(direct.out, through.out);
  EXPECT_NE(direct.out.find("\"serial_number\":\"" + serial + "\""),
            std::string::npos)
      << direct.out;
}

const std::string mbr_with_logicals = "label: dos\\n"
                                      "start=2048, size=4096, type=83\\n"
                                      "start=6144, size=16384, type=5\\n"
                                      "start=8192, size=2048, type=83\\n"
                                      "start=12288, size=4096, type=83\\n";
const std::string gpt = "label: gpt\\n"
                        "start=2048, size=2048\\n"
                        "start=4096, size=8192\\n";
const std::string gpt_4k = "label: gpt\\n"
                           "start=256, size=256\\n"
                           "start=768, size=1024\\n";

INSTANTIATE_TEST_SUITE_P(
    Tables, Partition,
    testing::Values(partition_case{"mbr_primary", mbr_with_logicals, 512, 1},
                    partition_case{"mbr_logical", mbr_with_logicals, 512, 6},
                    partition_case{"gpt", gpt, 512, 2},
                    partition_case{"gpt_of_4096_byte_blocks", gpt_4k, 4096, 2}),
    case_name());

struct refused_case {
  std::string name;
  std::string table; // empty: none
  std::vector<std::string> args;
  std::string reason;
  std::size_t image_size = 16 << 20; // the image cut to this after the table
};

PRINTS_ITS_NAME(refused_case)

class NoPartition : public testing::TestWithParam<refused_case> {};

// Where there is no such partition, every action fails in one line and
// nothing is written.
TEST_P(NoPartition, FailsInOneLine) {
  const refused_case &c = GetParam();
  if (!c.table.empty() && !have_program("sfdisk"))
    GTEST_SKIP() << "sfdisk is not installed";
  temp_dir dir;
  const std::string image = dir.file("disk.img");
  write_file(image, std::string(16 << 20, '\0'));
  if (!c.table.empty()) {
    ASSERT_EQ(
        run({"sh", "-c", "printf \"$1\" | sfdisk -q \"$0\"", image, c.table})
            .status,
        0);
  }
  write_file(image, read_file(image).value_or("").substr(0, c.image_size));
  const std::string before = read_file(image).value_or("");
  const run_result result = run_factory(on_device(c.args, image));
  EXPECT_EQ(result.out, "file " + image + " partition " + c.args.back() +
                            " error " + c.reason + "\n");
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(read_file(image) == before);
}

// A partition that the image ends 50 bytes into.
const std::string cut_short = "label: dos\\nstart=2048, size=2048, type=83\\n"
                              "start=4096, size=2048, type=83\\n";

INSTANTIATE_TEST_SUITE_P(
    Refused, NoPartition,
    testing::Values(
        refused_case{"missing_primary",
                     mbr_with_logicals,
                     {"-w", serial, "-p", "DEV", "--partition", "3"},
                     "No such partition"},
        refused_case{"past_the_last_logical",
                     mbr_with_logicals,
                     {"-r", "-p", "DEV", "--partition", "7"},
                     "No such partition"},
        refused_case{"missing_gpt_entry",
                     gpt,
                     {"-m", "-p", "DEV", "--partition", "3"},
                     "No such partition"},
        refused_case{"extended_container",
                     mbr_with_logicals,
                     {"-w", serial, "-p", "DEV", "--partition", "2"},
                     "Extended partition: name a logical one, from 5"},
        refused_case{"no_table",
                     "",
                     {"-a", "-p", "DEV", "--partition", "1"},
                     "No partition table"},
        refused_case{"smaller_than_a_record",
                     cut_short,
                     {"-w", serial, "-p", "DEV", "--partition", "2"},
                     "Partition smaller than a record",
                     4096 * 512 + 50}),
    case_name());

// A partition number is 1 to 128.
TEST(NoPartition, NumberOutOfRangeIsABadCommandLine) {
  for (const char *n : {"0", "129", "01", "1x", "", "-1"}) {
    const run_result result =
        run_factory({"-p", "disk.img", "--partition", n, "-r"});
    EXPECT_EQ(result.out, "Invalid parameters!\n") << n;
    EXPECT_EQ(result.status, 255) << n;
  }
}

// A block device has a node for each partition: the line names it.
TEST(NoPartition, BlockDeviceNamesThePartitionsNode) {
  temp_dir dir;
  const std::string image = dir.file("disk.img");
  write_file(image, std::string(4 << 20, '\0'));
  const loop_device loop(image);
  if (loop.node().empty())
    GTEST_SKIP() << loop.why();
  const run_result result =
      run_factory({"-p", loop.node(), "--partition", "2", "-w", serial});
  EXPECT_EQ(result.out, "file " + loop.node() +
                            " partition 2 error Block device: name its "
                            "partition, " +
                            loop.node() + "p2\n");
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(read_file(image), std::string(4 << 20, '\0'));
}

} // namespace

namespace {

// A signature past a partition's end belongs to the next one: a small
// record partition before a file system is written.
TEST(Partition, SignatureOfTheNextPartitionIsNotItsOwn) {
  if (!have_program("sfdisk"))
    GTEST_SKIP() << "sfdisk is not installed";
  temp_dir dir;
  const std::string image = dir.file("disk.img");
  write_file(image, std::string(4 << 20, '\0'));
  ASSERT_EQ(run({"sh", "-c",
                 "printf 'start=2048, size=64, type=83\\nstart=2112, "
                 "size=2048, type=83\\n' | sfdisk -q \"$0\"",
                 image})
                .status,
            0);
  // ISO 9660's signature 32769 bytes in: from the start of partition 1,
  // that is 1 byte into partition 2.
  std::string bytes = read_file(image).value_or("");
  bytes.replace(2048 * 512 + 32769, 5, "CD001");
  write_file(image, bytes);
  const run_result result =
      run_factory({"-p", image, "--partition", "1", "-w", serial});
  EXPECT_EQ(result.out, set_to(serial));
  EXPECT_EQ(result.status, 0);
}

} // namespace
