// libFuzzer over the modules that take outside bytes, each called directly:
// the judgement of a medium and its partition lookup, the load of a record
// and every form that prints one, and the settings parser.
#include "medium.h"
#include "output.h"
#include "record.h"
#include "settings.h"
#include "target.h"

#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

int medium = -1;

// Every form of what the load found, into a buffer that is never written
// out.
void print_every_form(const target &t, const region &where) {
  factory_record record{};
  std::size_t count;
  int error;
  int tail_error;
  const load_status status =
      load_record(t, where, reinterpret_cast<unsigned char *>(&record),
                  record_length, &count, &error, &tail_error);
  const load_result found{status, error, nullptr};
  output out;
  (void)print_serial(&out, "medium", found, record);
  (void)print_all_fields(&out, "medium", found, record);
  (void)print_json(&out, found, 1, record);
  (void)print_prometheus(&out, "medium", found, record);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  medium = memfd_create("medium", 0);
  return medium < 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  setting found;
  (void)parse_setting(reinterpret_cast<const char *>(data), size,
                      "FACTORY_PATH", &found);
  if (ftruncate(medium, 0) != 0 ||
      pwrite(medium, data, size, 0) != static_cast<ssize_t>(size))
    return 0;
  target t;
  t.path = "medium";
  t.fd = medium;
  if (fstat(medium, &t.status) != 0)
    return 0;
  verdict judged;
  (void)judge_medium(medium, t.status, {0, UINT64_MAX}, 0, &judged);
  place at;
  at.partition = size > 0 ? 1 + data[size - 1] % 8 : 1;
  verdict fault{finding::none, ""};
  if (locate_partition(t, &at, &fault) == 0 && fault.reason[0] == '\0')
    print_every_form(t, at.where);
  print_every_form(t, {0, UINT64_MAX});
  return 0;
}
