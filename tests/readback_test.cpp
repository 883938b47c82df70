#include "harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// For -m this answers a failed CRC as well as a missing or short file. For -a it answers only when
// there is no whole record to show, because a damaged one is printed with valid=no.
const std::string no_record = "No valid factory record\n";
// Only the serial number is given, so the other fields take the defaults the tables below spell
// out: dUKO, 1v0, 0000, format version 1 and size 100. The address follows from the seven digits:
// 1A2B3C4 gives A2:1A:2B:3C:40:00.
const std::string stored = make_record({"DUKO1A2B3C4"});

// A record whose address is not the one its serial number gives.
const std::string stale = [] {
  record_fields f{"DUKO1A2B3C4"};
  // The address is replaced before make_record runs, so the record is still a valid one. If -m
  // worked the address out from the serial number again, it would print A2:1A:2B:3C:40:00 and the
  // row would fail.
  f.mac = {{0x02, 0x00, 0x5E, 0x10, 0xAB, 0xFF}};
  return make_record(f);
}();

// Builds a row for an action that must leave the device alone. A nullopt device means the path is
// missing before the run and must still be missing after it.
device_case read_only(std::string name, std::vector<std::string> args,
                      std::optional<std::string> device, std::string out,
                      int status) {
  // The device fills both the before and the after member, so it is copied. Moving it into the
  // first would leave the second with a moved-from value.
  return {std::move(name), std::move(args), device,
          std::move(out),  status,          device};
}

class MacAddress : public testing::TestWithParam<device_case> {};
TEST_P(MacAddress, Runs) { check_case(GetParam()); }

// Each row with several actions pins the rule that the last one on the command line decides,
// whatever came before it. So -w followed by -m must not write, and -a followed by -w must; that
// row is spelled out because its image changes, which read_only cannot express. The flipped bit is
// bit 3 of byte 76, the first address byte, turning A2 into AA: a wrong address must be withheld,
// not printed.
INSTANTIATE_TEST_SUITE_P(
    Records, MacAddress,
    testing::Values(
        read_only("valid_record", {"-m", "-p", "DEV"}, stored,
                  "A2:1A:2B:3C:40:00\n", 0),
        read_only("stale_address_is_printed_as_stored", {"-p", "DEV", "-m"},
                  stale, "02:00:5E:10:AB:FF\n", 0),
        read_only("missing_path", {"-m", "-p", "DEV"}, std::nullopt, no_record,
                  255),
        read_only("empty_file", {"-m", "-p", "DEV"}, "", no_record, 255),
        read_only("one_byte_short", {"-m", "-p", "DEV"}, stored.substr(0, 99),
                  no_record, 255),
        read_only("bit_flipped", {"-m", "-p", "DEV"},
                  flip_bit(stored, 76 * 8 + 3), no_record, 255),
        read_only("last_action_wins_read", {"-m", "-r", "-p", "DEV"}, stored,
                  "DUKO1A2B3C4\n", 0),
        read_only("last_action_wins_over_json",
                  {"-j", "--json", "-m", "-p", "DEV"}, stored,
                  "A2:1A:2B:3C:40:00\n", 0),
        read_only("json_wins_as_the_last_action", {"-m", "-p", "DEV", "--json"},
                  std::nullopt,
                  "{\"status\":\"no_record\",\"reason\":\"missing\","
                  "\"valid\":false}\n",
                  255),
        read_only("write_then_mac_writes_nothing",
                  {"-w", "DUKO7654321", "-m", "-p", "DEV"}, stored,
                  "A2:1A:2B:3C:40:00\n", 0),
        device_case{.name = "all_then_write_writes",
                    .args = {"-a", "-w", "DUKO7654321", "-p", "DEV"},
                    .before = stored,
                    .out = set_to("DUKO7654321"),
                    .status = 0,
                    .after = make_record({"DUKO7654321"})}),
    case_name());

// A record whose address a hand wrote, its low 12 bits not zero.
const std::string by_hand = [] {
  record_fields f{"DUKO1A2B3C4"};
  f.mac = std::array<std::uint8_t, 6>{0xA2, 0x1A, 0x2B, 0x3C, 0x4F, 0xF0};
  return make_record(f);
}();

