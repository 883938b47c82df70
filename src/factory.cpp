#include "factory.h"

#include "medium.h"
#include "settings.h"
#include "util.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

namespace {

// Record format.

// The three integers are unsigned 32-bit little-endian on every host, so
// they are kept as bytes and put together in the code.
struct factory_record {
  std::uint8_t format_version[4];
  std::uint8_t record_size[4];
  std::uint8_t crc[4];
  char model_name[32];
  char serial_number[32];
  std::uint8_t factory_mac[6];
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

constexpr std::size_t record_length = sizeof(factory_record);
constexpr std::size_t crc_offset = offsetof(factory_record, crc);
constexpr std::uint32_t default_format_version = 1;
constexpr char default_model_name[] = "dUKO";
constexpr char default_version_text[] = "1v0";

enum class field_kind { number, checksum, text, mac, bytes };

struct record_field {
  const char *name;
  std::size_t offset;
  std::size_t size;
  field_kind kind;
};

#define FIELD(name, kind)                                                      \
  { #name, offsetof(factory_record, name), sizeof(factory_record::name), kind }

// Every output prints the fields in this order.
constexpr record_field fields[] = {
    FIELD(format_version, field_kind::number),
    FIELD(record_size, field_kind::number),
    FIELD(crc, field_kind::checksum),
    FIELD(model_name, field_kind::text),
    FIELD(serial_number, field_kind::text),
    FIELD(factory_mac, field_kind::mac),
    FIELD(version_text, field_kind::text),
    FIELD(reserved, field_kind::bytes),
};
#undef FIELD

// The rows cover the record in order, each where the one before it ends.
constexpr bool fields_tile_the_record() {
  std::size_t end = 0;
  for (const record_field &field : fields) {
    if (field.offset != end)
      return false;
    end += field.size;
  }
  return end == sizeof(factory_record);
}
static_assert(fields_tile_the_record(), "the field table is the layout");

enum field_index { model_field = 3, serial_field, mac_field, version_field };

constexpr bool index_names(field_index index, const char *name) {
  const char *row = fields[index].name;
  std::size_t i = 0;
  while (row[i] != '\0' && row[i] == name[i])
    i++;
  return row[i] == name[i];
}
static_assert(index_names(model_field, "model_name") &&
                  index_names(serial_field, "serial_number") &&
                  index_names(mac_field, "factory_mac") &&
                  index_names(version_field, "version_text"),
              "each index names its row");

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

// Entries are 64 bits wide with the upper half zero.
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

// The CRC of size bytes with the four at crc_at taken as zero, as the
// record is sealed.
std::uint32_t crc_without_field(const unsigned char *bytes, std::size_t size,
                                std::size_t crc_at) {
  constexpr unsigned char zero_crc[4] = {};
  std::uint32_t crc = crc32(0, bytes, static_cast<std::uint32_t>(crc_at));
  crc = crc32(crc, zero_crc, sizeof zero_crc);
  return crc32(crc, bytes + crc_at + sizeof zero_crc,
               static_cast<std::uint32_t>(size - crc_at - sizeof zero_crc));
}

std::uint32_t record_crc(const unsigned char *record) {
  return crc_without_field(record, record_length, crc_offset);
}

bool record_is_valid(const unsigned char *record) {
  return record_crc(record) == get_le32(record + crc_offset);
}

// A new unit's partition is all zero bytes, an erased one all 0xFF: neither
// holds a record, damaged or not.
bool record_is_erased(const unsigned char *record) {
  std::size_t same = 1;
  while (same < record_length && record[same] == record[0])
    same++;
  return same == record_length && (record[0] == 0x00 || record[0] == 0xFF);
}

// A text of size bytes or more is left without a terminator.
void copy_field(char *field, std::size_t size, const char *text) {
  std::size_t length = strnlen(text, size);
  std::memcpy(field, text, length);
  std::memset(field + length, 0, size - length);
}

void seal_record(factory_record *record) {
  put_le32(record->crc,
           record_crc(reinterpret_cast<const unsigned char *>(record)));
}

void make_fresh_record(factory_record *record) {
  put_le32(record->format_version, default_format_version);
  put_le32(record->record_size, record_length);
  copy_field(record->model_name, sizeof record->model_name, default_model_name);
  copy_field(record->version_text, sizeof record->version_text,
             default_version_text);
}

// Serial number and MAC.

constexpr char sn_prefix[] = "DUKO";
constexpr std::size_t sn_prefix_length = sizeof sn_prefix - 1;
constexpr std::size_t sn_digits = 7;
constexpr std::size_t sn_buffer_size = sizeof(factory_record::serial_number);
constexpr std::size_t mac_size = sizeof(factory_record::factory_mac);
// Locally administered and unicast, so no derived address can clash with a
// vendor's.
constexpr std::uint8_t mac_first_octet = 0xA2;
constexpr char placeholder_sn[] = "DUKO0000000";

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

// A2:d1d2:d3d4:d5d6:d70:00, built from the digits' values: the same bytes as
// printing the text and scanning it back.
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

// Escaping.

// A record may hold anything under a valid CRC, and a path is the user's
// text: only printable ASCII is printed as itself.
enum class escape_style { text, json, label };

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

// The longest escape of one byte, \u00XX.
constexpr std::size_t escape_width = 6;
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

// A text up to its first zero byte or size bytes; out has room for
// escape_width bytes of each.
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

// I/O.

constexpr std::size_t path_size = 128;
// A literal from the build, so that the usage names it too.
#define DEFAULT_PATH FACTORY_DEFAULT_PATH
char path[path_size] = DEFAULT_PATH;
factory_record fsl;

// Where the record lies in the path: at its start, or at the start of
// partition n of the image at it (--partition), and how far it may go.
struct place {
  region where{0, UINT64_MAX};
  unsigned partition = 0;
  unsigned sector_size = 0;
};

// A record file that an update creates: read and write for all, less the
// umask.
constexpr mode_t new_file_mode = 0666;
// The page an update reads, writes the record into and verifies: the first
// 4096 bytes, or up to the end of a shorter medium.
constexpr std::size_t page_size = 4096;
unsigned char page[page_size];
// Direct I/O wants the buffer, the length and the offset aligned to the
// device's logical block size; 4096 bytes cover every common one.
alignas(page_size) unsigned char read_back_buffer[page_size];

// I/O: the load.

// What the path held. The end of the file before a whole record is no
// record; a read that fails is an error, never mistaken for an unset unit.
enum class load_status {
  valid,
  bad_crc,
  erased,
  no_device,
  short_read,
  open_failed,
  read_failed,
  // --partition names none that can hold a record.
  no_partition,
  // The settings file, read without -p, cannot be used.
  no_settings
};

bool holds_fields(load_status status) {
  return status == load_status::valid || status == load_status::bad_crc;
}

bool is_load_error(load_status status) {
  return status == load_status::open_failed ||
         status == load_status::read_failed;
}

// What stops the tool before the load, with a reason of its own.
bool is_fault(load_status status) {
  return status == load_status::no_partition ||
         status == load_status::no_settings;
}

// Reads until the buffer is full or the file ends, leaving in *count how far
// it got.
int read_fully(int fd, unsigned char *buffer, std::size_t length,
               std::size_t *count) {
  *count = 0;
  while (*count < length) {
    ssize_t n = read(fd, buffer + *count, length - *count);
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

// A read that crosses another process's write of the record can return a
// mix of both records, so a mismatch is damage only when every read shows
// it. Against a writer that never pauses a read tears one time in ten or so
// here, and two torn reads may tear alike: eight reads, not two that agree.
// Reads back to back may keep step with such a writer on another core, and
// all tear (one verdict in a thousand and more on two loaded cores): those
// after the eighth are a millisecond apart, out of step with it. Only a
// damaged record waits for them.
constexpr int quick_record_reads = 8;
constexpr int record_reads = 32;
constexpr timespec between_record_reads = {0, 1000 * 1000};

load_status read_record(int fd, off_t offset, unsigned char *buffer,
                        std::size_t *count, int *error) {
  for (int reads = 1;; reads++) {
    if (reads > quick_record_reads)
      (void)nanosleep(&between_record_reads, nullptr);
    *error = read_fully(fd, buffer, record_length, count);
    if (*error != 0)
      return load_status::read_failed;
    if (*count < record_length)
      return load_status::short_read;
    if (record_is_valid(buffer))
      return load_status::valid;
    // What cannot be read from its start again is judged as first read.
    if (reads == record_reads || lseek(fd, offset, SEEK_SET) != offset)
      return record_is_erased(buffer) ? load_status::erased
                                      : load_status::bad_crc;
  }
}

// Reads up to length bytes of the start of the path, at least a record's.
// *tail_error is that of the bytes after the record, which only an update
// reads.
load_status load_record(const region &where, unsigned char *buffer,
                        std::size_t length, std::size_t *count, int *error,
                        int *tail_error) {
  *count = 0;
  *error = 0;
  *tail_error = 0;
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    *error = errno;
    if (errno == ENOENT || errno == ENODEV)
      return load_status::no_device;
    return load_status::open_failed;
  }
  const off_t offset = static_cast<off_t>(where.offset);
  if (offset != 0 && lseek(fd, offset, SEEK_SET) != offset) {
    *error = failure_errno();
    (void)close(fd);
    return load_status::read_failed;
  }
  load_status status = read_record(fd, offset, buffer, count, error);
  // The bytes after a whole record are the rest of the page an update
  // verifies.
  std::size_t tail = 0;
  if (*count == record_length && length > record_length)
    *tail_error =
        read_fully(fd, buffer + record_length, length - record_length, &tail);
  *count += tail;
  // What was read is in memory; a failed close loses nothing of it.
  (void)close(fd);
  return status;
}

// Whether /dev, or a directory under it, would hold a new file: the walk
// goes up from the directory itself, past whatever links and ".." led
// there, to /dev or the root.
// I/O: opening for an update, and the /dev check.

bool same_inode(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int check_place_for_new_file(int directory) {
  struct stat device_directory;
  if (stat("/dev", &device_directory) != 0)
    return errno == ENOENT ? 0 : failure_errno();
  struct stat here;
  if (fstat(directory, &here) != 0)
    return failure_errno();
  int fd = -1;
  int error = 0;
  while (!same_inode(here, device_directory)) {
    int up =
        openat(fd < 0 ? directory : fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat above;
    if (up < 0 || fstat(up, &above) != 0)
      error = failure_errno();
    if (fd >= 0)
      (void)close(fd);
    fd = up;
    // The root is its own parent.
    if (error != 0 || same_inode(above, here))
      break;
    here = above;
  }
  if (fd >= 0)
    (void)close(fd);
  if (error != 0)
    return error;
  return same_inode(here, device_directory) ? ENOENT : 0;
}

// The path's last name, and the directory that holds it as typed: "/" for a
// name in the root, "." for a bare name.
const char *split_path(char (&directory)[path_size]) {
  copy_field(directory, sizeof directory, path);
  char *slash = std::strrchr(directory, '/');
  if (slash == nullptr) {
    copy_field(directory, sizeof directory, ".");
    return path;
  }
  const char *name = path + (slash - directory) + 1;
  slash[slash == directory ? 1 : 0] = '\0';
  return name;
}

// Creates the path's file through one descriptor of its directory, so that
// the directory judged is the one that gets the file and is synced: a
// directory swapped for a link meanwhile changes nothing. *directory stays
// open for the sync.
int create_for_update(int *fd, int *directory) {
  char parent[path_size];
  const char *name = split_path(parent);
  *directory = open(parent, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (*directory < 0)
    return failure_errno();
  int error = check_place_for_new_file(*directory);
  if (error == 0) {
    *fd = openat(*directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                 new_file_mode);
    error = *fd < 0 ? failure_errno() : 0;
  }
  // Another writer created it first: that file is updated.
  if (error == EEXIST) {
    *fd = openat(*directory, name, O_WRONLY | O_EXCL);
    error = *fd < 0 ? failure_errno() : 0;
    // The name is there but leads nowhere: a dangling symbolic link, which
    // is refused rather than followed to create its target.
    if (error == ENOENT)
      error = EEXIST;
  }
  if (error != 0) {
    (void)close(*directory);
    *directory = -1;
  }
  return error;
}

// The path is opened without truncation, so that it holds the old record
// until the new one is written over it, and exclusively: Linux gives a block
// device to one exclusive opener, and to none while it is mounted or
// otherwise in use (EBUSY), and ignores the flag for other files. A missing
// path is created, except under /dev; *directory is the open directory of a
// file this run created, and -1 otherwise.
int open_for_update(int *fd, int *directory) {
  *directory = -1;
  errno = 0;
  *fd = open(path, O_WRONLY | O_EXCL);
  if (*fd >= 0)
    return 0;
  if (errno != ENOENT)
    return failure_errno();
  return create_for_update(fd, directory);
}

// I/O: the store.

// A special file that cannot be synced (EINVAL) has nothing more to flush.
int sync_fd(int fd) {
  if (fsync(fd) != 0 && errno != EINVAL)
    return failure_errno();
  return 0;
}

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

// A file this run created exists after a power cut only once the directory
// entry that names it is on the disk too.
int sync_directory(int directory) {
  int fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return failure_errno();
  int error = sync_fd(fd);
  if (close(fd) != 0 && error == 0)
    error = failure_errno();
  return error;
}

// Only the first 100 bytes change: whatever follows the record may be data.
// The write is done once the record is written, synced and closed, and a new
// file's directory synced. Closes fd and directory.
int store_record(const region &where, const factory_record &record, int fd,
                 int directory, const char **step) {
  const off_t offset = static_cast<off_t>(where.offset);
  int error = lseek(fd, offset, SEEK_SET) == offset
                  ? write_fully(fd, &record, record_length)
                  : failure_errno();
  // What fails from here on failed to make the write last.
  if (error == 0)
    *step = "sync";
  if (error == 0)
    error = sync_fd(fd);
  if (close(fd) != 0 && error == 0)
    error = failure_errno();
  if (error == 0 && directory >= 0)
    error = sync_directory(directory);
  if (directory >= 0)
    (void)close(directory);
  return error;
}

// Under a limit on the size of files shorter than the record, the write
// would stop part way and leave half the old record and half the new one.
bool record_fits_file_size_limit(const region &where) {
  rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0)
    return true;
  return limit.rlim_cur == RLIM_INFINITY ||
         limit.rlim_cur >= where.offset + record_length;
}

// I/O: the read-back.

bool same_file(const struct stat &a, const struct stat &b) {
  if (S_ISBLK(a.st_mode) || S_ISCHR(a.st_mode))
    return (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) &&
           a.st_rdev == b.st_rdev;
  return same_inode(a, b);
}

// How much of the page a region holds: nothing past a partition is the
// update's to read.
std::size_t page_length(const region &where) {
  return where.size < page_size ? static_cast<std::size_t>(where.size)
                                : page_size;
}

// A file system may serve direct reads of a file from its cached pages
// (ext4 with data=journal, btrfs), so a file's pages are dropped before
// either read back, and a partition's before a plain one: those of the
// record's page alone, so that an image stays in the cache.
int drop_cached_pages(int fd, const struct stat &status, const region &where,
                      bool partition_too) {
  if (!S_ISREG(status.st_mode) && !(partition_too && S_ISBLK(status.st_mode)))
    return 0;
  const std::uint64_t first = where.offset / page_size * page_size;
  const std::uint64_t end = where.offset + page_length(where);
  return posix_fadvise(fd, static_cast<off_t>(first),
                       static_cast<off_t>(end - first), POSIX_FADV_DONTNEED);
}

// The read-back opens the path anew: it must lead to the file written.
int open_for_read_back(const region &where, int flags,
                       const struct stat &written, int *fd, bool *other_file) {
  *fd = open(path, flags);
  if (*fd < 0)
    return failure_errno();
  struct stat status;
  int error = fstat(*fd, &status) != 0 ? failure_errno() : 0;
  if (error == 0 && !same_file(status, written))
    *other_file = true;
  if (error == 0 && !*other_file)
    error = drop_cached_pages(*fd, status, where, (flags & O_DIRECT) == 0);
  if (error == 0 && !*other_file)
    return 0;
  (void)close(*fd);
  *fd = -1;
  return error;
}

// The page into read_back_buffer, and the close; as for the load, a failed
// close of a read loses nothing.
int read_back_from(const region &where, int fd, std::size_t *count) {
  int error =
      read_at(fd, read_back_buffer, page_length(where), where.offset, count);
  (void)close(fd);
  return error;
}

// Reads the page back past the page cache. *other_file says the path led
// elsewhere than the file written.
int read_back(const region &where, const struct stat &written,
              std::size_t *count, bool *other_file) {
  *count = 0;
  *other_file = false;
  int fd;
  int error =
      open_for_read_back(where, O_RDONLY | O_DIRECT, written, &fd, other_file);
  if (error == 0 && fd >= 0)
    error = read_back_from(where, fd, count);
  // Where direct I/O is refused, the plain read comes from the medium if the
  // kernel lets go of the pages.
  if (error != EINVAL)
    return error;
  error = open_for_read_back(where, O_RDONLY, written, &fd, other_file);
  if (error != 0 || fd < 0)
    return error;
  return read_back_from(where, fd, count);
}

// Actions.

constexpr char invalid_parameters[] = "Invalid parameters!";
constexpr char no_valid_record[] = "No valid factory record";
// Enough of any error's text: the system's, or a reason of the tool's own,
// which may name a path.
constexpr std::size_t longest_error_text = 256;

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

// What an action prints is gathered here and written by flush_output(): a
// read action flushes once, at its end; an update flushes each line as it
// comes, so that the line of a failed load is out before anything is
// written.
struct output {
  char text[8192];
  std::size_t length = 0;
  bool overflowed = false;
  bool failed = false;
  // An update with --outcome json prints its one object alone.
  bool discarding = false;
};
output out;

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
static_assert(longest_output <= sizeof out.text, "no output is cut short");

// Never cut an output short: one that would not fit is not printed at all,
// and the run fails.
void put(const char *text, std::size_t length) {
  if (out.discarding)
    return;
  if (out.overflowed || length > sizeof out.text - out.length) {
    out.overflowed = true;
    return;
  }
  std::memcpy(out.text + out.length, text, length);
  out.length += length;
}

void put(const char *text) { put(text, std::strlen(text)); }

void put_escaped(const char *text, std::size_t size, escape_style style) {
  constexpr std::size_t longest = std::max(path_size, longest_error_text);
  char escaped[escape_width * longest];
  if (size > longest)
    size = longest;
  put(escaped, escape(text, size, style, escaped));
}

void put_number(std::uint32_t value) {
  char digits[10];
  std::size_t length = 0;
  do {
    digits[sizeof digits - ++length] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  put(digits + sizeof digits - length, length);
}

void put_hex(const std::uint8_t *bytes, std::size_t size, char separator) {
  char text[3 * mac_size];
  std::size_t length = 0;
  for (std::size_t i = 0; i < size; i++) {
    if (i > 0 && separator != '\0')
      text[length++] = separator;
    length += put_hex_byte(text + length, bytes[i]);
  }
  put(text, length);
}

void put_line(const char *text) {
  put(text);
  put("\n", 1);
}

// One write of the gathered text, past stdio, which an action never uses.
void flush_output() {
  if (!out.overflowed && write_fully(STDOUT_FILENO, out.text, out.length) != 0)
    out.failed = true;
  out.length = 0;
}

void put_path(escape_style style) { put_escaped(path, path_size, style); }

// A field's value as -a prints it; JSON and labels escape its text their
// own way.
void put_field(const unsigned char *record, const record_field &field,
               escape_style style) {
  const std::uint8_t *bytes = record + field.offset;
  switch (field.kind) {
  case field_kind::number:
    put_number(get_le32(bytes));
    break;
  case field_kind::checksum: {
    const std::uint8_t crc[4] = {bytes[3], bytes[2], bytes[1], bytes[0]};
    put("0x", 2);
    put_hex(crc, sizeof crc, '\0');
    break;
  }
  case field_kind::text:
    put_escaped(reinterpret_cast<const char *>(bytes), field.size, style);
    break;
  case field_kind::mac:
    put_hex(bytes, field.size, ':');
    break;
  case field_kind::bytes:
    put_hex(bytes, field.size, '\0');
    break;
  }
}

// The record in memory by a read action.
const unsigned char *loaded_record() {
  return reinterpret_cast<const unsigned char *>(&fsl);
}

load_status load_fsl(const region &where, int *error) {
  std::size_t count;
  int tail_error;
  return load_record(where, reinterpret_cast<unsigned char *>(&fsl),
                     record_length, &count, error, &tail_error);
}

// What a read action found: the load's status and error number, or the
// partition or the settings that stand in the way (is_fault) and why.
struct load_result {
  load_status status;
  int error;
  const char *fault;
};

// The line of a failed open or read, the same for every action.
void put_load_error(load_status status, int error) {
  if (status == load_status::open_failed) {
    put("file ");
    put_path(escape_style::text);
    put(" open read error ");
    put_line(std::strerror(error));
  } else {
    put("read error: ");
    put_line(std::strerror(error));
  }
}

int read_sn(const region &where) {
  int error;
  load_status status = load_fsl(where, &error);
  if (status == load_status::valid) {
    put_field(loaded_record(), fields[serial_field], escape_style::text);
    put("\n", 1);
  } else if (is_load_error(status)) {
    put_load_error(status, error);
  } else {
    put_line(placeholder_sn);
  }
  flush_output();
  if (status == load_status::bad_crc || is_load_error(status))
    return -1;
  return 0;
}

// The actions that promise what a record holds fail when there is none.
int report_no_record(load_status status, int error) {
  if (is_load_error(status))
    put_load_error(status, error);
  else
    put_line(no_valid_record);
  flush_output();
  return -1;
}

int read_factory_mac(const region &where) {
  int error;
  load_status status = load_fsl(where, &error);
  if (status != load_status::valid)
    return report_no_record(status, error);
  put_field(loaded_record(), fields[mac_field], escape_style::text);
  put("\n", 1);
  flush_output();
  return 0;
}

// A record with a bad CRC is printed too: its fields are what a technician
// needs to see, and valid=no with the exit status says it is damaged.
int read_all_fields(const region &where) {
  int error;
  load_status status = load_fsl(where, &error);
  if (!holds_fields(status))
    return report_no_record(status, error);
  for (const record_field &field : fields) {
    put(field.name);
    put("=", 1);
    put_field(loaded_record(), field, escape_style::text);
    put("\n", 1);
  }
  const bool valid = status == load_status::valid;
  put_line(valid ? "valid=yes" : "valid=no");
  flush_output();
  return valid ? 0 : -1;
}

// The record as one JSON object on one line, for inventory systems: the
// status tells a missing record from a damaged one from an error, and from
// a partition that cannot hold one.
int print_json(const load_result &found, unsigned partition) {
  const load_status status = found.status;
  const load_state &state = state_of(status);
  put("{\"status\":\"");
  put(state.status);
  put("\"", 1);
  if (state.reason != nullptr) {
    put(",\"reason\":\"");
    put(state.reason);
    put("\"", 1);
  }
  if (status == load_status::no_partition) {
    put(",\"partition\":");
    put_number(partition);
  }
  if (is_load_error(status) || is_fault(status)) {
    put(",\"error\":\"");
    put_escaped(is_fault(status) ? found.fault : std::strerror(found.error),
                longest_error_text, escape_style::json);
    put("\"", 1);
  }
  for (std::size_t i = 0; holds_fields(status) && i < std::size(fields); i++) {
    const bool number = fields[i].kind == field_kind::number;
    put(",\"", 2);
    put(fields[i].name);
    if (number)
      put("\":", 2);
    else
      put("\":\"", 3);
    put_field(loaded_record(), fields[i], escape_style::json);
    if (!number)
      put("\"", 1);
  }
  put_line(status == load_status::valid ? ",\"valid\":true}"
                                        : ",\"valid\":false}");
  flush_output();
  return status == load_status::valid ? 0 : -1;
}

int read_json(const region &where) {
  int error;
  const load_status status = load_fsl(where, &error);
  return print_json({status, error, nullptr}, 0);
}

// The fields a metrics label carries, in the order of the info line.
constexpr field_index label_fields[] = {serial_field, mac_field, model_field,
                                        version_field};

// ,name="value": a label after the first.
void put_label(const char *name, const char *value) {
  put(",", 1);
  put(name);
  put("=\"", 2);
  put_escaped(value, longest_error_text, escape_style::label);
  put("\"", 1);
}

// The record in Prometheus's text format, for node exporter's textfile
// collector. Label values go through the text escaping first, so that a
// damaged record can hold nothing that breaks the file.
int print_prometheus(const load_result &found) {
  const load_status status = found.status;
  const load_state &state = state_of(status);
  const bool valid = status == load_status::valid;
  put_line("# HELP factory_record_valid Whether the factory record at the "
           "path is valid (1) or not (0).");
  put_line("# TYPE factory_record_valid gauge");
  put("factory_record_valid{path=\"");
  put_path(escape_style::label);
  put_line(valid ? "\"} 1" : "\"} 0");
  put_line("# HELP factory_record_info The factory record's state and fields "
           "as labels; always 1.");
  put_line("# TYPE factory_record_info gauge");
  put("factory_record_info{path=\"");
  put_path(escape_style::label);
  put("\"", 1);
  put_label("status", state.status);
  if (state.reason != nullptr)
    put_label("reason", state.reason);
  if (is_load_error(status))
    put_label("error", std::strerror(found.error));
  if (is_fault(status))
    put_label("error", found.fault);
  for (std::size_t i = 0; holds_fields(status) && i < std::size(label_fields);
       i++) {
    const record_field &field = fields[label_fields[i]];
    put(",", 1);
    put(field.name);
    put("=\"", 2);
    put_field(loaded_record(), field, escape_style::label);
    put("\"", 1);
  }
  put_line("} 1");
  flush_output();
  return valid ? 0 : -1;
}

int read_prometheus(const region &where) {
  int error;
  const load_status status = load_fsl(where, &error);
  return print_prometheus({status, error, nullptr});
}

// How an update ends, for a sequencer that branches on it (--outcome json):
// written, or, with --no-act, checked; refused before anything was opened
// for writing; or failed at a step, with the system's error.
enum class update_end { written, checked, refused, failed };

constexpr const char *update_end_names[] = {"written", "checked", "refused",
                                            "failed"};
static_assert(std::size(update_end_names) ==
                  static_cast<std::size_t>(update_end::failed) + 1,
              "a name for every way an update ends");

struct update_outcome {
  update_end end = update_end::failed;
  // Refused: why, as the manual's table names it. Failed: the step.
  const char *status = "";
  int error = 0;                // failed: the system's error, if any
  const char *reason = nullptr; // refused: the line's reason
  bool written = false;         // whether anything reached the medium
  bool kept = false;            // the stored record's fields were kept
  // What the guard found: the load's status and a valid record's serial.
  load_status found = load_status::valid;
  char found_sn[sn_buffer_size + 1] = {};
};

void refused(update_outcome *outcome, const char *status,
             const char *reason = nullptr) {
  outcome->end = update_end::refused;
  outcome->status = status;
  outcome->reason = reason;
}

void failed(update_outcome *outcome, const char *step, int error) {
  outcome->end = update_end::failed;
  outcome->status = step;
  outcome->error = error;
}

// What the update was asked to do beside the serial number.
struct update_options {
  // The guard: nullptr for none given; "" for a record that holds none;
  // otherwise the serial number the record must hold.
  const char *expect = nullptr;
  bool no_act = false;
  bool json = false;
};

// Loads the page an update writes into. A valid record is the update's
// base, copied into *record; otherwise the line the caller must hear is
// printed and the update goes on with a fresh record. *count is how much of
// the page was read. A page whose rest cannot be read cannot be verified:
// the update fails before anything is written.
int load_for_update(const region &where, factory_record *record,
                    std::size_t *count, load_status *status,
                    update_outcome *outcome) {
  int error;
  int tail_error;
  *status =
      load_record(where, page, page_length(where), count, &error, &tail_error);
  std::memcpy(record, page, record_length);
  if (tail_error != 0) {
    put("read error: ");
    put_line(std::strerror(tail_error));
    flush_output();
    failed(outcome, "load", tail_error);
    return -1;
  }
  if (is_load_error(*status))
    put_load_error(*status, error);
  else if (*status == load_status::short_read)
    put_line("read error: incomplete data");
  flush_output();
  if (is_load_error(*status))
    *count = 0;
  return 0;
}

void put_error_line(const char *prefix, int error) {
  put(prefix);
  put_line(std::strerror(error));
  flush_output();
}

void put_open_to_write_error(const char *reason) {
  put("file ");
  put_path(escape_style::text);
  put(" open to write error ");
  put_line(reason);
  flush_output();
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

// Refuses a medium that must not be written before anything is opened for
// writing.
bool refuse_medium(const place &at, struct stat *judged,
                   update_outcome *outcome, verdict *found) {
  int error = judge_medium(path, at.where, at.sector_size, found, judged);
  if (error != 0) {
    put_open_to_write_error(std::strerror(error));
    refused(outcome, error == EBUSY ? "busy" : "probe_error");
    outcome->error = error;
  } else if (found->reason[0] != '\0') {
    put_open_to_write_error(found->reason);
    refused(outcome, finding_status(found->kind), found->reason);
  }
  return error != 0 || found->reason[0] != '\0';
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

// The line of a guard that does not hold says what the record holds.
void refuse_guard(load_status status, const factory_record &stored,
                  update_outcome *outcome) {
  outcome->found = status;
  put("Guard failed: the record ");
  if (status == load_status::valid) {
    copy_field(outcome->found_sn, sizeof outcome->found_sn - 1,
               stored.serial_number);
    put("holds ");
    put_field(reinterpret_cast<const unsigned char *>(&stored),
              fields[serial_field], escape_style::text);
    put("\n", 1);
  } else if (status == load_status::bad_crc) {
    put_line("is damaged");
  } else if (is_load_error(status)) {
    put_line("cannot be read");
  } else {
    put_line("holds none");
  }
  flush_output();
  refused(outcome, "guard");
}

// The record an update writes: the stored one, or a fresh one where the
// load found none it could use, with the serial number and its address.
// *loaded is how much of the page the load read.
int prepare_record(const region &where, const char *sn,
                   const update_options &options, factory_record *record,
                   std::size_t *loaded, update_outcome *outcome) {
  load_status status;
  if (load_for_update(where, record, loaded, &status, outcome) != 0)
    return -1;
  if (options.expect != nullptr &&
      !guard_holds(options.expect, status, *record)) {
    refuse_guard(status, *record, outcome);
    return -1;
  }
  outcome->kept = status == load_status::valid;
  if (!outcome->kept)
    make_fresh_record(record);
  copy_field(record->serial_number, sizeof record->serial_number, sn);
  // validate_sn admits only hexadecimal digits, so the derivation cannot
  // fail here; its check stays, should the two rules ever part.
  if (factory_mac_from_serial_number(record->serial_number,
                                     record->factory_mac) != 0) {
    put_line("Can't generate factory MAC from product ID");
    flush_output();
    refused(outcome, "bad_serial");
    return -1;
  }
  seal_record(record);
  return 0;
}

// Updates are one at a time on a target: each holds an exclusive lock on
// it from the load to the read-back, waiting at most this long for another
// update's. Readers take none.
constexpr int lock_wait_ms = 10000;

int lock_exclusively(int fd) {
  for (int waited = 0;; waited += 10) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
      return 0;
    if (errno != EWOULDBLOCK && errno != EINTR)
      return failure_errno();
    if (waited >= lock_wait_ms)
      return EWOULDBLOCK;
    const timespec pause = {0, 10 * 1000 * 1000};
    (void)nanosleep(&pause, nullptr);
  }
}

// Another update held the lock throughout the wait, or the lock could not
// be taken at all: an update that cannot lock does not write.
void refuse_locked(int error, update_outcome *outcome) {
  if (error != EWOULDBLOCK) {
    put_open_to_write_error(std::strerror(error));
    failed(outcome, "open", error);
    return;
  }
  put("file ");
  put_path(escape_style::text);
  put_line(" is locked by another update");
  flush_output();
  refused(outcome, "locked");
}

// Locks the target where it is there to open; *lock is -1 where it is not,
// and an update that creates it locks what it created.
int lock_target(int *lock, update_outcome *outcome) {
  // Non-blocking, so that a FIFO at the path cannot hold the open.
  *lock = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (*lock < 0)
    return 0;
  const int error = lock_exclusively(*lock);
  if (error == 0)
    return 0;
  (void)close(*lock);
  *lock = -1;
  refuse_locked(error, outcome);
  return -1;
}

// A target that was not there to lock is locked once opened; a guarded
// update then asks again what it holds, since another update may have
// created and written it meanwhile.
int lock_late(int fd, const place &at, const update_options &options,
              update_outcome *outcome) {
  const int error = lock_exclusively(fd);
  if (error != 0) {
    refuse_locked(error, outcome);
    return -1;
  }
  if (options.expect == nullptr)
    return 0;
  factory_record stored;
  std::size_t count;
  int load_error;
  int tail_error;
  const load_status status =
      load_record(at.where, reinterpret_cast<unsigned char *>(&stored),
                  record_length, &count, &load_error, &tail_error);
  if (guard_holds(options.expect, status, stored))
    return 0;
  refuse_guard(status, stored, outcome);
  return -1;
}

// A dry run's last check: that the target would open for writing, or that
// its directory would take a new file, without either happening.
int check_open_for_update() {
  int fd = open(path, O_WRONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    (void)close(fd);
    return 0;
  }
  if (errno != ENOENT)
    return failure_errno();
  char parent[path_size];
  (void)split_path(parent);
  int directory = open(parent, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0)
    return failure_errno();
  int error = check_place_for_new_file(directory);
  if (error == 0 && faccessat(directory, ".", W_OK | X_OK, AT_EACCESS) != 0)
    error = failure_errno();
  (void)close(directory);
  return error;
}

// What the page must hold once the record is written: the bytes loaded,
// with the record over its start. Returns how many bytes to compare.
std::size_t expect_record_in_page(const factory_record &record,
                                  std::size_t loaded) {
  std::memcpy(page, &record, record_length);
  return loaded > record_length ? loaded : record_length;
}

// Opens the path, writes and syncs the record, and reads the page back.
int store_and_verify(const place &at, const factory_record &record,
                     std::size_t loaded, const update_options &options,
                     bool locked, update_outcome *outcome) {
  struct stat judged;
  verdict found;
  if (refuse_medium(at, &judged, outcome, &found))
    return -1;
  if (options.no_act) {
    const int error = check_open_for_update();
    if (error != 0) {
      put_open_to_write_error(std::strerror(error));
      failed(outcome, "open", error);
      return -1;
    }
    outcome->end = update_end::checked;
    return 0;
  }
  int fd;
  int directory;
  int error = open_for_update(&fd, &directory);
  struct stat written;
  if (error == 0 && fstat(fd, &written) != 0)
    error = failure_errno();
  // The medium judged must be the one opened.
  if (error == 0 && judged.st_mode != 0 && !same_file(written, judged))
    error = EBUSY;
  if (error != 0) {
    if (fd >= 0)
      (void)close(fd);
    if (directory >= 0)
      (void)close(directory);
    put_open_to_write_error(std::strerror(error));
    failed(outcome, "open", error);
    return -1;
  }
  if (!locked && lock_late(fd, at, options, outcome) != 0) {
    (void)close(fd);
    if (directory >= 0)
      (void)close(directory);
    return -1;
  }
  const char *step = "write";
  outcome->written = true;
  error = store_record(at.where, record, fd, directory, &step);
  if (error != 0) {
    put_error_line("write error: ", error);
    failed(outcome, step, error);
    return -1;
  }
  // A medium may drop or damage a write while reporting it done; exit 0
  // promises that the page holds this record and the bytes that followed it.
  std::size_t count;
  bool other_file;
  error = read_back(at.where, written, &count, &other_file);
  if (error != 0) {
    put_error_line("verify error: ", error);
    failed(outcome, "read_back", error);
    return -1;
  }
  const std::size_t expected = expect_record_in_page(record, loaded);
  if (other_file || count < expected ||
      std::memcmp(read_back_buffer, page, expected) != 0) {
    put_line("verify error: the record read back differs from the one "
             "written");
    flush_output();
    failed(outcome, "read_back", 0);
    return -1;
  }
  outcome->end = update_end::written;
  return 0;
}

// With a guard a station means exactly one unit's serial number: not one
// of more than 11 characters cut short, nor the placeholder.
bool serial_is_exact(const char *serial_text) {
  return strnlen(serial_text, sn_buffer_size) == sn_prefix_length + sn_digits &&
         std::strncmp(serial_text, placeholder_sn, sizeof placeholder_sn) != 0;
}

int update_sn(const place &at, const char *serial_text,
              const update_options &options, char *sn,
              update_outcome *outcome) {
  if (validate_sn(serial_text, sn) != 0 ||
      (options.expect != nullptr &&
       (!serial_is_exact(serial_text) || !serial_is_exact(sn)))) {
    // What validate_sn accepted before the bad character is no serial.
    std::memset(sn, 0, sn_buffer_size);
    put_line("Invalid serial number!");
    flush_output();
    refused(outcome, "bad_serial");
    return -1;
  }
  if (!record_fits_file_size_limit(at.where)) {
    put_error_line("write error: ", EFBIG);
    refused(outcome, "file_size_limit");
    outcome->error = EFBIG;
    return -1;
  }
  int lock;
  if (lock_target(&lock, outcome) != 0)
    return -1;
  factory_record record{};
  std::size_t loaded;
  const int result =
      prepare_record(at.where, sn, options, &record, &loaded, outcome) == 0 &&
              store_and_verify(at, record, loaded, options, lock >= 0,
                               outcome) == 0
          ? 0
          : -1;
  // Closing the descriptor lets the lock go.
  if (lock >= 0)
    (void)close(lock);
  return result;
}

void put_json_text(const char *key, const char *text) {
  put(",\"");
  put(key);
  put("\":\"");
  put_escaped(text, longest_error_text, escape_style::json);
  put("\"", 1);
}

// The outcome as one JSON object on one line, its keys in the manual's
// table.
void put_outcome(const place &at, const char *sn,
                 const update_outcome &outcome) {
  put("{\"outcome\":\"");
  put(update_end_names[static_cast<std::size_t>(outcome.end)]);
  put("\"", 1);
  if (outcome.end == update_end::refused)
    put_json_text("status", outcome.status);
  if (outcome.end == update_end::failed)
    put_json_text("step", outcome.status);
  put(outcome.written ? ",\"written\":true" : ",\"written\":false");
  put(",\"path\":\"");
  put_path(escape_style::json);
  put("\",\"partition\":");
  if (at.partition != 0)
    put_number(at.partition);
  else
    put("null");
  if (sn[0] != '\0')
    put_json_text("serial_number", sn);
  std::uint8_t mac[mac_size];
  if ((outcome.end == update_end::written ||
       outcome.end == update_end::checked) &&
      factory_mac_from_serial_number(sn, mac) == 0) {
    put(",\"factory_mac\":\"");
    put_hex(mac, sizeof mac, ':');
    put(outcome.kept ? "\",\"kept\":true" : "\",\"kept\":false");
  }
  if (outcome.reason != nullptr)
    put_json_text("reason", outcome.reason);
  if (outcome.end == update_end::refused &&
      std::strcmp(outcome.status, "guard") == 0) {
    put_json_text("found", state_of(outcome.found).status);
    if (outcome.found_sn[0] != '\0')
      put_json_text("found_serial_number", outcome.found_sn);
  }
  if (outcome.error != 0) {
    const char *name = strerrorname_np(outcome.error);
    put_json_text("errno", name != nullptr ? name : "");
    put_json_text("error", std::strerror(outcome.error));
  }
  put_line("}");
}

int write_sn(const place &at, const char *serial_text,
             const update_options &options) {
  char sn[sn_buffer_size] = {};
  update_outcome outcome;
  // The lines of the text form are not the sequencer's.
  out.discarding = options.json;
  const int result = update_sn(at, serial_text, options, sn, &outcome);
  out.discarding = false;
  if (options.json) {
    put_outcome(at, sn, outcome);
    flush_output();
    return result;
  }
  if (result != 0)
    return -1;
  put(options.no_act ? "Serial number would be set to the "
                     : "Serial number has been set to the ");
  put(sn);
  put_line(options.no_act ? " value" : " value successfully");
  flush_output();
  return 0;
}

// Command line.

constexpr char short_options[] = "rw:p:majPhV";
// The long options without letters of their own.
constexpr int partition_option = 0x100;
constexpr int sector_size_option = 0x101;
constexpr int expect_option = 0x102;
constexpr int no_act_option = 0x103;
constexpr int outcome_option = 0x104;
constexpr int settings_option = 0x105;
constexpr option long_options[] = {
    {"json", no_argument, nullptr, 'j'},
    {"prometheus", no_argument, nullptr, 'P'},
    {"partition", required_argument, nullptr, partition_option},
    {"sector-size", required_argument, nullptr, sector_size_option},
    {"expect", required_argument, nullptr, expect_option},
    {"no-act", no_argument, nullptr, no_act_option},
    {"outcome", required_argument, nullptr, outcome_option},
    {"settings", required_argument, nullptr, settings_option},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0}};
constexpr char version[] = FACTORY_VERSION;

// A path that does not fit is refused rather than cut short, which would
// point the tool at another device, and so is an empty one, which an unset
// shell variable gives. The settings file's name goes by the same rules.
bool set_name(char (&name)[path_size], const char *argument) {
  std::size_t length = strnlen(argument, path_size);
  if (length == 0 || length == path_size)
    return false;
  copy_field(name, path_size, argument);
  return true;
}

// A partition number is 1 to 128, in decimal digits alone.
constexpr unsigned most_partitions = 128;

bool set_partition(place *at, const char *argument) {
  unsigned n = 0;
  std::size_t i = 0;
  for (; argument[i] >= '0' && argument[i] <= '9' && n <= most_partitions; i++)
    n = n * 10 + static_cast<unsigned>(argument[i] - '0');
  if (i == 0 || argument[i] != '\0' || n == 0 || n > most_partitions ||
      argument[0] == '0')
    return false;
  at->partition = n;
  return true;
}

// The guard: "none", or the serial number the record must hold, in full.
bool set_expect(update_options *options, char (&expected)[sn_buffer_size],
                const char *argument) {
  if (std::strcmp(argument, "none") == 0) {
    expected[0] = '\0';
  } else {
    std::memset(expected, 0, sizeof expected);
    if (strnlen(argument, sizeof expected) != sn_prefix_length + sn_digits ||
        validate_sn(argument, expected) != 0)
      return false;
  }
  options->expect = expected;
  return true;
}

bool set_outcome(update_options *options, const char *argument) {
  if (std::strcmp(argument, "json") == 0)
    options->json = true;
  else if (std::strcmp(argument, "text") == 0)
    options->json = false;
  else
    return false;
  return true;
}

// The two sector sizes that images are made for.
bool set_sector_size(place *at, const char *argument) {
  if (std::strcmp(argument, "512") == 0)
    at->sector_size = 512;
  else if (std::strcmp(argument, "4096") == 0)
    at->sector_size = 4096;
  else
    return false;
  return true;
}

int print_usage() {
  std::printf(
      "usage: factory [-p PATH | --settings FILE]\n"
      "               [--partition N [--sector-size SIZE]]\n"
      "               -r | -w SERIAL [--expect SERIAL|none] [--no-act]\n"
      "               [--outcome text|json] | -m | -a | -j | -P\n"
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
      "  -P, --prometheus\n"
      "                 print the record as Prometheus metrics\n"
      "  -p PATH        use the record at PATH instead of FACTORY_PATH of the\n"
      "                 settings file, or " DEFAULT_PATH
      " where it names none\n"
      "                 (a path given without -p is refused)\n"
      "  --settings FILE\n"
      "                 read FACTORY_PATH from FILE instead of\n"
      "                 " FACTORY_SETTINGS_FILE "\n"
      "  --partition N  use the record at the start of partition N "
      "of the\n"
      "                 disk image at PATH (1 to 128)\n"
      "  --sector-size 512|4096\n"
      "                 the sector size the image's table was made "
      "for\n"
      "  --expect SERIAL|none\n"
      "                 -w only where the record holds SERIAL, or "
      "no record\n"
      "  --no-act       -w checks everything and writes nothing\n"
      "  --outcome text|json\n"
      "                 how -w reports its outcome\n"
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
  if (out.overflowed || out.failed)
    return -1;
  return result;
}

// -h and -V print through stdio.
int with_stdout_checked(int result) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    return -1;
  return result;
}

int invalid_command_line() {
  put_line(invalid_parameters);
  flush_output();
  return -1;
}

// Points the place at partition n of the image at the path. What stands
// in the way comes back as no_partition, with its reason in fault; a failed
// open or read as the load's status.
load_result use_partition(place *at, verdict *fault) {
  fault->reason[0] = '\0';
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return {load_status::open_failed, failure_errno(), nullptr};
  region where{};
  const int error =
      find_partition(fd, at->partition, at->sector_size, &where, fault);
  (void)close(fd);
  if (error != 0)
    return {load_status::read_failed, error, nullptr};
  if (fault->reason[0] == '\0' && where.size < record_length)
    std::snprintf(fault->reason, sizeof fault->reason,
                  "Partition smaller than a record");
  if (fault->reason[0] != '\0')
    return {load_status::no_partition, 0, fault->reason};
  at->where = where;
  return {load_status::valid, 0, nullptr};
}

// Without -p the record is where the boot unit finds it: at FACTORY_PATH of
// the settings file, or at the default where the file names none. A file
// the unit could not use leaves no path, rather than the default.
load_result use_settings(const char *file, char (&reason)[longest_error_text]) {
  setting named;
  settings_fault fault;
  const int error = read_setting(file, "FACTORY_PATH", &named, &fault);
  if (error == 0 && fault == settings_fault::none && named.length < path_size) {
    if (named.length != 0)
      copy_field(path, path_size, named.value);
    return {load_status::valid, 0, nullptr};
  }
  if (error != 0)
    std::snprintf(reason, sizeof reason, "%s cannot be read: %s", file,
                  std::strerror(error));
  else if (fault == settings_fault::too_large)
    std::snprintf(reason, sizeof reason, "%s is larger than %zu KiB", file,
                  settings_limit / 1024);
  else if (fault == settings_fault::nul_byte)
    std::snprintf(reason, sizeof reason,
                  "%s holds a NUL byte, which systemd refuses", file);
  else if (fault == settings_fault::not_utf8)
    std::snprintf(reason, sizeof reason,
                  "%s holds a setting that is not UTF-8, which systemd "
                  "refuses",
                  file);
  else
    std::snprintf(reason, sizeof reason,
                  "FACTORY_PATH in %s is %zu bytes or more", file, path_size);
  path[0] = '\0';
  return {load_status::no_settings, error, reason};
}

// The line of a partition or settings that cannot be used, the same for
// every action but those that speak a format of their own.
int report_fault(char mode, const place &at, const load_result &found,
                 const update_options &options) {
  if (mode == 'j')
    return print_json(found, at.partition);
  if (mode == 'P')
    return print_prometheus(found);
  if (mode == 'w' && options.json) {
    update_outcome outcome;
    if (is_load_error(found.status))
      failed(&outcome, "load", found.error);
    else if (found.status == load_status::no_settings)
      refused(&outcome, "settings", found.fault);
    else
      refused(&outcome, "partition", found.fault);
    put_outcome(at, "", outcome);
    flush_output();
    return -1;
  }
  if (is_load_error(found.status)) {
    put_load_error(found.status, found.error);
  } else if (found.status == load_status::no_settings) {
    put("settings error: ");
    put_line(found.fault);
  } else {
    put("file ");
    put_path(escape_style::text);
    put(" partition ");
    put_number(at.partition);
    put(" error ");
    put_line(found.fault);
  }
  flush_output();
  return -1;
}

// settings: the file that names the record's path, nullptr where -p did.
int run_action(char mode, place at, const char *serial_argument,
               const update_options &options, const char *settings) {
  if (mode == ' ')
    return invalid_command_line();
  char reason[longest_error_text];
  if (settings != nullptr) {
    const load_result found = use_settings(settings, reason);
    if (found.status != load_status::valid)
      return report_fault(mode, at, found, options);
  }
  verdict fault;
  if (at.partition != 0) {
    const load_result found = use_partition(&at, &fault);
    if (found.status != load_status::valid)
      return report_fault(mode, at, found, options);
  }
  switch (mode) {
  case 'r':
    return read_sn(at.where);
  case 'w':
    return write_sn(at, serial_argument, options);
  case 'm':
    return read_factory_mac(at.where);
  case 'a':
    return read_all_fields(at.where);
  case 'j':
    return read_json(at.where);
  case 'P':
    return read_prometheus(at.where);
  }
  return invalid_command_line();
}

} // namespace

// -h and -V act when the parser reaches them, so nothing named before them
// runs; every other option only sets up the one action that runs at the end.
int process_args(int argc, char *argv[]) {
  char mode = ' ';
  char serial_argument[sn_buffer_size] = {};
  char expected[sn_buffer_size] = {};
  place at;
  update_options options;
  char settings[path_size] = FACTORY_SETTINGS_FILE;
  bool path_given = false;
  int letter;
  while ((letter = getopt_long(argc, argv, short_options, long_options,
                               nullptr)) != -1) {
    switch (letter) {
    case 'r':
    case 'm':
    case 'a':
    case 'j':
    case 'P':
      mode = static_cast<char>(letter);
      break;
    case 'w':
      copy_field(serial_argument, sizeof serial_argument, optarg);
      mode = 'w';
      break;
    case 'p':
      if (!set_name(path, optarg))
        return invalid_command_line();
      path_given = true;
      break;
    case settings_option:
      if (!set_name(settings, optarg))
        return invalid_command_line();
      break;
    case partition_option:
      if (!set_partition(&at, optarg))
        return invalid_command_line();
      break;
    case sector_size_option:
      if (!set_sector_size(&at, optarg))
        return invalid_command_line();
      break;
    case expect_option:
      if (!set_expect(&options, expected, optarg))
        return invalid_command_line();
      break;
    case no_act_option:
      options.no_act = true;
      break;
    case outcome_option:
      if (!set_outcome(&options, optarg))
        return invalid_command_line();
      break;
    case 'h':
      return with_stdout_checked(print_usage());
    case 'V':
      return with_stdout_checked(print_version());
    default:
      return invalid_command_line();
    }
  }
  // An operand is most likely a path typed without -p: the action would
  // run on the default partition instead.
  if (optind < argc)
    return invalid_command_line();
  return with_output_checked(run_action(mode, at, serial_argument, options,
                                        path_given ? nullptr : settings));
}

int main(int argc, char *argv[]) { return process_args(argc, argv); }
