#include "factory.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <getopt.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr char short_options[] = "rw:p:majhV";
constexpr option long_options[] = {{"json", no_argument, nullptr, 'j'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {nullptr, 0, nullptr, 0}};
constexpr char version[] = FACTORY_VERSION;
constexpr char placeholder_sn[] = "DUKO0000000";
constexpr char invalid_parameters[] = "Invalid parameters!";
constexpr char no_valid_record[] = "No valid factory record";
constexpr char sn_prefix[] = "DUKO";
constexpr std::size_t sn_prefix_length = sizeof sn_prefix - 1;
constexpr std::size_t sn_digits = 7;
constexpr std::size_t sn_buffer_size = 32;
constexpr std::size_t path_size = 128;
constexpr std::size_t mac_size = 6;
// A record file that an update creates: read and write for all, less the
// umask.
constexpr mode_t new_file_mode = 0666;
// Locally administered and unicast, so no derived address can clash with a
// vendor's.
constexpr std::uint8_t mac_first_octet = 0xA2;

constexpr std::uint32_t default_format_version = 1;
constexpr char default_model_name[] = "dUKO";
constexpr char default_version_text[] = "1v0";

// The record as it lies on the medium. Its three integers are unsigned
// 32-bit little-endian on every host, so they are kept as bytes and put
// together in the code, never taken in the host's byte order.
struct factory_record {
  std::uint8_t format_version[4];
  std::uint8_t record_size[4];
  std::uint8_t crc[4];
  char model_name[32];
  char serial_number[sn_buffer_size];
  std::uint8_t factory_mac[mac_size];
  char version_text[16];
  std::uint8_t reserved[2];
};

static_assert(sizeof(factory_record) == 100, "the record is 100 bytes");
static_assert(offsetof(factory_record, format_version) == 0, "");
static_assert(offsetof(factory_record, record_size) == 4, "");
static_assert(offsetof(factory_record, crc) == 8, "");
static_assert(offsetof(factory_record, model_name) == 12, "");
static_assert(offsetof(factory_record, serial_number) == 44, "");
static_assert(offsetof(factory_record, factory_mac) == 76, "");
static_assert(offsetof(factory_record, version_text) == 82, "");
static_assert(offsetof(factory_record, reserved) == 98, "");

constexpr std::uint32_t record_length = sizeof(factory_record);

constexpr std::uint32_t get_le32(const std::uint8_t *bytes) {
  return static_cast<std::uint32_t>(bytes[0]) |
         static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 |
         static_cast<std::uint32_t>(bytes[3]) << 24;
}

void put_le32(std::uint8_t *bytes, std::uint32_t value) {
  bytes[0] = static_cast<std::uint8_t>(value);
  bytes[1] = static_cast<std::uint8_t>(value >> 8);
  bytes[2] = static_cast<std::uint8_t>(value >> 16);
  bytes[3] = static_cast<std::uint8_t>(value >> 24);
}

constexpr std::uint8_t le32_check_bytes[] = {0x78, 0x56, 0x34, 0x12};
static_assert(get_le32(le32_check_bytes) == 0x12345678u,
              "the first byte of an integer is its lowest");

struct crc_table {
  std::uint64_t entry[256];
};

constexpr crc_table make_crc_table() {
  crc_table table{};
  for (std::uint32_t n = 0; n < 256; n++) {
    std::uint32_t c = n;
    for (int bit = 0; bit < 8; bit++)
      c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table.entry[n] = c;
  }
  return table;
}

constexpr crc_table CRCTable = make_crc_table();

// A literal, so that the buffer starts with it at no cost to a run.
#define DEFAULT_PATH "/dev/sda2"
char path[path_size] = DEFAULT_PATH;
factory_record fsl;

constexpr std::uint32_t crc32(std::uint32_t crc, const unsigned char *data,
                              std::uint32_t length) {
  std::uint32_t c = ~crc;
  for (std::uint32_t i = 0; i < length; i++)
    c = (c >> 8) ^
        static_cast<std::uint32_t>(CRCTable.entry[(c ^ data[i]) & 0xFF]);
  return ~c;
}

constexpr unsigned char crc_check_input[] = "123456789";
static_assert(crc32(0, crc_check_input, 9) == 0xCBF43926u,
              "CRC-32 check value");
static_assert(crc32(crc32(0, crc_check_input, 4), crc_check_input + 4, 5) ==
                  0xCBF43926u,
              "a CRC chains over pieces");
static_assert(crc32(0, crc_check_input, 0) == 0, "CRC-32 of nothing");

// Copies at most size bytes of text and fills the rest of the field with
// zero bytes; a text of size bytes or more is left without a terminator.
void copy_field(char *field, std::size_t size, const char *text) {
  std::size_t length = strnlen(text, size);
  std::memcpy(field, text, length);
  std::memset(field + length, 0, size - length);
}

std::uint32_t record_crc(factory_record record) {
  std::memset(record.crc, 0, sizeof record.crc);
  return crc32(0, reinterpret_cast<const unsigned char *>(&record),
               record_length);
}

void seal_record(factory_record *record) {
  put_le32(record->crc, record_crc(*record));
}

bool record_is_valid(const factory_record &record) {
  return record_crc(record) == get_le32(record.crc);
}

int validate_sn(const char *input, char *output) {
  for (std::size_t i = 0; i < sn_prefix_length; i++) {
    if (std::toupper(static_cast<unsigned char>(input[i])) != sn_prefix[i])
      return -1;
    output[i] = sn_prefix[i];
  }
  for (std::size_t i = 0; i < sn_digits; i++) {
    unsigned char c = input[sn_prefix_length + i];
    if (!std::isxdigit(c))
      return -1;
    output[sn_prefix_length + i] = static_cast<char>(std::toupper(c));
  }
  return 0;
}

// Value of a hexadecimal digit, or -1 for any other character.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

// The address is A2:d1d2:d3d4:d5d6:d70:00 for the digits d1 to d7. It is
// assembled from the digits' values rather than printed and scanned back,
// which gives the same bytes at a fraction of the cost of a write.
int factory_mac_from_serial_number(const char *serial_number,
                                   std::uint8_t *mac) {
  const char *digit = serial_number + sn_prefix_length;
  int value[sn_digits];
  for (std::size_t i = 0; i < sn_digits; i++) {
    value[i] = hex_digit_value(digit[i]);
    if (value[i] < 0)
      return -1;
  }
  mac[0] = mac_first_octet;
  mac[1] = static_cast<std::uint8_t>(value[0] << 4 | value[1]);
  mac[2] = static_cast<std::uint8_t>(value[2] << 4 | value[3]);
  mac[3] = static_cast<std::uint8_t>(value[4] << 4 | value[5]);
  mac[4] = static_cast<std::uint8_t>(value[6] << 4);
  mac[5] = 0;
  return 0;
}

constexpr char hex_digits[] = "0123456789ABCDEF";
// The longest escape of one byte, \xHH.
constexpr std::size_t escape_width = 4;

// A text field up to its first zero byte, or the whole field. A record may
// hold anything, a valid CRC notwithstanding, so only printable ASCII stands
// as itself; a backslash and every other byte are escaped, and no stored
// byte can reach a terminal or break a line. Returns the length of the
// escaped text in out, which has room for escape_width bytes a byte.
std::size_t escape_text(const char *field, std::size_t size, char *out) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < size && field[i] != '\0'; i++) {
    unsigned char c = static_cast<unsigned char>(field[i]);
    if (c == '\\') {
      out[length++] = '\\';
      out[length++] = '\\';
    } else if (c >= 0x20 && c <= 0x7E) {
      out[length++] = static_cast<char>(c);
    } else {
      out[length++] = '\\';
      out[length++] = 'x';
      out[length++] = hex_digits[c >> 4];
      out[length++] = hex_digits[c & 0xF];
    }
  }
  return length;
}

