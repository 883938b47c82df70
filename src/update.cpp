#include "update.h"

#include <cerrno>
#include <cstring>

namespace {

// Direct I/O wants the buffer, the length and the offset aligned to the
// device's logical block size; 4096 bytes cover every common one.
struct page_buffer {
  alignas(page_size) unsigned char bytes[page_size];
};

void refused(update_outcome *outcome, update_line line, const char *status,
             const char *reason = nullptr) {
  outcome->end = update_end::refused;
  outcome->line = line;
  outcome->status = status;
  outcome->reason = reason;
}

void failed(update_outcome *outcome, update_line line, const char *step,
            int error) {
  outcome->end = update_end::failed;
  outcome->line = line;
  outcome->status = step;
  outcome->error = error;
}

// The sequencer's word for what the medium check found.
const char *finding_status(finding kind) {
  switch (kind) {
  case finding::holds:
    return "medium";
  case finding::read_only:
    return "read_only";
  case finding::flash:
    return "raw_flash";
  case finding::none:
  case finding::unprobed:
  case finding::partition:
    break;
  }
  return "probe_error";
}

// What a record must hold for a guarded update: the serial number it
// replaces, or none at all (missing, short or erased). A damaged record,
// or one that cannot be read, is neither.
bool guard_holds(const char *expect, load_status status,
                 const factory_record &stored) {
  if (expect[0] == '\0')
    return status == load_status::no_device ||
           status == load_status::short_read || status == load_status::erased;
  return status == load_status::valid &&
         std::strncmp(stored.serial_number, expect,
                      sizeof stored.serial_number) == 0;
}

// The target opened, or why not: a FIFO is refused as what it is, any
// other error fails the open.
int open_target(const char *path, const place &at,
                const update_options &options, target *t,
                update_outcome *outcome) {
  // A partition is looked up in an image that is there.
  const int error = open_for_update(path, at.partition == 0, options.no_act, t);
  if (error == 0)
    return 0;
  // A socket does not open at all (ENXIO); a FIFO opens and is refused.
  if (error == ENXIO && t->fd >= 0) {
    refused(outcome, update_line::refusal, "medium",
            "Path is a FIFO, which holds no record");
    return -1;
  }
  if (error == ENOENT && at.partition != 0) {
    outcome->found = load_status::open_failed;
    failed(outcome, update_line::load_error, "load", error);
    return -1;
  }
  // Where the path could not be opened at all, it could not be read either.
  outcome->unreadable = t->fd >= 0 || (error != ENOENT && error != ENODEV &&
                                       error != EEXIST && error != EBUSY);
  failed(outcome, update_line::open_error, "open", error);
  return -1;
}

// Another update held the lock throughout the wait, or the lock could not
// be taken at all: an update that cannot lock does not write.
int lock(const target &t, update_outcome *outcome) {
  if (t.fd < 0)
    return 0;
  const int error = lock_target(t);
  if (error == 0)
    return 0;
  if (error == EWOULDBLOCK)
    refused(outcome, update_line::locked, "locked");
  else
    failed(outcome, update_line::open_error, "open", error);
  return -1;
}

int find_place(const target &t, place *at, update_outcome *outcome) {
  if (at->partition == 0)
    return 0;
  const int error = locate_partition(t, at, &outcome->judged);
  if (error != 0) {
    outcome->found = load_status::read_failed;
    failed(outcome, update_line::load_error, "load", error);
    return -1;
  }
  if (outcome->judged.reason[0] == '\0')
    return 0;
  // A container is a medium that holds something, with --partition too.
  refused(outcome, update_line::partition,
          outcome->judged.kind == finding::holds ? "medium" : "partition",
          outcome->judged.reason);
  return -1;
}

// Loads the page the update writes into. A valid record is the update's
// base; a medium that holds none gets a fresh one; one that cannot be read
// is not written, since the fields it holds would be lost. *loaded is how
// much of the page was read.
int load(const target &t, const place &at, const update_options &options,
         page_buffer *page, factory_record *record, std::size_t *loaded,
         update_outcome *outcome) {
  load_status status = load_status::no_device;
  int error = 0;
  int tail_error = 0;
  *loaded = 0;
  if (t.fd >= 0)
    status = load_record(t, at.where, page->bytes, page_length(at.where),
                         loaded, &error, &tail_error);
  std::memcpy(record, page->bytes, record_length);
  outcome->found = status;
  if (is_load_error(status) || tail_error != 0) {
    // A page whose rest cannot be read cannot be verified either.
    outcome->found = load_status::read_failed;
    failed(outcome, update_line::load_error, "load",
           error != 0 ? error : tail_error);
    return -1;
  }
  outcome->short_read = status == load_status::short_read;
  if (options.expect != nullptr &&
      !guard_holds(options.expect, status, *record)) {
    if (status == load_status::valid)
      copy_field(outcome->found_sn, sizeof outcome->found_sn - 1,
                 record->serial_number);
    refused(outcome, update_line::guard, "guard");
    return -1;
  }
  outcome->kept = status == load_status::valid;
  if (!outcome->kept)
    make_fresh_record(record);
  copy_field(record->serial_number, sizeof record->serial_number, outcome->sn);
  // validate_sn admits only hexadecimal digits, so the derivation cannot
  // fail here; its check stays, should the two rules ever part.
  if (factory_mac_from_serial_number(record->serial_number,
                                     record->factory_mac) != 0) {
    refused(outcome, update_line::no_mac, "bad_serial");
    return -1;
  }
  seal_record(record);
  return 0;
}

// Refuses a medium that must not be written before anything is written.
int judge(const target &t, const place &at, update_outcome *outcome) {
  if (t.fd < 0)
    return 0;
  verdict &found = outcome->judged;
  const int error =
      judge_medium(t.fd, t.status, at.where, at.sector_size, &found);
  if (error != 0) {
    refused(outcome, update_line::open_error,
            error == EBUSY ? "busy" : "probe_error");
    outcome->error = error;
    return -1;
  }
  if (found.reason[0] == '\0')
    return 0;
  refused(outcome, update_line::refusal, finding_status(found.kind),
          found.reason);
  return -1;
}

// Writes and syncs the record, and reads the page back: exit 0 promises
// that the page holds this record and the bytes that followed it, on the
// file the path leads to.
int store_and_verify(const target &t, const place &at,
                     const factory_record &record, page_buffer *page,
                     std::size_t loaded, update_outcome *outcome) {
  const char *step = "write";
  outcome->written = true;
  int error = store_record(t, at.where, &record, record_length, &step);
  if (error != 0) {
    failed(outcome, update_line::write_error, step, error);
    return -1;
  }
  // What the page must hold now: the bytes loaded, with the record over
  // their start.
  std::memcpy(page->bytes, &record, record_length);
  const std::size_t expected = loaded > record_length ? loaded : record_length;
  page_buffer back;
  std::size_t count;
  error = read_back(t, at.where, back.bytes, &count);
  if (error != 0) {
    failed(outcome, update_line::verify_error, "read_back", error);
    return -1;
  }
  if (count < expected || std::memcmp(back.bytes, page->bytes, expected) != 0 ||
      !path_leads_to_target(t)) {
    failed(outcome, update_line::verify_differs, "read_back", 0);
    return -1;
  }
  outcome->end = update_end::written;
  return 0;
}

// From the open to the read-back, through the one descriptor.
int update_target(target *t, place at, const update_options &options,
                  update_outcome *outcome) {
  if (open_target(t->path, at, options, t, outcome) != 0 ||
      lock(*t, outcome) != 0 || find_place(*t, &at, outcome) != 0)
    return -1;
  // Zero where the load reads less than a record: a short one's fresh
  // record keeps what it read, and zeros after it.
  page_buffer page{};
  factory_record record{};
  std::size_t loaded;
  if (load(*t, at, options, &page, &record, &loaded, outcome) != 0 ||
      judge(*t, at, outcome) != 0)
    return -1;
  if (t->write_error != 0) {
    failed(outcome, update_line::open_error, "open", t->write_error);
    return -1;
  }
  if (options.no_act) {
    const int error = check_writable(*t);
    if (error != 0) {
      failed(outcome, update_line::open_error, "open", error);
      return -1;
    }
    outcome->end = update_end::checked;
    return 0;
  }
  return store_and_verify(*t, at, record, &page, loaded, outcome);
}

} // namespace

int update_sn(const char *path, const place &at, const char *serial_text,
              const update_options &options, update_outcome *outcome) {
  // With a guard a station means exactly one unit's serial number: not one
  // of more than 11 characters cut short, nor the placeholder.
  if (validate_sn(serial_text, outcome->sn) != 0 ||
      (options.expect != nullptr &&
       (!serial_is_exact(serial_text) || !serial_is_exact(outcome->sn)))) {
    // What validate_sn accepted before the bad character is no serial.
    std::memset(outcome->sn, 0, sizeof outcome->sn);
    refused(outcome, update_line::bad_serial, "bad_serial",
            serial_refusal(serial_text, options.expect != nullptr));
    return -1;
  }
  if (!record_fits_file_size_limit(at.where)) {
    refused(outcome, update_line::file_too_large, "file_size_limit");
    outcome->error = EFBIG;
    return -1;
  }
  target t;
  t.path = path;
  const int result = update_target(&t, at, options, outcome);
  if (!outcome->written)
    remove_created_file(t);
  // Closing the descriptor lets the lock go.
  close_target(&t);
  return result;
}
