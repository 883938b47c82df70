// The pure modules, called directly: the record, the escaping, the settings
// parser and the UTF-8 check.
#include "harness.h"

#include "output.h"
#include "record.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The length is passed explicitly because a record holds zero bytes, and a string built from the
// pointer alone would stop at the first one.
std::string bytes_of(const factory_record &record) {
  return std::string(reinterpret_cast<const char *>(&record), record_length);
}

// The result borrows the string's buffer. A temporary argument, as in the calls below, lasts only
// until the end of the full expression, so never keep the pointer from one.
const unsigned char *as_bytes(const std::string &bytes) {
  return reinterpret_cast<const unsigned char *>(bytes.data());
}

// A record sealed here is the one zlib's CRC seals, and only that one is
// valid.
TEST(RecordModule, SealsAsZlibAndJudgesEveryBit) {
  factory_record record{};
  make_fresh_record(&record);
  copy_field(record.serial_number, sizeof record.serial_number, "DUKO1A2B3C4");
  ASSERT_EQ(
      factory_mac_from_serial_number(record.serial_number, record.factory_mac),
      0);
  // Sealing comes last: the checksum has to match the finished fields, so a field changed after
  // this call would leave the record invalid.
  seal_record(&record);
  const std::string sealed = bytes_of(record);
  EXPECT_EQ(sealed, make_record({"DUKO1A2B3C4"}));
  EXPECT_TRUE(record_is_valid(as_bytes(sealed)));
  // A step of 7 bits is shorter than a byte, so each byte is hit at least once, and the position
  // within the byte shifts from one byte to the next: bits 0 and 7 fall in byte 0, bit 14 is bit 6
  // of byte 1, bit 21 is bit 5 of byte 2.
  for (std::size_t bit = 0; bit < 8 * record_length; bit += 7)
    EXPECT_FALSE(record_is_valid(as_bytes(flip_bit(sealed, bit)))) << bit;
  EXPECT_TRUE(record_is_valid(as_bytes(make_record(custom("DUKO00ABCDE")))));
  // With no bytes to read, the starting value 0 comes back unchanged.
  EXPECT_EQ(crc32(0, as_bytes(sealed), 0), 0u);
}

TEST(RecordModule, ErasedIsAllZeroOrAllOnes) {
  EXPECT_TRUE(record_is_erased(as_bytes(std::string(100, '\0'))));
  EXPECT_TRUE(record_is_erased(as_bytes(std::string(100, '\xFF'))));
  // Equal bytes are not enough: the fill must be 0x00 or 0xFF.
  EXPECT_FALSE(record_is_erased(as_bytes(std::string(100, '\x01'))));
  std::string almost(100, '\0');
  // Only the last byte differs, so a check that stops short of the end would fail here.
  almost[99] = 1;
  EXPECT_FALSE(record_is_erased(as_bytes(std::string(almost))));
}

struct serial_case {
  std::string input;
  std::string normal; // empty: refused
  std::string mac;    // as -m prints it
};