// The line goes out in one call and without the formatter, to keep a read
// close to the cost of the bare file access.
void print_serial_number(const factory_record &record) {
  char line[escape_width * sizeof record.serial_number + 1];
  std::size_t length =
      escape_text(record.serial_number, sizeof record.serial_number, line);
  line[length] = '\n';
  std::fwrite(line, 1, length + 1, stdout);
}

// A path as printed in a line: it is the user's text, and may hold anything.
// Returns escaped, which has room for escape_width bytes a byte of it.
constexpr std::size_t escaped_path_size = escape_width * path_size + 1;

const char *escaped_path(char (&escaped)[escaped_path_size]) {
  escaped[escape_text(path, path_size, escaped)] = '\0';
  return escaped;
}

// The error number of a call that failed, never 0, so that a failure cannot
// be reported as success.
int failure_errno() { return errno != 0 ? errno : EIO; }

// What the device held. The end of the file or device before a whole record
// is no record; a read that fails is an error, never mistaken for an unset
// unit.
enum class load_status {
  valid,
  bad_crc,
  erased,
  no_device,
  short_read,
  open_failed,
  read_failed
};

struct load_result {
  load_status status;
  int error; // errno of open_failed and read_failed
};

// Reads until the buffer is full or the file ends, leaving in *count how
// far it got. Returns 0, or the error number of the read that failed.
int read_fully(int fd, void *buffer, std::size_t length, std::size_t *count) {
  *count = 0;
  while (*count < length) {
    errno = 0;
    ssize_t n = read(fd, static_cast<char *>(buffer) + *count, length - *count);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return failure_errno();
    if (n == 0)
      return 0;
    *count += static_cast<std::size_t>(n);
  }
  return 0;
}

