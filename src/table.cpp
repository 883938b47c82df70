/*
 * Reads a DOS or GPT partition table from an image into one flat layout, then judges a single
 * partition against it. read_table resets the layout and picks the reader; both readers append
 * through add_entry and add_reserved, and the DOS one goes down into read_logicals at an extended
 * entry. Sector numbers become byte offsets as they are stored, so the later checks compare bytes
 * alone. check_partition_place needs a layout that read_table has filled; it stops at its first
 * objection and leaves the verdict untouched if it has none.
 */
#include "table.h"

#include "record.h"
#include "util.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Four 16-byte entries from byte 446 end at 446 + 4 * 16 = 510, where the two signature bytes
// begin. The three offsets after these count from the start of an entry.
constexpr std::size_t mbr_entries_offset = 446;
constexpr std::size_t mbr_entry_size = 16;
constexpr std::size_t mbr_type_offset = 4;
constexpr std::size_t mbr_start_offset = 8;
constexpr std::size_t mbr_size_offset = 12;
// Numbers 1 to 4 belong to the four MBR slots, even to empty ones.
constexpr unsigned first_logical = 5;

constexpr char gpt_signature[] = "EFI PART";
constexpr std::size_t gpt_header_size_offset = 12;
constexpr std::size_t gpt_header_crc_offset = 16;
constexpr std::size_t gpt_my_lba_offset = 24;
constexpr std::size_t gpt_alternate_lba_offset = 32;
constexpr std::size_t gpt_entries_lba_offset = 72;
constexpr std::size_t gpt_entry_count_offset = 80;
constexpr std::size_t gpt_entry_size_offset = 84;
constexpr std::size_t gpt_entry_first_offset = 32;
constexpr std::size_t gpt_entry_last_offset = 40;
constexpr std::size_t gpt_least_header = 92;
constexpr std::size_t gpt_least_entry = 128;

std::uint64_t get_le64(const unsigned char *bytes) {
  // The low half comes first on disk; the high half is widened before the shift, since a 32-bit
  // value cannot be shifted by 32.
  return get_le32(bytes) | static_cast<std::uint64_t>(get_le32(bytes + 4))
                               << 32;
}

__attribute__((format(printf, 2, 3))) void say(verdict *out, const char *format,
                                               ...) {
  out->kind = finding::partition;
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(out->reason, sizeof out->reason, format, arguments);
  va_end(arguments);
}

// A sector at a byte offset; false where the image ends before it.
int read_sector(int fd, std::uint64_t offset, unsigned size,
                unsigned char *sector, bool *whole) {
  std::size_t count;
  // A read cut short by the image's end gives 0 with *whole false, so a caller must test both
  // before it uses the sector.
  const int error = read_at(fd, sector, size, offset, &count);
  *whole = error == 0 && count == size;
  return error;
}

void add_reserved(table_layout *out, std::uint64_t offset, std::uint64_t size) {
  if (out->reserved_count < sizeof out->reserved / sizeof out->reserved[0])
    out->reserved[out->reserved_count++] = {offset, size};
}

bool add_entry(table_layout *out, table_entry entry) {
  // A full layout is no read error: the readers stop there, return 0 and keep what they have
  // gathered.
  if (out->count == most_table_entries)
    return false;
  out->entry[out->count++] = entry;
  return true;
}

bool is_extended_type(unsigned char type) {
  return type == 0x05 || type == 0x0F || type == 0x85;
}

struct dos_slot {
  unsigned char type;
  std::uint64_t start; // sectors
  std::uint64_t size;  // sectors
};

dos_slot slot_of(const unsigned char *sector, unsigned i) {
  const unsigned char *entry = sector + mbr_entries_offset + i * mbr_entry_size;
  return {entry[mbr_type_offset], get_le32(entry + mbr_start_offset),
          get_le32(entry + mbr_size_offset)};
}

