#ifndef FACTORY_UTIL_H
#define FACTORY_UTIL_H

#include <cstddef>
#include <cstdint>

#include <sys/stat.h>

// The one error convention: a wrapper of system calls returns 0 or an error
// number, a predicate a bool. Only the functions whose result becomes the
// exit status return 0 or -1: the actions, and the steps of an update,
// which leave why in its outcome.

// The error number of the call that just failed; never 0, so that a failure
// cannot be reported as success.
int failure_errno();

// read(2) from where the descriptor stands, in place of an offset: a record
// on a character device that has no positioned read.
constexpr std::uint64_t current_offset = UINT64_MAX;

// Reads from offset until the buffer is full or the file ends, however
// little each read gives; *count is how far it got.
int read_at(int fd, unsigned char *buffer, std::size_t length,
            std::uint64_t offset, std::size_t *count);

int write_fully(int fd, const void *data, std::size_t length);

bool same_inode(const struct stat &a, const struct stat &b);

#endif
