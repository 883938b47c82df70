/*
 * Checks reading and writing the serial number on device images of every condition: absent, short,
 * valid, damaged and erased. The tables describe an image before and after one run and leave the
 * work to check_case. The separate tests at the end call run_factory directly, because they need
 * the real path in a message or several runs in one directory. Throughout, the exit status matters
 * as much as the text, since -r prints the same placeholder for an empty device and a damaged one.
 */
#include "harness.h"

#include <gtest/gtest.h>

namespace {

// Printed by -r when there is no serial number to give. Status 0 goes with a missing, short or
// erased device, and 255 with a record whose CRC fails.
const std::string placeholder = "DUKO0000000\n";
// A write over a file of fewer than 100 bytes prints this first and still succeeds. A missing file
// does not cause it.
const std::string incomplete = "read error: incomplete data\n";
const std::string invalid_sn = "Invalid serial number!\n";

// Its fields differ from the defaults, with 5A A5 in the reserved bytes, so a write that kept the
// old fields can be told from one that started afresh.
const std::string stored = make_record(custom("DUKO00ABCDE"));
const std::string page = pattern(4096);

class Read : public testing::TestWithParam<device_case> {};
TEST_P(Read, Runs) { check_case(GetParam()); }

// The image is expected unchanged, so the device is given both as the contents before and as those
// after.
device_case read_case(std::string name, std::optional<std::string> device,
                      std::string out, int status) {
  return {std::move(name), {"-r", "-p", "DEV"}, device, std::move(out), status,
          device};
}

// The flipped bits range from the first byte to the top bit of byte 99, so a CRC that left out
// either end of the record would be noticed. The serial number of 32 characters has no zero byte
// after it; reading too far would print the address bytes 1 to 6. A serial number made of zero
// bytes is still a valid record and gives an empty line, so -r does not insist on the DUKO form.
INSTANTIATE_TEST_SUITE_P(
    Records, Read,
    testing::Values(
        read_case("missing_path", std::nullopt, placeholder, 0),
        read_case("empty_file", "", placeholder, 0),
        read_case("one_byte_short", stored.substr(0, 99), placeholder, 0),
        read_case("valid_record", stored, "DUKO00ABCDE\n", 0),
        read_case("valid_record_in_longer_file", stored + page, "DUKO00ABCDE\n",
                  0),
        read_case("bit_flipped_in_version", flip_bit(stored, 0), placeholder,
                  255),
        read_case("bit_flipped_in_crc", flip_bit(stored, 8 * 8 + 5),
                  placeholder, 255),
        read_case("bit_flipped_in_serial", flip_bit(stored, 44 * 8 + 1),
                  placeholder, 255),
        read_case("bit_flipped_in_reserved", flip_bit(stored, 99 * 8 + 7),
                  placeholder, 255),
        read_case("serial_of_32_characters",
                  make_record({std::string(32, 'S'), {{1, 2, 3, 4, 5, 6}}}) +
                      "tail",
                  std::string(32, 'S') + "\n", 0),
        read_case("serial_of_zero_bytes",
                  make_record({"", {{0, 0, 0, 0, 0, 0}}}), "\n", 0),
        // Stored bytes never reach the terminal or break the line.
        read_case("serial_with_control_bytes_is_escaped",
                  make_record({"DUKO\x1B[2J\n\\\x7F~ \x1F",
                               {{1, 2, 3, 4, 5, 6}}}),
                  "DUKO\\x1B[2J\\x0A\\\\\\x7F~ \\x1F\n", 0)),
    case_name());

class Write : public testing::TestWithParam<device_case> {};
TEST_P(Write, Runs) { check_case(GetParam()); }

// The image afterwards is given whole, so bytes that should survive a write are compared along
// with those that change.
device_case write_case(std::string name, std::string serial,
                       std::optional<std::string> before, std::string out,
                       int status, std::optional<std::string> after) {
  return {std::move(name),
          {"-p", "DEV", "-w", std::move(serial)},
          std::move(before),
          std::move(out),
          status,
          std::move(after)};
}

// The record a write leaves when the old one cannot be used: defaults everywhere except the two
// reserved bytes, which are carried over from whatever was read.
record_fields fresh_keeping(const std::string &serial,
                            std::array<std::uint8_t, 2> reserved) {
  record_fields f{serial};
  f.reserved = reserved;
  return f;
}

// How much survives depends on what was read. A valid record keeps its other fields, while a
// damaged or short one keeps only its reserved bytes, with 0 for any not reached: 99 bytes give 5A
// 00, and 60 bytes give 00 00. Flipping bit 0 of byte 98 turns 5A into 5B, and 5B is what stays.
// Serial numbers are stored in capitals and cut after eleven characters. A rejected one leaves the
// device as it was and does not create a missing file.
INSTANTIATE_TEST_SUITE_P(
    Records, Write,
    testing::Values(
        write_case("valid_record_keeps_other_fields", "duko1a2b3c4", stored,
                   set_to("DUKO1A2B3C4"), 0,
                   make_record(custom("DUKO1A2B3C4"))),
        write_case("missing_path_creates_fresh_record", "DUKO1234567",
                   std::nullopt, set_to("DUKO1234567"), 0,
                   make_record({"DUKO1234567"})),
        write_case("empty_file", "DUKO1234567", "",
                   incomplete + set_to("DUKO1234567"), 0,
                   make_record({"DUKO1234567"})),
        write_case("short_file_leaves_its_byte_98", "DUKO1234567",
                   stored.substr(0, 99), incomplete + set_to("DUKO1234567"), 0,
                   make_record(fresh_keeping("DUKO1234567", {0x5A, 0}))),
        write_case("corrupt_record_keeps_only_reserved", "DUKO1234567",
                   flip_bit(stored, 20 * 8), set_to("DUKO1234567"), 0,
                   make_record(fresh_keeping("DUKO1234567", {0x5A, 0xA5}))),
        write_case("corrupt_reserved_is_kept_as_stored", "DUKO1234567",
                   flip_bit(stored, 98 * 8), set_to("DUKO1234567"), 0,
                   make_record(fresh_keeping("DUKO1234567", {0x5B, 0xA5}))),
        // Only the record changes: what follows it in an image may be data.
        write_case("tail_after_the_record_is_kept", "DUKO1234567",
                   stored + page + page, set_to("DUKO1234567"), 0,
                   make_record(custom("DUKO1234567")) + page + page),
        write_case("file_of_60_bytes_grows_to_a_record", "DUKO1234567",
                   page.substr(0, 60), incomplete + set_to("DUKO1234567"), 0,
                   make_record({"DUKO1234567"})),
        write_case("digit_nine", "DUKO9876543", stored, set_to("DUKO9876543"),
                   0, make_record([] {
                     record_fields f = custom("DUKO9876543");
                     // The digits 9876543 are packed two to a byte after A2, and the odd last
                     // digit takes the upper half of its byte: 98 76 54 30. Writing the bytes out
                     // keeps this check independent of how the test helpers derive an address.
                     f.mac = {{0xA2, 0x98, 0x76, 0x54, 0x30, 0x00}};
                     return f;
                   }())),
        write_case("mixed_case_prefix", "dUkO00aBcDe", stored,
                   set_to("DUKO00ABCDE"), 0, stored),
        write_case("text_after_eleven_characters", "DUKO1234567XYZ", stored,
                   set_to("DUKO1234567"), 0,
                   make_record(custom("DUKO1234567"))),
        write_case("highest_serial", "dukofffffff", stored,
                   set_to("DUKOFFFFFFF"), 0, make_record([] {
                     record_fields f = custom("DUKOFFFFFFF");
                     // Seven times F fills three bytes and the upper half of a fourth, hence F0
                     // and not FF.
                     f.mac = {{0xA2, 0xFF, 0xFF, 0xFF, 0xF0, 0x00}};
                     return f;
                   }())),
        write_case("lowest_serial", "DUKO0000000", stored,
                   set_to("DUKO0000000"), 0, make_record([] {
                     record_fields f = custom("DUKO0000000");
                     f.mac = {{0xA2, 0, 0, 0, 0, 0}};
                     return f;
                   }())),
        write_case("six_digits", "DUKO123456", stored, invalid_sn, 255, stored),
        write_case("zero_for_letter_o", "DUK01234567", stored, invalid_sn, 255,
                   stored),
        write_case("digit_not_hexadecimal", "DUKO12345G7", stored, invalid_sn,
                   255, stored),
        write_case("empty_serial", "", stored, invalid_sn, 255, stored),
        write_case("blank_in_serial", "DUKO 123456", stored, invalid_sn, 255,
                   stored),
        write_case("byte_outside_ascii", "DUKO12345\xC3\xA9", stored,
                   invalid_sn, 255, stored),
        write_case("invalid_serial_creates_nothing", "DUKO12", std::nullopt,
                   invalid_sn, 255, std::nullopt)),
    case_name());

// The length is given in the constructor because a literal would end at its first zero byte.
const std::string zeros(100, '\0');
// Longer than a record, so that a write can also be checked for leaving the remaining 3996 bytes
// at 0xFF.
const std::string erased(4096, '\xFF');
const std::string no_record = "No valid factory record\n";

// What a new unit's partition holds (zero bytes) and an erased one (0xFF) is
// no record, not a damaged one: a write there prints no line about it and
// keeps the two bytes it read. One byte less than erased is damage.
class Erased : public testing::TestWithParam<device_case> {};
TEST_P(Erased, Runs) { check_case(GetParam()); }

// For actions that only read: the same image is expected before and after. The rows that write use
// write_case instead.
device_case erased_case(std::string name, std::string action,
                        std::string before, std::string out, int status) {
  return {std::move(name), {action, "-p", "DEV"},
          before,          std::move(out),
          status,          before};
}

// One flipped bit is enough to turn an erased image into a damaged one, even in byte 99, so all
// 100 bytes count. Being uniform is not enough either: 100 times Z is damage. Z is 0x5A, and four
// of them read as a number give 0x5A5A5A5A, or 1515870810, for both the version and the size.
// After a write, the reserved bytes remain 00 00 or FF FF as they were found.
INSTANTIATE_TEST_SUITE_P(
    Media, Erased,
    testing::Values(
        erased_case("zeros_read", "-r", zeros, placeholder, 0),
        erased_case("ones_read", "-r", erased, placeholder, 0),
        erased_case("zeros_mac", "-m", zeros, no_record, 255),
        erased_case("ones_mac", "-m", erased, no_record, 255),
        erased_case("zeros_all", "-a", zeros, no_record, 255),
        erased_case("ones_all", "-a", erased, no_record, 255),
        erased_case("zeros_json", "-j", zeros,
                    "{\"status\":\"no_record\",\"reason\":\"erased\",\"valid\":"
                    "false}\n",
                    255),
        erased_case("ones_json", "-j", erased,
                    "{\"status\":\"no_record\",\"reason\":\"erased\",\"valid\":"
                    "false}\n",
                    255),
        erased_case("one_byte_not_erased_is_damage", "-r",
                    flip_bit(erased, 50 * 8), placeholder, 255),
        erased_case("one_byte_filled_is_damage", "-r", std::string(100, 'Z'),
                    placeholder, 255),
        erased_case("one_byte_filled_json", "-j", std::string(100, 'Z'),
                    std::string("{\"status\":\"bad_crc\",\"format_version\":") +
                        "1515870810,\"record_size\":1515870810,\"crc\":" +
                        "\"0x5A5A5A5A\",\"model_name\":\"" +
                        std::string(32, 'Z') + "\",\"serial_number\":\"" +
                        std::string(32, 'Z') +
                        "\",\"factory_mac\":\"5A:5A:5A:5A:5A:5A\"," +
                        "\"version_text\":\"" + std::string(16, 'Z') +
                        "\",\"reserved\":\"5A5A\",\"valid\":false}\n",
                    255),
        erased_case("zeros_but_a_bit_is_damage", "-r", flip_bit(zeros, 99 * 8),
                    placeholder, 255),
        write_case("zeros_write", "DUKO1234567", zeros, set_to("DUKO1234567"),
                   0, make_record({"DUKO1234567"})),
        write_case("ones_write", "DUKO1234567", erased, set_to("DUKO1234567"),
                   0,
                   make_record(fresh_keeping("DUKO1234567", {0xFF, 0xFF})) +
                       erased.substr(100))),
    case_name());

// GoogleTest names the table's suite Records/Write, so this plain test can use the name Write
// without mixing two fixtures in one suite.
TEST(Write, UnreachableDirectoryReportsTheOpenToWrite) {
  temp_dir dir;
  // The directory named missing is never created, so the file can be neither read nor created.
  const std::string device = dir.file("missing/unit.rec");
  const run_result result = run_factory({"-p", device, "-w", "DUKO1234567"});
  // Only the failure to open for writing is reported; the earlier attempt to read the absent file
  // adds no line. The message goes to standard output, and standard error stays empty.
  EXPECT_EQ(result.out, "file " + device +
                            " open to write error No such file or directory\n");
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "");
}

