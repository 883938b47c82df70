#ifndef FACTORY_SETTINGS_H
#define FACTORY_SETTINGS_H

#include <cstddef>

// The settings file, read by the tool alone, for itself and for the units
// and scripts, which ask it: in the syntax of systemd's EnvironmentFile=,
// with systemd 254's rule that a comment ends at its newline.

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
  char value[1024];   // its first bytes, NUL-terminated
};

// systemd's rules for a valid character: no overlong form, no surrogate, no
// noncharacter U+FDD0..U+FDEF or U+xFFFE/U+xFFFF, nothing past U+10FFFF.
bool valid_utf8(const char *bytes, std::size_t length);

// Parses the text of a settings file for the last value of each of count
// names, into out[i] for names[i].
settings_fault parse_settings(const char *text, std::size_t length,
                              const char *const names[], setting out[],
                              std::size_t count);
settings_fault parse_setting(const char *text, std::size_t length,
                             const char *name, setting *out);

// Reads file once for the names' last values. A missing file sets nothing;
// one that cannot be read returns the error, one that systemd would refuse
// a fault.
int read_settings(const char *file, const char *const names[], setting out[],
                  std::size_t count, settings_fault *fault);

// An interface's name as the kernel takes one: 1 to 15 bytes, no slash,
// colon or blank, not . or ..
constexpr std::size_t interface_size = 16;
bool valid_interface(const char *name);

enum class ports_fault {
  none,
  bad_name,  // a word that is no interface's name
  twice,     // a name listed twice
  not_listed // the interface is not in the list
};

// Port index of interface in list, blank-separated names in the order of
// their ports; an empty list gives every interface port 0. A list of fewer
// than 1024 bytes never names more ports than a unit's block holds. *word is
// the list's word at fault, NUL-terminated.
ports_fault find_port(const char *list, const char *interface, unsigned *port,
                      char (&word)[interface_size + 1]);

#endif
