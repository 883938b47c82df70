#include "output.h"

#include "util.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include <unistd.h>

namespace {

// What stands for a backslash, for a quote (none: the quote is itself), and
// before the two hexadecimal digits of any other byte. A label holds the
// text form, escaped once more.
struct escape_form {
  const char *backslash;
  const char *quote;
  const char *other;
};

constexpr escape_form escape_forms[] = {
    {"\\\\", nullptr, "\\x"},      // messages and -a
    {"\\\\", "\\\"", "\\u00"},     // JSON strings
    {"\\\\\\\\", "\\\"", "\\\\x"}, // Prometheus label values
};

constexpr char hex_digits[] = "0123456789ABCDEF";

std::size_t put_hex_byte(char *out, std::uint8_t byte) {
  out[0] = hex_digits[byte >> 4];
  out[1] = hex_digits[byte & 0xF];
  return 2;
}

std::size_t put_text(char *out, const char *text) {
  const std::size_t length = std::strlen(text);
  std::memcpy(out, text, length);
  return length;
}

std::size_t escape_byte(unsigned char c, escape_style style, char *out) {
  const escape_form &form = escape_forms[static_cast<std::size_t>(style)];
  if (c == '\\')
    return put_text(out, form.backslash);
  if (c == '"' && form.quote != nullptr)
    return put_text(out, form.quote);
  if (c >= 0x20 && c <= 0x7E) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  const std::size_t length = put_text(out, form.other);
  return length + put_hex_byte(out + length, c);
}

// Enough of any error's text: the system's, or a reason of the tool's own,
// which may name a path.
constexpr std::size_t longest_error_text = 256;

// The most any action gathers: the literal text of -P, the longest, within
// the allowance, and every escaped part at its widest.
constexpr std::size_t literal_text_allowance = 1024;
constexpr std::size_t longest_output = literal_text_allowance +
                                       2 * path_size * escape_width +
                                       longest_error_text * escape_width +
                                       (sizeof(factory_record::serial_number) +
                                        sizeof(factory_record::model_name) +
                                        sizeof(factory_record::version_text)) *
                                           escape_width +
                                       3 * mac_size;
static_assert(longest_output <= sizeof output::text, "no output is cut short");

// Never cut an output short: one that would not fit is not printed at all,
// and the run fails.
void put(output *out, const char *text, std::size_t length) {
  if (out->overflowed || length > sizeof out->text - out->length) {
    out->overflowed = true;
    return;
  }
  std::memcpy(out->text + out->length, text, length);
  out->length += length;
}

void put(output *out, const char *text) { put(out, text, std::strlen(text)); }

void put_escaped(output *out, const char *text, std::size_t size,
                 escape_style style) {
  constexpr std::size_t longest = std::max(path_size, longest_error_text);
  char escaped[escape_width * longest];
  if (size > longest)
    size = longest;
  put(out, escaped, escape(text, size, style, escaped));
}

void put_number(output *out, std::uint32_t value) {
  char digits[10];
  std::size_t length = 0;
  do {
    digits[sizeof digits - ++length] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  put(out, digits + sizeof digits - length, length);
}

void put_hex(output *out, const std::uint8_t *bytes, std::size_t size,
             char separator) {
  char text[3 * mac_size];
  std::size_t length = 0;
  for (std::size_t i = 0; i < size; i++) {
    if (i > 0 && separator != '\0')
      text[length++] = separator;
    length += put_hex_byte(text + length, bytes[i]);
  }
  put(out, text, length);
}

void put_path(output *out, const char *path, escape_style style) {
  put_escaped(out, path, path_size, style);
}

// A field's value as -a prints it; JSON and labels escape its text their
// own way.
void put_field(output *out, const factory_record &record,
               const record_field &field, escape_style style) {
  const std::uint8_t *bytes =
      reinterpret_cast<const std::uint8_t *>(&record) + field.offset;
  switch (field.kind) {
  case field_kind::number:
    put_number(out, get_le32(bytes));
    break;
  case field_kind::checksum: {
    const std::uint8_t crc[4] = {bytes[3], bytes[2], bytes[1], bytes[0]};
    put(out, "0x", 2);
    put_hex(out, crc, sizeof crc, '\0');
    break;
  }
  case field_kind::text:
    put_escaped(out, reinterpret_cast<const char *>(bytes), field.size, style);
    break;
  case field_kind::mac:
    put_hex(out, bytes, field.size, ':');
    break;
  case field_kind::bytes:
    put_hex(out, bytes, field.size, '\0');
    break;
  }
}

// What -j and -P call each state of the load; the two errors carry the
// system's text.
struct load_state {
  load_status of;
  const char *status;
  const char *reason;
};

constexpr load_state load_states[] = {
    {load_status::valid, "valid", nullptr},
    {load_status::bad_crc, "bad_crc", nullptr},
    {load_status::erased, "no_record", "erased"},
    {load_status::no_device, "no_record", "missing"},
    {load_status::short_read, "no_record", "short"},
    {load_status::open_failed, "open_error", nullptr},
    {load_status::read_failed, "read_error", nullptr},
    {load_status::no_partition, "partition_error", nullptr},
    {load_status::no_settings, "settings_error", nullptr},
};

// state_of() indexes the table by the status: row n must be status n.
constexpr bool load_states_in_order() {
  std::size_t row = 0;
  for (const load_state &state : load_states) {
    if (static_cast<std::size_t>(state.of) != row++)
      return false;
  }
  return row == static_cast<std::size_t>(load_status::no_settings) + 1;
}
static_assert(load_states_in_order(), "a row for every load status, in order");

const load_state &state_of(load_status status) {
  return load_states[static_cast<std::size_t>(status)];
}

// What stops the tool before the load, with a reason of its own.
bool is_fault(load_status status) {
  return status == load_status::no_partition ||
         status == load_status::no_settings;
}

// The line of a failed open or read, the same for every action.
void put_load_error(output *out, const char *path, load_status status,
                    int error) {
  if (status == load_status::open_failed) {
    put(out, "file ");
    put_path(out, path, escape_style::text);
    put(out, " open read error ");
    put_line(out, std::strerror(error));
  } else {
    put(out, "read error: ");
    put_line(out, std::strerror(error));
  }
}

// The actions that promise what a record holds fail when there is none.
int report_no_record(output *out, const char *path, const load_result &found) {
  if (is_load_error(found.status))
    put_load_error(out, path, found.status, found.error);
  else
    put_line(out, "No valid factory record");
  return -1;
}

// The fields a metrics label carries, in the order of the info line.
constexpr field_index label_fields[] = {serial_field, mac_field, model_field,
                                        version_field};

// ,name="value": a label after the first.
void put_label(output *out, const char *name, const char *value) {
  put(out, ",", 1);
  put(out, name);
  put(out, "=\"", 2);
  put_escaped(out, value, longest_error_text, escape_style::label);
  put(out, "\"", 1);
}

void put_json_text(output *out, const char *key, const char *text) {
  put(out, ",\"");
  put(out, key);
  put(out, "\":\"");
  put_escaped(out, text, longest_error_text, escape_style::json);
  put(out, "\"", 1);
}

constexpr const char *update_end_names[] = {"written", "checked", "refused",
                                            "failed"};
static_assert(std::size(update_end_names) ==
                  static_cast<std::size_t>(update_end::failed) + 1,
              "a name for every way an update ends");

// The outcome as one JSON object on one line, its keys in the manual's
// table.
void put_outcome(output *out, const char *path, const place &at,
                 const update_outcome &outcome) {
  put(out, "{\"outcome\":\"");
  put(out, update_end_names[static_cast<std::size_t>(outcome.end)]);
  put(out, "\"", 1);
  if (outcome.end == update_end::refused)
    put_json_text(out, "status", outcome.status);
  if (outcome.end == update_end::failed)
    put_json_text(out, "step", outcome.status);
  put(out, outcome.written ? ",\"written\":true" : ",\"written\":false");
  put(out, ",\"path\":\"");
  put_path(out, path, escape_style::json);
  put(out, "\",\"partition\":");
  if (at.partition != 0)
    put_number(out, at.partition);
  else
    put(out, "null");
  if (outcome.sn[0] != '\0')
    put_json_text(out, "serial_number", outcome.sn);
  std::uint8_t mac[mac_size];
  if ((outcome.end == update_end::written ||
       outcome.end == update_end::checked) &&
      factory_mac_from_serial_number(outcome.sn, mac) == 0) {
    put(out, ",\"factory_mac\":\"");
    put_hex(out, mac, sizeof mac, ':');
    put(out, outcome.kept ? "\",\"kept\":true" : "\",\"kept\":false");
  }
  if (outcome.reason != nullptr)
    put_json_text(out, "reason", outcome.reason);
  if (outcome.line == update_line::guard) {
    put_json_text(out, "found", state_of(outcome.found).status);
    if (outcome.found_sn[0] != '\0')
      put_json_text(out, "found_serial_number", outcome.found_sn);
  }
  if (outcome.error != 0) {
    const char *name = strerrorname_np(outcome.error);
    put_json_text(out, "errno", name != nullptr ? name : "");
    put_json_text(out, "error", std::strerror(outcome.error));
  }
  put_line(out, "}");
}

void put_open_to_write_error(output *out, const char *path,
                             const char *reason) {
  put(out, "file ");
  put_path(out, path, escape_style::text);
  put(out, " open to write error ");
  put_line(out, reason);
}

void put_error_line(output *out, const char *prefix, int error) {
  put(out, prefix);
  put_line(out, std::strerror(error));
}

// The line of a guard that does not hold says what the record holds.
void put_guard(output *out, const update_outcome &outcome) {
  put(out, "Guard failed: the record ");
  if (outcome.found == load_status::valid) {
    put(out, "holds ");
    put_escaped(out, outcome.found_sn, sn_buffer_size, escape_style::text);
    put(out, "\n", 1);
  } else if (outcome.found == load_status::bad_crc) {
    put_line(out, "is damaged");
  } else {
    put_line(out, "holds none");
  }
}

// The text form's last line of an update that did not end as asked.
void put_update_line(output *out, const char *path, const place &at,
                     const update_outcome &outcome) {
  switch (outcome.line) {
  case update_line::done:
    break;
  case update_line::bad_serial:
    put_line(out, "Invalid serial number!");
    break;
  case update_line::no_mac:
    put_line(out, "Can't generate factory MAC from product ID");
    break;
  case update_line::file_too_large:
  case update_line::write_error:
    put_error_line(out, "write error: ", outcome.error);
    break;
  case update_line::open_error:
    put_open_to_write_error(out, path, std::strerror(outcome.error));
    break;
  case update_line::refusal:
    put_open_to_write_error(out, path, outcome.reason);
    break;
  case update_line::locked:
    put(out, "file ");
    put_path(out, path, escape_style::text);
    put_line(out, " is locked by another update");
    break;
  case update_line::load_error:
    put_load_error(out, path, outcome.found, outcome.error);
    break;
  case update_line::partition:
  case update_line::settings:
    print_fault(out, path, at.partition,
                {outcome.line == update_line::partition
                     ? load_status::no_partition
                     : load_status::no_settings,
                 0, outcome.reason});
    break;
  case update_line::guard:
    put_guard(out, outcome);
    break;
  case update_line::verify_error:
    put_error_line(out, "verify error: ", outcome.error);
    break;
  case update_line::verify_differs:
    put_line(out, "verify error: the record read back differs from the one "
                  "written");
    break;
  case update_line::usage:
    put_line(out, "Invalid parameters!");
    break;
  }
}

} // namespace

std::size_t escape(const char *text, std::size_t size, escape_style style,
                   char *out) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < size && text[i] != '\0'; i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // A serial number is all plain characters: copied without the table.
    if (c >= 0x20 && c <= 0x7E && c != '\\' && c != '"')
      out[length++] = static_cast<char>(c);
    else
      length += escape_byte(c, style, out + length);
  }
  return length;
}

