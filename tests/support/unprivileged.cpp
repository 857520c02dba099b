#include "support/unprivileged.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/binary.hpp"
#include "support/temp_home.hpp"

namespace kestrova::testing {

namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr uid_t kNobody = 65534;

// The gtest filter that selects the running test alone.
std::string current_test_filter() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

std::vector<std::string> as_nobody(std::vector<std::string> command) {
  std::vector<std::string> args = {"--reuid=" + std::to_string(kNobody),
                                   "--regid=" + std::to_string(kNobody), "--clear-groups"};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

}  // namespace

void rerun_as_unprivileged_user() {
  if (::access(kSetpriv, X_OK) != 0) {
    GTEST_SKIP() << "root passes every permission, and " << kSetpriv
                 << " (util-linux) is not installed to run this test as another user";
  }
  const stdfs::path self = stdfs::read_symlink("/proc/self/exe");
  BinaryOptions options;
  options.env = EnvMap{{"PATH", "/usr/bin:/bin"}};
  options.cwd = "/";
  const BinaryResult can_run =
      run_as(kSetpriv, "setpriv", as_nobody({"test", "-x", self}), options);
  if (!can_run.ok()) {
    GTEST_SKIP() << "root passes every permission, and the user nobody cannot run " << self.string()
                 << " to run this test without root's rights";
  }
  // The folder is made in /tmp, which every user can reach, whatever TMPDIR
  // this run has, and given to that user.
  TempDirectory tmp("kestrova-unprivileged-", stdfs::path("/tmp"));
  if (::chown(tmp.path().c_str(), kNobody, kNobody) != 0) {
    GTEST_SKIP() << "root passes every permission, and " << tmp.path().string()
                 << " could not be given to the user nobody";
  }
  EnvMap env = {{"PATH", "/usr/bin:/bin"},
                {"TMPDIR", tmp.path().string()},
                {"HOME", tmp.path().string()},
                {"TZ", "UTC"}};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  options.env = env;
  options.cwd = tmp.path();
  options.timeout = std::chrono::seconds(120);
  const BinaryResult run =
      run_as(kSetpriv, "setpriv",
             as_nobody({self.string(), "--gtest_filter=" + current_test_filter()}), options);
  EXPECT_TRUE(run.ok()) << run;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run;
  EXPECT_EQ(run.out.find("[  SKIPPED ]"), std::string::npos) << run;
}

}  // namespace kestrova::testing
