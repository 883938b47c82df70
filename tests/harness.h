#ifndef FACTORY_TESTS_HARNESS_H
#define FACTORY_TESTS_HARNESS_H

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// A directory of its own for each test, removed with everything in it.
class temp_dir {
public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

struct run_result {
  std::string out;
  std::string err;
  int status; // exit status, or -1 when the child did not exit normally
  bool killed_at_bound = false;
};

struct run_options {
  std::optional<unsigned> uid; // run the child as this user and group
  std::string stdout_path;     // send stdout there instead of capturing it
  // Limit the size of files the child may write, with SIGXFSZ ignored so
  // that a write past it fails with EFBIG instead of killing the child.
  std::optional<unsigned long> file_size_limit;
  std::string cwd;               // start the child there
  std::optional<unsigned> umask; // start the child with this umask
  std::string stdin_path;        // read stdin from there, not /dev/null
  // The child and everything it started are killed after this long, and
  // the test fails: no run can hang the suite.
  std::chrono::seconds bound = std::chrono::seconds(120);
  std::vector<std::string> environment; // NAME=VALUE added to the child's
};

// Starts argv[0], found on PATH, with the given arguments and waits for it.
run_result run(const std::vector<std::string> &argv,
               const run_options &options = {});

// A child started and not yet waited for. Children that must overlap are
// started one after another from one thread: a process with threads that
// forks hangs now and then under qemu-user.
struct running {
  pid_t pid = -1;
  int out_fd = -1;
  std::string program;
  std::chrono::seconds bound{0};
  std::chrono::steady_clock::time_point deadline;
  std::unique_ptr<temp_dir> capture; // holds the child's stderr
};
running start(const std::vector<std::string> &argv,
              const run_options &options = {});
// Collects its output and waits for it, within its bound.
run_result finish(running &child);
std::vector<std::string> factory_argv(const std::vector<std::string> &args);
// Starts the built tool with the given arguments.
run_result run_factory(const std::vector<std::string> &args,
                       const run_options &options = {});

std::optional<std::string> read_file(const std::string &path);
// Waits, at most 10 s, for something at path, as a held child leaves a
// marker; whether it came.
bool appears(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
bool have_program(const std::string &name);
std::vector<std::string> lines_of(const std::string &text);

// A loop device over an image file, detached when it goes out of scope.
// node() is empty when none could be attached, and why() tells the reason.
class loop_device {
public:
  // sector_size 0 leaves losetup's default.
  explicit loop_device(const std::string &image, unsigned sector_size = 0);
  ~loop_device();
  loop_device(const loop_device &) = delete;
  loop_device &operator=(const loop_device &) = delete;
  const std::string &node() const { return node_; }
  const std::string &why() const { return why_; }

private:
  std::string node_;
  std::string why_;
};

// Starts the tool under strace, with the given strace options before it.
running start_traced(const std::vector<std::string> &strace_options,
                     const std::vector<std::string> &args,
                     run_options options = {});
// Runs the tool under strace, with the given strace options before it.
run_result run_traced(const std::vector<std::string> &strace_options,
                      const std::vector<std::string> &args,
                      const run_options &options = {});
// Why tracing cannot be tested here, or an empty text when it can.
std::string tracing_unavailable();
// Skips the test, saying why, where strace cannot run.
#define SKIP_UNLESS_TRACEABLE()                                                \
  do {                                                                         \
    const std::string untraceable = tracing_unavailable();                     \
    if (!untraceable.empty())                                                  \
      GTEST_SKIP() << untraceable;                                             \
  } while (0)

// Skips where a preloaded library cannot reach the tool's calls.
#define SKIP_UNLESS_PRELOADABLE()                                              \
  do {                                                                         \
    if (FACTORY_STATIC)                                                        \
      GTEST_SKIP() << "a static binary takes no preloaded library";            \
    if (FACTORY_SANITIZED)                                                     \
      GTEST_SKIP() << "the sanitizer's own calls stand between the tool and "  \
                      "the preloaded ones";                                    \
  } while (0)

// The tool as an ordinary user runs it. As root that is uid 65534 on a copy
// of the binary in dir, both opened to all: the tree the suite was built in
// may be one that only root can enter.
struct user_tool {
  std::string binary;
  run_options options;
};
user_tool as_ordinary_user(const temp_dir &dir);
// Takes every permission on path away from that user, and gives them back
// so that the test can look at the file again.
void deny_access(const std::string &path);
void restore_access(const std::string &path);

// Installs the build below root, as a package build does with DESTDIR.
run_result install_build(const std::string &root);
// Where an installed file lies below root: path is taken under the install
// prefix unless it is absolute.
std::string installed(const std::string &root, const std::string &path);

// Writes an executable copy of a script's source to path, with each
// @NAME@ of substitutions replaced and @FACTORY_DEFAULT_PATH@ by /dev/sda2.
std::string configured_script(
    const std::string &source, const std::string &path,
    std::vector<std::pair<std::string, std::string>> substitutions);

// The line a successful write prints.
std::string set_to(const std::string &serial);

// The fields of a factory record; the defaults are those of a fresh one.
struct record_fields {
  std::string serial;
  std::optional<std::array<std::uint8_t, 6>> mac =
      std::nullopt; // derived when not given
  std::string model = "dUKO";
  std::string version = "1v0";
  std::array<std::uint8_t, 2> reserved = {0, 0};
  std::uint32_t format_version = 1;
  std::uint32_t record_size = 100;
};

// A record whose every field differs from a fresh one's.
record_fields custom(const std::string &serial);

// The 100 bytes of a record, sealed with zlib's CRC-32.
std::string make_record(const record_fields &fields);
std::string flip_bit(std::string bytes, std::size_t bit);

// A DOS table's entry: the boot indicator, the type, the first sector and
// the count of sectors.
struct mbr_entry {
  std::uint8_t boot;
  std::uint8_t type;
  std::uint32_t start;
  std::uint32_t sectors;
};

// A first sector: the boot code, up to four entries and 0x55 0xAA.
std::string make_mbr(const std::vector<mbr_entry> &entries,
                     const std::string &boot_code = "");

// A GPT partition's first and last block; a last of 0 leaves it unused.
struct gpt_partition {
  std::uint64_t first;
  std::uint64_t last;
};

// A GPT disk of that many blocks: a protective MBR, the primary header and
// entries, and the backup entries and header at the end, every CRC
// zlib's. The image holds fill where the table does not.
struct gpt_disk {
  std::uint64_t blocks;
  unsigned block = 512;
  std::vector<gpt_partition> partitions;
  std::uint32_t entry_count = 128;
  std::uint64_t last_usable = 0;  // 0: as far as the backup's entries allow
  std::uint64_t first_usable = 0; // 0: just after the primary's entries
  std::string fill = "";
};
std::string make_gpt(const gpt_disk &disk);
// Recomputes the CRC of the GPT header at that offset.
void seal_gpt_header(std::string &image, std::size_t at);

// One run of the tool on a device file in a fresh directory. In args, "DEV"
// stands for the device's path. A missing before means no file at the path;
// a missing after means there must still be none.
struct device_case {
  std::string name;
  std::vector<std::string> args;
  std::optional<std::string> before;
  std::string out;
  int status;
  std::optional<std::string> after;
  bool complaint = false; // the option parser writes to stderr
};

// text with every name in it replaced by value, as rows stand DIR, DEV or
// IMG for a path that exists only once the test runs.
std::string replaced(std::string text, const std::string &name,
                     const std::string &value);

// args with every "DEV" replaced by the device's path.
std::vector<std::string> on_device(std::vector<std::string> args,
                                   const std::string &device);
// Bytes that hold no valid record, for images and tails.
std::string pattern(std::size_t size);

void check_case(const device_case &c);
// Names a case in gtest's output by its name field.
#define PRINTS_ITS_NAME(Case)                                                  \
  inline void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }
PRINTS_ITS_NAME(device_case)
// Names a parameterised case after its name field.
struct case_name {
  template <typename Info> std::string operator()(const Info &info) const {
    return info.param.name;
  }
};

#endif