TEST(WriteThenRead, GivesTheSerialBackWithItsAddress) {
  temp_dir dir;
  const std::string device = dir.file("unit.rec");
  // An assertion that stops the test, since the read below means nothing if the write failed.
  ASSERT_EQ(run_factory({"-p", device, "-w", "duko1a2b3c4"}).status, 0);
  const run_result result = run_factory({"-p", device, "-r"});
  EXPECT_EQ(result.out, "DUKO1A2B3C4\n");
  EXPECT_EQ(result.status, 0);
  // A missing file becomes an empty string, which the size check then rejects. That check must
  // stay ahead of substr, which throws when the string is shorter than 76 bytes.
  const std::string bytes = read_file(device).value_or("");
  ASSERT_EQ(bytes.size(), 100u);
  // The length of 6 is needed because the address ends in a zero byte; without it the expected
  // string would stop after five.
  EXPECT_EQ(bytes.substr(76, 6), std::string("\xA2\x1A\x2B\x3C\x40\x00", 6));
}

// The lowest serial is a valid one that reads back like an empty device.
TEST(WriteThenRead, LowestSerialReadsLikeTheEmptyDevice) {
  temp_dir dir;
  const std::string device = dir.file("unit.rec");
  ASSERT_EQ(run_factory({"-p", device, "-w", "DUKO0000000"}).status, 0);
  const run_result stored_read = run_factory({"-p", device, "-r"});
  // Nothing creates the file named none, so this is the answer for an absent device. It matches
  // the stored serial number in text and status alike, so a caller of -r cannot tell the two
  // apart.
  const run_result empty_read = run_factory({"-p", dir.file("none"), "-r"});
  EXPECT_EQ(stored_read.out, empty_read.out);
  EXPECT_EQ(stored_read.status, 0);
  EXPECT_EQ(empty_read.status, 0);
}

} // namespace
