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
  bool container = false; // libblkid does not know it: the tool's own table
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

// The whole image: libblkid reads its end too.
std::string start_of(const std::string &path) {
  return read_file(path).value_or("");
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
  // The oracle: what wipefs lists, -w refuses.
  if (!c.container && have_program("wipefs")) {
    const run_result listed =
        run({"wipefs", "--no-act", "--noheadings", image});
    ASSERT_EQ(listed.status, 0) << listed.err;
    if (listed.out.empty())
      GTEST_SKIP() << "wipefs lists nothing in " << c.name
                   << ": this libblkid does not know it";
  }
  const std::string before = start_of(image);
  const auto size = fs::file_size(image);

  const run_result result = run_factory({"-p", image, "-w", serial});
  EXPECT_EQ(result.out, refused_with(image, "Device holds " + c.holds));
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(start_of(image) == before) << "the medium was changed";
  EXPECT_EQ(fs::file_size(image), size);
  EXPECT_EQ(run_factory({"-p", image, "-r"}).out, "DUKO0000000\n");
  // A container is named before its partitions are looked for.
  if (c.container) {
    const run_result partition =
        run_factory({"-p", image, "--partition", "1", "-w", serial});
    EXPECT_EQ(partition.out, "file " + image +
                                 " partition 1 error Device holds " + c.holds +
                                 "\n");
    EXPECT_TRUE(start_of(image) == before) << "the medium was changed";
  }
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
        // Every page size a kernel is built for.
        made_case{"swap_8k_pages", "mkswap", 1,
                  "mkswap -p 8192 \"$IMG\" >/dev/null", "swap space"},
        made_case{"swap_16k_pages", "mkswap", 1,
                  "mkswap -p 16384 \"$IMG\" >/dev/null", "swap space"},
        made_case{"swap_32k_pages", "mkswap", 1,
                  "mkswap -p 32768 \"$IMG\" >/dev/null", "swap space"},
        made_case{"swap_64k_pages", "mkswap", 1,
                  "mkswap -p 65536 \"$IMG\" >/dev/null", "swap space"},
        made_case{"fat_with_a_blank_type", "mkfs.vfat", 8,
                  "mkfs.vfat \"$IMG\" >/dev/null && printf '        ' | dd "
                  "of=\"$IMG\" bs=1 seek=54 conv=notrunc status=none",
                  "a file system (vfat)"},
        made_case{"f2fs", "mkfs.f2fs", 64, "mkfs.f2fs -q \"$IMG\"",
                  "a file system (f2fs)"},
        made_case{"erofs", "mkfs.erofs", 0,
                  "mkfs.erofs \"$IMG\" \"$DIR\" >/dev/null",
                  "a file system (erofs)"},
        made_case{"ubifs", "mkfs.ubifs", 0,
                  "mkfs.ubifs -r \"$DIR\" -m 2048 -e 126976 -c 100 -o "
                  "\"$IMG\"",
                  "a file system (ubifs)"},
        made_case{"ubi", "ubinize", 0,
                  "mkfs.ubifs -r \"$DIR\" -m 2048 -e 126976 -c 100 -o "
                  "\"$IMG.fs\" && printf '[v]\\nmode=ubi\\nimage=%s\\n"
                  "vol_id=0\\nvol_type=dynamic\\nvol_name=v\\n' \"$IMG.fs\" "
                  ">\"$IMG.ini\" && ubinize -o \"$IMG\" -m 2048 -p 128KiB "
                  "\"$IMG.ini\"",
                  "a RAID member (ubi)"},
        made_case{"jffs2", "mkfs.jffs2", 0,
                  "mkfs.jffs2 -r \"$DIR\" -o \"$IMG\" && truncate -s 1M "
                  "\"$IMG\"",
                  "a file system (jffs2)"},
        made_case{"udf", "mkudffs", 8, "mkudffs \"$IMG\" >/dev/null",
                  "a file system (udf)"},
        made_case{"hfs", "mkfs.hfs", 8, "mkfs.hfs \"$IMG\" >/dev/null",
                  "a file system (hfs)"},
        made_case{"hfsplus", "mkfs.hfsplus", 8,
                  "mkfs.hfsplus \"$IMG\" >/dev/null",
                  "a file system (hfsplus)"},
        made_case{"jfs", "mkfs.jfs", 32, "mkfs.jfs -q \"$IMG\" >/dev/null",
                  "a file system (jfs)"},
        made_case{"reiserfs", "mkfs.reiserfs", 64,
                  "mkfs.reiserfs -q -f \"$IMG\" >/dev/null 2>&1",
                  "a file system (reiserfs)"},
        made_case{"nilfs2", "mkfs.nilfs2", 256, "mkfs.nilfs2 -q -f \"$IMG\"",
                  "a file system (nilfs2)"},
        // wipefs lists superblocks whose checksums fail too: here both
        // of nilfs2's, at the start and 4 KiB before the end.
        made_case{"nilfs2_with_bad_checksums", "mkfs.nilfs2", 256,
                  "mkfs.nilfs2 -q -f \"$IMG\" && for at in 1178 268431514; "
                  "do printf X | dd of=\"$IMG\" bs=1 seek=$at conv=notrunc "
                  "status=none; done",
                  "a file system (nilfs2)"},
        made_case{"minix", "mkfs.minix", 8, "mkfs.minix \"$IMG\" >/dev/null",
                  "a file system (minix)"},
        made_case{"bfs", "mkfs.bfs", 8, "mkfs.bfs \"$IMG\" 2>/dev/null",
                  "a file system (bfs)"},
        made_case{"cramfs", "mkfs.cramfs", 0,
                  "mkfs.cramfs \"$DIR\" \"$IMG\" >/dev/null",
                  "a file system (cramfs)"},
        // A romfs of a few bytes is too small for libblkid to look at.
        made_case{"romfs", "genromfs", 0,
                  "genromfs -d \"$DIR\" -f \"$IMG\" && truncate -s 1M "
                  "\"$IMG\"",
                  "a file system (romfs)"},
        made_case{"bcache", "make-bcache", 16,
                  "make-bcache -B \"$IMG\" >/dev/null", "a volume (bcache)"},
        made_case{"luks2_with_its_primary_header_wiped", "cryptsetup", 32,
                  "cryptsetup luksFormat -q --type luks2 --pbkdf pbkdf2 "
                  "--pbkdf-force-iterations 1000 --key-file \"$KEY\" \"$IMG\" "
                  "&& dd if=/dev/zero of=\"$IMG\" bs=4096 count=1 "
                  "conv=notrunc status=none",
                  "an encrypted volume (crypto_LUKS)"},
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
        // 1.0 and 0.90 at the device's end.
        made_case{"md_raid_1_2", "mdadm", 16,
                  on_loop +
                      "mdadm --create /dev/md/factory-test --run --quiet "
                      "--metadata=1.2 --level=1 --raid-devices=1 --force "
                      "\"$L\" || { losetup -d \"$L\"; echo md devices cannot "
                      "be made here; exit 77; }; mdadm --stop "
                      "/dev/md/factory-test" +
                      off_loop,
                  "a RAID member (linux_raid_member)", true},
        made_case{"md_raid_1_0", "mdadm", 16,
                  on_loop +
                      "mdadm --create /dev/md/factory-test --run --quiet "
                      "--metadata=1.0 --level=1 --raid-devices=1 --force "
                      "\"$L\" || { losetup -d \"$L\"; echo md devices cannot "
                      "be made here; exit 77; }; mdadm --stop "
                      "/dev/md/factory-test" +
                      off_loop,
                  "a RAID member (linux_raid_member)", true},
        made_case{"md_raid_0_90", "mdadm", 16,
                  on_loop +
                      "mdadm --create /dev/md/factory-test --run --quiet "
                      "--metadata=0.90 --level=1 --raid-devices=1 --force "
                      "\"$L\" || { losetup -d \"$L\"; echo md devices cannot "
                      "be made here; exit 77; }; mdadm --stop "
                      "/dev/md/factory-test" +
                      off_loop,
                  "a RAID member (linux_raid_member)", true},
        made_case{"qcow2", "qemu-img", 0,
                  "qemu-img create -q -f qcow2 \"$IMG\" 8M",
                  "a virtual disk (qcow2)", false, true},
        made_case{"vmdk", "qemu-img", 0,
                  "qemu-img create -q -f vmdk \"$IMG\" 8M",
                  "a virtual disk (vmdk)", false, true},
        made_case{"vdi", "qemu-img", 0, "qemu-img create -q -f vdi \"$IMG\" 8M",
                  "a virtual disk (vdi)", false, true},
        made_case{"vhd", "qemu-img", 0, "qemu-img create -q -f vpc \"$IMG\" 8M",
                  "a virtual disk (vhd)", false, true},
        made_case{"vhdx", "qemu-img", 0,
                  "qemu-img create -q -f vhdx \"$IMG\" 8M",
                  "a virtual disk (vhdx)", false, true},
        made_case{"qcow", "qemu-img", 0,
                  "qemu-img create -q -f qcow \"$IMG\" 8M",
                  "a virtual disk (qcow)", false, true},
        made_case{"qed", "qemu-img", 0, "qemu-img create -q -f qed \"$IMG\" 8M",
                  "a virtual disk (qed)", false, true},
        made_case{"parallels", "qemu-img", 0,
                  "qemu-img create -q -f parallels \"$IMG\" 8M",
                  "a virtual disk (parallels)", false, true},
        // The raw disk first, the footer at the end.
        made_case{"vhd_fixed", "qemu-img", 0,
                  "qemu-img create -q -f vpc -o subformat=fixed \"$IMG\" 8M",
                  "a virtual disk (vhd)", false, true},
        made_case{"vmdk_descriptor", "qemu-img", 0,
                  "qemu-img create -q -f vmdk -o subformat=monolithicFlat "
                  "\"$IMG\" 8M",
                  "a virtual disk (vmdk)", false, true},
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
        // wipefs finds both: a GPT without its protective MBR, and one of
        // 4096-byte blocks in an image.
        kept_case{"gpt_whose_first_sector_was_zeroed",
                  std::string(512, '\0') +
                      make_gpt({.blocks = 4096, .partitions = {{2048, 4095}}})
                          .substr(512),
                  false},
        kept_case{"gpt_of_4096_byte_blocks_without_its_mbr",
                  std::string(512, '\0') +
                      make_gpt({.blocks = 512,
                                .block = 4096,
                                .partitions = {{256, 511 - 6}}})
                          .substr(512),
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

namespace {

struct unreadable_case {
  std::string name;
  std::string fault; // strace's, on the image's path
  std::string out;   // with IMG for the image's path
};

PRINTS_ITS_NAME(unreadable_case)

class Unreadable : public testing::TestWithParam<unreadable_case> {};

// An error while the medium is probed fails the update: a medium that
// cannot be read is never taken for one that holds nothing.
TEST_P(Unreadable, ProbeFailsTheUpdate) {
  SKIP_UNLESS_TRACEABLE();
  if (!have_program("mkfs.ext4"))
    GTEST_SKIP() << "mkfs.ext4 is not installed";
  const unreadable_case &c = GetParam();
  temp_dir dir;
  const std::string image = dir.file("medium.img");
  ASSERT_EQ(truncate_to(image, 8), 0);
  ASSERT_EQ(run({"mkfs.ext4", "-q", "-F", image}).status, 0);
  const std::string before = read_file(image).value_or("");
  const run_result result =
      run_traced({"-qq", "-o", dir.file("trace"), "-P", image, "-e", c.fault},
                 {"-p", image, "-w", serial});
  EXPECT_EQ(result.out, replaced(c.out, "IMG", image));
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(read_file(image) == before) << "the medium was changed";
}

INSTANTIATE_TEST_SUITE_P(
    Probe, Unreadable,
    testing::Values(
        // The tool's own read of the region's start is the first pread.
        unreadable_case{"start_cannot_be_read",
                        "inject=pread64:error=EIO:when=1",
                        "file IMG open to write error Input/output error\n"},
        unreadable_case{
            "start_ends_short", "inject=pread64:retval=0:when=1",
            "file IMG open to write error Medium cannot be probed: it ends "
            "before its size\n"},
        // libblkid reads with read(2), as the load does, whose failure
        // comes first.
        unreadable_case{"libblkid_cannot_read", "inject=read:error=EIO",
                        "read error: Input/output error\n"}),
    case_name());

// Reads without --partition never load libblkid; -w and --partition do, and
// fail closed, naming it, where it cannot be loaded.
TEST(Blkid, IsLoadedOnlyWhereItJudges) {
  SKIP_UNLESS_TRACEABLE();
  temp_dir dir;
  const std::string unit = dir.file("unit.rec");
  write_file(unit, make_record({serial}));
  for (const char *action : {"-r", "-m", "-a", "-j", "-P"}) {
    const std::string trace = dir.file("trace");
    const run_result result =
        run_traced({"-qq", "-f", "-o", trace, "-e", "trace=open,openat"},
                   {"-p", unit, action});
    EXPECT_EQ(result.status, 0) << action;
    EXPECT_EQ(read_file(trace).value_or("").find("libblkid"), std::string::npos)
        << action;
  }
  if (FACTORY_STATIC)
    return;
  const std::string trace = dir.file("trace");
  run_traced({"-qq", "-f", "-o", trace, "-e", "trace=open,openat"},
             {"-p", unit, "-w", serial});
  EXPECT_NE(read_file(trace).value_or("").find("libblkid.so.1"),
            std::string::npos);
}

TEST(Blkid, MissingFailsClosedNamingIt) {
  SKIP_UNLESS_PRELOADABLE();
  temp_dir dir;
  const std::string unit = dir.file("unit.rec");
  const std::string before = make_record({"DUKO00ABCDE"}) + pattern(4096);
  write_file(unit, before);
  run_options missing;
  missing.environment = {"LD_PRELOAD=" FACTORY_MEDIUM_SHIM,
                         "FACTORY_SHIM_NO_BLKID=1"};
  run_result result = run_factory({"-p", unit, "-w", serial}, missing);
  EXPECT_EQ(result.out, refused_with(unit, "libblkid.so.1 cannot be loaded"));
  EXPECT_EQ(result.status, 255);
  result = run_factory({"-p", unit, "--partition", "1", "-r"}, missing);
  EXPECT_EQ(result.out, "file " + unit +
                            " partition 1 error libblkid.so.1 cannot be "
                            "loaded\n");
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(run_factory({"-p", unit, "-r"}, missing).out, "DUKO00ABCDE\n");
  EXPECT_EQ(read_file(unit), before);
}

// No read of an update reaches past a partition smaller than a page: the
// next partition's bytes are not the update's.
TEST(SmallPartition, NothingPastItIsRead) {
  SKIP_UNLESS_PRELOADABLE();
  temp_dir dir;
  const std::string image = dir.file("disk.img");
  std::string before = pattern(4 << 20);
  before.replace(0, 512, make_mbr({{0, 0x83, 2048, 2}, {0, 0x83, 2050, 2048}}));
  write_file(image, before);
  run_options limited;
  limited.environment = {"LD_PRELOAD=" FACTORY_MEDIUM_SHIM,
                         "FACTORY_SHIM_READ_LIMIT=" + image + ":" +
                             std::to_string(2050 * 512)};
  const run_result result =
      run_factory({"-p", image, "--partition", "1", "-w", serial}, limited);
  EXPECT_EQ(result.out, set_to(serial));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(run_factory({"-p", image, "--partition", "1", "-r"}, limited).out,
            serial + "\n");
}

// Raw flash and UBI volumes are character devices that the kernel files
// under their subsystems: a private sysfs in a mount namespace names them.
TEST(Flash, CharacterDevicesAreRefusedByTheirSubsystem) {
  if (geteuid() != 0)
    GTEST_SKIP() << "device nodes and mount namespaces need root";
  if (!have_program("unshare"))
    GTEST_SKIP() << "unshare is not installed (util-linux)";
  temp_dir dir;
  const std::string script =
      "set -e; mount -t tmpfs none /sys/dev/char; "
      "mkdir /sys/dev/char/1:5 /sys/dev/char/1:7; "
      "ln -s ../../../class/mtd /sys/dev/char/1:5/subsystem; "
      "ln -s ../../../class/ubi /sys/dev/char/1:7/subsystem; "
      "mknod \"$1/mtd2\" c 1 5; mknod \"$1/ubi0_1\" c 1 7; "
      "for node in mtd2 ubi0_1; do \"$0\" -p \"$1/$node\" -w " +
      serial + " || echo \"exit $?\"; done";
  const run_result result =
      run({"unshare", "-m", "--propagation", "private", "sh", "-c", script,
           FACTORY_BINARY, dir.path()});
  if (result.out.empty())
    GTEST_SKIP() << "no mount namespace here: " << result.err;
  // The nodes open, as /dev/zero's and /dev/full's, and read as erased;
  // the subsystem that sysfs names refuses them.
  EXPECT_EQ(result.out,
            refused_with(dir.file("mtd2"),
                         "Device is raw flash: write its block node, "
                         "/dev/mtdblock2") +
                "exit 255\n" +
                refused_with(dir.file("ubi0_1"),
                             "Device is a UBI volume: write it with "
                             "ubiupdatevol") +
                "exit 255\n");
}

} // namespace
