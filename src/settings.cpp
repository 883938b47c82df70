#include "settings.h"

#include "util.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The file, one byte past the limit to tell a file over it, and the name and
// value of the assignment being read, which are never longer than the file.
char text[settings_limit + 1];
char key[settings_limit];
char value[settings_limit];

} // namespace

bool valid_utf8(const char *bytes, std::size_t length) {
  const auto *s = reinterpret_cast<const unsigned char *>(bytes);
  std::size_t i = 0;
  while (i < length) {
    const unsigned char lead = s[i];
    std::size_t size;
    std::uint32_t c;
    if (lead < 0x80) {
      i++;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      size = 2, c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      size = 3, c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      size = 4, c = lead & 0x07;
    } else {
      return false;
    }
    if (length - i < size)
      return false;
    for (std::size_t k = 1; k < size; k++) {
      if ((s[i + k] & 0xC0) != 0x80)
        return false;
      c = c << 6 | (s[i + k] & 0x3F);
    }
    const std::size_t shortest = c < 0x80      ? 1
                                 : c < 0x800   ? 2
                                 : c < 0x10000 ? 3
                                               : 4;
    if (shortest != size || c >= 0x110000 || (c & 0xFFFFF800) == 0xD800 ||
        (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE)
      return false;
    i += size;
  }
  return true;
}

namespace {

enum class state {
  pre_key,
  in_key,
  pre_value,
  in_value,
  value_escape,
  single_quoted,
  double_quoted,
  double_escape,
  comment
};

constexpr std::size_t none = SIZE_MAX;

struct parser {
  const char *const *names;
  setting *out;
  std::size_t count;
  state at = state::pre_key;
  std::size_t key_length = 0;
  std::size_t value_length = 0;
  // Where the trailing blanks of the name and of a plain value begin.
  std::size_t key_blanks = none;
  std::size_t value_blanks = none;
};

// One assignment is complete: a name or a value that is not UTF-8 refuses
// the whole file; the last one of the name wins.
bool push(parser *p, bool trim_value) {
  if (p->key_blanks != none)
    p->key_length = p->key_blanks;
  if (trim_value && p->value_blanks != none)
    p->value_length = p->value_blanks;
  const bool valid =
      valid_utf8(key, p->key_length) && valid_utf8(value, p->value_length);
  for (std::size_t i = 0; valid && i < p->count; i++) {
    if (p->key_length != std::strlen(p->names[i]) ||
        std::memcmp(key, p->names[i], p->key_length) != 0)
      continue;
    setting *out = &p->out[i];
    out->found = true;
    out->length = p->value_length;
    const std::size_t kept = p->value_length < sizeof out->value
                                 ? p->value_length
                                 : sizeof out->value - 1;
    std::memcpy(out->value, value, kept);
    out->value[kept] = '\0';
  }
  p->key_length = p->value_length = 0;
  p->key_blanks = p->value_blanks = none;
  return valid;
}

bool is_newline(char c) { return c == '\n' || c == '\r'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || is_newline(c); }

// Keeps where the run of blanks at the end of a text of length bytes
// begins, c being added to it.
void mark_blanks(std::size_t *blanks, std::size_t length, char c) {
  if (!is_blank(c))
    *blanks = none;
  else if (*blanks == none)
    *blanks = length;
}

void add_to_key(parser *p, char c) {
  mark_blanks(&p->key_blanks, p->key_length, c);
  key[p->key_length++] = c;
}

void add_to_value(parser *p, char c) { value[p->value_length++] = c; }

// One character of the file; false where the file is refused.
bool step(parser *p, char c) {
  switch (p->at) {
  case state::pre_key:
    if (c == '#' || c == ';')
      p->at = state::comment;
    else if (!is_blank(c))
      p->at = state::in_key, add_to_key(p, c);
    return true;
  case state::in_key:
    if (is_newline(c)) {
      // A line without = sets nothing.
      p->at = state::pre_key;
      p->key_length = 0, p->key_blanks = none;
    } else if (c == '=') {
      p->at = state::pre_value;
    } else {
      add_to_key(p, c);
    }
    return true;
  case state::pre_value:
    if (is_newline(c)) {
      p->at = state::pre_key;
      return push(p, false);
    }
    if (c == '\'')
      p->at = state::single_quoted;
    else if (c == '"')
      p->at = state::double_quoted;
    else if (c == '\\')
      p->at = state::value_escape;
    else if (!is_blank(c))
      p->at = state::in_value, add_to_value(p, c);
    return true;
  case state::in_value:
    if (is_newline(c)) {
      p->at = state::pre_key;
      return push(p, true);
    }
    if (c == '\\') {
      p->at = state::value_escape;
      p->value_blanks = none;
      return true;
    }
    mark_blanks(&p->value_blanks, p->value_length, c);
    add_to_value(p, c);
    return true;
  case state::value_escape:
    // An escaped newline continues the line.
    p->at = state::in_value;
    if (!is_newline(c))
      add_to_value(p, c);
    return true;
  case state::single_quoted:
    if (c == '\'')
      p->at = state::pre_value;
    else
      add_to_value(p, c);
    return true;
  case state::double_quoted:
    if (c == '"')
      p->at = state::pre_value;
    else if (c == '\\')
      p->at = state::double_escape;
    else
      add_to_value(p, c);
    return true;
  case state::double_escape:
    // Only what the shell needs escaped in double quotes loses its
    // backslash.
    p->at = state::double_quoted;
    if (c == '"' || c == '\\' || c == '`' || c == '$') {
      add_to_value(p, c);
    } else if (c != '\n') {
      add_to_value(p, '\\');
      add_to_value(p, c);
    }
    return true;
  case state::comment:
    // Whatever ends the line: a backslash continued a comment before
    // systemd 254, and no longer does.
    if (is_newline(c))
      p->at = state::pre_key;
    return true;
  }
  return true;
}

// The end of the file completes an assignment begun on its last line.
bool finish(parser *p) {
  switch (p->at) {
  case state::pre_value:
  case state::value_escape:
  case state::single_quoted:
  case state::double_quoted:
  case state::double_escape:
    return push(p, false);
  case state::in_value:
    return push(p, true);
  case state::pre_key:
  case state::in_key:
  case state::comment:
    break;
  }
  return true;
}

} // namespace

settings_fault parse_settings(const char *file_text, std::size_t length,
                              const char *const names[], setting out[],
                              std::size_t count) {
  for (std::size_t i = 0; i < count; i++)
    out[i] = {};
  if (length > settings_limit)
    return settings_fault::too_large;
  if (std::memchr(file_text, '\0', length) != nullptr)
    return settings_fault::nul_byte;
  parser p{names, out, count};
  bool valid = true;
  for (std::size_t i = 0; valid && i < length; i++)
    valid = step(&p, file_text[i]);
  if (valid && finish(&p))
    return settings_fault::none;
  for (std::size_t i = 0; i < count; i++)
    out[i] = {};
  return settings_fault::not_utf8;
}

settings_fault parse_setting(const char *file_text, std::size_t length,
                             const char *name, setting *out) {
  return parse_settings(file_text, length, &name, out, 1);
}

int read_settings(const char *file, const char *const names[], setting out[],
                  std::size_t count, settings_fault *fault) {
  for (std::size_t i = 0; i < count; i++)
    out[i] = {};
  *fault = settings_fault::none;
  // Never blocking: a FIFO there must not hold every action.
  const int fd = open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return errno == ENOENT ? 0 : failure_errno();
  struct stat status;
  int error = fstat(fd, &status) != 0 ? failure_errno() : 0;
  std::size_t length = 0;
  if (error == 0 && !S_ISREG(status.st_mode))
    *fault = settings_fault::not_a_file;
  else if (error == 0)
    error = read_at(fd, reinterpret_cast<unsigned char *>(text), sizeof text, 0,
                    &length);
  (void)close(fd);
  if (error != 0 || *fault != settings_fault::none)
    return error;
  *fault = parse_settings(text, length, names, out, count);
  return 0;
}

bool valid_interface(const char *name) {
  const std::size_t length = strnlen(name, interface_size);
  if (length == 0 || length == interface_size || std::strcmp(name, ".") == 0 ||
      std::strcmp(name, "..") == 0)
    return false;
  for (std::size_t i = 0; i < length; i++) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == ':' || c <= ' ' || c == 0x7F)
      return false;
  }
  return true;
}