// Port n of the unit's block of 4096 addresses: the record's plus n, and
// never a carry out of the block.
INSTANTIATE_TEST_SUITE_P(
    Ports, MacAddress,
    testing::Values(
        read_only("port_0", {"-p", "DEV", "-m", "--port", "0"}, stored,
                  "A2:1A:2B:3C:40:00\n", 0),
        read_only("port_1", {"-p", "DEV", "-m", "--port", "1"}, stored,
                  "A2:1A:2B:3C:40:01\n", 0),
        read_only("port_4095", {"-p", "DEV", "-m", "--port", "4095"}, stored,
                  "A2:1A:2B:3C:4F:FF\n", 0),
        read_only("port_4096", {"-p", "DEV", "-m", "--port", "4096"}, stored,
                  "Invalid parameters!\n", 255),
        read_only("port_without_m", {"-p", "DEV", "-r", "--port", "1"}, stored,
                  "Invalid parameters!\n", 255),
        read_only("base_by_hand", {"-p", "DEV", "-m", "--port", "15"}, by_hand,
                  "A2:1A:2B:3C:4F:FF\n", 0),
        read_only("base_by_hand_past_its_block",
                  {"-p", "DEV", "-m", "--port", "16"}, by_hand,
                  "Port 16 lies outside the unit's block of 4096 addresses\n",
                  255)),
    case_name());

// Copies the CRC out of the record instead of computing it, so the expected text is also right for
// a record whose CRC no longer matches. The number is stored with its lowest byte first at offset
// 8, hence the order 11 down to 8. The record must hold at least 12 bytes.
std::string crc_of(const std::string &record) {
  // Two characters for 0x, eight digits and the closing zero byte make 11.
  char text[11];
  // Without the casts a byte such as 0xC3 would be negative where char is signed, and %02X would
  // print FFFFFFC3.
  std::snprintf(text, sizeof text, "0x%02X%02X%02X%02X",
                static_cast<unsigned char>(record[11]),
                static_cast<unsigned char>(record[10]),
                static_cast<unsigned char>(record[9]),
                static_cast<unsigned char>(record[8]));
  return text;
}

// The nine lines of -a, in record order.
std::string fields(const std::string &record, const std::string &model,
                   const std::string &serial, const std::string &mac,
                   const std::string &version, const std::string &reserved,
                   bool valid, std::uint32_t format_version = 1,
                   std::uint32_t record_size = 100) {
  // The record supplies nothing but the CRC. The other values are passed as the text expected on
  // screen, escapes included, so a mistake in the tool's escaping cannot be copied into the
  // expectation.
  return "format_version=" + std::to_string(format_version) +
         "\nrecord_size=" + std::to_string(record_size) +
         "\ncrc=" + crc_of(record) + "\nmodel_name=" + model +
         "\nserial_number=" + serial + "\nfactory_mac=" + mac +
         "\nversion_text=" + version + "\nreserved=" + reserved +
         "\nvalid=" + (valid ? "yes" : "no") + "\n";
}

// Texts of full width with no zero byte, control bytes, a backslash and
// bytes above 0x7E: nothing of them reaches a terminal unescaped.
const std::string raw_model = "tab\there\\bell\x07"
                              "esc\x1B[2J\x7F\xC3\xA9";
// raw_model is 24 bytes long, so eight letters fill the field. It must not grow past 32, or the
// unsigned subtraction would wrap to a huge length.
const std::string padding(32 - raw_model.size(), 'M');
// Despite its name this record has a matching CRC and is reported as valid; only its contents are
// unusual.
const std::string damaged_texts = [] {
  record_fields f{"DUKO1A2B3C4"};
  // All 32 bytes are used and no zero byte ends the text, so a reader that looks for one would run
  // on into the serial number. The 16 characters of the version do the same at the end of their
  // field.
  f.model = raw_model + padding;
  f.version = "0123456789ABCDEF";
  f.reserved = {0xBE, 0x0F};
  // A version of 7 and a size of 4096 are shown as stored and do not make the record invalid.
  f.format_version = 7;
  f.record_size = 4096;
  return make_record(f);
}();

const std::string quoted = [] {
  record_fields f{"DUKO1A2B3C4"};
  f.model = "say \"hi\"\n";
  return make_record(f);
}();

const std::string escape_edges = [] {
  record_fields f{"DUKO1A2B3C4"};
  // Space and tilde are the outermost characters printed as they are, and 0x1F and 0x7F are their
  // neighbours outside, so a bound that is off by one shows at either end.
  f.model = " ~\x1F\x7F";
  return make_record(f);
}();

// The widest text field with every byte in need of the longest escape.
const std::string all_escaped = [] {
  record_fields f{"DUKO1A2B3C4"};
  // The default model name has to go first, or the 32 bytes added below would not fit the field.
  f.model.clear();
  for (int b = 0x80; b < 0xA0; b++)
    f.model += static_cast<char>(b);
  return make_record(f);
}();

