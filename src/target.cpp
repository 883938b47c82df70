#include "target.h"

#include "record.h"
#include "util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace {

// A record file that an update creates: read and write for all, less the
// umask.
constexpr mode_t new_file_mode = 0666;
// Never blocking, so that a FIFO at the path cannot hold the open; and
// exclusive: Linux gives a block device to one exclusive opener, and to none
// while it is mounted or otherwise in use (EBUSY), and ignores the flag for
// other files.
constexpr int update_flags = O_EXCL | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// A FIFO holds no record, and reading one could wait for ever; a socket
// does not open at all.
bool holds_no_record(const struct stat &status) {
  return S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode);
}

// Takes fd as the target's, once it is a file that can hold a record.
int adopt(int fd, target *t) {
  t->fd = fd;
  if (fstat(fd, &t->status) != 0)
    return failure_errno();
  if (holds_no_record(t->status))
    return ENXIO;
  // A character device is read and written as a blocking one.
  if (S_ISCHR(t->status.st_mode)) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
      return failure_errno();
  }
  return 0;
}

// Whether /dev, or a directory under it, would hold a new file: the walk
// goes up from the directory itself, past whatever links and ".." led
// there, to /dev or the root.
int check_place_for_new_file(int directory) {
  struct stat device_directory;
  if (stat("/dev", &device_directory) != 0)
    return errno == ENOENT ? 0 : failure_errno();
  struct stat here;
  if (fstat(directory, &here) != 0)
    return failure_errno();
  int fd = -1;
  int error = 0;
  while (!same_inode(here, device_directory)) {
    int up =
        openat(fd < 0 ? directory : fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat above;
    if (up < 0 || fstat(up, &above) != 0)
      error = failure_errno();
    if (fd >= 0)
      (void)close(fd);
    fd = up;
    // The root is its own parent.
    if (error != 0 || same_inode(above, here))
      break;
    here = above;
  }
  if (fd >= 0)
    (void)close(fd);
  if (error != 0)
    return error;
  return same_inode(here, device_directory) ? ENOENT : 0;
}

// The path's last name, and the directory that holds it as typed: "/" for a
// name in the root, "." for a bare name.
const char *split_path(const char *path, char (&directory)[path_size]) {
  copy_field(directory, sizeof directory, path);
  char *slash = std::strrchr(directory, '/');
  if (slash == nullptr) {
    copy_field(directory, sizeof directory, ".");
    return path;
  }
  const char *name = path + (slash - directory) + 1;
  slash[slash == directory ? 1 : 0] = '\0';
  return name;
}

// Creates the path's file through one descriptor of its directory, so that
// the directory judged is the one that gets the file and is synced: a
// directory swapped for a link meanwhile changes nothing.
int create_file(const char *path, target *t) {
  char parent[path_size];
  const char *name = split_path(path, parent);
  t->directory = open(parent, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (t->directory < 0)
    return failure_errno();
  int error = check_place_for_new_file(t->directory);
  int fd = -1;
  if (error == 0) {
    fd = openat(t->directory, name,
                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                new_file_mode);
    error = fd < 0 ? failure_errno() : 0;
    t->created = fd >= 0;
  }
  // Another writer created it first: that file is updated.
  if (error == EEXIST) {
    fd = openat(t->directory, name, O_RDWR | update_flags);
    error = fd < 0 ? failure_errno() : 0;
    // The name is there but leads nowhere: a dangling symbolic link, which
    // is refused rather than followed to create its target.
    if (error == ENOENT)
      error = EEXIST;
  }
  if (error != 0)
    return error;
  return adopt(fd, t);
}

// What a dry run checks where the write would create the file: the place,
// the directory's permission, and that the name is free.
int check_new_file(const char *path, target *t) {
  char parent[path_size];
  const char *name = split_path(path, parent);
  const int directory = open(parent, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0)
    return failure_errno();
  int error = check_place_for_new_file(directory);
  if (error == 0 && faccessat(directory, ".", W_OK | X_OK, AT_EACCESS) != 0)
    error = failure_errno();
  // Something is there, though it opens as nothing: a dangling link, which
  // the write refuses.
  struct stat status;
  if (error == 0 && fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0)
    error = EEXIST;
  (void)close(directory);
  t->absent = error == 0;
  return error;
}

bool same_file(const struct stat &a, const struct stat &b) {
  if (S_ISBLK(a.st_mode) || S_ISCHR(a.st_mode))
    return (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) &&
           a.st_rdev == b.st_rdev;
  return same_inode(a, b);
}

// A read that crosses another process's write of the record can return a
// mix of both records, so a mismatch is damage only when every read shows
// it. Against a writer that never pauses a read tears one time in ten or so
// here, and two torn reads may tear alike: eight reads, not two that agree.
// Reads back to back may keep step with such a writer on another core, and
// all tear (one verdict in a thousand and more on two loaded cores): those
// after the eighth are a millisecond apart, out of step with it. Only a
// damaged record waits for them.
constexpr int quick_record_reads = 8;
constexpr int record_reads = 32;
constexpr timespec between_record_reads = {0, 1000 * 1000};

// read(2), not pread: a character device may have no positioned read.
load_status read_record(int fd, off_t offset, unsigned char *buffer,
                        std::size_t *count, int *error) {
  for (int reads = 1;; reads++) {
    if (reads > quick_record_reads)
      (void)nanosleep(&between_record_reads, nullptr);
    *error = read_at(fd, buffer, record_length, current_offset, count);
    if (*error != 0)
      return load_status::read_failed;
    if (*count < record_length)
      return load_status::short_read;
    if (record_is_valid(buffer))
      return load_status::valid;
    // What cannot be read from its start again is judged as first read.
    if (reads == record_reads || lseek(fd, offset, SEEK_SET) != offset)
      return record_is_erased(buffer) ? load_status::erased
                                      : load_status::bad_crc;
  }
}

// A file system may serve direct reads of a file from its cached pages
// (ext4 with data=journal, btrfs), so a file's pages are dropped before
// either read back, and a partition's before a plain one: those of the
// record's page alone, so that an image stays in the cache.
int drop_cached_pages(const target &t, const region &where,
                      bool partition_too) {
  if (!S_ISREG(t.status.st_mode) &&
      !(partition_too && S_ISBLK(t.status.st_mode)))
    return 0;
  const std::uint64_t first = where.offset / page_size * page_size;
  const std::uint64_t end = where.offset + page_length(where);
  return posix_fadvise(t.fd, static_cast<off_t>(first),
                       static_cast<off_t>(end - first), POSIX_FADV_DONTNEED);
}

// Updates are one at a time on a target: each holds an exclusive lock on
// it from the load to the read-back, waiting at most this long for another
// update's. Readers take none.
constexpr int lock_wait_ms = 10000;

} // namespace

bool holds_fields(load_status status) {
  return status == load_status::valid || status == load_status::bad_crc;
}

bool is_load_error(load_status status) {
  return status == load_status::open_failed ||
         status == load_status::read_failed;
}

std::size_t page_length(const region &where) {
  return where.size < page_size ? static_cast<std::size_t>(where.size)
                                : page_size;
}

int open_for_reading(const char *path, target *t) {
  t->path = path;
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return failure_errno();
  return adopt(fd, t);
}

int open_for_update(const char *path, bool create, bool no_act, target *t) {
  t->path = path;
  int fd = open(path, (no_act ? O_RDONLY : O_RDWR) | update_flags);
  if (fd >= 0)
    return adopt(fd, t);
  // What cannot be opened for writing is still judged, and the guard still
  // checked, before the update fails at its open.
  if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY) {
    t->write_error = errno;
    fd = open(path, O_RDONLY | update_flags);
    return fd < 0 ? failure_errno() : adopt(fd, t);
  }
  if (errno != ENOENT || !create)
    return failure_errno();
  return no_act ? check_new_file(path, t) : create_file(path, t);
}