TEST(RecordModule, SerialRulesAndTheirAddress) {
  // The seven hex digits follow A2 in the address and the last 12 bits stay zero: 1A2B3C4 gives
  // 1A:2B:3C:40:00. Characters past the eleventh are dropped, while a digit too few, a zero in
  // place of the letter O, or a G among the digits is refused. The literal with \xE9 is split so
  // that the 7 after it is not read as part of the hex escape.
  const serial_case cases[] = {
      {"duko1a2b3c4", "DUKO1A2B3C4", "A2:1A:2B:3C:40:00"},
      {"dUkO1A2b3C4", "DUKO1A2B3C4", "A2:1A:2B:3C:40:00"},
      {"DUKO0000000", "DUKO0000000", "A2:00:00:00:00:00"},
      {"DUKOFFFFFFF", "DUKOFFFFFFF", "A2:FF:FF:FF:F0:00"},
      {"DUKO1234567XYZ", "DUKO1234567", "A2:12:34:56:70:00"},
      {"DUKO123456", "", ""},
      {"DUK01234567", "", ""},
      {"DUKO12345G7", "", ""},
      {"DUKO12345\xE9"
       "7",
       "", ""},
      {"", "", ""},
  };
  for (const serial_case &c : cases) {
    SCOPED_TRACE(c.input);
    char normal[sn_buffer_size] = {};
    const int result = validate_sn(c.input.c_str(), normal);
    EXPECT_EQ(result, c.normal.empty() ? -1 : 0);
    if (result != 0)
      continue;
    EXPECT_EQ(std::string(normal), c.normal);
    std::uint8_t mac[mac_size];
    ASSERT_EQ(factory_mac_from_serial_number(normal, mac), 0);
    // Six pairs of digits, five colons and the terminator make 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0],
                  mac[1], mac[2], mac[3], mac[4], mac[5]);
    EXPECT_EQ(std::string(text), c.mac);
  }
  EXPECT_TRUE(serial_is_exact("DUKO1A2B3C4"));
  // Unlike validate_sn, which cuts a longer input down, this check refuses a trailing character.
  EXPECT_FALSE(serial_is_exact("DUKO1A2B3C4X"));
  EXPECT_FALSE(serial_is_exact(placeholder_sn));
}

// Port n is the base plus n within its block of 4096 addresses.
TEST(RecordModule, PortsStayInTheirBlock) {
  const std::uint8_t base[mac_size] = {0xA2, 0x1A, 0x2B, 0x3C, 0x40, 0x00};
  // This base already sits at 0xFF0, or 4080, in its block, so port 15 reaches the last address,
  // 0xFFF, and port 16 would carry into the next block.
  const std::uint8_t by_hand[mac_size] = {0xA2, 0x1A, 0x2B, 0x3C, 0x4F, 0xF0};
  struct port_case {
    const std::uint8_t *base;
    unsigned port;
    int result;
    std::uint8_t low[2]; // the address's last two bytes
  };
  const port_case cases[] = {
      {base, 0, 0, {0x40, 0x00}},     {base, 1, 0, {0x40, 0x01}},
      {base, 4095, 0, {0x4F, 0xFF}},  {base, 4096, -1, {}},
      {by_hand, 15, 0, {0x4F, 0xFF}}, {by_hand, 16, -1, {}},
  };
  for (const port_case &c : cases) {
    SCOPED_TRACE(c.port);
    std::uint8_t mac[mac_size] = {};
    ASSERT_EQ(mac_of_port(c.base, c.port, mac), c.result);
    if (c.result != 0)
      continue;
    // Adding the port may change only the low 12 bits, so the first four bytes must equal the
    // base's.
    EXPECT_EQ(std::memcmp(mac, c.base, 4), 0);
    EXPECT_EQ(mac[4], c.low[0]);
    EXPECT_EQ(mac[5], c.low[1]);
  }
}

struct escape_case {
  std::string text;
  escape_style style;
  std::string escaped;
};

// Only printable ASCII stands as itself, in each output's own escapes.
TEST(OutputModule, EscapesEachFormItsWay) {
  const escape_case cases[] = {
      {"DUKO1A2B3C4", escape_style::text, "DUKO1A2B3C4"},
      {"a\\b\"c\n\x1B\x7F\xFF", escape_style::text,
       "a\\\\b\"c\\x0A\\x1B\\x7F\\xFF"},
      {"a\\b\"c\n\x1B\x7F\xFF", escape_style::json,
       "a\\\\b\\\"c\\u000A\\u001B\\u007F\\u00FF"},
      {"a\\b\"c\n\x1B\x7F\xFF", escape_style::label,
       "a\\\\\\\\b\\\"c\\\\x0A\\\\x1B\\\\x7F\\\\xFF"},
  };
  for (const escape_case &c : cases) {
    SCOPED_TRACE(c.escaped);
    // One input byte may grow to escape_width characters, so this holds 64 input bytes; a longer
    // row needs a larger buffer.
    char out[escape_width * 64];
    const std::size_t length =
        escape(c.text.c_str(), c.text.size(), c.style, out);
    EXPECT_EQ(std::string(out, length), c.escaped);
  }
  // A field is read up to its first zero byte or its size, whichever first.
  char out[escape_width * 8];
  // Both arguments are evaluated before the string is built, so it copies the buffer after escape
  // has filled it.
  EXPECT_EQ(std::string(out, escape("ab\0cd", 5, escape_style::text, out)),
            "ab");
  EXPECT_EQ(std::string(out, escape("abcdef", 3, escape_style::text, out)),
            "abc");
}

