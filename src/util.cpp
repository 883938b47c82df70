#include "util.h"

#include <cerrno>

#include <sys/types.h>
#include <unistd.h>

int failure_errno() { return errno != 0 ? errno : EIO; }

int read_at(int fd, unsigned char *buffer, std::size_t length,
            std::uint64_t offset, std::size_t *count) {
  *count = 0;
  while (*count < length) {
    ssize_t n = pread(fd, buffer + *count, length - *count,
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
