#include "factory.h"

#include "medium.h"
#include "output.h"
#include "record.h"
#include "settings.h"
#include "target.h"
#include "update.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <getopt.h>

namespace {

// A literal from the build, so that the usage names it too.
#define DEFAULT_PATH FACTORY_DEFAULT_PATH
// The record's path, set by -p or the settings file, and the record a read
// action loads: the run's only state, passed on from here as arguments.
char path[path_size] = DEFAULT_PATH;
factory_record fsl;

constexpr char invalid_parameters[] = "Invalid parameters!";
constexpr char no_action[] = "no action: give -r, -w, -m, -a, -j or -P";
// Enough of a settings file's reason, which names the file.
constexpr std::size_t longest_error_text = 256;

// What the settings file holds for the tool and for the units' scripts,
// which ask the tool for it (--setting): read at once, in this order.
enum setting_index : unsigned { path_setting, wait_setting, ports_setting };
constexpr const char *setting_names[] = {"FACTORY_PATH", "FACTORY_WAIT",
                                         "FACTORY_PORTS"};
constexpr std::size_t setting_count = std::size(setting_names);
// FACTORY_PORTS's bound, which no list of a unit's ports comes near.
constexpr std::size_t ports_size = sizeof(setting::value);

constexpr char short_options[] = "rw:p:majPhV";
// The long options without letters of their own.
constexpr int partition_option = 0x100;
constexpr int sector_size_option = 0x101;
constexpr int expect_option = 0x102;
constexpr int no_act_option = 0x103;
constexpr int outcome_option = 0x104;
constexpr int settings_option = 0x105;
constexpr int port_option = 0x106;
constexpr int interface_option = 0x107;
constexpr int setting_option = 0x108;
constexpr option long_options[] = {
    {"json", no_argument, nullptr, 'j'},
    {"prometheus", no_argument, nullptr, 'P'},
    {"partition", required_argument, nullptr, partition_option},
    {"sector-size", required_argument, nullptr, sector_size_option},
    {"expect", required_argument, nullptr, expect_option},
    {"no-act", no_argument, nullptr, no_act_option},
    {"outcome", required_argument, nullptr, outcome_option},
    {"settings", required_argument, nullptr, settings_option},
    {"port", required_argument, nullptr, port_option},
    {"interface", required_argument, nullptr, interface_option},
    {"setting", required_argument, nullptr, setting_option},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0}};
constexpr char version[] = FACTORY_VERSION;

// The reasons of a bad command line, for --outcome json.
constexpr char bad_path[] = "-p takes a path of 1 to 127 bytes";
constexpr char bad_settings[] = "--settings takes a path of 1 to 127 bytes";
constexpr char bad_partition[] = "--partition takes a number from 1 to 128";
constexpr char bad_sector_size[] = "--sector-size takes 512 or 4096";
constexpr char bad_expect[] =
    "--expect takes a serial number of 11 characters, or none";
constexpr char bad_outcome[] = "--outcome takes text or json";
constexpr char bad_port[] = "--port takes a number from 0 to 4095, with -m";
constexpr char bad_interface[] =
    "--interface takes an interface's name, with -m and without --port";
constexpr char bad_setting[] = "--setting takes FACTORY_PATH, FACTORY_WAIT or "
                               "FACTORY_PORTS, without -p";
constexpr char operand[] = "an operand stands among the options: give the "
                           "path with -p";

