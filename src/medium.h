#ifndef FACTORY_MEDIUM_H
#define FACTORY_MEDIUM_H

#include <cstddef>
#include <cstdint>

#include <sys/stat.h>

// What stands in the way of a record: its kind, and its line, an empty text
// where nothing does.
enum class finding {
  none,
  holds,     // a file system, a table, a volume, a container
  read_only, // a read-only device
  flash,     // raw flash or a UBI volume, written by other means
  unprobed,  // what it holds cannot be told
  partition  // no partition of that number can hold a record
};

struct verdict {
  finding kind;
  char reason[160];
};

// Where a record lies in the file at a path: the bytes from offset, size of
// them (UINT64_MAX: to the end).
struct region {
  std::uint64_t offset;
  std::uint64_t size;
};

// A sector size of 0 is the medium's own: a block device's logical one, or
// 512 for an image, with a GPT of 4096-byte blocks found too.

// Judges the medium open at fd, whose fstat is status, before an update
// writes it: a medium that holds something else, is read-only, or takes no
// write in place gets a reason.
int judge_medium(int fd, const struct stat &status, const region &where,
                 unsigned sector_size, verdict *out);

// Finds partition n of the image open at fd, as the kernel numbers it, and
// the bytes of it that the image holds.
int find_partition(int fd, unsigned n, unsigned sector_size, region *where,
                   verdict *out);

#endif