// A new unit's partition is all zero bytes, an erased one all 0xFF: neither
// holds a record, damaged or not.
bool record_is_erased(const factory_record &record) {
  const auto *bytes = reinterpret_cast<const std::uint8_t *>(&record);
  std::uint32_t same = 1;
  while (same < record_length && bytes[same] == bytes[0])
    same++;
  return same == record_length && (bytes[0] == 0x00 || bytes[0] == 0xFF);
}

// A read that overlaps another process's write of the record can return a
// mix of the old record and the new one, so a mismatch counts as damage only
// when every one of these reads shows it. The pause before each read again
// doubles, so that no two reads meet a writer that rewrites the record
// without rest at the same point of its write.
constexpr int record_reads = 3;
constexpr long first_reread_pause_ns = 2000;

load_result read_record(int fd, factory_record *record) {
  long pause_ns = first_reread_pause_ns;
  for (int reads = 1;; reads++) {
    std::size_t count;
    int error = read_fully(fd, record, record_length, &count);
    if (error != 0)
      return {load_status::read_failed, error};
    if (count < record_length)
      return {load_status::short_read, 0};
    if (record_is_valid(*record))
      return {load_status::valid, 0};
    // What cannot be read from its start again is judged as first read.
    if (reads == record_reads || lseek(fd, 0, SEEK_SET) != 0)
      return {record_is_erased(*record) ? load_status::erased
                                        : load_status::bad_crc,
              0};
    const timespec pause = {0, pause_ns};
    // Woken early, the read again is merely sooner.
    (void)nanosleep(&pause, nullptr);
    pause_ns *= 2;
  }
}

load_result load_record(factory_record *record) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENODEV)
      return {load_status::no_device, errno};
    return {load_status::open_failed, errno};
  }
  load_result loaded = read_record(fd, record);
  // The record is in memory by now; a failed close loses nothing of it.
  (void)close(fd);
  return loaded;
}

// The line of a failed open or read, the same for every action.
void print_load_error(const load_result &loaded) {
  char escaped[escaped_path_size];
  if (loaded.status == load_status::open_failed)
    std::printf("file %s open read error %s\n", escaped_path(escaped),
                std::strerror(loaded.error));
  else
    std::printf("read error: %s\n", std::strerror(loaded.error));
}

int read_sn() {
  load_result loaded = load_record(&fsl);
  switch (loaded.status) {
  case load_status::valid:
    print_serial_number(fsl);
    return 0;
  case load_status::no_device:
  case load_status::erased:
  case load_status::short_read:
    std::puts(placeholder_sn);
    return 0;
  case load_status::bad_crc:
    std::puts(placeholder_sn);
    return -1;
  case load_status::open_failed:
  case load_status::read_failed:
    print_load_error(loaded);
    return -1;
  }
  return -1;
}

// Loads the stored record as the base of an update. Returns 0 for a valid
// record; otherwise says what went wrong where the caller must hear it and
// returns -1, and the update goes on with a fresh record.
int load_for_update(factory_record *record) {
  load_result loaded = load_record(record);
  switch (loaded.status) {
  case load_status::valid:
    return 0;
  case load_status::no_device:
  case load_status::erased:
  case load_status::bad_crc:
    return -1;
  case load_status::short_read:
    std::puts("read error: incomplete data");
    return -1;
  case load_status::open_failed:
  case load_status::read_failed:
    print_load_error(loaded);
    return -1;
  }
  return -1;
}

