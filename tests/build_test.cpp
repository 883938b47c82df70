#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The tool goes onto minimal images that carry the C library and nothing of
// the C++ runtime.
TEST(Build, RuntimeNeedsTheCLibraryAlone) {
  if (FACTORY_SANITIZED)
    GTEST_SKIP() << "a sanitized build links its sanitizer runtimes";
  // A static binary names no interpreter and lists no NEEDED entries, so the checks further down
  // would fail on it. The description that file gives is the evidence instead, with -L to look
  // through a symbolic link at the binary itself.
  if (FACTORY_STATIC) {
    const run_result file = run({"file", "-L", FACTORY_BINARY});
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_NE(file.out.find("statically linked"), std::string::npos)
        << file.out;
    return;
  }
  // The binary's own NEEDED entries, not ldd's view, which lists whatever
  // LD_PRELOAD adds too. Beside the C library it may need the program
  // interpreter it names, which provides the stack protector's guard on
  // arm64 and armhf.
  const run_result readelf = run({"readelf", "-d", "-l", FACTORY_BINARY});
  ASSERT_EQ(readelf.status, 0) << readelf.err;
  std::vector<std::string> needed;
  std::string interpreter;
  const std::string requesting = "[Requesting program interpreter: ";
  for (const std::string &line : lines_of(readelf.out)) {
    // readelf puts the value in square brackets: "(NEEDED) Shared library: [libc.so.6]" gives
    // libc.so.6, the text between the first '[' and the last ']'. On lines without brackets both
    // are npos, and they are used only once a line has matched.
    const std::size_t open = line.find('[');
    const std::size_t close = line.rfind(']');
    if (line.find("(NEEDED)") != std::string::npos)
      needed.push_back(line.substr(open + 1, close - open - 1));
    const std::size_t at = line.find(requesting);
    if (at != std::string::npos) {
      const std::string path =
          line.substr(at + requesting.size(), close - at - requesting.size());
      // NEEDED entries are bare file names, so the directory goes: /lib/ld-linux-aarch64.so.1
      // becomes ld-linux-aarch64.so.1, which the removal below can match.
      interpreter = path.substr(path.rfind('/') + 1);
    }
  }
  ASSERT_FALSE(interpreter.empty()) << readelf.out;
  std::sort(needed.begin(), needed.end());
  // Drops the interpreter where it is listed and changes nothing where it is not, so one
  // expectation serves every architecture.
  needed.erase(std::remove(needed.begin(), needed.end(), interpreter),
               needed.end());
  // Comparing the whole list catches an added library, such as libstdc++.so.6, as well as a
  // missing libc.so.6.
  EXPECT_EQ(needed, std::vector<std::string>{"libc.so.6"}) << readelf.out;
}

// libblkid allocates its probe; the tool's own code allocates nothing.
TEST(Build, ToolCodeUsesNoHeap) {
  std::vector<std::string> argv = {"nm", "-u", "-C"};
  const std::string objects = FACTORY_OBJECTS;
  for (std::size_t at = 0; at <= objects.size();) {
    const std::size_t end = std::min(objects.find(':', at), objects.size());
    argv.push_back(objects.substr(at, end - at));
    at = end + 1;
  }
  const run_result nm = run(argv);
  ASSERT_EQ(nm.status, 0) << nm.err;
  EXPECT_NE(nm.out.find("fsync"), std::string::npos) << nm.out;
  for (const std::string &line : lines_of(nm.out)) {
    // nm heads each object's symbols with its name.
    if (line.find("U ") == std::string::npos)
      continue;
    const std::string symbol = line.substr(line.find("U ") + 2);
    for (const char *allocator :
         {"malloc", "calloc", "realloc", "free", "strdup", "strndup",
          "aligned_alloc", "posix_memalign", "memalign", "valloc"})
      EXPECT_NE(symbol, allocator);
    for (const char *cxx_runtime : {"operator new", "operator delete", "std::"})
      EXPECT_NE(symbol.rfind(cxx_runtime, 0), 0u)
          << "the tool's code refers to " << symbol;
  }
}

// A CI step whose command fails fails, even where the failure comes part
// way through a function the step runs.
TEST(Build, CiStepFailsOnAFailingCommand) {
  const std::optional<std::string> ci =
      read_file(FACTORY_SOURCE_DIR "/.ci/run");
  if (!ci)
    GTEST_SKIP() << "no .ci/run here: a release tarball leaves it out";
  const std::size_t from = ci->find("\nstep() {");
  const std::size_t to = ci->find("\n}\n", from);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  const std::string script = "set -euo pipefail\nskipped=()\n" +
                             ci->substr(from, to + 3 - from) +
                             "part_way() { false; echo went on; }\n"
                             "step 'a step' part_way\necho the run continued\n";
  const run_result result = run({"bash", "-c", script});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out.find("went on"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("<== a step FAILED"), std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("continued"), std::string::npos) << result.out;
}

