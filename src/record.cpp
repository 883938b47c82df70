#include "record.h"

#include <cctype>
#include <cstring>

static_assert(sizeof(factory_record) == 100, "the record is 100 bytes");
static_assert(offsetof(factory_record, format_version) == 0, "");
static_assert(offsetof(factory_record, record_size) == 4, "");
static_assert(offsetof(factory_record, crc) == 8, "");
static_assert(offsetof(factory_record, model_name) == 12, "");
static_assert(offsetof(factory_record, serial_number) == 44, "");
static_assert(offsetof(factory_record, factory_mac) == 76, "");
static_assert(offsetof(factory_record, version_text) == 82, "");
static_assert(offsetof(factory_record, reserved) == 98, "");

constexpr std::size_t crc_offset = offsetof(factory_record, crc);
constexpr std::uint32_t default_format_version = 1;
constexpr char default_model_name[] = "dUKO";
constexpr char default_version_text[] = "1v0";

#define FIELD(name, kind)                                                      \
  { #name, offsetof(factory_record, name), sizeof(factory_record::name), kind }

// Declared extern in the header, so that this constant has one definition.
constexpr record_field fields[field_count] = {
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

namespace {

constexpr std::uint32_t le32(const std::uint8_t *bytes) {
  return static_cast<std::uint32_t>(bytes[0]) |
         static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 |
         static_cast<std::uint32_t>(bytes[3]) << 24;
}

constexpr std::uint8_t le32_check_bytes[] = {0x78, 0x56, 0x34, 0x12};
static_assert(le32(le32_check_bytes) == 0x12345678u,
              "the first byte of an integer is its lowest");

void put_le32(std::uint8_t *bytes, std::uint32_t value) {
  bytes[0] = static_cast<std::uint8_t>(value);
  bytes[1] = static_cast<std::uint8_t>(value >> 8);
  bytes[2] = static_cast<std::uint8_t>(value >> 16);
  bytes[3] = static_cast<std::uint8_t>(value >> 24);
}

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

constexpr std::uint32_t crc32_of(std::uint32_t crc, const unsigned char *data,
                                 std::uint32_t length) {
  std::uint32_t c = ~crc;
  for (std::uint32_t i = 0; i < length; i++)
    c = (c >> 8) ^
        static_cast<std::uint32_t>(CRCTable.entry[(c ^ data[i]) & 0xFF]);
  return ~c;
}

constexpr unsigned char crc_check_input[] = "123456789";
static_assert(crc32_of(0, crc_check_input, 9) == 0xCBF43926u,
              "CRC-32 check value");
static_assert(crc32_of(crc32_of(0, crc_check_input, 4), crc_check_input + 4,
                       5) == 0xCBF43926u,
              "a CRC chains over pieces");
static_assert(crc32_of(0, crc_check_input, 0) == 0, "CRC-32 of nothing");

// The CRC of the record with its four CRC bytes taken as zero, as it is
// sealed.
std::uint32_t record_crc(const unsigned char *record) {
  constexpr unsigned char zero_crc[4] = {};
  std::uint32_t crc = crc32_of(0, record, crc_offset);
  crc = crc32_of(crc, zero_crc, sizeof zero_crc);
  return crc32_of(crc, record + crc_offset + sizeof zero_crc,
                  record_length - crc_offset - sizeof zero_crc);
}

constexpr char sn_prefix[] = "DUKO";
constexpr std::size_t sn_prefix_length = sizeof sn_prefix - 1;
constexpr std::size_t sn_digits = sn_length - sn_prefix_length;
// Locally administered and unicast, so no derived address can clash with a
// vendor's.
constexpr std::uint8_t mac_first_octet = 0xA2;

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

} // namespace

std::uint32_t get_le32(const std::uint8_t *bytes) { return le32(bytes); }

std::uint32_t crc32(std::uint32_t crc, const unsigned char *data,
                    std::uint32_t length) {
  return crc32_of(crc, data, length);
}

bool record_is_valid(const unsigned char *record) {
  return record_crc(record) == le32(record + crc_offset);
}

bool record_is_erased(const unsigned char *record) {
  std::size_t same = 1;
  while (same < record_length && record[same] == record[0])
    same++;
  return same == record_length && (record[0] == 0x00 || record[0] == 0xFF);
}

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

int mac_of_port(const std::uint8_t *base, unsigned n, std::uint8_t *mac) {
  const unsigned low = (base[4] & 0x0Fu) << 8 | base[5];
  if (n >= ports_per_unit || low + n >= ports_per_unit)
    return -1;
  std::memcpy(mac, base, mac_size);
  mac[4] = static_cast<std::uint8_t>((base[4] & 0xF0u) | (low + n) >> 8);
  mac[5] = static_cast<std::uint8_t>(low + n);
  return 0;
}

bool serial_is_exact(const char *text) {
  return strnlen(text, sn_buffer_size) == sn_length &&
         std::strncmp(text, placeholder_sn, sizeof placeholder_sn) != 0;
}

const char *serial_refusal(const char *text, bool exact) {
  for (std::size_t i = 0; i < sn_length; i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\0')
      return "shorter than 11 characters";
    if (i < sn_prefix_length && std::toupper(c) != sn_prefix[i])
      return "does not begin with DUKO";
    if (i >= sn_prefix_length && !std::isxdigit(c))
      return "not hexadecimal after DUKO";
  }
  if (exact && strnlen(text, sn_buffer_size) > sn_length)
    return "longer than 11 characters";
  char normal[sn_buffer_size] = {};
  if (exact && validate_sn(text, normal) == 0 &&
      std::strcmp(normal, placeholder_sn) == 0)
    return "the placeholder DUKO0000000";
  return nullptr;
}