constexpr std::size_t mac_text_size = 3 * mac_size;

// A2:1A:2B:3C:40:00, with its terminator.
void format_mac(const std::uint8_t *mac, char *text) {
  for (std::size_t i = 0; i < mac_size; i++) {
    text[3 * i] = hex_digits[mac[i] >> 4];
    text[3 * i + 1] = hex_digits[mac[i] & 0xF];
    text[3 * i + 2] = ':';
  }
  text[mac_text_size - 1] = '\0';
}

// The actions that promise what a record holds fail when there is none.
int report_no_record(const load_result &loaded) {
  if (loaded.status == load_status::open_failed ||
      loaded.status == load_status::read_failed)
    print_load_error(loaded);
  else
    std::puts(no_valid_record);
  return -1;
}

int read_factory_mac() {
  load_result loaded = load_record(&fsl);
  if (loaded.status != load_status::valid)
    return report_no_record(loaded);
  char text[mac_text_size];
  format_mac(fsl.factory_mac, text);
  std::puts(text);
  return 0;
}

constexpr std::size_t widest_text_field = sizeof(factory_record::model_name);

void print_text_field(const char *name, const char *field, std::size_t size) {
  char text[escape_width * widest_text_field + 1];
  text[escape_text(field, size, text)] = '\0';
  std::printf("%s=%s\n", name, text);
}

// Prints a record with a bad CRC too: its fields are what a technician needs
// to see, and valid=no with the exit status says it is damaged.
int read_all_fields() {
  load_result loaded = load_record(&fsl);
  if (loaded.status != load_status::valid &&
      loaded.status != load_status::bad_crc)
    return report_no_record(loaded);
  const factory_record &r = fsl;
  char mac[mac_text_size];
  format_mac(r.factory_mac, mac);
  std::printf("format_version=%" PRIu32 "\n", get_le32(r.format_version));
  std::printf("record_size=%" PRIu32 "\n", get_le32(r.record_size));
  std::printf("crc=0x%08" PRIX32 "\n", get_le32(r.crc));
  print_text_field("model_name", r.model_name, sizeof r.model_name);
  print_text_field("serial_number", r.serial_number, sizeof r.serial_number);
  std::printf("factory_mac=%s\n", mac);
  print_text_field("version_text", r.version_text, sizeof r.version_text);
  std::printf("reserved=%02X%02X\n", r.reserved[0], r.reserved[1]);
  const bool valid = loaded.status == load_status::valid;
  std::printf("valid=%s\n", valid ? "yes" : "no");
  return valid ? 0 : -1;
}

// The longest JSON escape of one byte, \u00XX.
constexpr std::size_t json_escape_width = 6;
// Enough of any system's text for an error.
constexpr std::size_t longest_error_text = 128;

// A text up to its first zero byte as the inside of a JSON string. Printable
// ASCII but the quote and the backslash stands as itself and every other
// byte b is \u00XX, so that a strict parser takes whatever a record holds
// and each code point gives back one byte. out has room for
// json_escape_width bytes a byte and the terminator.
void json_text(const char *text, std::size_t size, char *out) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < size && text[i] != '\0'; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out[length++] = '\\';
      out[length++] = static_cast<char>(c);
    } else if (c >= 0x20 && c <= 0x7E) {
      out[length++] = static_cast<char>(c);
    } else {
      std::memcpy(out + length, "\\u00", 4);
      length += 4;
      out[length++] = hex_digits[c >> 4];
      out[length++] = hex_digits[c & 0xF];
    }
  }
  out[length] = '\0';
}

int print_json_fields(const factory_record &r, bool valid) {
  char model[json_escape_width * sizeof r.model_name + 1];
  char serial[json_escape_width * sizeof r.serial_number + 1];
  char version[json_escape_width * sizeof r.version_text + 1];
  char mac[mac_text_size];
  json_text(r.model_name, sizeof r.model_name, model);
  json_text(r.serial_number, sizeof r.serial_number, serial);
  json_text(r.version_text, sizeof r.version_text, version);
  format_mac(r.factory_mac, mac);
  std::printf("{\"status\":\"%s\",\"format_version\":%" PRIu32
              ",\"record_size\":%" PRIu32 ",\"crc\":\"0x%08" PRIX32
              "\",\"model_name\":\"%s\",\"serial_number\":\"%s\","
              "\"factory_mac\":\"%s\",\"version_text\":\"%s\","
              "\"reserved\":\"%02X%02X\",\"valid\":%s}\n",
              valid ? "valid" : "bad_crc", get_le32(r.format_version),
              get_le32(r.record_size), get_le32(r.crc), model, serial, mac,
              version, r.reserved[0], r.reserved[1], valid ? "true" : "false");
  return valid ? 0 : -1;
}

