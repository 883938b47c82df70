#ifndef FACTORY_OUTPUT_H
#define FACTORY_OUTPUT_H

#include "record.h"
#include "target.h"
#include "update.h"

#include <cstddef>

// What the tool prints: gathered in one buffer and written at once, in the
// text, JSON and Prometheus forms, every outside text escaped.

struct output {
  char text[8192];
  std::size_t length = 0;
  bool overflowed = false; // something did not fit, and nothing is printed
  bool failed = false;     // the write to standard output failed
};

// What a read action found: the load's status and error number, or the
// partition or the settings that stand in the way and why.
struct load_result {
  load_status status;
  int error;
  const char *fault;
};

// A record may hold anything under a valid CRC, and a path is the user's
// text: only printable ASCII is printed as itself.
enum class escape_style { text, json, label };
// The longest escape of one byte, \u00XX.
constexpr std::size_t escape_width = 6;
// Escapes text up to its first zero byte or size bytes into out, which has
// room for escape_width bytes of each; returns the length.
std::size_t escape(const char *text, std::size_t size, escape_style style,
                   char *out);

void put_line(output *out, const char *text);
// One write of the gathered text, past stdio, which an action never uses.
void flush_output(output *out);

// Each action's form of what it found; each returns the action's result,
// 0 or -1.
int print_serial(output *out, const char *path, const load_result &found,
                 const factory_record &record);
// Port n's address: the record's for port 0.
int print_mac(output *out, const char *path, const load_result &found,
              const factory_record &record, unsigned port);
int print_all_fields(output *out, const char *path, const load_result &found,
                     const factory_record &record);
int print_json(output *out, const load_result &found, unsigned partition,
               const factory_record &record);
int print_prometheus(output *out, const char *path, const load_result &found,
                     const factory_record &record);
// A partition or settings that cannot be used, for the actions that have no
// form of their own for it.
int print_fault(output *out, const char *path, unsigned partition,
                const load_result &found);
int print_update(output *out, const char *path, const place &at,
                 const update_options &options, const update_outcome &outcome);

#endif