// Both formatters a distribution may use, where they are installed.
TEST(Build, ManualRendersWithoutWarnings) {
  bool checked = false;
  // groff's -z suppresses the formatted page and -ww turns on all warnings, while mandoc's -Tlint
  // prints only its findings. A good page therefore yields no output at all.
  for (const std::vector<std::string> &lint :
       {std::vector<std::string>{"groff", "-man", "-Tutf8", "-ww", "-z"},
        std::vector<std::string>{"mandoc", "-Tlint"}}) {
    if (!have_program(lint[0]))
      continue;
    std::vector<std::string> argv = lint;
    argv.push_back(FACTORY_MANUAL);
    const run_result result = run(argv);
    EXPECT_EQ(result.status, 0) << lint[0];
    EXPECT_EQ(result.out + result.err, "") << lint[0];
    checked = true;
  }
  // The skip leaves the test, so the version check below runs only after at least one formatter
  // has looked at the page.
  if (!checked)
    GTEST_SKIP() << "neither groff nor mandoc is installed";
  const std::string page = read_file(FACTORY_MANUAL).value_or("");
  EXPECT_NE(page.find(FACTORY_VERSION), std::string::npos);
}

// cmake --install --prefix P puts every file under P, the fact too, where
// the layout names no absolute directory of its own, as a packager's does.
TEST(Package, InstallStaysInsideItsPrefix) {
  for (const char *directory : {FACTORY_ANSIBLE_FACTS_DIR,
                                FACTORY_SYSTEMD_UNITDIR, FACTORY_UDEV_RULESDIR})
    if (directory[0] == '/')
      GTEST_SKIP() << "the layout names an absolute directory, " << directory
                   << ", which a prefix does not move";
  temp_dir dir;
  const std::string prefix = dir.file("prefix");
  const run_result install = run({FACTORY_CMAKE_COMMAND, "--install",
                                  FACTORY_BUILD_DIR, "--prefix", prefix});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  std::size_t files = 0;
  for (const std::string &line : lines_of(install.out)) {
    const std::size_t colon = line.find(": ");
    if (line.rfind("-- Installing: ", 0) != 0 &&
        line.rfind("-- Up-to-date: ", 0) != 0)
      continue;
    files++;
    EXPECT_EQ(line.compare(colon + 2, prefix.size() + 1, prefix + "/"), 0)
        << line;
  }
  EXPECT_GT(files, 0u) << install.out;
  EXPECT_TRUE(
      fs::exists(prefix + "/" FACTORY_ANSIBLE_FACTS_DIR "/factory.fact"));
}

// Every file where the configured layout puts it, Debian's, Fedora's or
// one under /opt alike, and the unit and its script only where asked for.
TEST(Package, InstallPutsEveryFileInPlace) {
  temp_dir dir;
  const std::string &root = dir.path();
  const run_result install = install_build(root);
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  EXPECT_TRUE(read_file(installed(root, FACTORY_MANDIR "/man8/factory.8")));
  EXPECT_TRUE(read_file(
      installed(root, FACTORY_DATADIR "/bash-completion/completions/factory")));
  const std::string unit =
      FACTORY_SYSTEMD
          ? installed(root, FACTORY_SYSTEMD_UNITDIR "/factory-mac@.service")
          : "";
  const std::string script =
      installed(root, FACTORY_LIBEXECDIR "/factory/factory-mac");
  if (FACTORY_SYSTEMD) {
    EXPECT_TRUE(read_file(unit));
    EXPECT_EQ(access(script.c_str(), X_OK), 0);
    // Each service runs a script installed where its ExecStart points.
    for (const char *service :
         {"factory-mac@.service", "factory-metrics.service"}) {
      const std::string text =
          read_file(installed(root, std::string(FACTORY_SYSTEMD_UNITDIR "/") +
                                        service))
              .value_or("");
      const std::size_t at = text.find("\nExecStart=");
      ASSERT_NE(at, std::string::npos) << service;
      std::string command =
          text.substr(at + 11, text.find('\n', at + 1) - at - 11);
      if (command[0] == ':')
        command.erase(0, 1);
      const std::string program = command.substr(0, command.find(' '));
      EXPECT_EQ(access(installed(root, program).c_str(), X_OK), 0)
          << service << " runs " << program;
    }
    EXPECT_TRUE(read_file(
        installed(root, FACTORY_SYSTEMD_UNITDIR "/factory-metrics.timer")));
  } else {
    EXPECT_FALSE(read_file(script));
    EXPECT_FALSE(fs::exists(installed(root, "lib/systemd")));
  }
  const std::string fact =
      installed(root, FACTORY_ANSIBLE_FACTS_DIR "/factory.fact");
  EXPECT_EQ(access(fact.c_str(), X_OK), 0) << fact;
  // It runs the installed tool on the installed settings, both by their
  // full paths: the fact runs from whatever directory Ansible is in.
  EXPECT_NE(read_file(fact).value_or("").find(
                "'" FACTORY_FULL_SBINDIR
                "/factory' --settings '" FACTORY_DEFAULTS_FILE "' -j\n"),
            std::string::npos);
  EXPECT_EQ(std::string(FACTORY_DEFAULTS_FILE).rfind('/', 0), 0u);
  // The rules and the playbook, for the administrator to use.
  for (const char *file : {"factory.rules.yml", "factory-check.yml"})
    EXPECT_TRUE(read_file(
        installed(root, std::string(FACTORY_DATADIR "/factory/") + file)))
        << file;
  const std::string device = dir.file("unit.rec");
  write_file(device, make_record({"DUKO00ABCDE"}));
  const run_result read =
      run({installed(root, FACTORY_SBINDIR "/factory"), "-p", device, "-r"});
  EXPECT_EQ(read.out, "DUKO00ABCDE\n");
  EXPECT_EQ(read.status, 0);
}

