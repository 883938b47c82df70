#ifndef FACTORY_UPDATE_H
#define FACTORY_UPDATE_H

#include "medium.h"
#include "record.h"
#include "target.h"

// An update of the record, from the serial number to the read-back, as a
// model of how it ended: the output prints it.

struct update_options {
  // The guard: nullptr for none given; "" for a record that holds none;
  // otherwise the serial number the record must hold.
  const char *expect = nullptr;
  bool no_act = false;
  bool json = false;
};

// How an update ends, for a sequencer that branches on it (--outcome json):
// written, or, with --no-act, checked; refused before anything was opened
// for writing; or failed at a step, with the system's error.
enum class update_end { written, checked, refused, failed };

// The last line of the text form.
enum class update_line {
  done,
  bad_serial,     // the serial number is invalid
  no_mac,         // no address follows from it
  file_too_large, // the file size limit is below the record's end
  open_error,     // the target does not open for writing: error
  refusal,        // what the target holds or is: reason
  locked,         // another update holds the lock
  load_error,     // the record cannot be read: found, error
  partition,      // --partition names none that can hold one: reason
  settings,       // the settings file cannot be used: reason
  guard,          // the record holds what --expect does not name: found
  write_error,    // the write or its sync failed: error
  verify_error,   // the read-back failed: error
  verify_differs, // the read-back shows other bytes, or another file
  usage           // the command line is bad: reason
};

struct update_outcome {
  update_end end = update_end::failed;
  update_line line = update_line::done;
  // Refused: why, as the manual's table names it. Failed: the step.
  const char *status = "";
  int error = 0;                // the system's error, if any
  const char *reason = nullptr; // refused: the line's reason
  bool written = false;         // whether anything reached the medium
  bool kept = false;            // the stored record's fields were kept
  // The load found a short record, which is no record: said before the
  // last line.
  bool short_read = false;
  // The target opened neither for writing nor for reading.
  bool unreadable = false;
  // What the load or the guard found, and a valid record's serial.
  load_status found = load_status::valid;
  char found_sn[sn_buffer_size + 1] = {};
  // The normal form of the serial number, once it is valid.
  char sn[sn_buffer_size] = {};
  verdict judged{finding::none, ""};
};

// Updates the record at path as asked; 0 or -1, as *outcome says.
int update_sn(const char *path, const place &at, const char *serial_text,
              const update_options &options, update_outcome *outcome);

#endif
