#ifndef FACTORY_TARGET_H
#define FACTORY_TARGET_H

#include "medium.h"
#include "record.h"

#include <cstddef>
#include <cstdint>

#include <sys/stat.h>

// The file a run works on: opened once, and from then on loaded, judged,
// locked, written and read back through that one descriptor.

// The longest path, with its terminator.
constexpr std::size_t path_size = 128;

// Where the record lies in the path: at its start, or at the start of
// partition n of the image at it (--partition), and how far it may go.
struct place {
  region where{0, UINT64_MAX};
  unsigned partition = 0;
  unsigned sector_size = 0;
  // -m --port: the address of that port of the unit's block.
  unsigned port = 0;
};

struct target {
  const char *path = nullptr;
  int fd = -1;
  // The directory of a file this run created, synced with it; -1 otherwise.
  int directory = -1;
  struct stat status {};
  // The error of the open for writing, where only a read-only one worked:
  // the update judges the file, then fails at its open.
  int write_error = 0;
  // The path names nothing yet: a dry run checked that it could create it.
  bool absent = false;
  // This run created the file, empty.
  bool created = false;
};

// What the path held. The end of the file before a whole record is no
// record; a read that fails is an error, never mistaken for an unset unit.
enum class load_status {
  valid,
  bad_crc,
  erased,
  no_device,
  short_read,
  open_failed,
  read_failed,
  // --partition names none that can hold a record.
  no_partition,
  // The settings file, read without -p, cannot be used.
  no_settings
};

bool holds_fields(load_status status);
bool is_load_error(load_status status);

// The page an update reads, writes the record into and verifies: the first
// 4096 bytes, or up to the end of a shorter medium.
constexpr std::size_t page_size = 4096;
std::size_t page_length(const region &where);

// Opens path for a read action. ENOENT and ENODEV come back as such.
int open_for_reading(const char *path, target *t);
// Opens path for an update, never blocking; create: a missing path becomes
// a new file (not under /dev). A dry run (no_act) opens nothing for
// writing and creates nothing. A FIFO comes back as ENXIO, as a socket
// does from the open itself.
int open_for_update(const char *path, bool create, bool no_act, target *t);
void close_target(target *t);
// A file this run created that is still empty, removed: an update that
// wrote nothing leaves nothing.
void remove_created_file(const target &t);

// Points at at partition at->partition of the image open as t: 0 with a
// reason in *fault where none can hold a record, or an error.
int locate_partition(const target &t, place *at, verdict *fault);

// Waits, within a bound, for another update's lock on the target.
int lock_target(const target &t);

// Reads up to length bytes at where, at least a record's; *tail_error is
// that of the bytes after the record, which only an update reads.
load_status load_record(const target &t, const region &where,
                        unsigned char *buffer, std::size_t length,
                        std::size_t *count, int *error, int *tail_error);

// A dry run's last check: that the target would open for writing, or that
// its directory would take a new file.
int check_writable(const target &t);

// Writes and syncs the record at where, and a new file's directory; *step
// becomes "sync" once the write is in.
int store_record(const target &t, const region &where, const void *record,
                 std::size_t length, const char **step);

// Reads the page back past the page cache into buffer (page_size bytes,
// aligned to them).
int read_back(const target &t, const region &where, unsigned char *buffer,
              std::size_t *count);

// Whether the path still leads to the target's file.
bool path_leads_to_target(const target &t);

// Under a limit on the size of files shorter than the record, the write
// would stop part way and leave half the old record and half the new one.
bool record_fits_file_size_limit(const region &where);

#endif