// The package's version comes from its changelog, the tool's from the build.
TEST(Package, ChangelogVersionIsTheToolVersion) {
  const std::optional<std::string> read =
      read_file(std::string(FACTORY_SOURCE_DIR) + "/debian/changelog");
  if (!read)
    GTEST_SKIP() << "no debian/ here, as in a release tarball";
  const std::string &changelog = *read;
  const std::string first = changelog.substr(0, changelog.find('\n'));
  // The closing ") " makes the version match whole: for 1.2, neither "factory (1.2.1) " nor
  // "factory (1.2-1) " passes.
  EXPECT_EQ(first.rfind(std::string("factory (") + FACTORY_VERSION + ") ", 0),
            0u)
      << first;
}

// The manual of a release bears the date of its changelog entry.
TEST(Package, ManualIsDatedAsTheChangelog) {
  const std::optional<std::string> changelog =
      read_file(std::string(FACTORY_SOURCE_DIR) + "/debian/changelog");
  if (!changelog)
    GTEST_SKIP() << "no debian/ here, as in a release tarball";
  // " -- NAME <ADDRESS>  Thu, 24 Dec 2026 22:00:00 +0000"
  const std::size_t trailer = changelog->find("\n -- ");
  // The first trailer in the file belongs to the newest entry, since a Debian changelog puts new
  // entries on top.
  ASSERT_NE(trailer, std::string::npos);
  const std::size_t comma = changelog->find(", ", trailer);
  ASSERT_NE(comma, std::string::npos);
  // Fixed offsets from the comma: in ", 24 Dec 2026" the day starts at 2, the month at 5 and the
  // year at 9. They hold because the day always has two digits.
  const std::string day = changelog->substr(comma + 2, 2);
  const std::string month = changelog->substr(comma + 5, 3);
  const std::string year = changelog->substr(comma + 9, 4);
  const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::size_t at = months.find(month);
  ASSERT_NE(at, std::string::npos) << month;
  // Each name takes three letters, so Dec, found at 33, gives 33 / 3 + 1 = 12, and Sep, at 24,
  // gives 9, padded to "09" below.
  const std::size_t n = at / 3 + 1;
  const std::string date =
      year + "-" + (n < 10 ? "0" : "") + std::to_string(n) + "-" + day;
  const std::string page =
      read_file(FACTORY_SOURCE_DIR "/man/factory.8.in").value_or("");
  EXPECT_EQ(page.rfind(".TH FACTORY 8 \"" + date + "\" ", 0), 0u)
      << page.substr(0, page.find('\n'));
}

// Every place that names the version names the tool's: the RPM's file and
// the news, which the release tarball carries.
TEST(Package, RpmFileAndNewsNameTheToolVersion) {
  const std::string rpm_file =
      read_file(FACTORY_SOURCE_DIR "/rpm/factory.spec").value_or("");
  EXPECT_NE(rpm_file.find("\nVersion:        " FACTORY_VERSION "\n"),
            std::string::npos);
  const std::string news =
      read_file(FACTORY_SOURCE_DIR "/NEWS.md").value_or("");
  // What is not released yet stands above the versions.
  std::size_t first = news.find("\n## ");
  if (news.compare(first, 15, "\n## Unreleased\n") == 0)
    first = news.find("\n## ", first + 1);
  ASSERT_NE(first, std::string::npos);
  const std::size_t end = news.find('\n', first + 1);
  EXPECT_EQ(news.substr(first + 4, end - first - 4), FACTORY_VERSION);
}