void remove_created_file(const target &t) {
  if (!t.created)
    return;
  char parent[path_size];
  const char *name = split_path(t.path, parent);
  struct stat now;
  if (fstatat(t.directory, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_inode(now, t.status) && now.st_size == 0)
    (void)unlinkat(t.directory, name, 0);
}

void close_target(target *t) {
  // What was written was synced and read back: a failed close loses nothing.
  if (t->fd >= 0)
    (void)close(t->fd);
  if (t->directory >= 0)
    (void)close(t->directory);
  t->fd = t->directory = -1;
}

int locate_partition(const target &t, place *at, verdict *fault) {
  region where{};
  const int error =
      find_partition(t.fd, at->partition, at->sector_size, &where, fault);
  if (error != 0 || fault->reason[0] != '\0')
    return error;
  if (where.size < record_length) {
    std::snprintf(fault->reason, sizeof fault->reason,
                  "Partition smaller than a record");
    return 0;
  }
  at->where = where;
  return 0;
}

int lock_target(const target &t) {
  for (int waited = 0;; waited += 10) {
    if (flock(t.fd, LOCK_EX | LOCK_NB) == 0)
      return 0;
    if (errno != EWOULDBLOCK && errno != EINTR)
      return failure_errno();
    if (waited >= lock_wait_ms)
      return EWOULDBLOCK;
    const timespec pause = {0, 10 * 1000 * 1000};
    (void)nanosleep(&pause, nullptr);
  }
}

load_status load_record(const target &t, const region &where,
                        unsigned char *buffer, std::size_t length,
                        std::size_t *count, int *error, int *tail_error) {
  *count = 0;
  *error = 0;
  *tail_error = 0;
  const off_t offset = static_cast<off_t>(where.offset);
  if (offset != 0 && lseek(t.fd, offset, SEEK_SET) != offset) {
    *error = failure_errno();
    return load_status::read_failed;
  }
  load_status status = read_record(t.fd, offset, buffer, count, error);
  // A file this run created is missing, unless another update wrote it
  // before this one took the lock.
  if (t.created && status == load_status::short_read && *count == 0)
    status = load_status::no_device;
  // The bytes after a whole record are the rest of the page an update
  // verifies.
  std::size_t tail = 0;
  if (*count == record_length && length > record_length)
    *tail_error = read_at(t.fd, buffer + record_length, length - record_length,
                          current_offset, &tail);
  *count += tail;
  return status;
}

int check_writable(const target &t) {
  if (t.absent)
    return 0;
  if (faccessat(t.fd, "", W_OK, AT_EMPTY_PATH | AT_EACCESS) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS)
    return failure_errno();
  // A kernel before faccessat2 asks the descriptor's own link in /proc.
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", t.fd);
  return faccessat(AT_FDCWD, link, W_OK, AT_EACCESS) == 0 ? 0 : failure_errno();
}

int store_record(const target &t, const region &where, const void *record,
                 std::size_t length, const char **step) {
  const off_t offset = static_cast<off_t>(where.offset);
  int error = lseek(t.fd, offset, SEEK_SET) == offset
                  ? write_fully(t.fd, record, length)
                  : failure_errno();
  // What fails from here on failed to make the write last.
  if (error != 0)
    return error;
  *step = "sync";
  // A special file that cannot be synced (EINVAL) has nothing more to
  // flush.
  if (fsync(t.fd) != 0 && errno != EINVAL)
    return failure_errno();
  // A file this run created exists after a power cut only once the
  // directory entry that names it is on the disk too.
  if (t.directory < 0)
    return 0;
  const int directory =
      openat(t.directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0)
    return failure_errno();
  if (fsync(directory) != 0 && errno != EINVAL)
    error = failure_errno();
  if (close(directory) != 0 && error == 0)
    error = failure_errno();
  return error;
}

// Direct I/O is switched on for the one descriptor, so that what is read
// back is the file written; where it is refused, the plain read comes from
// the medium if the kernel lets go of the pages.
int read_back(const target &t, const region &where, unsigned char *buffer,
              std::size_t *count) {
  *count = 0;
  const int flags = fcntl(t.fd, F_GETFL);
  if (flags < 0)
    return failure_errno();
  int error = fcntl(t.fd, F_SETFL, flags | O_DIRECT) == 0 ? 0 : failure_errno();
  if (error == 0)
    error = drop_cached_pages(t, where, false);
  if (error == 0)
    error = read_at(t.fd, buffer, page_length(where), where.offset, count);
  if (error != EINVAL)
    return error;
  if (fcntl(t.fd, F_SETFL, flags) != 0)
    return failure_errno();
  error = drop_cached_pages(t, where, true);
  if (error != 0)
    return error;
  return read_at(t.fd, buffer, page_length(where), where.offset, count);
}

bool path_leads_to_target(const target &t) {
  struct stat now;
  return stat(t.path, &now) == 0 && same_file(now, t.status);
}

bool record_fits_file_size_limit(const region &where) {
  rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0)
    return true;
  return limit.rlim_cur == RLIM_INFINITY ||
         limit.rlim_cur >= where.offset + record_length;
}
