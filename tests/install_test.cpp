// The installed copy as a user gets it: `cmake --install <build> --prefix <p>
// --strip` of this build, run from its prefix under each of its names, with
// and without /proc.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "kestrova/base/fs.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/process.hpp"
#include "kestrova/base/text.hpp"
#include "support/binary.hpp"
#include "support/mount_namespace.hpp"
#include "support/temp_home.hpp"

namespace kestrova {
namespace {

namespace stdfs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class InstalledCopy : public testing::HomeTest {
 protected:
  // Installs this build into a fresh prefix, once for every test of the suite.
  static void SetUpTestSuite() {
    prefix_ = new testing::TempDirectory();
    process::RunOptions options;
    options.timeout = std::chrono::seconds(240);
    install_ = new process::RunResult(
        process::run({KESTROVA_CMAKE_COMMAND, "--install", KESTROVA_BUILD_DIR, "--prefix",
                      prefix_->path().string(), "--strip"},
                     options));
    // Read at once: other suites' installs of this build write the same file.
    manifest_ = new std::string(
        fs::read_file_if_exists(stdfs::path(KESTROVA_BUILD_DIR) / "install_manifest.txt")
            .value_or(""));
  }
  static void TearDownTestSuite() {
    delete install_;
    delete manifest_;
    delete prefix_;
  }
  void SetUp() override { ASSERT_EQ(install_->exit_code, 0) << install_->out << install_->err; }
  static stdfs::path prefix() { return prefix_->path(); }
  static stdfs::path bin() { return prefix() / "bin"; }

  static testing::TempDirectory* prefix_;
  static process::RunResult* install_;
  static std::string* manifest_;  // the install manifest the install wrote
};

testing::TempDirectory* InstalledCopy::prefix_ = nullptr;
process::RunResult* InstalledCopy::install_ = nullptr;
std::string* InstalledCopy::manifest_ = nullptr;

TEST_F(InstalledCopy, HoldsTheCommandsTheirDataAndNothingElseInBin) {
  std::vector<std::string> in_bin;
  for (const auto& entry : stdfs::directory_iterator(bin()))
    in_bin.push_back(entry.path().filename().string());
  std::sort(in_bin.begin(), in_bin.end());
  EXPECT_EQ(in_bin, (std::vector<std::string>{"kestrova", "kestrova-claude-hook",
                                              "kestrova-codex-hook", "kestrova-dispatch"}));
  for (const char* link : {"kestrova-dispatch", "kestrova-codex-hook", "kestrova-claude-hook"}) {
    EXPECT_TRUE(stdfs::is_symlink(bin() / link)) << link;
    EXPECT_EQ(stdfs::read_symlink(bin() / link), "kestrova") << link;
  }
  EXPECT_TRUE(stdfs::exists(prefix() / "share/kestrova/presets/codex.json"));
  // The vector extension comes with the build when install-deps fetched it.
  EXPECT_EQ(stdfs::exists(prefix() / "lib/kestrova/vec0.so"),
            stdfs::exists(testing::binary_dir() / "vec0.so"));
}

// The manifest names every command in bin/, the links too, so that a
// removal that reads it leaves none behind. Its bin/ is the one its program
// went to (another suite may have installed this build elsewhere meanwhile).
TEST_F(InstalledCopy, TheManifestListsEveryCommand) {
  const std::vector<std::string> lines = text::splitlines(*manifest_);
  stdfs::path listed_bin;
  for (const std::string& line : lines)
    if (stdfs::path(line).filename() == "kestrova") listed_bin = stdfs::path(line).parent_path();
  std::vector<std::string> listed;
  for (const std::string& line : lines)
    if (stdfs::path(line).parent_path() == listed_bin)
      listed.push_back(stdfs::path(line).filename());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"kestrova", "kestrova-claude-hook",
                                              "kestrova-codex-hook", "kestrova-dispatch"}))
      << *manifest_;
}

// From the prefix, under each name, the program finds its presets and the
// vector extension through its own path (links resolved), not the build tree.
TEST_F(InstalledCopy, RunsFromItsPrefix) {
  const auto version = testing::run_as(bin() / "kestrova", "kestrova", {"--version"});
  EXPECT_TRUE(version.ok()) << version;
  EXPECT_EQ(version.out.rfind("Kestrova ", 0), 0u) << version;
  for (const char* name : {"kestrova", "kestrova-dispatch", "kestrova-codex-hook"}) {
    const auto selftest = testing::run_as(bin() / name, name, {"--selftest"});
    ASSERT_TRUE(selftest.ok()) << selftest;
    const json::Json report = json::parse(selftest.out);
    EXPECT_FALSE(report["presets"].empty()) << selftest;
    EXPECT_EQ(report["executable_exists"], true);
    if (stdfs::exists(prefix() / "lib/kestrova/vec0.so")) {
      EXPECT_EQ(report["sqlite_vec"].get<std::string>().rfind("v0.", 0), 0u) << selftest;
    }
  }
}

// In a private mount namespace without /proc, the program's path comes from
// its argv[0] and PATH alone; everything it needs is still found.
TEST_F(InstalledCopy, RunsWithoutProc) {
  if (!testing::can_unshare_mounts()) GTEST_SKIP() << testing::kNoMountNamespace;
  process::RunOptions options;
  options.env = env();
  options.env->at("PATH") = bin().string() + ":/usr/bin:/bin";
  options.cwd = home().root().string();
  options.timeout = std::chrono::seconds(60);
  const std::vector<std::vector<std::string>> runs = {
      {(bin() / "kestrova").string(), "--version"},
      {(bin() / "kestrova").string(), "--selftest"},
      {"kestrova-dispatch", "--selftest"},  // found on PATH, through its link
  };
  for (const auto& argv : runs) {
    const auto r =
        testing::run_in_mount_namespace("umount -l /proc\ntest ! -e /proc/self", argv, options);
    // The sanitizer runtimes read /proc themselves and spoil a sanitized
    // build's exit without it; what the program itself found is its output.
    if (!kSanitized) {
      EXPECT_EQ(r.exit_code, 0) << argv[0] << " " << argv[1] << "\n" << r.out << r.err;
    }
    ASSERT_FALSE(r.out.empty()) << argv[0] << " " << argv[1] << "\n" << r.err;
    if (argv[1] == "--version") {
      EXPECT_EQ(r.out.rfind("Kestrova ", 0), 0u) << r.out;
    }
    if (argv[1] != "--selftest") continue;
    const json::Json report = json::parse(r.out);
    EXPECT_FALSE(report["presets"].empty()) << r.out;
    if (stdfs::exists(prefix() / "lib/kestrova/vec0.so")) {
      EXPECT_EQ(report["sqlite_vec"].get<std::string>().rfind("v0.", 0), 0u) << r.out;
    }
  }
}

}  // namespace
}  // namespace kestrova