// An option that getopt refused, named from the argument that holds it.
void name_complaint(const char *argument, char (&reason)[96]) {
  std::snprintf(reason, sizeof reason,
                "unknown option, or one without its argument: %.32s", argument);
}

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
    if (strnlen(argument, sizeof expected) != sn_length ||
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

// A port, 0 to 4095, in decimal digits alone.
bool set_port(place *at, const char *argument) {
  unsigned n = 0;
  std::size_t i = 0;
  for (; argument[i] >= '0' && argument[i] <= '9' && n < ports_per_unit; i++)
    n = n * 10 + static_cast<unsigned>(argument[i] - '0');
  if (i == 0 || argument[i] != '\0' || n >= ports_per_unit)
    return false;
  at->port = n;
  return true;
}

bool set_interface(char (&interface)[interface_size], const char *argument) {
  if (!valid_interface(argument))
    return false;
  copy_field(interface, interface_size, argument);
  return true;
}

bool set_setting(unsigned *index, const char *argument) {
  for (unsigned i = 0; i < setting_count; i++) {
    if (std::strcmp(argument, setting_names[i]) == 0) {
      *index = i;
      return true;
    }
  }
  return false;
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
      "               [--outcome text|json] | -m [--port N | --interface "
      "NAME]\n"
      "               | -a | -j | -P\n"
      "       factory [--settings FILE] --setting NAME\n"
      "       factory -h | -V\n"
      "  -r             print the serial number; %s when there is "
      "no record\n"
      "                 (exit 0) or it is damaged (exit 255)\n"
      "  -w SERIAL      store SERIAL and the factory MAC address "
      "derived from it,\n"
      "                 then read the record back from the medium\n"
      "  -m             print the stored factory MAC address\n"
      "  --port N       with -m, the address of port N (0 to 4095) of the\n"
      "                 unit's block\n"
      "  --interface NAME\n"
      "                 with -m, the address of the port that FACTORY_PORTS "
      "of the\n"
      "                 settings file gives interface NAME, port 0 without it\n"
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
      "                 read the settings from FILE instead of\n"
      "                 " FACTORY_SETTINGS_FILE "\n"
      "  --setting NAME print the settings file's FACTORY_PATH, "
      "FACTORY_WAIT or\n"
      "                 FACTORY_PORTS, an empty line where it sets none\n"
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

// -h and -V print through stdio.
int with_stdout_checked(int result) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    return -1;
  return result;
}

// Without -p the record is where the boot unit finds it: at FACTORY_PATH of
// the settings file, or at the default where the file names none. A file
// the unit could not use leaves no path, rather than the default.
load_result use_settings(const char *file, bool use_path,
                         setting (&found)[setting_count],
                         char (&reason)[longest_error_text]) {
  settings_fault fault;
  const int error =
      read_settings(file, setting_names, found, setting_count, &fault);
  const setting &named = found[path_setting];
  if (error == 0 && fault == settings_fault::none &&
      (!use_path || named.length < path_size)) {
    if (use_path && named.length != 0)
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
  else if (fault == settings_fault::not_a_file)
    std::snprintf(reason, sizeof reason, "%s is not a regular file", file);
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

// The port FACTORY_PORTS gives interface, as at->port.
load_result use_ports(const char *file, const setting &ports,
                      const char *interface, place *at,
                      char (&reason)[longest_error_text]) {
  if (ports.length >= ports_size) {
    std::snprintf(reason, sizeof reason,
                  "FACTORY_PORTS in %s is %zu bytes or more", file, ports_size);
    return {load_status::no_settings, 0, reason};
  }
  char word[interface_size + 1];
  const ports_fault fault = find_port(ports.value, interface, &at->port, word);
  if (fault == ports_fault::none)
    return {load_status::valid, 0, nullptr};
  char shown[sizeof word * escape_width + 1];
  shown[escape(word, sizeof word, escape_style::text, shown)] = '\0';
  if (fault == ports_fault::bad_name)
    std::snprintf(reason, sizeof reason,
                  "FACTORY_PORTS in %s lists %s, which names no interface",
                  file, shown);
  else if (fault == ports_fault::twice)
    std::snprintf(reason, sizeof reason, "FACTORY_PORTS in %s lists %s twice",
                  file, shown);
  else
    std::snprintf(reason, sizeof reason, "%s is not one of FACTORY_PORTS in %s",
                  shown, file);
  return {load_status::no_settings, 0, reason};
}

// --setting: the value as the tool read it, empty where the file sets none.
int print_setting(output *out, unsigned index, const setting &found,
                  const char *file, char (&reason)[longest_error_text]) {
  if (found.length >= sizeof found.value) {
    std::snprintf(reason, sizeof reason, "%s in %s is %zu bytes or more",
                  setting_names[index], file, sizeof found.value);
    return print_fault(out, path, 0, {load_status::no_settings, 0, reason});
  }
  put_line(out, found.value);
  return 0;
}

// A caller that never got the outcome must not see success.
int with_output_checked(const output &out, int result) {
  if (out.overflowed || out.failed)
    return -1;
  return result;
}

// A bad command line: the one line, or, where --outcome json stands among
// the arguments, a refusal with status usage and its reason.
int invalid_command_line(bool json, const place &at, const char *reason) {
  output out;
  if (json) {
    update_options options;
    options.json = true;
    update_outcome outcome;
    outcome.end = update_end::refused;
    outcome.line = update_line::usage;
    outcome.status = "usage";
    outcome.reason = reason;
    (void)print_update(&out, path, at, options, outcome);
  } else {
    put_line(&out, invalid_parameters);
  }
  flush_output(&out);
  return with_output_checked(out, -1);
}

// Whether --outcome json stands among the options, looked for before they
// are parsed, so that a sequencer gets its object for a bad one too.
bool asks_for_json(int argc, char *argv[]) {
  bool json = false;
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; i++) {
    if (std::strncmp(argv[i], "--outcome=", 10) == 0)
      json = std::strcmp(argv[i] + 10, "json") == 0;
    else if (std::strcmp(argv[i], "--outcome") == 0 && i + 1 < argc)
      json = std::strcmp(argv[++i], "json") == 0;
  }
  return json;
}

// Opens the record's file, finds its partition, and loads the record into
// fsl, all through one descriptor.
load_result load_fsl(place at, verdict *fault) {
  target t;
  int error = open_for_reading(path, &t);
  load_result found{load_status::valid, 0, nullptr};
  if ((error == ENOENT || error == ENODEV) && at.partition == 0)
    found = {load_status::no_device, error, nullptr};
  else if (error != 0)
    found = {load_status::open_failed, error, nullptr};
  else if (at.partition != 0)
    error = locate_partition(t, &at, fault);
  if (found.status == load_status::valid && error != 0)
    found = {load_status::read_failed, error, nullptr};
  else if (found.status == load_status::valid && fault->reason[0] != '\0')
    found = {load_status::no_partition, 0, fault->reason};
  if (found.status == load_status::valid) {
    std::size_t count;
    int tail_error;
    found.status =
        load_record(t, at.where, reinterpret_cast<unsigned char *>(&fsl),
                    record_length, &count, &found.error, &tail_error);
  }
  close_target(&t);
  return found;
}

// What a partition that cannot be used, or cannot be looked up, stops.
bool stops_at_partition(const place &at, const load_result &found) {
  return at.partition != 0 && (found.status == load_status::no_partition ||
                               found.status == load_status::open_failed);
}

int read_action(output *out, char mode, const place &at) {
  verdict fault{finding::none, ""};
  const load_result found = load_fsl(at, &fault);
  switch (mode) {
  case 'j':
    return print_json(out, found, at.partition, fsl);
  case 'P':
    return print_prometheus(out, path, found, fsl);
  }
  if (stops_at_partition(at, found))
    return print_fault(out, path, at.partition, found);
  switch (mode) {
  case 'r':
    return print_serial(out, path, found, fsl);
  case 'm':
    return print_mac(out, path, found, fsl, at.port);
  }
  return print_all_fields(out, path, found, fsl);
}

// Settings that cannot be used, in each action's form.
int report_settings(output *out, char mode, const place &at,
                    const load_result &found, const update_options &options) {
  if (mode == 'j')
    return print_json(out, found, at.partition, fsl);
  if (mode == 'P')
    return print_prometheus(out, path, found, fsl);
  if (mode == 'w' && options.json) {
    update_outcome outcome;
    outcome.end = update_end::refused;
    outcome.line = update_line::settings;
    outcome.status = "settings";
    outcome.reason = found.fault;
    return print_update(out, path, at, options, outcome);
  }
  return print_fault(out, path, at.partition, found);
}

// What the command line asks of the settings file.
struct settings_use {
  const char *file;      // nullptr: not read
  bool path;             // FACTORY_PATH names the record: no -p
  const char *interface; // -m --interface's, or empty
  unsigned setting;      // --setting's, for mode s
};

int run_action(output *out, char mode, place at, const char *serial_argument,
               const update_options &options, const settings_use &use) {
  if (mode == ' ') {
    if (!options.json) {
      put_line(out, invalid_parameters);
      return -1;
    }
    update_outcome outcome;
    outcome.end = update_end::refused;
    outcome.line = update_line::usage;
    outcome.status = "usage";
    outcome.reason = no_action;
    return print_update(out, path, at, options, outcome);
  }
  char reason[longest_error_text];
  setting found[setting_count];
  if (use.file != nullptr) {
    const load_result read = use_settings(use.file, use.path, found, reason);
    if (read.status != load_status::valid)
      return report_settings(out, mode, at, read, options);
  }
  if (mode == 's')
    return print_setting(out, use.setting, found[use.setting], use.file,
                         reason);
  if (use.interface[0] != '\0') {
    const load_result ports =
        use_ports(use.file, found[ports_setting], use.interface, &at, reason);
    if (ports.status != load_status::valid)
      return report_settings(out, mode, at, ports, options);
  }
  if (mode != 'w')
    return read_action(out, mode, at);
  update_outcome outcome;
  (void)update_sn(path, at, serial_argument, options, &outcome);
  return print_update(out, path, at, options, outcome);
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
  char interface[interface_size] = {};
  unsigned setting = 0;
  bool path_given = false;
  bool port_given = false;
  const bool json = asks_for_json(argc, argv);
  // getopt's own complaint goes to standard error; the reason names it.
  char complaint[96];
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
        return invalid_command_line(json, at, bad_path);
      path_given = true;
      break;
    case settings_option:
      if (!set_name(settings, optarg))
        return invalid_command_line(json, at, bad_settings);
      break;
    case partition_option:
      if (!set_partition(&at, optarg))
        return invalid_command_line(json, at, bad_partition);
      break;
    case sector_size_option:
      if (!set_sector_size(&at, optarg))
        return invalid_command_line(json, at, bad_sector_size);
      break;
    case expect_option:
      if (!set_expect(&options, expected, optarg))
        return invalid_command_line(json, at, bad_expect);
      break;
    case no_act_option:
      options.no_act = true;
      break;
    case outcome_option:
      if (!set_outcome(&options, optarg))
        return invalid_command_line(json, at, bad_outcome);
      break;
    case port_option:
      if (!set_port(&at, optarg))
        return invalid_command_line(json, at, bad_port);
      port_given = true;
      break;
    case interface_option:
      if (!set_interface(interface, optarg))
        return invalid_command_line(json, at, bad_interface);
      break;
    case setting_option:
      if (!set_setting(&setting, optarg))
        return invalid_command_line(json, at, bad_setting);
      mode = 's';
      break;
    case 'h':
      return with_stdout_checked(print_usage());
    case 'V':
      return with_stdout_checked(print_version());
    default:
      name_complaint(argv[optind - 1], complaint);
      return invalid_command_line(json, at, complaint);
    }
  }
  // An operand is most likely a path typed without -p: the action would
  // run on the default partition instead.
  if (optind < argc)
    return invalid_command_line(json, at, operand);
  if (at.port != 0 && mode != 'm')
    return invalid_command_line(json, at, bad_port);
  if (interface[0] != '\0' && (mode != 'm' || port_given))
    return invalid_command_line(json, at, bad_interface);
  if (mode == 's' && path_given)
    return invalid_command_line(json, at, bad_setting);
  // -p leaves the file unread, but for the ports of --interface.
  const bool read = !path_given || interface[0] != '\0';
  const settings_use use{read ? settings : nullptr, !path_given, interface,
                         setting};
  output out;
  const int result = run_action(&out, mode, at, serial_argument, options, use);
  flush_output(&out);
  return with_output_checked(out, result);
}

int main(int argc, char *argv[]) { return process_args(argc, argv); }
