#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <random>
#include <sstream>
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
                     "Partition table ends past the image at 512-byte "
                     "sectors",
                     4096 * 512 + 50}),
    case_name());

// -j and -P speak their own format for a partition that cannot be used,
// as for any other outcome.
TEST(NoPartition, JsonAndMetricsSayWhy) {
  temp_dir dir;
  const std::string image = dir.file("disk.img");
  write_file(image, std::string(1 << 20, '\0'));
  run_result result = run_factory({"-p", image, "--partition", "9", "-j"});
  EXPECT_EQ(result.out, "{\"status\":\"partition_error\",\"partition\":9,"
                        "\"error\":\"No partition table\",\"valid\":false}\n");
  EXPECT_EQ(result.status, 255);
  result = run_factory({"-p", image, "--partition", "9", "-P"});
  EXPECT_NE(result.out.find("factory_record_valid{path=\"" + image + "\"} 0\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("factory_record_info{path=\"" + image +
                            "\",status=\"partition_error\",error=\"No "
                            "partition table\"} 1\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.status, 255);
  // An image that cannot be opened is the load's error, in JSON too.
  result =
      run_factory({"-p", dir.file("missing.img"), "--partition", "1", "-j"});
  EXPECT_EQ(result.out.rfind("{\"status\":\"open_error\",", 0), 0u)
      << result.out;
}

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

namespace {

constexpr std::uint64_t mib_sectors = 2048;

// Two partitions at 1 MiB and 2 MiB on a GPT disk of 16 MiB.
std::string two_partition_gpt() {
  return make_gpt({.blocks = 16 * mib_sectors,
                   .partitions = {{mib_sectors, 2 * mib_sectors - 1},
                                  {2 * mib_sectors, 4 * mib_sectors - 1}},
                   .fill = pattern(16 << 20)});
}

// A disk of 16 MiB whose first sector is sector, the rest a pattern.
std::string disk_with(const std::string &sector) {
  std::string image = pattern(16 << 20);
  image.replace(0, sector.size(), sector);
  return image;
}

// Extended partition from 4 MiB, 8 MiB long, its boot records as given:
// each at a sector relative to the extended partition's start.
std::string with_logicals(
    const std::vector<std::pair<std::uint32_t, std::string>> &records) {
  std::string image =
      disk_with(make_mbr({{0, 0x83, mib_sectors, mib_sectors},
                          {0, 0x05, 4 * mib_sectors, 8 * mib_sectors}}));
  for (const auto &[at, record] : records)
    image.replace((4 * mib_sectors + at) * 512, 512, record);
  return image;
}

struct table_case {
  std::string name;
  std::string (*image)();
  std::vector<std::string> args;   // after -p IMAGE
  std::optional<std::uint64_t> at; // where the record lands; none: refused
  std::string reason = "";         // the refusal's
  // The refusal's with a libblkid that lists what the first one does not.
  std::string or_reason = "";
  // The sector size of a disk the kernel reads it from.
  unsigned block = 512;
};

// With FACTORY_TABLE_IMAGES=DIR, each row's image goes to DIR/NAME.img and
// a line to DIR/rows: NAME BLOCK N and where the record lands, or refused.
// The boot of the media attaches them, and the kernel says where it lists
// each partition.
void export_row(const table_case &c, const std::string &image) {
  const char *directory = std::getenv("FACTORY_TABLE_IMAGES");
  if (directory == nullptr)
    return;
  const std::size_t n = std::find(c.args.begin(), c.args.end(), "--partition") -
                        c.args.begin() + 1;
  write_file(std::string(directory) + "/" + c.name + ".img", image);
  std::ofstream rows(std::string(directory) + "/rows", std::ios::app);
  rows << c.name << " " << c.block << " " << c.args[n] << " "
       << (c.at ? std::to_string(*c.at) : "refused") << "\n";
}

PRINTS_ITS_NAME(table_case)

class Table : public testing::TestWithParam<table_case> {};

// Tables that no tool makes, each as a station may meet it: the record lands
// where the kernel reads partition n, or the update is refused in one line
// and the image stays as it was.
TEST_P(Table, OfAnImageIsReadAsTheKernelReadsIt) {
  const table_case &c = GetParam();
  temp_dir dir;
  const std::string image = dir.file("disk.img");
  const std::string before = c.image();
  write_file(image, before);
  export_row(c, before);
  std::vector<std::string> args = {"-p", image};
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.insert(args.end(), {"-w", serial});
  run_options bounded;
  bounded.bound = std::chrono::seconds(20);
  const run_result result = run_factory(args, bounded);
  std::string expected = before;
  if (c.at) {
    EXPECT_EQ(result.out, set_to(serial));
    EXPECT_EQ(result.status, 0);
    // A fresh record keeps the two reserved bytes it was written over.
    record_fields fresh{serial};
    fresh.reserved = {static_cast<std::uint8_t>(before[*c.at + 98]),
                      static_cast<std::uint8_t>(before[*c.at + 99])};
    expected.replace(*c.at, 100, make_record(fresh));
  } else {
    const std::size_t n =
        std::find(c.args.begin(), c.args.end(), "--partition") -
        c.args.begin() + 1;
    const std::string line =
        "file " + image + " partition " + c.args[n] + " error ";
    if (c.or_reason.empty() || result.out != line + c.or_reason + "\n") {
      EXPECT_EQ(result.out, line + c.reason + "\n");
    }
    EXPECT_EQ(result.status, 255);
  }
  EXPECT_TRUE(read_file(image) == expected) << "bytes outside the record";
}

INSTANTIATE_TEST_SUITE_P(
    Made, Table,
    testing::Values(
        // libblkid and sfdisk take the backup, but the kernel looks for it
        // only where the damaged primary says it is: it lists nothing.
        table_case{"damaged_primary_gpt",
                   [] {
                     std::string image = two_partition_gpt();
                     image[532] ^= 1;
                     return image;
                   },
                   {"--partition", "1"},
                   std::nullopt,
                   "The GPT's primary header is damaged: the kernel lists no "
                   "partition"},
        table_case{"gpt_entry_past_every_lba",
                   [] {
                     const std::uint64_t far = (std::uint64_t{1} << 55) + 1;
                     return make_gpt({.blocks = 16 * mib_sectors,
                                      .partitions = {{far, far + 7}},
                                      .last_usable = far + 100,
                                      .fill = pattern(16 << 20)});
                   },
                   {"--partition", "1"},
                   std::nullopt,
                   "No partition table"},
        table_case{"gpt_entry_outside_the_usable_blocks",
                   [] {
                     return make_gpt({.blocks = 16 * mib_sectors,
                                      .partitions = {{8, 2047}},
                                      .fill = pattern(16 << 20)});
                   },
                   {"--partition", "1"},
                   std::nullopt,
                   "No such partition"},
        table_case{"gpt_of_4096_byte_blocks",
                   [] {
                     return make_gpt({.blocks = 4096,
                                      .block = 4096,
                                      .partitions = {{256, 511}},
                                      .fill = pattern(16 << 20)});
                   },
                   {"--partition", "1"},
                   256 * 4096,
                   "",
                   "",
                   4096},
        // A tool that writes sector 0 alone leaves the old GPT behind.
        table_case{"stale_gpt_under_a_new_mbr",
                   [] {
                     std::string image = two_partition_gpt();
                     image.replace(
                         0, 512,
                         make_mbr({{0, 0x83, 6 * mib_sectors, mib_sectors},
                                   {0, 0x83, 8 * mib_sectors, mib_sectors}}));
                     return image;
                   },
                   {"--partition", "2"},
                   8 * mib_sectors * 512},
        table_case{"mbr_of_4096_byte_sectors",
                   [] {
                     return disk_with(make_mbr({{0, 0x83, 256, 256}}));
                   },
                   {"--partition", "1", "--sector-size", "4096"},
                   256 * 4096,
                   "",
                   "",
                   4096},
        // The table alone cannot tell: read as 512-byte sectors.
        table_case{"mbr_of_4096_byte_sectors_read_as_512",
                   [] {
                     return disk_with(make_mbr({{0, 0x83, 256, 256}}));
                   },
                   {"--partition", "1"},
                   256 * 512},
        table_case{"partition_past_the_image_end",
                   [] {
                     return disk_with(make_mbr({{0, 0x83, 40000, 2048}}));
                   },
                   {"--partition", "1"},
                   std::nullopt,
                   "Image ends before partition 1"},
        // Partition 5 is the first logical one with a size.
        table_case{"logicals_after_a_deleted_one",
                   [] {
                     return with_logicals(
                         {{0, make_mbr({{0, 0, 0, 0},
                                        {0, 0x05, mib_sectors, mib_sectors}})},
                          {mib_sectors,
                           make_mbr({{0, 0x83, 64, mib_sectors - 64}})}});
                   },
                   {"--partition", "5"},
                   (5 * mib_sectors + 64) * 512},
        table_case{"logical_after_the_last",
                   [] {
                     return with_logicals(
                         {{0, make_mbr({{0, 0, 0, 0},
                                        {0, 0x05, mib_sectors, mib_sectors}})},
                          {mib_sectors,
                           make_mbr({{0, 0x83, 64, mib_sectors - 64}})}});
                   },
                   {"--partition", "6"},
                   std::nullopt,
                   "No such partition"},
        // A second entry of a data type is a partition, not the link.
        table_case{"ebr_second_entry_of_a_data_type",
                   [] {
                     return with_logicals(
                         {{0, make_mbr({{0, 0x83, 64, 1000},
                                        {0, 0x83, mib_sectors, 1000}})}});
                   },
                   {"--partition", "6"},
                   5 * mib_sectors * 512},
        table_case{"ebr_chain_that_loops",
                   [] {
                     return with_logicals(
                         {{0, make_mbr({{0, 0x83, 64, mib_sectors - 64},
                                        {0, 0x05, 0, mib_sectors}})}});
                   },
                   {"--partition", "6"},
                   std::nullopt,
                   "No such partition"},
        table_case{
            "logical_outside_its_extended_partition",
            [] {
              return with_logicals(
                  {{0, make_mbr({{0, 0x83, 10 * mib_sectors, mib_sectors}})}});
            },
            {"--partition", "5"},
            std::nullopt,
            "No such partition",
            "Partition 5 lies outside its extended partition"},
        // The tool's own reading of the table, whatever libblkid lists.
        table_case{"partition_over_another",
                   [] {
                     return disk_with(
                         make_mbr({{0, 0x83, mib_sectors, 2 * mib_sectors},
                                   {0, 0x83, mib_sectors + 2, mib_sectors}}));
                   },
                   {"--partition", "2"},
                   std::nullopt,
                   "Partition 2 overlaps partition 1"},
        table_case{"primary_inside_the_extended_partition",
                   [] {
                     std::string image = disk_with(make_mbr(
                         {{0, 0x83, 5 * mib_sectors, mib_sectors},
                          {0, 0x05, 4 * mib_sectors, 8 * mib_sectors}}));
                     image.replace(4 * mib_sectors * 512, 512,
                                   make_mbr({{0, 0x83, 64, 2 * mib_sectors}}));
                     return image;
                   },
                   {"--partition", "5"},
                   std::nullopt,
                   "Partition 5 overlaps partition 1"},
        table_case{"logical_where_an_earlier_one_starts",
                   [] {
                     return with_logicals(
                         {{0, make_mbr({{0, 0x83, 64, 1000},
                                        {0, 0x83, 64, 1000},
                                        {0, 0x05, mib_sectors, mib_sectors}})},
                          {mib_sectors, make_mbr({{0, 0x83, 64, 1000}})}});
                   },
                   {"--partition", "6"},
                   std::nullopt,
                   "The kernel numbers partition 6 otherwise",
                   "Partition 6 overlaps partition 5"},
        table_case{"gpt_partition_over_its_header",
                   [] {
                     return make_gpt({.blocks = 16 * mib_sectors,
                                      .partitions = {{1, mib_sectors}},
                                      .first_usable = 1,
                                      .fill = pattern(16 << 20)});
                   },
                   {"--partition", "1"},
                   std::nullopt,
                   "Partition 1 overlaps the partition table"},
        table_case{"sector_size_that_puts_the_table_past_the_end",
                   [] {
                     return disk_with(make_mbr(
                         {{0, 0x83, mib_sectors, mib_sectors},
                          {0, 0x83, 2 * mib_sectors, 8 * mib_sectors}}));
                   },
                   {"--partition", "1", "--sector-size", "4096"},
                   std::nullopt,
                   "Partition table ends past the image at 4096-byte sectors",
                   "",
                   4096},
        table_case{"extended_partition",
                   [] { return with_logicals({}); },
                   {"--partition", "2"},
                   std::nullopt,
                   "Extended partition: name a logical one, from 5"}),
    case_name());

} // namespace

namespace {

// The starts of an image's partitions in bytes, by number, as a tool lists
// them: sfdisk (libfdisk) and partx (libblkid), each its own reading.
std::map<unsigned, std::uint64_t> listed_starts(const std::string &script,
                                                const std::string &image) {
  const run_result listed = run({"sh", "-c", script, image});
  std::map<unsigned, std::uint64_t> starts;
  for (const std::string &line : lines_of(listed.out)) {
    std::istringstream fields(line);
    unsigned n;
    std::uint64_t start;
    if (fields >> n >> start)
      starts[n] = start;
  }
  return starts;
}

const std::string sfdisk_starts =
    "sfdisk --json \"$0\" | python3 -c 'import json, re, sys; t = "
    "json.load(sys.stdin)[\"partitiontable\"]; s = t.get(\"sectorsize\", "
    "512); [print(re.search(\"[0-9]+$\", p[\"node\"]).group(), p[\"start\"] "
    "* s) for p in t[\"partitions\"] if p[\"type\"] not in (\"5\", "
    "\"f\", \"85\")]'";
const std::string partx_starts =
    "partx -g -o NR,START,TYPE \"$0\" | awk '$3 !~ /^0x(5|f|85)$/ "
    "{ print $1, $2 * 512 }'";

// A random table: sfdisk's script for it, and whether it is hybrid.
struct random_table {
  std::string script;
  std::string kind;
};

// Sizes in sectors: up to 768 KiB each, which six fit in 16 MiB at any
// alignment.
random_table make_random_table(std::mt19937 &random, unsigned kind,
                               unsigned sector_size) {
  const int most = static_cast<int>(768 * 1024 / sector_size);
  auto size = [&] {
    return std::to_string(std::uniform_int_distribution<int>(1, most)(random));
  };
  const int count = std::uniform_int_distribution<int>(1, 4)(random);
  random_table table;
  if (kind == 0) {
    table.kind = "mbr";
    table.script = "label: dos\n";
    for (int i = 0; i < count; i++)
      table.script += "size=" + size() + ", type=83\n";
  } else if (kind == 1) {
    table.kind = "mbr_logicals";
    table.script = "label: dos\nsize=" + size() + ", type=83\ntype=5\n";
    for (int i = 0; i < count + 1; i++)
      table.script += "size=" + size() + ", type=83\n";
  } else {
    table.kind = kind == 2 ? "gpt" : "hybrid";
    table.script = "label: gpt\n";
    for (int i = 0; i < count + 2; i++)
      table.script += "size=" + size() + "\n";
  }
  return table;
}

// Seeded random tables made by sfdisk, hybrid MBRs by sgdisk, and, as
// root, tables of 4096-byte sectors made on a loop device: every partition
// is stamped where sfdisk and partx both say it starts, and nothing else of
// the image changes.
TEST(Differential, EveryPartitionWhereSfdiskAndPartxSayItStarts) {
  for (const char *tool : {"sfdisk", "partx", "python3"})
    if (!have_program(tool))
      GTEST_SKIP() << tool << " is not installed";
  const unsigned seed = 20270102;
  std::mt19937 random(seed);
  const bool hybrid = have_program("sgdisk");
  const unsigned rounds = geteuid() == 0 ? 32 : 24;
  int stamped = 0;
  for (unsigned round = 0; round < rounds; round++) {
    // The last eight, of 4096-byte sectors, alternate between MBR and GPT.
    const bool large = round >= 24;
    const unsigned kind = large ? (round % 2) * 2 : round % (hybrid ? 4 : 3);
    const random_table table =
        make_random_table(random, kind, large ? 4096 : 512);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " +
                 std::to_string(round) + ", " + table.kind + ": " +
                 table.script);
    temp_dir dir;
    const std::string image = dir.file("disk.img");
    write_file(image, "");
    std::filesystem::resize_file(image, 16 << 20);
    std::optional<loop_device> loop;
    std::string target = image;
    if (large) {
      loop.emplace(image, 4096);
      ASSERT_FALSE(loop->node().empty()) << loop->why();
      target = loop->node();
    }
    ASSERT_EQ(
        run({"sh", "-c",
             "printf \"$1\" | sfdisk -q --no-reread --no-tell-kernel \"$0\"",
             target, table.script})
            .status,
        0);
    if (table.kind == "hybrid") {
      ASSERT_EQ(run({"sgdisk", "-h", "1:2", image}).status, 0);
    }
    const auto starts = listed_starts(sfdisk_starts, target);
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(listed_starts(partx_starts, target), starts);
    loop.reset();
    std::string expected = read_file(image).value_or("");
    for (const auto &[n, start] : starts) {
      std::ostringstream serial;
      serial << "DUKO" << std::hex << std::uppercase << std::setw(7)
             << std::setfill('0') << (round * 256 + n);
      std::vector<std::string> args = {
          "-p", image, "--partition", std::to_string(n), "-w", serial.str()};
      // An MBR does not say its sector size; a GPT does.
      if (large && table.kind == "mbr")
        args.insert(args.begin(), {"--sector-size", "4096"});
      const run_result result = run_factory(args);
      EXPECT_EQ(result.out, set_to(serial.str())) << "partition " << n;
      expected.replace(start, 100, make_record({serial.str()}));
      stamped++;
    }
    EXPECT_TRUE(read_file(image) == expected)
        << "a record is not where the tables say";
  }
  EXPECT_GT(stamped, 48);
}

} // namespace

namespace {

// An image of size bytes, sparse, with an MBR of entries and an ext4 of
// fs_mib MiB made by mkfs.ext4 at byte fs_at; empty where mkfs.ext4 fails.
std::string image_with_ext4(const temp_dir &dir, std::uint64_t size,
                            const std::vector<mbr_entry> &entries,
                            std::uint64_t fs_at, unsigned fs_mib) {
  const std::string image = dir.file("disk.img");
  const std::string fs = dir.file("fs.img");
  write_file(fs, "");
  std::filesystem::resize_file(fs, std::uint64_t{fs_mib} << 20);
  if (run({"mkfs.ext4", "-q", "-F", fs}).status != 0)
    return "";
  const std::string contents = read_file(fs).value_or("");
  write_file(image, make_mbr(entries));
  std::filesystem::resize_file(image, size);
  std::fstream out(image, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(static_cast<std::streamoff>(fs_at));
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  return out ? image : "";
}

// The 100 bytes at offset in path.
std::string record_at(const std::string &path, std::uint64_t offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(100, '\0');
  in.read(bytes.data(), 100);
  return in ? bytes : "";
}

// An MBR says nothing of its sector size, but the image does: made for
// 4096-byte sectors, the 512-byte reading of partition 2 lies inside the
// other reading's file system, and the tool does not guess. Images made at
// 512 bytes, with partitions far smaller than the image, are stamped.
TEST(SectorSize, IsNeverGuessedWhereTheImageSaysOtherwise) {
  if (!have_program("mkfs.ext4"))
    GTEST_SKIP() << "mkfs.ext4 is not installed";
  temp_dir dir;
  // p1 at 1 MiB, 16 MiB of ext4; p2 at 17 MiB; in 64 MiB.
  std::string image = image_with_ext4(
      dir, 64 << 20, {{0, 0x83, 256, 4096}, {0, 0x83, 4352, 256}}, 1 << 20, 16);
  ASSERT_FALSE(image.empty());
  const std::string before = read_file(image).value_or("");
  run_result result =
      run_factory({"-p", image, "--partition", "2", "-w", serial});
  EXPECT_EQ(result.out, "file " + image +
                            " partition 2 error Partition 2 lies inside "
                            "partition 1 at 4096-byte sectors, which holds "
                            "something there: give --sector-size 512 or "
                            "4096\n");
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(read_file(image) == before) << "the image was changed";
  result = run_factory(
      {"-p", image, "--partition", "2", "--sector-size", "4096", "-w", serial});
  EXPECT_EQ(result.out, set_to(serial));
  EXPECT_EQ(record_at(image, 4352 * 4096), make_record({serial}));

  // At 512 bytes: small partitions in 1 GiB, whose 4096-byte reading fits
  // too and puts partition 2's record inside its partition 1.
  struct made_at_512 {
    std::vector<mbr_entry> entries;
    std::uint64_t fs_at;
    unsigned fs_mib;
  };
  for (const made_at_512 &made :
       {made_at_512{
            {{0, 0x83, 2048, 32768}, {0, 0x83, 34816, 2048}}, 1 << 20, 16},
        made_at_512{
            {{0, 0x83, 2048, 131072}, {0, 0x83, 133120, 2048}}, 1 << 20, 64},
        made_at_512{
            {{0, 0x83, 63, 16065}, {0, 0x83, 16128, 2048}}, 63 * 512, 7}}) {
    temp_dir at_512;
    image = image_with_ext4(at_512, std::uint64_t{1} << 30, made.entries,
                            made.fs_at, made.fs_mib);
    ASSERT_FALSE(image.empty());
    result = run_factory({"-p", image, "--partition", "2", "-w", serial});
    EXPECT_EQ(result.out, set_to(serial)) << made.entries[1].start;
    EXPECT_EQ(record_at(image, std::uint64_t{made.entries[1].start} * 512),
              make_record({serial}));
  }
}

} // namespace