// What the completion offers for the words typed so far, the last one being
// completed.
std::vector<std::string> completions(const std::vector<std::string> &words,
                                     const std::string &cwd) {
  // Does by hand what bash does on Tab: COMP_WORDS holds the command and its words, COMP_CWORD the
  // index of the last one. {"-p", "un"} gives (factory '-p' 'un') and 2. The && chain turns a
  // failing step into a failing status. Words and cwd stand in single quotes, so they must not
  // contain one.
  std::string script = "cd '" + cwd +
                       "' && . '" FACTORY_SOURCE_DIR
                       "/completion/factory' && COMP_WORDS=(factory";
  for (const std::string &word : words)
    script += " '" + word + "'";
  script += ") && COMP_CWORD=" + std::to_string(words.size()) +
            " && _factory && printf '%s\\n' \"${COMPREPLY[@]}\"";
  const run_result result = run({"/bin/bash", "-c", script});
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<std::string> lines = lines_of(result.out);
  std::sort(lines.begin(), lines.end());
  // With no completions printf still prints one empty line; removing it makes "nothing offered" an
  // empty list.
  lines.erase(std::remove(lines.begin(), lines.end(), ""), lines.end());
  return lines;
}

TEST(Package, CompletionOffersOptionsAndPathsAfterP) {
  if (!have_program("bash"))
    GTEST_SKIP() << "bash is not installed";
  temp_dir dir;
  write_file(dir.file("unit.rec"), "");
  write_file(dir.file("unit two.rec"), "");
  write_file(dir.file("other"), "");
  using lines = std::vector<std::string>;
  EXPECT_EQ(completions({"-"}, dir.path()),
            (lines{"--expect",     "--help",
                   "--interface",  "--json",
                   "--no-act",     "--outcome",
                   "--partition",  "--port",
                   "--prometheus", "--sector-size",
                   "--setting",    "--settings",
                   "--version",    "-P",
                   "-V",           "-a",
                   "-h",           "-j",
                   "-m",           "-p",
                   "-r",           "-w"}));
  EXPECT_EQ(completions({"--h"}, dir.path()), lines{"--help"});
  EXPECT_EQ(completions({"-p", "un"}, dir.path()),
            (lines{"unit two.rec", "unit.rec"}));
  EXPECT_EQ(completions({"-r", "-p", ""}, dir.path()),
            (lines{"other", "unit two.rec", "unit.rec"}));
  EXPECT_EQ(completions({"-w", "DU"}, dir.path()), lines{});
  EXPECT_EQ(completions({"--partition", "u"}, dir.path()), lines{});
  EXPECT_EQ(completions({"--sector-size", ""}, dir.path()),
            (lines{"4096", "512"}));
  EXPECT_EQ(completions({"--settings", "o"}, dir.path()), lines{"other"});
  EXPECT_EQ(completions({"--setting", "FACTORY_P"}, dir.path()),
            (lines{"FACTORY_PATH", "FACTORY_PORTS"}));
  // Every network namespace has lo.
  const lines interfaces = completions({"-m", "--interface", "l"}, dir.path());
  EXPECT_NE(std::find(interfaces.begin(), interfaces.end(), "lo"),
            interfaces.end());
  EXPECT_EQ(completions({"--expect", ""}, dir.path()), lines{"none"});
  EXPECT_EQ(completions({"--outcome", ""}, dir.path()),
            (lines{"json", "text"}));
}

} // namespace

namespace {

// Packagers' tools find the library that -w loads in the binary's dlopen
// note: owner FDO, its type, and the soname in its JSON.
TEST(Build, DlopenNoteNamesLibblkid) {
  if (FACTORY_STATIC)
    GTEST_SKIP() << "the static build links libblkid and loads nothing";
  if (!have_program("readelf"))
    GTEST_SKIP() << "readelf is not installed (binutils)";
  // Debian 12's readelf knows no FDO note and exits 1 over it.
  const run_result notes = run({"readelf", "--notes", FACTORY_BINARY});
  const std::size_t section = notes.out.find(".note.dlopen");
  ASSERT_NE(section, std::string::npos) << notes.out;
  EXPECT_NE(notes.out.find("FDO", section), std::string::npos);
  EXPECT_NE(notes.out.find("0x407c0c0a", section), std::string::npos);
  EXPECT_EQ(notes.out.find("Corrupt"), std::string::npos) << notes.err;
  EXPECT_EQ(notes.err.find("Corrupt"), std::string::npos) << notes.err;
  const run_result strings =
      run({"readelf", "--string-dump=.note.dlopen", FACTORY_BINARY});
  EXPECT_NE(strings.out.find("\"soname\":[\"libblkid.so.1\"]"),
            std::string::npos)
      << strings.out;
}

} // namespace
