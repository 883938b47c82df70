#include "medium.h"

#include "record.h"
#include "table.h"
#include "util.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <blkid/blkid.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// libblkid judges what a medium holds, as wipefs and the kernel's own tools
// do. It is loaded only where an update or --partition runs, so that a read
// never pays for it; the static build links it.
#define BLKID_FUNCTIONS(F)                                                     \
  F(new_probe, blkid_new_probe)                                                \
  F(free_probe, blkid_free_probe)                                              \
  F(set_device, blkid_probe_set_device)                                        \
  F(set_sectorsize, blkid_probe_set_sectorsize)                                \
  F(enable_superblocks, blkid_probe_enable_superblocks)                        \
  F(set_superblocks_flags, blkid_probe_set_superblocks_flags)                  \
  F(enable_partitions, blkid_probe_enable_partitions)                          \
  F(set_partitions_flags, blkid_probe_set_partitions_flags)                    \
  F(do_probe, blkid_do_probe)                                                  \
  F(do_fullprobe, blkid_do_fullprobe)                                          \
  F(lookup_value, blkid_probe_lookup_value)                                    \
  F(get_partitions, blkid_probe_get_partitions)                                \
  F(get_table, blkid_partlist_get_table)                                       \
  F(table_type, blkid_parttable_get_type)                                      \
  F(partition_by_number, blkid_partlist_get_partition_by_partno)               \
  F(partition_start, blkid_partition_get_start)                                \
  F(partition_size, blkid_partition_get_size)                                  \
  F(partition_is_extended, blkid_partition_is_extended)

struct blkid_library {
#define DECLARE(member, function) decltype(&function) member;
  BLKID_FUNCTIONS(DECLARE)
#undef DECLARE
};

constexpr char blkid_soname[] = "libblkid.so.1";
constexpr char no_blkid[] = "libblkid.so.1 cannot be loaded";

#ifdef FACTORY_BLKID_STATIC
bool load_blkid(blkid_library *library) {
#define ASSIGN(member, function) library->member = &function;
  BLKID_FUNCTIONS(ASSIGN)
#undef ASSIGN
  return true;
}
#else
// The soname that dlopen hides from the linker, in the ELF note that
// packagers' tools read (the format of systemd's and the UAPI group's
// dlopen metadata).
#define DLOPEN_METADATA                                                        \
  "[{\"feature\":\"blkid\",\"description\":\"What a medium holds, before "     \
  "-w writes it, and the partitions of an image\",\"priority\":\"required\","  \
  "\"soname\":[\"libblkid.so.1\"]}]"
constexpr std::uint32_t dlopen_note_type = 0x407c0c0a;

struct dlopen_note {
  std::uint32_t name_size;
  std::uint32_t description_size;
  std::uint32_t type;
  char name[4];
  alignas(4) char description[sizeof DLOPEN_METADATA];
};

// 4-byte aligned, as the format asks, whatever a compiler would choose.
__attribute__((used, section(".note.dlopen"), aligned(4)))
const dlopen_note blkid_note = {4, sizeof DLOPEN_METADATA, dlopen_note_type,
                                "FDO", DLOPEN_METADATA};
#undef DLOPEN_METADATA

