#ifndef FACTORY_UTIL_H
#define FACTORY_UTIL_H

#include <cstddef>
#include <cstdint>

// Wrappers of system calls return 0 or an error number; predicates return a
// bool. Only the functions whose result is the exit status return 0 or -1.

// The error number of the call that just failed; never 0, so that a failure
// cannot be reported as success.
int failure_errno();

// Reads from offset until the buffer is full or the file ends, however
// little each read gives; *count is how far it got.
int read_at(int fd, unsigned char *buffer, std::size_t length,
            std::uint64_t offset, std::size_t *count);

#endif
