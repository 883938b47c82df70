// libFuzzer over what an update and --partition make of a medium's bytes:
// the judgement, the partition lookup, and the record's load through the
// actions that print it.
#include "factory.h"
#include "medium.h"

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <getopt.h>
#include <initializer_list>
#include <sys/mman.h>
#include <unistd.h>

namespace {

int medium = -1;
char medium_path[64];

void run_tool(std::initializer_list<const char *> args) {
  char *argv[8] = {};
  int argc = 0;
  argv[argc++] = const_cast<char *>("factory");
  for (const char *arg : args)
    argv[argc++] = const_cast<char *>(arg);
  optind = 0;
  (void)process_args(argc, argv);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  medium = memfd_create("medium", 0);
  std::snprintf(medium_path, sizeof medium_path, "/proc/self/fd/%d", medium);
  // What the actions print is not the fuzzer's to see.
  const int null = open("/dev/null", O_WRONLY);
  (void)dup2(null, STDOUT_FILENO);
  (void)close(null);
  return medium < 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  if (ftruncate(medium, 0) != 0 ||
      pwrite(medium, data, size, 0) != static_cast<ssize_t>(size))
    return 0;
  verdict found;
  struct stat judged;
  (void)judge_medium(medium_path, {0, UINT64_MAX}, 0, &found, &judged);
  region where;
  const unsigned n = size > 0 ? 1 + data[size - 1] % 8 : 1;
  (void)find_partition(medium, n, 0, &where, &found);
  run_tool({"-p", medium_path, "-a"});
  char number[4];
  std::snprintf(number, sizeof number, "%u", n);
  run_tool({"-p", medium_path, "--partition", number, "-j"});
  return 0;
}
