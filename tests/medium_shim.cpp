// Preloaded into the tool, a medium that misbehaves at one named point,
// chosen by the environment:
//   FACTORY_SHIM_FLIP_BYTE=N  the read-back (the one pread of a whole page)
//                             comes back with byte N changed;
//   FACTORY_SHIM_REFUSE_DIRECT=1  every open with O_DIRECT fails (EINVAL);
//   FACTORY_SHIM_CREATING=PATH  an open with O_CREAT first creates PATH and
//                             waits, at most 10 s, until it is removed.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace {

template <typename Function> Function next(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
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

} // namespace

#define SHIM_OPEN(name)                                                        \
  extern "C" int name(const char *path, int flags, ...) {                     \
    va_list modes;                                                             \
    va_start(modes, flags);                                                    \
    const mode_t mode = mode_of(flags, modes);                                 \
    va_end(modes);                                                             \
    if (refused(flags))                                                        \
      return -1;                                                               \
    using function = int (*)(const char *, int, ...);                          \
    return next<function>(#name)(path, flags, mode);                           \
  }
#define SHIM_OPENAT(name)                                                      \
  extern "C" int name(int directory, const char *path, int flags, ...) {      \
    va_list modes;                                                             \
    va_start(modes, flags);                                                    \
    const mode_t mode = mode_of(flags, modes);                                 \
    va_end(modes);                                                             \
    if (refused(flags))                                                        \
      return -1;                                                               \
    using function = int (*)(int, const char *, int, ...);                     \
    return next<function>(#name)(directory, path, flags, mode);                \
  }

// The fortified two-argument forms, which never create.
#define SHIM_OPEN_2(name)                                                      \
  extern "C" int name(const char *path, int flags) {                          \
    if (refused(flags))                                                        \
      return -1;                                                               \
    using function = int (*)(const char *, int);                               \
    return next<function>(#name)(path, flags);                                 \
  }
#define SHIM_OPENAT_2(name)                                                    \
  extern "C" int name(int directory, const char *path, int flags) {           \
    if (refused(flags))                                                        \
      return -1;                                                               \
    using function = int (*)(int, const char *, int);                          \
    return next<function>(#name)(directory, path, flags);                      \
  }

SHIM_OPEN_2(__open_2)
SHIM_OPEN_2(__open64_2)
SHIM_OPENAT_2(__openat_2)
SHIM_OPENAT_2(__openat64_2)
SHIM_OPEN(open)
SHIM_OPEN(open64)
SHIM_OPENAT(openat)
SHIM_OPENAT(openat64)

extern "C" ssize_t pread(int fd, void *buffer, size_t count, off_t offset) {
  using function = ssize_t (*)(int, void *, size_t, off_t);
  return flipped(next<function>("pread")(fd, buffer, count, offset), buffer,
                 count, offset);
}

extern "C" ssize_t pread64(int fd, void *buffer, size_t count, off64_t offset) {
  using function = ssize_t (*)(int, void *, size_t, off64_t);
  return flipped(next<function>("pread64")(fd, buffer, count, offset), buffer,
                 count, offset);
}
