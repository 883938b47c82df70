#include "harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string serial = "DUKO1234567";

std::string refused_with(const std::string &path, const std::string &reason) {
  return "file " + path + " open to write error " + reason + "\n";
}

// An image made by a medium's own tool, in a sparse file: $IMG is the
// image, $DIR a directory with a file in it, $KEY a passphrase file.
struct made_case {
  std::string name;
  std::string tool; // skipped where it is not installed
  unsigned mib;
  std::string make;
  std::string holds; // the refusal's reason
  bool needs_root = false;
};

PRINTS_ITS_NAME(made_case)

// A sparse file of that many MiB; none for a tool that makes its own.
int truncate_to(const std::string &path, unsigned mib) {
  if (mib == 0)
    return 0;
  write_file(path, "");
  std::error_code error;
  fs::resize_file(path, std::uintmax_t{mib} << 20, error);
  return error.value();
}

// What an update reads: the first MiB, where every signature lies.
std::string start_of(const std::string &path) {
  return read_file(path).value_or("").substr(0, 1 << 20);
}

class MadeBy : public testing::TestWithParam<made_case> {};

// A medium that holds something else is refused before anything is
// written, in one line naming what it holds, and reads go on.
TEST_P(MadeBy, ItsOwnToolIsRefused) {
  const made_case &c = GetParam();
  if (!have_program(c.tool))
    GTEST_SKIP() << c.tool << " is not installed";
  if (c.needs_root && geteuid() != 0)
    GTEST_SKIP() << c.tool << " needs a block device, which needs root";
  temp_dir dir;
  const std::string image = dir.file("medium.img");
  fs::create_directory(dir.file("content"));
  write_file(dir.file("content/file"), "content\n");
  write_file(dir.file("key"), "passphrase");
  ASSERT_EQ(truncate_to(image, c.mib), 0);
  run_options options;
  options.environment = {"IMG=" + image, "DIR=" + dir.file("content"),
                         "KEY=" + dir.file("key")};
  const run_result made = run({"sh", "-c", c.make}, options);
  if (made.status == 77)
    GTEST_SKIP() << made.out << made.err;
  // mkfs.btrfs, for one, wants to look at what is mounted, which an
  // ordinary user in a build chroot may not.
  if (made.status != 0 && geteuid() != 0)
    GTEST_SKIP() << c.tool << " fails for an ordinary user here: " << made.err;
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const std::string before = start_of(image);
  const auto size = fs::file_size(image);

  const run_result result = run_factory({"-p", image, "-w", serial});
  EXPECT_EQ(result.out, refused_with(image, "Device holds " + c.holds));
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(start_of(image) == before) << "the medium was changed";
  EXPECT_EQ(fs::file_size(image), size);
  EXPECT_EQ(run_factory({"-p", image, "-r"}).out, "DUKO0000000\n");
}

// On a loop device, for the tools that make nothing on a file.
const std::string on_loop = "L=$(losetup -f --show \"$IMG\") || exit 77; ";
const std::string off_loop = "; s=$?; losetup -d \"$L\"; exit $s";