void put_line(output *out, const char *text) {
  put(out, text);
  put(out, "\n", 1);
}

void flush_output(output *out) {
  if (!out->overflowed &&
      write_fully(STDOUT_FILENO, out->text, out->length) != 0)
    out->failed = true;
  out->length = 0;
}

int print_serial(output *out, const char *path, const load_result &found,
                 const factory_record &record) {
  if (found.status == load_status::valid) {
    put_field(out, record, fields[serial_field], escape_style::text);
    put(out, "\n", 1);
  } else if (is_load_error(found.status)) {
    put_load_error(out, path, found.status, found.error);
  } else {
    put_line(out, placeholder_sn);
  }
  if (found.status == load_status::bad_crc || is_load_error(found.status))
    return -1;
  return 0;
}

int print_mac(output *out, const char *path, const load_result &found,
              const factory_record &record, unsigned port) {
  if (found.status != load_status::valid)
    return report_no_record(out, path, found);
  std::uint8_t mac[mac_size];
  if (mac_of_port(record.factory_mac, port, mac) != 0) {
    put(out, "Port ");
    put_number(out, port);
    put_line(out, " lies outside the unit's block of 4096 addresses");
    return -1;
  }
  put_hex(out, mac, sizeof mac, ':');
  put(out, "\n", 1);
  return 0;
}

