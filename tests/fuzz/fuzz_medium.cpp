// libFuzzer over the modules that take outside bytes, each called directly:
// the judgement of a medium and its partition lookup, every form that
// prints a record, and the settings parser.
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

// Every form of a record of these bytes, into a buffer that is never
// written out. The load's own reads are not fuzzed: a damaged record is read
// again for 24 ms, which would slow every other input down.
void print_every_form(const std::uint8_t *data, std::size_t size) {
  factory_record record{};
  std::memcpy(&record, data, size < record_length ? size : record_length);
  const auto *bytes = reinterpret_cast<const unsigned char *>(&record);
  const load_status status = size < record_length      ? load_status::short_read
                             : record_is_valid(bytes)  ? load_status::valid
                             : record_is_erased(bytes) ? load_status::erased
                                                       : load_status::bad_crc;
  const load_result found{status, 0, nullptr};
  output out;
  (void)print_serial(&out, "medium", found, record);
  (void)print_mac(&out, "medium", found, record, data[0] % 8);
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
  (void)locate_partition(t, &at, &fault);
  if (size > 0)
    print_every_form(data, size);
  return 0;
}
