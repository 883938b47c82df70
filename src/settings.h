#ifndef FACTORY_SETTINGS_H
#define FACTORY_SETTINGS_H

#include <cstddef>

// The settings file of the boot unit, read as systemd's EnvironmentFile=
// reads it, so that the tool finds the record where the unit does.

// A larger file is refused, not read in part.
constexpr std::size_t settings_limit = 64 * 1024;

enum class settings_fault {
  none,
  too_large, // over settings_limit bytes
  // What makes systemd refuse the whole file:
  nul_byte, // a NUL anywhere
  not_utf8, // a name or a value that is not UTF-8
  // Neither read nor waited for: a FIFO, a device, a directory.
  not_a_file
};

// One setting's last value in the file.
struct setting {
  bool found;         // the file sets it, perhaps to an empty value
  std::size_t length; // its whole length, which may not fit in value
  char value[128];    // its first bytes, NUL-terminated
};

// systemd's rules for a valid character: no overlong form, no surrogate, no
// noncharacter U+FDD0..U+FDEF or U+xFFFE/U+xFFFF, nothing past U+10FFFF.
bool valid_utf8(const char *bytes, std::size_t length);

// Parses the text of a settings file for name's last value.
settings_fault parse_setting(const char *text, std::size_t length,
                             const char *name, setting *out);

// Reads name's last value in file into *out. A missing file sets nothing;
// one that cannot be read returns the error, one that systemd would refuse
// a fault.
int read_setting(const char *file, const char *name, setting *out,
                 settings_fault *fault);

#endif
