/*
 * Repeats a system call until the full length is transferred, input ends or the call fails, and
 * gives a failure back as a nonzero errno value.
 */
#include "util.h"

#include <cerrno>

#include <sys/types.h>
#include <unistd.h>

int failure_errno() { return errno != 0 ? errno : EIO; }

int read_at(int fd, unsigned char *buffer, std::size_t length,
            std::uint64_t offset, std::size_t *count) {
  *count = 0;
  while (*count < length) {
    // The offset grows by what has been read; at current_offset the descriptor's own position
    // advances instead.
    ssize_t n = offset == current_offset
                    ? read(fd, buffer + *count, length - *count)
                    : pread(fd, buffer + *count, length - *count,
                            static_cast<off_t>(offset + *count));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return failure_errno();
    if (n == 0)
      return 0;
    *count += static_cast<std::size_t>(n);
  }
  return 0;
}

int write_fully(int fd, const void *data, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    // A write that returns 0 sets no errno; clearing it makes that case EIO, not some earlier
    // call's error.
    errno = 0;
    ssize_t n =
        write(fd, static_cast<const char *>(data) + done, length - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return failure_errno();
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

bool same_inode(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
