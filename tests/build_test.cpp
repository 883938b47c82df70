#include "harness.h"

#include <gtest/gtest.h>

namespace {

run_result shell(const std::string &command) {
  return run({"/bin/sh", "-c", command});
}

// The tool goes onto minimal images that carry the C library and nothing of
// the C++ runtime.
TEST(Build, RuntimeNeedsTheCLibraryAlone) {
  if (FACTORY_SANITIZED)
    GTEST_SKIP() << "a sanitized build links its sanitizer runtimes";
  if (FACTORY_STATIC) {
    const run_result file = shell(std::string("file -L ") + FACTORY_BINARY);
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_NE(file.out.find("statically linked"), std::string::npos)
        << file.out;
    return;
  }
  const run_result ldd = shell(std::string("ldd ") + FACTORY_BINARY);
  ASSERT_EQ(ldd.status, 0) << ldd.err;
  for (const std::string &line : lines_of(ldd.out)) {
    const bool allowed = line.find("linux-vdso.so") != std::string::npos ||
                         line.find("libc.so.6") != std::string::npos ||
                         line.find("ld-linux-x86-64.so") != std::string::npos;
    EXPECT_TRUE(allowed) << line;
  }
}

TEST(Build, ToolCodeUsesNoHeap) {
  const run_result nm = shell(std::string("nm -u -C ") + FACTORY_OBJECT);
  ASSERT_EQ(nm.status, 0) << nm.err;
  EXPECT_NE(nm.out.find("fsync"), std::string::npos) << nm.out;
  for (const std::string &line : lines_of(nm.out)) {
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

TEST(Build, ManualRendersWithoutWarnings) {
  bool checked = false;
  if (have_program("groff")) {
    const run_result groff =
        shell(std::string("groff -man -Tutf8 -ww -z ") + FACTORY_MANUAL);
    EXPECT_EQ(groff.status, 0);
    EXPECT_EQ(groff.out + groff.err, "");
    checked = true;
  }
  if (have_program("mandoc")) {
    const run_result mandoc =
        shell(std::string("mandoc -Tlint ") + FACTORY_MANUAL);
    EXPECT_EQ(mandoc.status, 0);
    EXPECT_EQ(mandoc.out + mandoc.err, "");
    checked = true;
  }
  if (!checked)
    GTEST_SKIP() << "neither groff nor mandoc is installed";
  const std::string page = read_file(FACTORY_MANUAL).value_or("");
  EXPECT_NE(page.find(FACTORY_VERSION), std::string::npos);
}

std::string field(const std::string &control, const std::string &name) {
  for (const std::string &line : lines_of(control)) {
    const std::string key = " " + name + ": ";
    if (line.compare(0, key.size(), key) == 0)
      return line.substr(key.size());
  }
  return "";
}

TEST(Package, InstallPutsTheToolAndItsManualInPlace) {
  temp_dir dir;
  const run_result install =
      shell(std::string(FACTORY_CMAKE_COMMAND) + " --install " +
            FACTORY_BUILD_DIR + " --prefix " + dir.path());
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  EXPECT_TRUE(read_file(dir.file("share/man/man1/factory.1")));
  const std::string device = dir.file("unit.rec");
  write_file(device, make_record({"DUKO00ABCDE"}));
  const run_result read = run({dir.file("bin/factory"), "-p", device, "-r"});
  EXPECT_EQ(read.out, "DUKO00ABCDE\n");
  EXPECT_EQ(read.status, 0);
}

TEST(Package, DebianPackageInstallsAWorkingTool) {
  if (FACTORY_SANITIZED)
    GTEST_SKIP() << "packages are made from a build without sanitizers";
  if (!have_program("dpkg-deb") || !have_program("dpkg-shlibdeps"))
    GTEST_SKIP() << "dpkg-deb and dpkg-shlibdeps (dpkg-dev) are needed";
  temp_dir dir;
  const run_result cpack =
      shell(std::string(FACTORY_CPACK_COMMAND) + " --config " +
            FACTORY_CPACK_CONFIG + " -G DEB -B " + dir.path());
  ASSERT_EQ(cpack.status, 0) << cpack.out << cpack.err;
  const std::string deb =
      dir.file(std::string("factory_") + FACTORY_VERSION + "_amd64.deb");
  ASSERT_TRUE(read_file(deb)) << cpack.out;

  const run_result info = shell("dpkg-deb -I " + deb);
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(field(info.out, "Package"), "factory");
  EXPECT_EQ(field(info.out, "Version"), FACTORY_VERSION);
  EXPECT_EQ(field(info.out, "Architecture"), "amd64");
  EXPECT_EQ(field(info.out, "Section"), "admin");
  EXPECT_NE(field(info.out, "Maintainer"), "");
  EXPECT_NE(field(info.out, "Description"), "");
  const std::string depends = field(info.out, "Depends");
  if (FACTORY_STATIC)
    EXPECT_EQ(depends, "");
  else
    EXPECT_EQ(depends.compare(0, 10, "libc6 (>= "), 0) << depends;
  EXPECT_EQ(depends.find(','), std::string::npos) << depends;

  const std::string root = dir.file("root");
  ASSERT_EQ(shell("dpkg-deb -x " + deb + " " + root).status, 0);
  EXPECT_TRUE(read_file(root + "/usr/share/man/man1/factory.1"));
  const std::string device = dir.file("unit.rec");
  const run_result write =
      run({root + "/usr/bin/factory", "-p", device, "-w", "duko1a2b3c4"});
  EXPECT_EQ(write.status, 0) << write.out;
  const run_result read = run({root + "/usr/bin/factory", "-p", device, "-r"});
  EXPECT_EQ(read.out, "DUKO1A2B3C4\n");
  EXPECT_EQ(read.status, 0);
}

} // namespace