int print_json_error(const char *status, int error) {
  char text[json_escape_width * longest_error_text + 1];
  json_text(std::strerror(error), longest_error_text, text);
  std::printf("{\"status\":\"%s\",\"error\":\"%s\",\"valid\":false}\n", status,
              text);
  return -1;
}

// The record as one JSON object on one line, for inventory systems: the
// status tells a missing record from a damaged one from an error, which the
// exit status alone cannot.
int read_json() {
  load_result loaded = load_record(&fsl);
  switch (loaded.status) {
  case load_status::valid:
  case load_status::bad_crc:
    return print_json_fields(fsl, loaded.status == load_status::valid);
  case load_status::no_device:
  case load_status::erased:
  case load_status::short_read:
    std::puts("{\"status\":\"no_record\",\"valid\":false}");
    return -1;
  case load_status::open_failed:
    return print_json_error("open_error", loaded.error);
  case load_status::read_failed:
    return print_json_error("read_error", loaded.error);
  }
  return -1;
}

void make_fresh_record(factory_record *record) {
  put_le32(record->format_version, default_format_version);
  put_le32(record->record_size, record_length);
  copy_field(record->model_name, sizeof record->model_name, default_model_name);
  copy_field(record->version_text, sizeof record->version_text,
             default_version_text);
}