INSTANTIATE_TEST_SUITE_P(
    Signatures, MadeBy,
    testing::Values(
        made_case{"ext2", "mkfs.ext2", 8, "mkfs.ext2 -q -F \"$IMG\"",
                  "a file system (ext2)"},
        made_case{"ext3", "mkfs.ext3", 8, "mkfs.ext3 -q -F \"$IMG\"",
                  "a file system (ext3)"},
        made_case{"ext4", "mkfs.ext4", 8, "mkfs.ext4 -q -F \"$IMG\"",
                  "a file system (ext4)"},
        made_case{"xfs", "mkfs.xfs", 300, "mkfs.xfs -q -f \"$IMG\"",
                  "a file system (xfs)"},
        made_case{"btrfs", "mkfs.btrfs", 128, "mkfs.btrfs -q -f \"$IMG\"",
                  "a file system (btrfs)"},
        made_case{"fat12", "mkfs.vfat", 8, "mkfs.vfat \"$IMG\" >/dev/null",
                  "a file system (vfat)"},
        made_case{"fat32", "mkfs.vfat", 64,
                  "mkfs.vfat -F 32 \"$IMG\" >/dev/null",
                  "a file system (vfat)"},
        made_case{"exfat", "mkfs.exfat", 8, "mkfs.exfat \"$IMG\" >/dev/null",
                  "a file system (exfat)"},
        made_case{"ntfs", "mkntfs", 8, "mkntfs -q -F -Q \"$IMG\" 2>/dev/null",
                  "a file system (ntfs)"},
        made_case{"iso9660", "xorriso", 0,
                  "xorriso -as mkisofs -quiet -o \"$IMG\" \"$DIR\"",
                  "a file system (iso9660)"},
        made_case{"squashfs", "mksquashfs", 0,
                  "mksquashfs \"$DIR\" \"$IMG\" -quiet -noappend",
                  "a file system (squashfs)"},
        made_case{"swap", "mkswap", 1, "mkswap \"$IMG\" >/dev/null",
                  "swap space"},
        made_case{"luks1", "cryptsetup", 8,
                  "cryptsetup luksFormat -q --type luks1 --pbkdf-force-"
                  "iterations 1000 --key-file \"$KEY\" \"$IMG\"",
                  "an encrypted volume (crypto_LUKS)"},
        made_case{"luks2", "cryptsetup", 32,
                  "cryptsetup luksFormat -q --type luks2 --pbkdf pbkdf2 "
                  "--pbkdf-force-iterations 1000 --key-file \"$KEY\" \"$IMG\"",
                  "an encrypted volume (crypto_LUKS)"},
        made_case{"lvm2", "pvcreate", 16,
                  on_loop + "pvcreate -q \"$L\" >/dev/null" + off_loop,
                  "an LVM physical volume (LVM2_member)", true},
        made_case{"md_raid", "mdadm", 16,
                  on_loop +
                      "mdadm --create /dev/md/factory-test --run --quiet "
                      "--metadata=1.2 --level=1 --raid-devices=1 --force "
                      "\"$L\" || { losetup -d \"$L\"; echo md devices cannot "
                      "be made here; exit 77; }; mdadm --stop "
                      "/dev/md/factory-test" +
                      off_loop,
                  "a RAID member (linux_raid_member)", true},
        made_case{"qcow2", "qemu-img", 0,
                  "qemu-img create -q -f qcow2 \"$IMG\" 8M",
                  "a virtual disk (qcow2)"},
        made_case{"vmdk", "qemu-img", 0,
                  "qemu-img create -q -f vmdk \"$IMG\" 8M",
                  "a virtual disk (vmdk)"},
        made_case{"vdi", "qemu-img", 0, "qemu-img create -q -f vdi \"$IMG\" 8M",
                  "a virtual disk (vdi)"},
        made_case{"vhd", "qemu-img", 0, "qemu-img create -q -f vpc \"$IMG\" 8M",
                  "a virtual disk (vhd)"},
        made_case{"vhdx", "qemu-img", 0,
                  "qemu-img create -q -f vhdx \"$IMG\" 8M",
                  "a virtual disk (vhdx)"},
        made_case{"mbr", "sfdisk", 8,
                  "echo 'start=2048, size=4096, type=83' | sfdisk -q \"$IMG\"",
                  "partitions"},
        made_case{"gpt", "sfdisk", 8,
                  "echo 'start=2048, size=4096' | sfdisk -q --label gpt "
                  "\"$IMG\"",
                  "partitions"},
        made_case{"mbr_entry_of_type_0", "sfdisk", 8,
                  "echo 'start=2048, size=2048, type=0' | sfdisk -q \"$IMG\"",
                  "partitions"},
        made_case{"sun", "fdisk", 8,
                  "printf 's\\nw\\n' | fdisk \"$IMG\" >/dev/null 2>&1; "
                  "test \"$(od -An -tx1 -j508 -N2 \"$IMG\")\" = ' da be'",
                  "partitions"},
        made_case{"sgi", "fdisk", 8,
                  "printf 'G\\nw\\n' | fdisk \"$IMG\" >/dev/null 2>&1; "
                  "test \"$(od -An -tx1 -N4 \"$IMG\")\" = ' 0b e5 a9 41'",
                  "partitions"}),
    case_name());

// Bytes that hold no signature, as an erased medium or a record does.
struct kept_case {
  std::string name;
  std::string before;
  bool written;
};