// Loaded once a run at most; the handle stays for the process's life.
bool load_blkid(blkid_library *library) {
  void *handle = dlopen(blkid_soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr)
    return false;
  bool complete = true;
#define LOOK_UP(member, function)                                              \
  library->member =                                                            \
      reinterpret_cast<decltype(&function)>(dlsym(handle, #function));         \
  complete = complete && library->member != nullptr;
  BLKID_FUNCTIONS(LOOK_UP)
#undef LOOK_UP
  return complete;
}
#endif

// libblkid counts partitions in sectors of 512 bytes, whatever the table's.
constexpr std::uint64_t blkid_sector = 512;
constexpr unsigned large_sector = 4096;

// The start of the region, which the tool reads itself: a read error there
// fails the update, where a prober may take it for "not this type".
constexpr std::size_t start_size = 8192;

// Virtual-disk containers, which libblkid does not know: a record written
// over one destroys the disk inside.
struct container {
  const char *holds;
  std::size_t offset;
  const char *magic;
  std::size_t length;
};

#define CONTAINER(holds, offset, magic)                                        \
  { holds, offset, magic, sizeof magic - 1 }
constexpr container containers[] = {
    CONTAINER("a virtual disk (qcow)", 0, "QFI\xFB\0\0\0\x01"),
    CONTAINER("a virtual disk (qcow2)", 0, "QFI\xFB"),
    CONTAINER("a virtual disk (qed)", 0, "QED\0"),
    CONTAINER("a virtual disk (parallels)", 0, "WithoutFreeSpace"),
    CONTAINER("a virtual disk (parallels)", 0, "WithouFreSpacExt"),
    CONTAINER("a virtual disk (vmdk)", 0, "KDMV"),
    CONTAINER("a virtual disk (vmdk)", 0, "# Disk DescriptorFile"),
    CONTAINER("a virtual disk (vdi)", 64, "\x7F\x10\xDA\xBE"),
    CONTAINER("a virtual disk (vhd)", 0, "conectix"),
    CONTAINER("a virtual disk (vhdx)", 0, "vhdxfile"),
};
#undef CONTAINER

// A fixed VHD is the raw disk with a footer after it.
constexpr char vhd_footer[] = "conectix";
constexpr std::size_t vhd_footer_size = 512;

const char *container_of(const unsigned char *start, std::size_t length) {
  for (const container &c : containers) {
    if (c.offset + c.length <= length &&
        std::memcmp(start + c.offset, c.magic, c.length) == 0)
      return c.holds;
  }
  return nullptr;
}

// A DOS table none of whose four entries has a size lists no partition:
// the kernel reads it as boot code, and so does this tool.
constexpr std::size_t mbr_entries_offset = 446;
constexpr std::size_t mbr_entry_size = 16;
constexpr std::size_t mbr_size_offset = 12;

// Gives the verdict its kind and its line.
__attribute__((format(printf, 3, 4))) void say(verdict *out, finding kind,
                                               const char *format, ...) {
  out->kind = kind;
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(out->reason, sizeof out->reason, format, arguments);
  va_end(arguments);
}

bool dos_table_is_empty(const unsigned char *start, std::size_t length) {
  if (length < 512)
    return false;
  for (std::size_t i = 0; i < 4; i++) {
    const unsigned char *size =
        start + mbr_entries_offset + i * mbr_entry_size + mbr_size_offset;
    if ((size[0] | size[1] | size[2] | size[3]) != 0)
      return false;
  }
  return true;
}

// How a line names what libblkid found: by its usage, with its type.
struct usage_name {
  const char *usage;
  const char *holds;
};

constexpr usage_name usage_names[] = {
    {"filesystem", "a file system"},
    {"raid", "a RAID member"},
    {"crypto", "an encrypted volume"},
};

void name_finding(const char *type, const char *usage, verdict *out) {
  if (std::strcmp(type, "swap") == 0) {
    say(out, finding::holds, "Device holds swap space");
    return;
  }
  const char *holds = "a volume";
  for (const usage_name &name : usage_names) {
    if (usage != nullptr && std::strcmp(usage, name.usage) == 0)
      holds = name.holds;
  }
  // libblkid counts a physical volume as RAID.
  if (std::strcmp(type, "LVM2_member") == 0)
    holds = "an LVM physical volume";
  say(out, finding::holds, "Device holds %s (%s)", holds, type);
}

// One pass of libblkid over the region, as wipefs makes it: superblocks
// whatever their checksums, partition tables, a GPT whose protective MBR is
// gone. Stops at the first finding that counts.
int probe_pass(const blkid_library &blkid, int fd, const region &where,
               unsigned sector_size, bool superblocks,
               const unsigned char *start, std::size_t length, verdict *out) {
  blkid_probe probe = blkid.new_probe();
  if (probe == nullptr)
    return ENOMEM;
  errno = 0;
  int error = 0;
  if (blkid.set_device(probe, fd, static_cast<blkid_loff_t>(where.offset),
                       static_cast<blkid_loff_t>(where.size)) != 0 ||
      (sector_size != 0 && blkid.set_sectorsize(probe, sector_size) != 0) ||
      blkid.enable_superblocks(probe, superblocks) != 0 ||
      blkid.set_superblocks_flags(
          probe, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_USAGE | BLKID_SUBLKS_MAGIC |
                     BLKID_SUBLKS_BADCSUM) != 0 ||
      blkid.enable_partitions(probe, 1) != 0 ||
      blkid.set_partitions_flags(probe, BLKID_PARTS_MAGIC |
                                            BLKID_PARTS_FORCE_GPT) != 0)
    error = failure_errno();
  while (error == 0 && out->reason[0] == '\0') {
    errno = 0;
    const int found = blkid.do_probe(probe);
    if (found == 1)
      break;
    if (found < 0) {
      error = failure_errno();
      break;
    }
    const char *type = nullptr;
    const char *usage = nullptr;
    if (blkid.lookup_value(probe, "PTTYPE", &type, nullptr) == 0) {
      if (std::strcmp(type, "dos") != 0 || !dos_table_is_empty(start, length))
        say(out, finding::holds, "Device holds partitions");
    } else if (blkid.lookup_value(probe, "TYPE", &type, nullptr) == 0) {
      (void)blkid.lookup_value(probe, "USAGE", &usage, nullptr);
      name_finding(type, usage, out);
    }
  }
  blkid.free_probe(probe);
  return error;
}

int has_vhd_footer(int fd, const region &where, bool *found) {
  *found = false;
  if (where.size < 2 * vhd_footer_size || where.size == UINT64_MAX)
    return 0;
  unsigned char footer[sizeof vhd_footer - 1];
  std::size_t length;
  const int error =
      read_at(fd, footer, sizeof footer,
              where.offset + where.size - vhd_footer_size, &length);
  *found = error == 0 && length == sizeof footer &&
           std::memcmp(footer, vhd_footer, sizeof footer) == 0;
  return error;
}

// What every judgement begins with: the start of the region, read by the
// tool itself; a container named from it; and libblkid loaded. A verdict
// in *out stops the caller. lookup: for a partition table, which a footer
// that cannot be read does not stop.
int begin_probe(int fd, const region &where, bool lookup,
                unsigned char (&start)[start_size], std::size_t *length,
                blkid_library *blkid, verdict *out) {
  const std::size_t wanted = where.size < start_size
                                 ? static_cast<std::size_t>(where.size)
                                 : start_size;
  int error = read_at(fd, start, wanted, where.offset, length);
  if (error != 0)
    return error;
  bool footer = false;
  if (*length < wanted)
    say(out, finding::unprobed,
        "Medium cannot be probed: it ends before its size");
  else if (const char *holds = container_of(start, *length))
    say(out, finding::holds, "Device holds %s", holds);
  // The lookup of a table reads no more than the table where it can: a
  // footer that cannot be read is none.
  else if (error = has_vhd_footer(fd, where, &footer); error != 0 && !lookup)
    return error;
  else if (footer)
    say(out, finding::holds, "Device holds a virtual disk (vhd)");
  else if (!load_blkid(blkid))
    say(out, finding::unprobed, "%s", no_blkid);
  return 0;
}

// The region's own bytes, then libblkid: once as the medium's sectors go,
// and for an image once more at 4096-byte sectors, where a GPT of that
// block size lies.
int judge_contents(int fd, const struct stat &status, region where,
                   unsigned sector_size, verdict *out) {
  std::uint64_t end = static_cast<std::uint64_t>(status.st_size);
  if (S_ISBLK(status.st_mode) && ioctl(fd, BLKGETSIZE64, &end) != 0)
    return failure_errno();
  if (where.offset >= end)
    return 0;
  if (where.size > end - where.offset)
    where.size = end - where.offset;
  unsigned char start[start_size];
  std::size_t length;
  blkid_library blkid;
  int error = begin_probe(fd, where, false, start, &length, &blkid, out);
  if (error != 0 || out->reason[0] != '\0')
    return error;
  error = probe_pass(blkid, fd, where, sector_size, true, start, length, out);
  if (error == 0 && out->reason[0] == '\0' && S_ISREG(status.st_mode) &&
      sector_size == 0)
    error =
        probe_pass(blkid, fd, where, large_sector, false, start, length, out);
  return error;
}

// The kernel lists a disk's partitions as the entries of its sysfs directory
// that hold a "partition" file, as the directory of a partition does itself.
int check_kernel_partitions(dev_t device, bool *found) {
  char directory[64];
  std::snprintf(directory, sizeof directory, "/sys/dev/block/%u:%u",
                major(device), minor(device));
  int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Without sysfs only the table tells.
  if (fd < 0)
    return 0;
  // A partition holds none of its own.
  if (faccessat(fd, "partition", F_OK, 0) == 0) {
    (void)close(fd);
    return 0;
  }
  // getdents64 fills a fixed buffer where readdir would allocate one.
  alignas(dirent64) char entries[4096];
  ssize_t n;
  while (!*found && (n = getdents64(fd, entries, sizeof entries)) > 0) {
    // Each entry says how long it is: the next starts d_reclen bytes on.
    for (ssize_t at = 0; at < n && !*found;) {
      const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
      char partition[sizeof entry->d_name + sizeof "/partition"];
      std::snprintf(partition, sizeof partition, "%s/partition", entry->d_name);
      *found = faccessat(fd, partition, F_OK, 0) == 0;
      at += entry->d_reclen;
    }
  }
  const int error = !*found && n < 0 ? failure_errno() : 0;
  (void)close(fd);
  return error;
}

// Raw flash takes a write only after an erase, and a UBI volume only
// through its own update call: the line names what writes them. A UBI
// block device is read-only, so it is not named.
constexpr unsigned mtd_char_major = 90;

void check_character_device(const struct stat &status, verdict *out) {
  char link[64];
  std::snprintf(link, sizeof link, "/sys/dev/char/%u:%u/subsystem",
                major(status.st_rdev), minor(status.st_rdev));
  char target[256];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  target[n > 0 ? n : 0] = '\0';
  const char *subsystem = std::strrchr(target, '/');
  subsystem = subsystem != nullptr ? subsystem + 1 : target;
  if (std::strcmp(subsystem, "mtd") == 0 ||
      (n < 0 && major(status.st_rdev) == mtd_char_major))
    say(out, finding::flash,
        "Device is raw flash: write its block node, "
        "/dev/mtdblock%u",
        minor(status.st_rdev) / 2);
  else if (std::strcmp(subsystem, "ubi") == 0)
    say(out, finding::flash,
        "Device is a UBI volume: write it with ubiupdatevol");
}

// A block device's partitions have nodes of their own, named as the kernel
// names them: sdb2, mmcblk0p2.
void name_partition_node(dev_t device, unsigned n, verdict *out) {
  char link[64];
  std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(device),
                minor(device));
  char target[256];
  const ssize_t length = readlink(link, target, sizeof target - 1);
  target[length > 0 ? length : 0] = '\0';
  const char *name = std::strrchr(target, '/');
  name = name != nullptr ? name + 1 : target;
  const std::size_t end = std::strlen(name);
  if (end == 0) {
    say(out, finding::partition, "Block device: name its partition's node");
    return;
  }
  const bool digit = name[end - 1] >= '0' && name[end - 1] <= '9';
  say(out, finding::partition, "Block device: name its partition, /dev/%s%s%u",
      name, digit ? "p" : "", n);
}

// What the partition list of an image says of partition n, read at one
// sector size. *table is false where there is no table at all.
int list_partition(const blkid_library &blkid, int fd, std::uint64_t end,
                   unsigned sector_size, unsigned n, region *where, bool *table,
                   bool *gpt, verdict *out) {
  *table = false;
  *gpt = false;
  blkid_probe probe = blkid.new_probe();
  if (probe == nullptr)
    return ENOMEM;
  errno = 0;
  int error = 0;
  int found = 1;
  if (blkid.set_device(probe, fd, 0, static_cast<blkid_loff_t>(end)) != 0 ||
      blkid.set_sectorsize(probe, sector_size) != 0 ||
      blkid.enable_superblocks(probe, 0) != 0 ||
      blkid.enable_partitions(probe, 1) != 0 ||
      blkid.set_partitions_flags(probe, 0) != 0 ||
      (found = blkid.do_fullprobe(probe)) < 0)
    error = failure_errno();
  blkid_partlist list = nullptr;
  if (error == 0 && found == 0)
    list = blkid.get_partitions(probe);
  if (list == nullptr) {
    blkid.free_probe(probe);
    return error;
  }
  // A protective MBR without its GPT, at this sector size, is no table.
  blkid_parttable found_table = blkid.get_table(list);
  const char *type =
      found_table != nullptr ? blkid.table_type(found_table) : nullptr;
  if (type == nullptr || std::strcmp(type, "PMBR") == 0) {
    blkid.free_probe(probe);
    return 0;
  }
  *table = true;
  *gpt = std::strcmp(type, "gpt") == 0;
  blkid_partition partition =
      blkid.partition_by_number(list, static_cast<int>(n));
  const blkid_loff_t start =
      partition != nullptr ? blkid.partition_start(partition) : -1;
  const blkid_loff_t size =
      partition != nullptr ? blkid.partition_size(partition) : -1;
  const bool extended =
      partition != nullptr && blkid.partition_is_extended(partition);
  blkid.free_probe(probe);
  if (partition == nullptr) {
    say(out, finding::partition, "No such partition");
    return 0;
  }
  if (extended) {
    say(out, finding::partition,
        "Extended partition: name a logical one, from 5");
    return 0;
  }
  // A table may say anything: what overflows is outside any image.
  constexpr std::uint64_t most_sectors = UINT64_MAX / blkid_sector;
  if (start < 0 || size <= 0 ||
      static_cast<std::uint64_t>(start) > most_sectors ||
      static_cast<std::uint64_t>(size) >
          most_sectors - static_cast<std::uint64_t>(start)) {
    say(out, finding::partition, "Partition lies outside the image");
    return 0;
  }
  where->offset = static_cast<std::uint64_t>(start) * blkid_sector;
  where->size = static_cast<std::uint64_t>(size) * blkid_sector;
  if (where->offset >= end) {
    say(out, finding::partition, "Image ends before partition %u", n);
    return 0;
  }
  // What lies past the image's end is not there to hold a record.
  if (where->size > end - where->offset)
    where->size = end - where->offset;
  return 0;
}

// Whether libblkid finds anything at the start of the region: a file
// system, a volume, a table.
int holds_something(const blkid_library &blkid, int fd, const region &where,
                    bool *holds) {
  unsigned char start[start_size];
  std::size_t length;
  const std::size_t wanted = where.size < start_size
                                 ? static_cast<std::size_t>(where.size)
                                 : start_size;
  int error = read_at(fd, start, wanted, where.offset, &length);
  verdict found{finding::none, ""};
  if (error == 0)
    error = probe_pass(blkid, fd, where, 0, true, start, length, &found);
  *holds = found.reason[0] != '\0';
  return error;
}

// An MBR says nothing of its sector size. Where the image was made for
// 4096-byte sectors, the 512-byte reading puts partition n's record inside
// another partition of the other reading, one that holds something at its
// start where the same partition of the 512-byte reading holds nothing.
int check_other_reading(const blkid_library &blkid, int fd, std::uint64_t end,
                        unsigned n, const region &where,
                        const table_layout &at_512, verdict *out) {
  table_layout at_4096;
  int error = read_table(fd, end, large_sector, false, &at_4096);
  for (unsigned i = 0; error == 0 && i < at_4096.count; i++) {
    if (at_4096.entry[i].start + at_4096.entry[i].size > end)
      return 0;
  }
  for (unsigned i = 0; error == 0 && i < at_4096.count; i++) {
    const table_entry &other = at_4096.entry[i];
    if (other.number == 0 || other.number == n || where.offset < other.start ||
        where.offset + record_length > other.start + other.size)
      continue;
    bool holds = false;
    error = holds_something(blkid, fd, {other.start, other.size}, &holds);
    unsigned same = 0;
    while (same < at_512.count && at_512.entry[same].number != other.number)
      same++;
    bool also = false;
    if (error == 0 && holds && same < at_512.count)
      error = holds_something(
          blkid, fd, {at_512.entry[same].start, at_512.entry[same].size},
          &also);
    if (error == 0 && holds && !also) {
      say(out, finding::partition,
          "Partition %u lies inside partition %u at 4096-byte sectors, "
          "which holds something there: give --sector-size 512 or 4096",
          n, other.number);
      return 0;
    }
  }
  return error;
}

// What the table itself says of partition n's place, read by the tool: the
// kernel's, inside the image, over nothing else. guessed: the sector size
// was not given.
int check_place(const blkid_library &blkid, int fd, std::uint64_t end,
                unsigned n, unsigned size, bool guessed, bool gpt,
                const region &where, verdict *out) {
  table_layout layout;
  int error = read_table(fd, end, size, gpt, &layout);
  if (error != 0)
    return error;
  check_partition_place(layout, n, where, end, size, out);
  if (out->reason[0] != '\0' || !guessed || gpt)
    return 0;
  return check_other_reading(blkid, fd, end, n, where, layout, out);
}

} // namespace