// The directory that would hold the path, as typed: the text before its
// last slash, "/" for a name in the root and "." for a bare name.
void parent_of_path(char (&directory)[path_size]) {
  copy_field(directory, sizeof directory, path);
  char *slash = std::strrchr(directory, '/');
  if (slash == nullptr)
    copy_field(directory, sizeof directory, ".");
  else
    slash[slash == directory ? 1 : 0] = '\0';
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A missing node in /dev, or in a directory under it, is a missing device: a
// file made in its place would live in the memory-backed /dev and be gone at
// the next boot. The place is judged, not the text: the walk up from the
// directory that would hold the path has passed symbolic links, "." and
// "..", and ends at /dev or at the root, whose ".." is itself. Returns 0
// when a file may be created, ENOENT when it would lie under /dev, or the
// error number of a step that failed and left the place unknown.
int check_place_for_new_file() {
  struct stat device_directory;
  if (stat("/dev", &device_directory) != 0)
    return errno == ENOENT ? 0 : failure_errno();
  char directory[path_size];
  parent_of_path(directory);
  int error = 0;
  int fd = open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat here;
  if (fd < 0 || fstat(fd, &here) != 0)
    error = failure_errno();
  while (error == 0 && !same_file(here, device_directory)) {
    int up = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat above;
    if (up < 0 || fstat(up, &above) != 0)
      error = failure_errno();
    (void)close(fd);
    fd = up;
    if (error == 0 && same_file(above, here))
      break;
    here = above;
  }
  if (fd >= 0)
    (void)close(fd);
  if (error == 0 && same_file(here, device_directory))
    return ENOENT;
  return error;
}

// The path is opened without truncation, so that it holds the old record
// until the new one is written over it, and exclusively: without O_CREAT,
// Linux gives a block device to one exclusive opener, and to none while it
// is mounted or otherwise in use (EBUSY), and ignores the flag for any other
// file. A path that does not exist is created, except under /dev; a create
// that loses the race to another writer opens the file that writer made.
// *created says the file is new, so that the directory entry naming it gets
// synced.
int open_for_update(bool *created) {
  *created = false;
  int fd = open(path, O_WRONLY | O_EXCL);
  if (fd >= 0 || errno != ENOENT)
    return fd;
  int error = check_place_for_new_file();
  if (error != 0) {
    errno = error;
    return -1;
  }
  fd = open(path, O_WRONLY | O_CREAT | O_EXCL, new_file_mode);
  if (fd < 0 && errno == EEXIST) {
    fd = open(path, O_WRONLY | O_EXCL);
    // The name is there but leads nowhere: a dangling symbolic link, which
    // is refused rather than followed to create its target.
    if (fd < 0 && errno == ENOENT)
      errno = EEXIST;
  }
  *created = fd >= 0;
  return fd;
}

// Returns 0, or the error number of the failed write.
int write_fully(int fd, const void *data, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    errno = 0;
    ssize_t n =
        write(fd, static_cast<const char *>(data) + done, length - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return failure_errno();
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// A special file that cannot be synced (EINVAL) has nothing more to flush.
int sync_fd(int fd) {
  if (fsync(fd) != 0 && errno != EINVAL)
    return failure_errno();
  return 0;
}

// A file this run created exists after a power cut only once the directory
// entry that names it is on the disk too.
int sync_parent_directory() {
  char directory[path_size];
  parent_of_path(directory);
  int fd = open(directory, O_RDONLY | O_DIRECTORY);
  if (fd < 0)
    return failure_errno();
  int error = sync_fd(fd);
  if (close(fd) != 0 && error == 0)
    error = failure_errno();
  return error;
}

// The record replaces the first 100 bytes and nothing else: whatever follows
// it in a file or on a partition may be data. The write is done once the
// record is written, synced and closed, and a new file's directory synced.
// Returns 0, or the error number of the first call that failed.
int store_record(const factory_record &record, int fd, bool created) {
  int error = write_fully(fd, &record, record_length);
  if (error == 0)
    error = sync_fd(fd);
  if (close(fd) != 0 && error == 0)
    error = failure_errno();
  if (error == 0 && created)
    error = sync_parent_directory();
  return error;
}

// Direct I/O wants the buffer, the length and the offset aligned to the
// device's logical block size; 4096 bytes cover every common one.
constexpr std::size_t direct_io_size = 4096;
alignas(direct_io_size) unsigned char read_back_buffer[direct_io_size];

// Direct reads of a partition bypass its cached pages, but a file system may
// serve direct reads of a file from them (ext4 with data=journal, btrfs), so
// a file's pages are dropped before either read back, and a partition's
// before a plain one. Returns 0, or the error number of the call that
// failed.
int drop_cached_pages(int fd, bool partition_too) {
  struct stat status;
  if (fstat(fd, &status) != 0)
    return failure_errno();
  if (S_ISREG(status.st_mode) || (partition_too && S_ISBLK(status.st_mode)))
    return posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  return 0;
}

int open_for_read_back(int flags) {
  int fd = open(path, flags);
  if (fd < 0)
    return -1;
  int error = drop_cached_pages(fd, (flags & O_DIRECT) == 0);
  if (error == 0)
    return fd;
  (void)close(fd);
  errno = error;
  return -1;
}

// One read of the start of the path into read_back_buffer, and the close.
// Returns 0, or the error number of the read; as for the load, a failed
// close of a read loses nothing.
int read_back_from(int fd, std::size_t *count) {
  ssize_t n;
  do {
    errno = 0;
    n = pread(fd, read_back_buffer, sizeof read_back_buffer, 0);
  } while (n < 0 && errno == EINTR);
  int error = n < 0 ? failure_errno() : 0;
  (void)close(fd);
  if (error == 0)
    *count = static_cast<std::size_t>(n);
  return error;
}

// Reads the start of the path back past the page cache, leaving in *count
// how many bytes came back. Returns 0, or the error number of the open or
// read that failed.
int read_back(std::size_t *count) {
  *count = 0;
  int fd = open_for_read_back(O_RDONLY | O_DIRECT);
  int error = fd < 0 ? failure_errno() : read_back_from(fd, count);
  // Where direct I/O is refused (EINVAL), the plain read comes from the
  // medium if the kernel lets go of the pages.
  if (error != EINVAL)
    return error;
  fd = open_for_read_back(O_RDONLY);
  if (fd < 0)
    return failure_errno();
  return read_back_from(fd, count);
}

// Under a limit on the size of files shorter than the record, the write
// would stop part way and leave half the old record and half the new one.
bool record_fits_file_size_limit() {
  rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0)
    return true;
  return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= record_length;
}

int write_sn(const char *serial_text) {
  char sn[sn_buffer_size] = {};
  if (validate_sn(serial_text, sn) != 0) {
    std::puts("Invalid serial number!");
    return -1;
  }
  if (!record_fits_file_size_limit()) {
    std::printf("write error: %s\n", std::strerror(EFBIG));
    return -1;
  }
  factory_record record{};
  if (load_for_update(&record) != 0)
    make_fresh_record(&record);
  copy_field(record.serial_number, sizeof record.serial_number, sn);
  if (factory_mac_from_serial_number(record.serial_number,
                                     record.factory_mac) != 0) {
    std::puts("Can't generate factory MAC from product ID");
    return -1;
  }
  seal_record(&record);
  bool created;
  int fd = open_for_update(&created);
  if (fd < 0) {
    const int error = errno;
    char escaped[escaped_path_size];
    std::printf("file %s open to write error %s\n", escaped_path(escaped),
                std::strerror(error));
    return -1;
  }
  int error = store_record(record, fd, created);
  if (error != 0) {
    std::printf("write error: %s\n", std::strerror(error));
    return -1;
  }
  // A medium may drop or damage a write while reporting it done; exit 0
  // promises that it holds this record.
  std::size_t count;
  error = read_back(&count);
  if (error != 0) {
    std::printf("verify error: %s\n", std::strerror(error));
    return -1;
  }
  if (count < record_length ||
      std::memcmp(read_back_buffer, &record, record_length) != 0) {
    std::puts("verify error: the record read back differs from the one "
              "written");
    return -1;
  }
  std::printf("Serial number has been set to the %s value successfully\n", sn);
  return 0;
}

// A path that does not fit is refused rather than cut short, which would
// point the tool at another device, and an empty one, which an unset shell
// variable gives, rather than read as a unit without a record.
int set_path(const char *argument) {
  std::size_t length = strnlen(argument, path_size);
  if (length == 0 || length == path_size)
    return -1;
  copy_field(path, path_size, argument);
  return 0;
}

int print_usage() {
  std::printf("usage: factory [-p PATH] -r | -w SERIAL | -m | -a | -j\n"
              "       factory -h | -V\n"
              "  -r             print the serial number; %s when there is "
              "no record\n"
              "                 (exit 0) or it is damaged (exit 255)\n"
              "  -w SERIAL      store SERIAL and the factory MAC address "
              "derived from it,\n"
              "                 then read the record back from the medium\n"
              "  -m             print the stored factory MAC address\n"
              "  -a             print every field of the record as "
              "name=value\n"
              "  -j, --json     print the record as one JSON object\n"
              "  -p PATH        use the record at PATH instead of " DEFAULT_PATH
              "\n"
              "                 (a path given without -p is refused)\n"
              "  -h, --help     print this help and exit\n"
              "  -V, --version  print the version and exit\n",
              placeholder_sn);
  return 0;
}

int print_version() {
  std::printf("factory %s\n", version);
  return 0;
}

// A caller that never got the outcome must not see success.
int with_output_checked(int result) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    return -1;
  return result;
}

int run_action(char mode, const char *serial_argument) {
  switch (mode) {
  case 'r':
    return read_sn();
  case 'w':
    return write_sn(serial_argument);
  case 'm':
    return read_factory_mac();
  case 'a':
    return read_all_fields();
  case 'j':
    return read_json();
  }
  std::puts(invalid_parameters);
  return -1;
}

} // namespace

// -h and -V act when the parser reaches them, so nothing named before them
// runs; every other option only sets up the one action that runs at the end.
int process_args(int argc, char *argv[]) {
  char mode = ' ';
  char serial_argument[sn_buffer_size] = {};
  int option;
  while ((option = getopt_long(argc, argv, short_options, long_options,
                               nullptr)) != -1) {
    switch (option) {
    case 'r':
    case 'm':
    case 'a':
    case 'j':
      mode = static_cast<char>(option);
      break;
    case 'w':
      copy_field(serial_argument, sizeof serial_argument, optarg);
      mode = 'w';
      break;
    case 'p':
      if (set_path(optarg) != 0) {
        std::puts(invalid_parameters);
        return -1;
      }
      break;
    case 'h':
      return with_output_checked(print_usage());
    case 'V':
      return with_output_checked(print_version());
    default:
      std::puts(invalid_parameters);
      return -1;
    }
  }
  // An operand is most likely a path typed without -p: the action would
  // run on the default partition instead.
  if (optind < argc) {
    std::puts(invalid_parameters);
    return -1;
  }
  return with_output_checked(run_action(mode, serial_argument));
}

int main(int argc, char *argv[]) { return process_args(argc, argv); }
