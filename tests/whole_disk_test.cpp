#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

const std::string serial = "DUKO1234567";

enum class partition_table { none, mbr, gpt };

struct whole_disk_case {
  std::string name;
  partition_table table;
  // Sets the loop device's sector size and also the byte offset of the GPT header, which lies one
  // sector in.
  unsigned sector_size;
  bool kernel_partitions; // added with partx, or addpart without a table
  bool on_partition;      // -p names the disk's first partition
  bool refused;
};

PRINTS_ITS_NAME(whole_disk_case)

// Partitions at 1 MiB and 2 MiB, 1 MiB each, over a disk of 4 MiB.
std::string disk_image(partition_table table, unsigned sector_size) {
  const std::uint64_t mib = (1 << 20) / sector_size;
  if (table == partition_table::gpt)
    return make_gpt({.blocks = 4 * mib,
                     .block = sector_size,
                     .partitions = {{mib, 2 * mib - 1}, {2 * mib, 3 * mib - 1}},
                     .fill = pattern(4 << 20)});
  std::string image = pattern(4 << 20);
  if (table == partition_table::mbr)
    image.replace(0, 512,
                  make_mbr({{0, 0x83, 2048, 2048}, {0, 0x83, 4096, 2048}},
                           image.substr(0, 446)));
  else
    image[510] = image[511] = '\0';
  return image;
}

class WholeDisk : public testing::TestWithParam<whole_disk_case> {};

// A disk that holds partitions, by its table or in the kernel's list, is
// never written: its first bytes are boot code or the table. A disk without
// them, and a partition, are.
TEST_P(WholeDisk, WithPartitionsIsNeverWritten) {
  const whole_disk_case &c = GetParam();
  if (c.kernel_partitions &&
      !(have_program("partx") && have_program("addpart")))
    GTEST_SKIP() << "partx and addpart are not installed (util-linux)";
  temp_dir dir;
  const std::string image = dir.file("disk.img");
  const std::string before = disk_image(c.table, c.sector_size);
  write_file(image, before);
  // Declared after dir, so it is destroyed before the directory that holds its image.
  const loop_device loop(image, c.sector_size);
  if (loop.node().empty())
    GTEST_SKIP() << loop.why();
  const std::string &node = loop.node();
  if (c.kernel_partitions) {
    // With no table partx would find nothing to add, so addpart names the partition itself: number
    // 1, start 2048 and length 2048 in 512-byte sectors, or 1 MiB at 1 MiB.
    const run_result added = c.table == partition_table::none
                                 ? run({"addpart", node, "1", "2048", "2048"})
                                 : run({"partx", "-a", node});
    ASSERT_EQ(added.status, 0) << added.err;
  }
  // The kernel puts a p before the partition number when the disk's name ends in a digit, as a
  // loop device's does.
  const std::string target = c.on_partition ? node + "p1" : node;
  if (c.on_partition) {
    // The kernel makes the node at once in a devtmpfs /dev.
    for (int i = 0; i < 1000 && !fs::exists(target); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(fs::exists(target));
  }
  const run_result result = run_factory({"-p", target, "-w", serial});
  // Read through the whole disk even when the write went to the partition, so that bytes outside
  // the partition are compared as well.
  const std::optional<std::string> after = read_file(node);
  // Done ahead of the checks, because the refused branch returns early.
  if (c.kernel_partitions)
    run({"partx", "-d", node});
  if (c.refused) {
    EXPECT_EQ(result.out, "file " + node +
                              " open to write error Device holds partitions\n");
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(after, before);
    return;
  }
  EXPECT_EQ(result.out, set_to(serial));
  EXPECT_EQ(result.status, 0);
  // The first partition starts at byte 2048 * 512 = 1048576; a write to the bare disk goes to byte
  // 0.
  const std::size_t at = c.on_partition ? 2048 * 512 : 0;
  std::string written = before;
  record_fields fresh{serial};
  // The expected record carries over the two bytes the image already had at offsets 98 and 99: a
  // write must keep them, not reset them.
  fresh.reserved = {static_cast<std::uint8_t>(before[at + 98]),
                    static_cast<std::uint8_t>(before[at + 99])};
  written.replace(at, 100, make_record(fresh));
  EXPECT_EQ(after, written);
}

// In the rows the kernel did not read, the table is the sole sign of partitions; in the one
// without a table, the kernel's list is. The 4096-byte row puts the header at byte 4096, where a
// look at byte 512 alone would miss it.
INSTANTIATE_TEST_SUITE_P(
    Disks, WholeDisk,
    testing::Values(whole_disk_case{.name = "kernel_partitions_from_a_table",
                                    .table = partition_table::mbr,
                                    .sector_size = 512,
                                    .kernel_partitions = true,
                                    .on_partition = false,
                                    .refused = true},
                    whole_disk_case{.name = "one_of_its_partitions",
                                    .table = partition_table::mbr,
                                    .sector_size = 512,
                                    .kernel_partitions = true,
                                    .on_partition = true,
                                    .refused = false},
                    whole_disk_case{.name = "kernel_partitions_without_a_table",
                                    .table = partition_table::none,
                                    .sector_size = 512,
                                    .kernel_partitions = true,
                                    .on_partition = false,
                                    .refused = true},
                    whole_disk_case{.name = "mbr_the_kernel_did_not_read",
                                    .table = partition_table::mbr,
                                    .sector_size = 512,
                                    .kernel_partitions = false,
                                    .on_partition = false,
                                    .refused = true},
                    whole_disk_case{.name = "gpt_the_kernel_did_not_read",
                                    .table = partition_table::gpt,
                                    .sector_size = 512,
                                    .kernel_partitions = false,
                                    .on_partition = false,
                                    .refused = true},
                    whole_disk_case{.name = "gpt_on_4096_byte_sectors",
                                    .table = partition_table::gpt,
                                    .sector_size = 4096,
                                    .kernel_partitions = false,
                                    .on_partition = false,
                                    .refused = true},
                    whole_disk_case{.name = "no_table",
                                    .table = partition_table::none,
                                    .sector_size = 512,
                                    .kernel_partitions = false,
                                    .on_partition = false,
                                    .refused = false}),
    case_name());

} // namespace