struct utf8_case {
  std::string bytes;
  bool valid;
};

TEST(SettingsModule, Utf8AsSystemdJudgesIt) {
  // U+FDD0 and U+FFFE are well-formed UTF-8 that many decoders accept, yet they must be refused
  // here.
  const utf8_case cases[] = {
      {"plain", true},
      {"\xC3\xA9", true},          // U+00E9
      {"\xF0\x9F\x98\x80", true},  // U+1F600
      {"\xC0\xAF", false},         // overlong
      {"\xED\xA0\x80", false},     // a surrogate
      {"\xEF\xB7\x90", false},     // U+FDD0, a noncharacter
      {"\xEF\xBF\xBE", false},     // U+FFFE
      {"\xF4\x90\x80\x80", false}, // past U+10FFFF
      {"\xC3", false},             // cut short
      {"\x80", false},             // a continuation alone
  };
  for (const utf8_case &c : cases)
    EXPECT_EQ(valid_utf8(c.bytes.data(), c.bytes.size()), c.valid)
        << testing::PrintToString(c.bytes);
}

struct parse_case {
  std::string text;
  settings_fault fault;
  bool found;
  std::string value;
};

TEST(SettingsModule, ParsesTheLastValueOfAName) {
  // An empty assignment counts as found, unlike an absent or commented name. Inside double quotes
  // \" loses its backslash but \x keeps it. The row with a zero byte gives its length, 17, since
  // the literal would otherwise end at that byte. A bad byte on another name's line fails the
  // whole text.
  const parse_case cases[] = {
      {"FACTORY_PATH=/dev/sdb2\n", settings_fault::none, true, "/dev/sdb2"},
      {"FACTORY_PATH=a\nFACTORY_PATH=b", settings_fault::none, true, "b"},
      {" FACTORY_PATH = spaced  \n", settings_fault::none, true, "spaced"},
      {"FACTORY_PATH='quoted # text'\n", settings_fault::none, true,
       "quoted # text"},
      {"FACTORY_PATH=\"a\\\"b\\x\"\n", settings_fault::none, true, "a\"b\\x"},
      {"FACTORY_PATH=con\\\ntinued\n", settings_fault::none, true, "continued"},
      {"# FACTORY_PATH=commented\n", settings_fault::none, false, ""},
      {"; FACTORY_PATH=commented\n", settings_fault::none, false, ""},
      {"FACTORY_PATH=\n", settings_fault::none, true, ""},
      {"OTHER=x\n", settings_fault::none, false, ""},
      {std::string("FACTORY_PATH=a\0b\n", 17), settings_fault::nul_byte, false,
       ""},
      {"X=\xC0\xAF\nFACTORY_PATH=a\n", settings_fault::not_utf8, false, ""},
      {std::string(settings_limit + 1, '#'), settings_fault::too_large, false,
       ""},
  };
  for (const parse_case &c : cases) {
    // Cut to 40 bytes, since the row past settings_limit would flood a failure message.
    SCOPED_TRACE(testing::PrintToString(c.text.substr(0, 40)));
    setting found;
    EXPECT_EQ(
        parse_setting(c.text.data(), c.text.size(), "FACTORY_PATH", &found),
        c.fault);
    // After a fault nothing is reported as found, even where a value for the name came before the
    // bad byte.
    EXPECT_EQ(found.found, c.found);
    EXPECT_EQ(std::string(found.value), c.value);
  }
}

} // namespace