// The logical partitions of the extended partition at container, numbered
// on from *next, as the kernel walks them: every EBR's data entries, the
// third and fourth only where they fit, then its first link. A chain that
// loops is followed as far as the kernel follows it.
int read_logicals(int fd, unsigned size, unsigned container, unsigned *next,
                  table_layout *out) {
  // container is an index + 1, so the extended entry must already be in the layout.
  const std::uint64_t first = out->entry[container - 1].start;
  const std::uint64_t first_size = out->entry[container - 1].size;
  std::uint64_t here = first;
  std::uint64_t here_size = first_size;
  unsigned char sector[4096];
  // The bound is needed besides the full layout: a looping chain of EBRs without data entries
  // would add nothing and never end.
  for (unsigned links = 0; links < most_table_entries; links++) {
    bool whole;
    const int error = read_sector(fd, here, size, sector, &whole);
    if (error != 0 || !whole || sector[510] != 0x55 || sector[511] != 0xAA)
      return error;
    add_reserved(out, here, size);
    for (unsigned i = 0; i < 4; i++) {
      const dos_slot slot = slot_of(sector, i);
      if (slot.size == 0 || is_extended_type(slot.type))
        continue;
      const std::uint64_t offset = slot.start * size;
      const std::uint64_t length = slot.size * size;
      if (i >= 2 && (offset + length > here_size || here + offset < first ||
                     here + offset + length > first + first_size))
        continue;
      // *next moves on only here, so skipped slots leave no gap in the numbers, and a second
      // extended partition carries on from the first.
      if (!add_entry(out, {here + offset, length, (*next)++, container}))
        return 0;
    }
    unsigned link = 0;
    while (link < 4 && (slot_of(sector, link).size == 0 ||
                        !is_extended_type(slot_of(sector, link).type)))
      link++;
    if (link == 4)
      return 0;
    // Links count from the start of the extended partition, data entries from their own EBR. With
    // the extended partition at sector 2048, a link of 4096 leads to the EBR at sector 6144, and a
    // data entry there with start 2048 lies at sector 8192.
    here = first + slot_of(sector, link).start * size;
    here_size = slot_of(sector, link).size * size;
  }
  return 0;
}

int read_dos(int fd, unsigned size, table_layout *out) {
  unsigned char sector[4096];
  bool whole;
  int error = read_sector(fd, 0, size, sector, &whole);
  if (error != 0 || !whole)
    return error;
  add_reserved(out, 0, size);
  unsigned next = first_logical;
  for (unsigned i = 0; i < 4 && error == 0; i++) {
    const dos_slot slot = slot_of(sector, i);
    if (slot.size == 0)
      continue;
    const bool extended = is_extended_type(slot.type);
    // The number follows the slot, not the order found: a table with only its third slot filled
    // has partition 3. An extended entry gets 0, so a search for a numbered partition passes it
    // by.
    if (!add_entry(out, {slot.start * size, slot.size * size,
                         extended ? 0 : i + 1, 0}))
      return 0;
    // Right after add_entry, out->count is the new entry's index + 1, the form read_logicals
    // takes.
    if (extended)
      error = read_logicals(fd, size, out->count, &next, out);
  }
  return error;
}

// A GPT header at lba whose signature and CRC hold.
bool read_gpt_header(int fd, std::uint64_t lba, unsigned size,
                     unsigned char *header) {
  bool whole;
  // A failed read counts as an invalid header, not as an error, so that the other copy can still
  // serve.
  if (read_sector(fd, lba * size, size, header, &whole) != 0 || !whole ||
      std::memcmp(header, gpt_signature, 8) != 0)
    return false;
  const std::uint32_t length = get_le32(header + gpt_header_size_offset);
  // The upper bound keeps the CRC inside the one sector that was read.
  if (length < gpt_least_header || length > size)
    return false;
  const std::uint32_t stored = get_le32(header + gpt_header_crc_offset);
  // The CRC is computed with its own field as zero, so the stored value has to be taken out first.
  std::memset(header + gpt_header_crc_offset, 0, 4);
  return crc32(0, header, length) == stored;
}

void reserve_gpt(const unsigned char *header, unsigned size,
                 table_layout *out) {
  const std::uint64_t entries = get_le32(header + gpt_entry_count_offset);
  // The array is rounded up to whole sectors: 130 entries of 128 bytes are 16640 bytes, which
  // reserve 5 sectors of 4096, or 20480 bytes.
  const std::uint64_t bytes =
      entries * get_le32(header + gpt_entry_size_offset);
  add_reserved(out, get_le64(header + gpt_my_lba_offset) * size, size);
  add_reserved(out, get_le64(header + gpt_entries_lba_offset) * size,
               (bytes + size - 1) / size * size);
}