namespace {

bool is_separator(char c) { return c == ' ' || c == '\t' || is_newline(c); }

// The list's next word from *at, which moves past it.
std::size_t next_word(const char **at) {
  while (is_separator(**at))
    (*at)++;
  std::size_t length = 0;
  while ((*at)[length] != '\0' && !is_separator((*at)[length]))
    length++;
  return length;
}

bool is_word(const char *word, std::size_t length, const char *name) {
  return length == std::strlen(name) && std::memcmp(word, name, length) == 0;
}

void keep_word(const char *word, std::size_t length,
               char (&kept)[interface_size + 1]) {
  const std::size_t n = length < interface_size ? length : interface_size;
  std::memcpy(kept, word, n);
  kept[n] = '\0';
}

} // namespace

ports_fault find_port(const char *list, const char *interface, unsigned *port,
                      char (&word)[interface_size + 1]) {
  *port = 0;
  word[0] = '\0';
  bool found = false;
  unsigned count = 0;
  // Every word is checked, so that a list is refused whole or used whole.
  const char *at = list;
  for (std::size_t length; (length = next_word(&at)) != 0; at += length) {
    char name[interface_size + 1];
    keep_word(at, length, name);
    if (length >= interface_size || !valid_interface(name)) {
      keep_word(at, length, word);
      return ports_fault::bad_name;
    }
    for (const char *earlier = list; earlier < at;) {
      const std::size_t other = next_word(&earlier);
      if (earlier < at && is_word(earlier, other, name)) {
        keep_word(at, length, word);
        return ports_fault::twice;
      }
      earlier += other;
    }
    if (std::strcmp(name, interface) == 0)
      *port = count, found = true;
    count++;
  }
  if (count == 0 || found)
    return ports_fault::none;
  keep_word(interface, std::strlen(interface), word);
  return ports_fault::not_listed;
}