// A record with a bad CRC is printed too: its fields are what a technician
// needs to see, and valid=no with the exit status says it is damaged.
int print_all_fields(output *out, const char *path, const load_result &found,
                     const factory_record &record) {
  if (!holds_fields(found.status))
    return report_no_record(out, path, found);
  for (const record_field &field : fields) {
    put(out, field.name);
    put(out, "=", 1);
    put_field(out, record, field, escape_style::text);
    put(out, "\n", 1);
  }
  const bool valid = found.status == load_status::valid;
  put_line(out, valid ? "valid=yes" : "valid=no");
  return valid ? 0 : -1;
}

// The record as one JSON object on one line, for inventory systems: the
// status tells a missing record from a damaged one from an error, and from
// a partition that cannot hold one.
int print_json(output *out, const load_result &found, unsigned partition,
               const factory_record &record) {
  const load_status status = found.status;
  const load_state &state = state_of(status);
  put(out, "{\"status\":\"");
  put(out, state.status);
  put(out, "\"", 1);
  if (state.reason != nullptr) {
    put(out, ",\"reason\":\"");
    put(out, state.reason);
    put(out, "\"", 1);
  }
  if (status == load_status::no_partition) {
    put(out, ",\"partition\":");
    put_number(out, partition);
  }
  if (is_load_error(status) || is_fault(status)) {
    put(out, ",\"error\":\"");
    put_escaped(out,
                is_fault(status) ? found.fault : std::strerror(found.error),
                longest_error_text, escape_style::json);
    put(out, "\"", 1);
  }
  for (std::size_t i = 0; holds_fields(status) && i < std::size(fields); i++) {
    const bool number = fields[i].kind == field_kind::number;
    put(out, ",\"", 2);
    put(out, fields[i].name);
    if (number)
      put(out, "\":", 2);
    else
      put(out, "\":\"", 3);
    put_field(out, record, fields[i], escape_style::json);
    if (!number)
      put(out, "\"", 1);
  }
  put_line(out, status == load_status::valid ? ",\"valid\":true}"
                                             : ",\"valid\":false}");
  return status == load_status::valid ? 0 : -1;
}

