#ifndef FACTORY_TABLE_H
#define FACTORY_TABLE_H

#include "medium.h"

#include <cstdint>

// A partition table read by the tool itself, as the kernel reads it: where
// each numbered partition lies, and the table's own sectors. libblkid finds
// the partition; this reading checks that the place is the kernel's and
// overlaps nothing, whichever libblkid is installed.

constexpr unsigned most_table_entries = 256;

struct table_entry {
  std::uint64_t start; // bytes
  std::uint64_t size;  // bytes
  unsigned number;     // as the kernel numbers it; 0 for an extended one
  unsigned container;  // a logical one's extended partition, by index + 1
};

struct table_layout {
  unsigned count = 0;
  table_entry entry[most_table_entries];
  // The MBR, the EBRs, the GPT headers and their entry arrays.
  unsigned reserved_count = 0;
  region reserved[most_table_entries + 8];
  // Why the kernel lists none of the table's partitions, where it does not.
  const char *unlisted = nullptr;
};

// Reads the DOS table (gpt false) or the GPT of the image open at fd, end
// bytes long, at sector_size bytes a sector.
int read_table(int fd, std::uint64_t end, unsigned sector_size, bool gpt,
               table_layout *out);

// Checks that partition n lies at where as the kernel reads the table, in
// the image, inside its extended partition if logical, and over neither
// another partition nor the table's own sectors; a reason in *out if not.
void check_partition_place(const table_layout &layout, unsigned n,
                           const region &where, std::uint64_t end,
                           unsigned sector_size, verdict *out);

#endif