int judge_medium(int fd, const struct stat &status, const region &where,
                 unsigned sector_size, verdict *out) {
  out->kind = finding::none;
  out->reason[0] = '\0';
  if (S_ISCHR(status.st_mode)) {
    check_character_device(status, out);
    return 0;
  }
  if (!S_ISBLK(status.st_mode) && !S_ISREG(status.st_mode))
    return 0;
  bool whole = false;
  int read_only = 0;
  int error = 0;
  if (S_ISBLK(status.st_mode)) {
    if (ioctl(fd, BLKROGET, &read_only) != 0)
      read_only = 0;
    if (!read_only)
      error = check_kernel_partitions(status.st_rdev, &whole);
  }
  if (error == 0 && read_only)
    say(out, finding::read_only, "%s", std::strerror(EROFS));
  else if (error == 0 && whole)
    say(out, finding::holds, "Device holds partitions");
  else if (error == 0)
    error = judge_contents(fd, status, where, sector_size, out);
  return error;
}

int find_partition(int fd, unsigned n, unsigned sector_size, region *where,
                   verdict *out) {
  out->kind = finding::none;
  out->reason[0] = '\0';
  struct stat status;
  if (fstat(fd, &status) != 0)
    return failure_errno();
  if (S_ISBLK(status.st_mode)) {
    name_partition_node(status.st_rdev, n, out);
    return 0;
  }
  const std::uint64_t end = static_cast<std::uint64_t>(status.st_size);
  // A container's partitions lie inside the disk it holds, not in the file.
  unsigned char start[start_size];
  std::size_t length;
  blkid_library blkid;
  int error = begin_probe(fd, {0, end}, true, start, &length, &blkid, out);
  if (error != 0 || out->reason[0] != '\0')
    return error;
  bool table;
  bool gpt;
  const unsigned size = sector_size ? sector_size : 512;
  error = list_partition(blkid, fd, end, size, n, where, &table, &gpt, out);
  if (error != 0 || (table && out->reason[0] != '\0'))
    return error;
  if (table)
    return check_place(blkid, fd, end, n, size, sector_size == 0, gpt, *where,
                       out);
  // Nothing at 512 bytes a sector: a GPT of 4096-byte blocks says so itself.
  if (sector_size == 0) {
    verdict at_large{finding::none, ""};
    error = list_partition(blkid, fd, end, large_sector, n, where, &table, &gpt,
                           &at_large);
    if (error != 0)
      return error;
    if (table && gpt) {
      *out = at_large;
      if (out->reason[0] != '\0')
        return 0;
      return check_place(blkid, fd, end, n, large_sector, false, true, *where,
                         out);
    }
  }
  say(out, finding::partition, "No partition table");
  return 0;
}