// Gives the expected text for all_escaped: 32 bytes at four characters each, 128 in total. The
// loop bounds must stay the same as in that record.
std::string escapes_of_0x80_to_0x9F() {
  std::string text;
  for (int b = 0x80; b < 0xA0; b++) {
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\x%02X", b);
    text += escape;
  }
  return text;
}

class AllFields : public testing::TestWithParam<device_case> {};
TEST_P(AllFields, Runs) { check_case(GetParam()); }

// Bytes after the first 100 are ignored, as the added tail shows. The damaged row passes the
// unflipped record to fields, which is right because only its CRC bytes are read. Bit 5 of byte 44
// is 0x20, which takes 0x44 to 0x64.
INSTANTIATE_TEST_SUITE_P(
    Records, AllFields,
    testing::Values(
        read_only("valid_record", {"-a", "-p", "DEV"}, stored + "tail",
                  fields(stored, "dUKO", "DUKO1A2B3C4", "A2:1A:2B:3C:40:00",
                         "1v0", "0000", true),
                  0),
        read_only("texts_are_escaped", {"-p", "DEV", "-a"}, damaged_texts,
                  fields(damaged_texts,
                         "tab\\x09here\\\\bell\\x07esc\\x1B[2J\\x7F\\xC3\\xA9" +
                             padding,
                         "DUKO1A2B3C4", "A2:1A:2B:3C:40:00", "0123456789ABCDEF",
                         "BE0F", true, 7, 4096),
                  0),
        // The flip turns the D of the serial number into a d; the stored
        // CRC stays as it was.
        read_only("bit_flipped_is_shown_as_damaged", {"-a", "-p", "DEV"},
                  flip_bit(stored, 44 * 8 + 5),
                  fields(stored, "dUKO", "dUKO1A2B3C4", "A2:1A:2B:3C:40:00",
                         "1v0", "0000", false),
                  255),
        // The printable range is 0x20 to 0x7E, both ends included.
        read_only("escape_boundaries", {"-a", "-p", "DEV"}, escape_edges,
                  fields(escape_edges, " ~\\x1F\\x7F", "DUKO1A2B3C4",
                         "A2:1A:2B:3C:40:00", "1v0", "0000", true),
                  0),
        read_only("widest_field_all_escaped", {"-a", "-p", "DEV"}, all_escaped,
                  fields(all_escaped, escapes_of_0x80_to_0x9F(), "DUKO1A2B3C4",
                         "A2:1A:2B:3C:40:00", "1v0", "0000", true),
                  0),
        read_only("missing_path", {"-a", "-p", "DEV"}, std::nullopt, no_record,
                  255),
        read_only("empty_file", {"-a", "-p", "DEV"}, "", no_record, 255),
        read_only("one_byte_short", {"-a", "-p", "DEV"}, stored.substr(0, 99),
                  no_record, 255)),
    case_name());

// Text fields that hold, across four records, every byte value from 1 to
// 255, the quote and the backslash among them, with a valid CRC.
std::string every_byte(int part) {
  std::string bytes;
  // Each part covers 80 values: part 0 holds 1 to 80, and part 3 starts at 241 and fills up with z
  // after 255. Zero is left out because it ends a text.
  for (int b = 1 + 80 * part; b <= 80 + 80 * part; b++)
    bytes += static_cast<char>(b <= 255 ? b : 'z');
  // The 80 bytes are cut into 32 for the model name, 32 for the serial number and 16 for the
  // version. In part 0 these are 1 to 32, 33 to 64 and 65 to 80. Such a serial number has no
  // digits to derive an address from, so one is given.
  record_fields f{bytes.substr(32, 32), {{0xA2, 0, 0, 0, 0, 0}}};
  f.model = bytes.substr(0, 32);
  f.version = bytes.substr(64, 16);
  return make_record(f);
}

// With file the device is an ordinary path, missing if the case has no contents. With directory
// the path is the temporary directory itself, and with denied the file exists but may not be
// opened.
enum class json_setup { file, directory, denied };

struct json_case {
  std::string name;
  json_setup setup;
  std::optional<std::string> device; // contents of a file
  // This word also decides the expected exit status and is passed to the Python script, so it must
  // be spelled as in the tool's output.
  std::string status;
  std::string line = ""; // the whole output, where the case gives it
};

PRINTS_ITS_NAME(json_case)

class Json : public testing::TestWithParam<json_case> {};

