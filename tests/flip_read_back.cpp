// Preloaded into the tool: every pread at offset 0 that returns 100 bytes or
// more comes back with byte 99 changed. Only the read-back reads with pread,
// so this is a medium that keeps all of a record but its last byte.
#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

ssize_t flipped(ssize_t n, void *buffer, off64_t offset) {
  if (offset == 0 && n >= 100)
    static_cast<unsigned char *>(buffer)[99] ^= 0x01;
  return n;
}

template <typename Function> Function next(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" ssize_t pread(int fd, void *buffer, size_t count, off_t offset) {
  using function = ssize_t (*)(int, void *, size_t, off_t);
  return flipped(next<function>("pread")(fd, buffer, count, offset), buffer,
                 offset);
}

extern "C" ssize_t pread64(int fd, void *buffer, size_t count, off64_t offset) {
  using function = ssize_t (*)(int, void *, size_t, off64_t);
  return flipped(next<function>("pread64")(fd, buffer, count, offset), buffer,
                 offset);
}