int read_gpt(int fd, std::uint64_t end, unsigned size, table_layout *out) {
  add_reserved(out, 0, size);
  unsigned char primary[4096];
  unsigned char backup[4096];
  // read_table has made sure that end holds at least one sector; otherwise this would wrap around.
  const std::uint64_t last = end / size - 1;
  const bool has_primary = read_gpt_header(fd, 1, size, primary);
  const std::uint64_t alternate =
      has_primary ? get_le64(primary + gpt_alternate_lba_offset) : last;
  const bool has_backup = read_gpt_header(fd, alternate, size, backup);
  if (!has_primary && !has_backup)
    return 0;
  // The kernel looks for the backup where the primary says it is, and
  // only with the gpt option at the disk's last block.
  if (!has_primary)
    out->unlisted = "The GPT's primary header is damaged: the kernel lists "
                    "no partition";
  if (has_primary)
    reserve_gpt(primary, size, out);
  if (has_backup)
    reserve_gpt(backup, size, out);
  // The primary's place, where only the backup is left.
  if (!has_primary)
    add_reserved(out, size, size);
  const unsigned char *header = has_primary ? primary : backup;
  const std::uint32_t count = get_le32(header + gpt_entry_count_offset);
  const std::uint32_t entry_size = get_le32(header + gpt_entry_size_offset);
  if (entry_size < gpt_least_entry)
    return 0;
  const std::uint64_t array = get_le64(header + gpt_entries_lba_offset) * size;
  for (std::uint32_t i = 0; i < count && i < most_table_entries; i++) {
    unsigned char entry[gpt_least_entry];
    std::size_t read;
    // Only the first 128 bytes of an entry are read, but the step is the header's entry size: with
    // 256-byte entries, entry 2 is read at array + 512.
    const int error = read_at(fd, entry, sizeof entry,
                              array + std::uint64_t{i} * entry_size, &read);
    if (error != 0 || read < sizeof entry)
      return error;
    static const unsigned char unused[16] = {};
    const std::uint64_t first = get_le64(entry + gpt_entry_first_offset);
    const std::uint64_t final = get_le64(entry + gpt_entry_last_offset);
    // The last sector is inclusive: 2048 to 4095 is 2048 sectors. The bound on final keeps (final
    // + 1) * size within 64 bits, and so both products below.
    if (std::memcmp(entry, unused, sizeof unused) == 0 || final < first ||
        final >= UINT64_MAX / size)
      continue;
    // The number is the place in the array, so unused entries before this one still count.
    if (!add_entry(out, {first * size, (final - first + 1) * size, i + 1, 0}))
      return 0;
  }
  return 0;
}

bool overlap(std::uint64_t a, std::uint64_t a_size, std::uint64_t b,
             std::uint64_t b_size) {
  // Ranges are half-open: one that ends at byte 1000 does not overlap one that starts there.
  return a < b + b_size && b < a + a_size;
}

const char *table_part_name(const table_layout &layout, unsigned i) {
  return layout.entry[i].number == 0 ? "extended partition" : "partition";
}

} // namespace

int read_table(int fd, std::uint64_t end, unsigned sector_size, bool gpt,
               table_layout *out) {
  out->count = 0;
  out->reserved_count = 0;
  out->unlisted = nullptr;
  // The readers' sector buffers are 4096 bytes. What is refused here leaves an empty layout, in
  // which no partition number is found.
  if (sector_size > 4096 || end < sector_size)
    return 0;
  return gpt ? read_gpt(fd, end, sector_size, out)
             : read_dos(fd, sector_size, out);
}

void check_partition_place(const table_layout &layout, unsigned n,
                           const region &where, std::uint64_t end,
                           unsigned sector_size, verdict *out) {
  if (layout.unlisted != nullptr) {
    say(out, "%s", layout.unlisted);
    return;
  }
  unsigned self = 0;
  while (self < layout.count && layout.entry[self].number != n)
    self++;
  if (self == layout.count || layout.entry[self].start != where.offset) {
    say(out, "The kernel numbers partition %u otherwise", n);
    return;
  }
  const table_entry &target = layout.entry[self];
  for (unsigned i = 0; i < layout.count; i++) {
    const table_entry &other = layout.entry[i];
    // This applies to each entry the loop reaches, not just the target: one that runs past the
    // image suggests the table was read at the wrong sector size.
    if (other.start + other.size > end) {
      say(out, "Partition table ends past the image at %u-byte sectors",
          sector_size);
      return;
    }
    // A logical partition necessarily overlaps its own extended one, which is checked for
    // containment below instead. For a container of 0 the second test never matches.
    if (i == self || i + 1 == target.container)
      continue;
    if (overlap(target.start, target.size, other.start, other.size)) {
      if (other.number != 0)
        say(out, "Partition %u overlaps partition %u", n, other.number);
      else
        say(out, "Partition %u overlaps an %s", n, table_part_name(layout, i));
      return;
    }
  }
  if (target.container != 0) {
    const table_entry &container = layout.entry[target.container - 1];
    if (target.start < container.start ||
        target.start + target.size > container.start + container.size) {
      say(out, "Partition %u lies outside its extended partition", n);
      return;
    }
  }
  for (unsigned i = 0; i < layout.reserved_count; i++) {
    if (overlap(target.start, target.size, layout.reserved[i].offset,
                layout.reserved[i].size)) {
      say(out, "Partition %u overlaps the partition table", n);
      return;
    }
  }
}
