// Preloaded into the tool, a medium that misbehaves at one named point,
// chosen by the environment:
//   FACTORY_SHIM_FLIP_BYTE=N  the read-back (the one pread of a whole page)
//                             comes back with byte N changed;
//   FACTORY_SHIM_REFUSE_DIRECT=1  every open with O_DIRECT, and every
//                             fcntl that sets it, fails (EINVAL);
//   FACTORY_SHIM_REFUSE_DIRECT_READ=1  every pread of a descriptor in
//                             O_DIRECT mode fails (EINVAL);
//   FACTORY_SHIM_CREATING=PATH  an open with O_CREAT first creates PATH and
//                             waits, at most 10 s, until it is removed;
//   FACTORY_SHIM_SHORT_PREADS=N  every pread gives at most N bytes;
//   FACTORY_SHIM_FAIL_READ_PAST=N  every read from a file offset of N or
//                             more fails (EIO): the rest of a page after
//                             the record;
//   FACTORY_SHIM_FAIL_PREAD_AFTER_SYNC=1  every pread after an fsync fails
//                             (EIO): the read-back;
//   FACTORY_SHIM_READ_LIMIT=PATH:N  every read or pread of PATH that would
//                             reach past its byte N fails (EIO);
//   FACTORY_SHIM_NO_BLKID=1   libblkid cannot be loaded;
//   FACTORY_SHIM_TEAR_READS=N  the first N reads of a whole record (100
//                             bytes) come back with a byte changed, as a
//                             read across another's write may.
// It defines the C library's own functions, which fortified headers define
// inline, whatever the build's flags ask for.
#undef _FORTIFY_SOURCE
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace {

bool synced = false;

template <typename Function> Function next(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Whether a read of count bytes from offset on fd goes past the limit.
bool past_limit(int fd, off64_t offset, size_t count) {
  const char *limit = std::getenv("FACTORY_SHIM_READ_LIMIT");
  if (limit == nullptr || std::strrchr(limit, ':') == nullptr)
    return false;
  const char *colon = std::strrchr(limit, ':');
  const std::string path(limit, colon);
  struct stat limited;
  struct stat read;
  if (stat(path.c_str(), &limited) != 0 || fstat(fd, &read) != 0 ||
      limited.st_dev != read.st_dev || limited.st_ino != read.st_ino)
    return false;
  return offset + static_cast<off64_t>(count) > std::atoll(colon + 1);
}

ssize_t flipped(ssize_t n, void *buffer, size_t count, off64_t offset) {
  const char *byte = std::getenv("FACTORY_SHIM_FLIP_BYTE");
  if (byte == nullptr || offset != 0 || count < 4096)
    return n;
  const long at = std::atol(byte);
  if (n > at)
    static_cast<unsigned char *>(buffer)[at] ^= 0x01;
  return n;
}

// Whether the open must fail, and the wait before a create.
bool refused(int flags) {
  const char *creating = std::getenv("FACTORY_SHIM_CREATING");
  if ((flags & O_CREAT) && creating != nullptr) {
    using function = int (*)(const char *, int, ...);
    const int marker =
        next<function>("open64")(creating, O_WRONLY | O_CREAT, 0644);
    if (marker >= 0)
      close(marker);
    for (int i = 0; i < 10000 && access(creating, F_OK) == 0; i++) {
      const timespec pause = {0, 1000000};
      nanosleep(&pause, nullptr);
    }
  }
  if ((flags & O_DIRECT) && std::getenv("FACTORY_SHIM_REFUSE_DIRECT")) {
    errno = EINVAL;
    return true;
  }
  return false;
}

mode_t mode_of(int flags, va_list modes) {
  return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(modes, mode_t) : 0;
}

// Every form of open, as the one call they all make.
int opened(int directory, const char *path, int flags, mode_t mode) {
  if (refused(flags))
    return -1;
  using function = int (*)(int, const char *, int, ...);
  return next<function>("openat64")(directory, path, flags, mode);
}

} // namespace

#define MODE_OF_FLAGS                                                          \
  va_list modes;                                                               \
  va_start(modes, flags);                                                      \
  const mode_t mode = mode_of(flags, modes);                                   \
  va_end(modes)

extern "C" int open(const char *path, int flags, ...) {
  MODE_OF_FLAGS;
  return opened(AT_FDCWD, path, flags, mode);
}
extern "C" int open64(const char *path, int flags, ...) {
  MODE_OF_FLAGS;
  return opened(AT_FDCWD, path, flags, mode);
}
extern "C" int openat(int directory, const char *path, int flags, ...) {
  MODE_OF_FLAGS;
  return opened(directory, path, flags, mode);
}
extern "C" int openat64(int directory, const char *path, int flags, ...) {
  MODE_OF_FLAGS;
  return opened(directory, path, flags, mode);
}
// The fortified forms, which never create.
extern "C" int __open_2(const char *path, int flags) {
  return opened(AT_FDCWD, path, flags, 0);
}
extern "C" int __open64_2(const char *path, int flags) {
  return opened(AT_FDCWD, path, flags, 0);
}
extern "C" int __openat_2(int directory, const char *path, int flags) {
  return opened(directory, path, flags, 0);
}
extern "C" int __openat64_2(int directory, const char *path, int flags) {
  return opened(directory, path, flags, 0);
}

// Every form of pread, as the one call they all make.
static ssize_t read_at(int fd, void *buffer, size_t count, off64_t offset) {
  if ((synced && std::getenv("FACTORY_SHIM_FAIL_PREAD_AFTER_SYNC")) ||
      past_limit(fd, offset, count)) {
    errno = EIO;
    return -1;
  }
  if (std::getenv("FACTORY_SHIM_REFUSE_DIRECT_READ") &&
      (fcntl(fd, F_GETFL) & O_DIRECT)) {
    errno = EINVAL;
    return -1;
  }
  using function = ssize_t (*)(int, void *, size_t, off64_t);
  size_t asked = count;
  if (const char *most = std::getenv("FACTORY_SHIM_SHORT_PREADS"))
    if (asked > static_cast<size_t>(std::atol(most)))
      asked = static_cast<size_t>(std::atol(most));
  return flipped(next<function>("pread64")(fd, buffer, asked, offset), buffer,
                 count, offset);
}

extern "C" ssize_t pread(int fd, void *buffer, size_t count, off_t offset) {
  return read_at(fd, buffer, count, offset);
}

extern "C" ssize_t pread64(int fd, void *buffer, size_t count, off64_t offset) {
  return read_at(fd, buffer, count, offset);
}

extern "C" ssize_t read(int fd, void *buffer, size_t count) {
  const char *past = std::getenv("FACTORY_SHIM_FAIL_READ_PAST");
  if ((past != nullptr && lseek(fd, 0, SEEK_CUR) >= std::atol(past)) ||
      past_limit(fd, lseek(fd, 0, SEEK_CUR), count)) {
    errno = EIO;
    return -1;
  }
  using function = ssize_t (*)(int, void *, size_t);
  const ssize_t n = next<function>("read")(fd, buffer, count);
  static long torn = 0;
  const char *tear = std::getenv("FACTORY_SHIM_TEAR_READS");
  if (tear != nullptr && n == 100 && count == 100 && torn < std::atol(tear)) {
    torn++;
    static_cast<unsigned char *>(buffer)[50] ^= 0x01;
  }
  return n;
}

// fcntl's third argument is an int or a pointer; both fit in a long.
static int set_flags(int fd, int command, long argument) {
  if (command == F_SETFL && (argument & O_DIRECT) &&
      std::getenv("FACTORY_SHIM_REFUSE_DIRECT")) {
    errno = EINVAL;
    return -1;
  }
  using function = int (*)(int, int, ...);
  return next<function>("fcntl64")(fd, command, argument);
}

extern "C" int fcntl(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  const long argument = va_arg(arguments, long);
  va_end(arguments);
  return set_flags(fd, command, argument);
}

extern "C" int fcntl64(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  const long argument = va_arg(arguments, long);
  va_end(arguments);
  return set_flags(fd, command, argument);
}

extern "C" int fsync(int fd) {
  synced = true;
  using function = int (*)(int);
  return next<function>("fsync")(fd);
}

extern "C" void *dlopen(const char *file, int mode) {
  if (std::getenv("FACTORY_SHIM_NO_BLKID") && file != nullptr &&
      std::strstr(file, "libblkid") != nullptr)
    return nullptr;
  using function = void *(*)(const char *, int);
  return next<function>("dlopen")(file, mode);
}