// The record in Prometheus's text format, for node exporter's textfile
// collector. Label values go through the text escaping first, so that a
// damaged record can hold nothing that breaks the file.
int print_prometheus(output *out, const char *path, const load_result &found,
                     const factory_record &record) {
  const load_status status = found.status;
  const load_state &state = state_of(status);
  const bool valid = status == load_status::valid;
  put_line(out, "# HELP factory_record_valid Whether the factory record at "
                "the path is valid (1) or not (0).");
  put_line(out, "# TYPE factory_record_valid gauge");
  put(out, "factory_record_valid{path=\"");
  put_path(out, path, escape_style::label);
  put_line(out, valid ? "\"} 1" : "\"} 0");
  put_line(out, "# HELP factory_record_info The factory record's state and "
                "fields as labels; always 1.");
  put_line(out, "# TYPE factory_record_info gauge");
  put(out, "factory_record_info{path=\"");
  put_path(out, path, escape_style::label);
  put(out, "\"", 1);
  put_label(out, "status", state.status);
  if (state.reason != nullptr)
    put_label(out, "reason", state.reason);
  if (is_load_error(status))
    put_label(out, "error", std::strerror(found.error));
  if (is_fault(status))
    put_label(out, "error", found.fault);
  for (std::size_t i = 0; holds_fields(status) && i < std::size(label_fields);
       i++) {
    const record_field &field = fields[label_fields[i]];
    put(out, ",", 1);
    put(out, field.name);
    put(out, "=\"", 2);
    put_field(out, record, field, escape_style::label);
    put(out, "\"", 1);
  }
  put_line(out, "} 1");
  return valid ? 0 : -1;
}

int print_fault(output *out, const char *path, unsigned partition,
                const load_result &found) {
  if (is_load_error(found.status)) {
    put_load_error(out, path, found.status, found.error);
  } else if (found.status == load_status::no_settings) {
    put(out, "settings error: ");
    put_line(out, found.fault);
  } else {
    put(out, "file ");
    put_path(out, path, escape_style::text);
    put(out, " partition ");
    put_number(out, partition);
    put(out, " error ");
    put_line(out, found.fault);
  }
  return -1;
}

int print_update(output *out, const char *path, const place &at,
                 const update_options &options, const update_outcome &outcome) {
  const bool done =
      outcome.end == update_end::written || outcome.end == update_end::checked;
  if (options.json) {
    put_outcome(out, path, at, outcome);
    return done ? 0 : -1;
  }
  // A directory opens for reading, and fails its read.
  if (outcome.unreadable)
    put_load_error(out, path,
                   outcome.error == EISDIR ? load_status::read_failed
                                           : load_status::open_failed,
                   outcome.error);
  if (outcome.short_read)
    put_line(out, "read error: incomplete data");
  if (!done) {
    put_update_line(out, path, at, outcome);
    return -1;
  }
  put(out, options.no_act ? "Serial number would be set to the "
                          : "Serial number has been set to the ");
  put(out, outcome.sn);
  put_line(out, options.no_act ? " value" : " value successfully");
  return 0;
}
