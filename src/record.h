#ifndef FACTORY_RECORD_H
#define FACTORY_RECORD_H

#include <cstddef>
#include <cstdint>

// The factory record, its CRC and the serial number's rules: bytes in
// memory only, no I/O.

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

constexpr std::size_t record_length = sizeof(factory_record);

enum class field_kind { number, checksum, text, mac, bytes };

struct record_field {
  const char *name;
  std::size_t offset;
  std::size_t size;
  field_kind kind;
};

// Every output prints the fields in this order.
constexpr std::size_t field_count = 8;
extern const record_field fields[field_count];
enum field_index { model_field = 3, serial_field, mac_field, version_field };

std::uint32_t get_le32(const std::uint8_t *bytes);
// CRC-32 of IEEE 802.3, chained through crc (0 to begin).
std::uint32_t crc32(std::uint32_t crc, const unsigned char *data,
                    std::uint32_t length);
bool record_is_valid(const unsigned char *record);
// All zero bytes or all 0xFF: no record, damaged or not.
bool record_is_erased(const unsigned char *record);
void seal_record(factory_record *record);
void make_fresh_record(factory_record *record);
// A bounded copy that zero-fills the field; a text of size bytes or more is
// left without a terminator.
void copy_field(char *field, std::size_t size, const char *text);

constexpr std::size_t sn_length = 11;
constexpr std::size_t sn_buffer_size = sizeof(factory_record::serial_number);
constexpr std::size_t mac_size = sizeof(factory_record::factory_mac);
constexpr char placeholder_sn[] = "DUKO0000000";

// Puts the normal form of input's first 11 characters in output[0..10];
// writes no terminator. 0 or -1.
int validate_sn(const char *input, char *output);
// The address of a normalised serial number into mac[0..5]. 0 or -1.
int factory_mac_from_serial_number(const char *serial_number,
                                   std::uint8_t *mac);
// Every unit owns the block of addresses that share its address's first 36
// bits; port n's is the address plus n, never a carry out of the block.
constexpr unsigned ports_per_unit = 4096;
// Port n's address from a record's into mac[0..5]. 0 or -1.
int mac_of_port(const std::uint8_t *base, unsigned n, std::uint8_t *mac);

// Exactly 11 characters, and not the placeholder: what a guard names.
bool serial_is_exact(const char *text);
// Why text is refused as a serial number, or nullptr where it is not;
// exact: with a guard's rules too.
const char *serial_refusal(const char *text, bool exact);

#endif