PRINTS_ITS_NAME(kept_case)

// A first sector whose last two bytes are 0x55 0xAA.
std::string boot_sector(std::string sector) {
  sector.resize(512, '\0');
  sector[510] = static_cast<char>(0x55);
  sector[511] = static_cast<char>(0xAA);
  return sector;
}

// A table whose entries at 446 are 16 bytes each: boot indicator, then
// type at 4, size at 12.
std::string with_entries(std::string sector, int used, char boot) {
  for (int i = 0; i < 4; i++) {
    const std::size_t entry = 446 + 16 * i;
    std::fill(sector.begin() + entry, sector.begin() + entry + 16, '\0');
    if (i < used) {
      sector[entry] = boot;
      sector[entry + 4] = static_cast<char>(0x83);
      sector[entry + 8] = static_cast<char>(2048 * (i + 1) >> 8 & 0xFF);
      sector[entry + 13] = 8;
    }
  }
  return sector;
}

class Kept : public testing::TestWithParam<kept_case> {};

// The kernel's own rules: boot code alone is no table, nor is a sector
// whose entries have boot indicators other than 0x00 and 0x80; a table
// with an entry in use is, all four used included.
TEST_P(Kept, OnlyWhatHoldsASignatureIsRefused) {
  const kept_case &c = GetParam();
  temp_dir dir;
  const std::string image = dir.file("medium.img");
  const std::string before = c.before + pattern(8192);
  write_file(image, before);
  const run_result result = run_factory({"-p", image, "-w", serial});
  if (c.written) {
    EXPECT_EQ(result.out, set_to(serial));
    EXPECT_EQ(result.status, 0);
    const std::string after = read_file(image).value_or("");
    EXPECT_EQ(after.substr(100), before.substr(100));
  } else {
    EXPECT_EQ(result.out, refused_with(image, "Device holds partitions"));
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(read_file(image), before);
  }
}

const std::string boot_code = pattern(446);

INSTANTIATE_TEST_SUITE_P(
    Tables, Kept,
    testing::Values(
        kept_case{"erased", std::string(8192, '\0'), true},
        kept_case{"erased_to_ff", std::string(8192, '\xFF'), true},
        kept_case{"damaged_record", flip_bit(make_record({serial}), 9), true},
        kept_case{"boot_code_with_an_empty_table",
                  boot_sector(with_entries(boot_code + std::string(66, '\0'), 0,
                                           '\0')),
                  true},
        kept_case{"boot_sector_with_no_table",
                  boot_sector(pattern(510).substr(0, 510)), true},
        kept_case{"one_entry_used",
                  boot_sector(with_entries(boot_sector(boot_code), 1, '\0')),
                  false},
        kept_case{"all_four_used_one_bootable",
                  boot_sector(with_entries(boot_sector(boot_code), 4,
                                           static_cast<char>(0x80))),
                  false},
        kept_case{"entries_without_a_boot_indicator",
                  boot_sector(with_entries(boot_sector(boot_code), 2, 0x12)),
                  true}),
    case_name());

// A read-only block device, as blockdev --setro or an SD card's lock makes
// it, is refused before it is opened for writing; reads go on.
TEST(ReadOnly, BlockDeviceIsRefusedBeforeAnyWrite) {
  temp_dir dir;
  const std::string image = dir.file("partition.img");
  const std::string before = make_record({"DUKO00ABCDE"}) + pattern(1 << 20);
  write_file(image, before);
  const loop_device loop(image);
  if (loop.node().empty())
    GTEST_SKIP() << loop.why();
  // The flag outlives the loop device's detach: it goes before that.
  struct writable_again {
    const std::string &node;
    ~writable_again() { run({"blockdev", "--setrw", node}); }
  } restore{loop.node()};
  ASSERT_EQ(run({"blockdev", "--setro", loop.node()}).status, 0);
  const run_result result = run_factory({"-p", loop.node(), "-w", serial});
  EXPECT_EQ(result.out, refused_with(loop.node(), "Read-only file system"));
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(run_factory({"-p", loop.node(), "-r"}).out, "DUKO00ABCDE\n");
  EXPECT_EQ(read_file(image), before);
}

} // namespace