// Every outcome is one line of one JSON object, which a strict parser takes
// and checks against its own reading of the record.
TEST_P(Json, MatchesAnIndependentReadingOfTheRecord) {
  const json_case &c = GetParam();
  if (!have_program("python3"))
    GTEST_SKIP() << "python3 is not installed to parse the output";
  temp_dir dir;
  std::string device = dir.file("unit.rec");
  user_tool tool{FACTORY_BINARY, {}};
  // On Linux a directory can be opened for reading but not read, which is how the case reaches
  // read_error and not open_error.
  if (c.setup == json_setup::directory)
    device = dir.path();
  if (c.device)
    write_file(device, *c.device);
  // The contents are written before access is taken away. The tool runs as an ordinary user
  // because root would be let in regardless of the file mode.
  if (c.setup == json_setup::denied) {
    tool = as_ordinary_user(dir);
    deny_access(device);
  }
  const run_result result =
      run({tool.binary, "-j", "-p", device}, tool.options);
  // Access has to come back before the Python script below opens the same device.
  if (c.setup == json_setup::denied)
    restore_access(device);
  EXPECT_EQ(result.status, c.status == "valid" ? 0 : 255);
  // Failures are reported inside the JSON object too, so nothing may appear on standard error.
  EXPECT_EQ(result.err, "");
  const std::string out_path = dir.file("out");
  write_file(out_path, result.out);
  run_options from_output;
  from_output.stdin_path = out_path;
  std::vector<std::string> check = {
      "python3", FACTORY_SOURCE_DIR "/tests/json_check.py", device, c.status};
  if (!c.line.empty()) {
    EXPECT_EQ(result.out, c.line + "\n");
  }
  const run_result checked = run(check, from_output);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  if (c.device && c.setup == json_setup::file) {
    EXPECT_EQ(read_file(device), c.device);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Records, Json,
    testing::Values(
        json_case{"valid_record", json_setup::file, stored + "tail", "valid",
                  R"({"status":"valid","format_version":1,"record_size":100,)"
                  R"("crc":")" +
                      crc_of(stored) +
                      R"(","model_name":"dUKO","serial_number":"DUKO1A2B3C4",)"
                      R"("factory_mac":"A2:1A:2B:3C:40:00","version_text":)"
                      R"("1v0","reserved":"0000","valid":true})"},
        json_case{
            "other_fields", json_setup::file, damaged_texts, "valid",
            R"({"status":"valid","format_version":7,"record_size":4096,)"
            R"("crc":")" +
                crc_of(damaged_texts) +
                R"(","model_name":"tab\u0009here\\bell\u0007esc\u001B)"
                R"([2J\u007F\u00C3\u00A9)" +
                padding +
                R"(","serial_number":"DUKO1A2B3C4","factory_mac":)"
                R"("A2:1A:2B:3C:40:00","version_text":"0123456789ABCDEF",)"
                R"("reserved":"BE0F","valid":true})"},
        json_case{
            "quote_in_a_text", json_setup::file, quoted, "valid",
            R"({"status":"valid","format_version":1,"record_size":100,)"
            R"("crc":")" +
                crc_of(quoted) +
                R"(","model_name":"say \"hi\"\u000A","serial_number":)"
                R"("DUKO1A2B3C4","factory_mac":"A2:1A:2B:3C:40:00",)"
                R"("version_text":"1v0","reserved":"0000","valid":true})"},
        json_case{"bit_flipped", json_setup::file, flip_bit(stored, 90 * 8),
                  "bad_crc"},
        json_case{"missing_path", json_setup::file, std::nullopt, "no_record",
                  R"({"status":"no_record","reason":"missing","valid":false})"},
        json_case{"empty_file", json_setup::file, "", "no_record",
                  R"({"status":"no_record","reason":"short","valid":false})"},
        json_case{"one_byte_short", json_setup::file, stored.substr(0, 99),
                  "no_record",
                  R"({"status":"no_record","reason":"short","valid":false})"},
        json_case{"erased", json_setup::file, std::string(100, '\xFF'),
                  "no_record",
                  R"({"status":"no_record","reason":"erased","valid":false})"},
        json_case{"directory", json_setup::directory, std::nullopt,
                  "read_error",
                  R"({"status":"read_error","error":"Is a directory",)"
                  R"("valid":false})"},
        json_case{"permission_denied", json_setup::denied, stored, "open_error",
                  R"({"status":"open_error","error":"Permission denied",)"
                  R"("valid":false})"},
        json_case{"bytes_1_to_80", json_setup::file, every_byte(0), "valid"},
        json_case{"bytes_81_to_160", json_setup::file, every_byte(1), "valid"},
        json_case{"bytes_161_to_240", json_setup::file, every_byte(2), "valid"},
        json_case{"bytes_241_to_255", json_setup::file, every_byte(3),
                  "valid"}),
    case_name());

} // namespace
