// `make run` after its build, as the Makefile writes it: the self-test and the
// demo stay in their throw-away home and leave the user's own untouched.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kestrova/base/text.hpp"
#include "support/binary.hpp"
#include "support/temp_home.hpp"

namespace kestrova {
namespace {

namespace stdfs = std::filesystem;

// The recipe lines of the Makefile's `run` target, without their "@".
std::vector<std::string> run_recipe() {
  const std::string makefile = testing::read_text(testing::source_dir() / "Makefile");
  std::vector<std::string> recipe;
  bool inside = false;
  for (const std::string& line : text::splitlines(makefile)) {
    if (!line.empty() && line[0] != '\t') {
      inside = text::starts_with(line, "run:");
      continue;
    }
    if (inside && line.size() > 1) {
      std::string command = line.substr(1);
      if (text::starts_with(command, "@")) command.erase(0, 1);
      recipe.push_back(command);
    }
  }
  return recipe;
}

std::vector<stdfs::path> everything_in(const stdfs::path& dir) {
  std::vector<stdfs::path> found;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) found.push_back(entry.path());
  return found;
}

TEST(MakeRun, StaysInItsThrowAwayHome) {
  const std::vector<std::string> recipe = run_recipe();
  ASSERT_FALSE(recipe.empty());
  testing::TempHome home;
  // A user's environment: no Kestrova home set, so anything that forgot the
  // demo's would land in HOME.
  testing::EnvMap env = home.env_with({{"KESTROVA_HOME", std::nullopt},
                                       {"AGENT_DISPATCH_HOME", std::nullopt},
                                       {"KESTROVA_NO_UPDATE_CHECK", "1"}});
  std::string out;
  for (const std::string& line : recipe) {
    testing::BinaryOptions options;
    options.env = env;
    options.cwd = testing::source_dir();
    const std::string command =
        text::replace_all(line, "$(BUILD)/kestrova", testing::kestrova_binary().string());
    const testing::BinaryResult r = testing::run_as("/bin/sh", "sh", {"-c", command}, options);
    ASSERT_TRUE(r.ok()) << r;
    out += r.out;
  }
  // The self-test's JSON line comes under a label that says what it is.
  const std::vector<std::string> lines = text::splitlines(out);
  const auto json_line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return text::starts_with(l, "{\"sqlite_vec\"");
  });
  ASSERT_NE(json_line, lines.end()) << out;
  ASSERT_NE(json_line, lines.begin()) << out;
  EXPECT_TRUE(text::starts_with(*(json_line - 1), "kestrova --selftest (")) << out;
  // The last line names the README's install step for this user: root's goes
  // into /usr/local, a normal user's into ~/.local.
  EXPECT_EQ(lines.back(),
            ::geteuid() == 0
                ? "Next: cmake --install build --strip, then kestrova setup and kestrova doctor "
                  "(see the README)."
                : "Next: cmake --install build --prefix ~/.local --strip, then "
                  "~/.local/bin/kestrova setup and ~/.local/bin/kestrova doctor (see the README).");
  EXPECT_EQ(everything_in(home.user_home()), std::vector<stdfs::path>{});
  EXPECT_EQ(everything_in(home.tmp_dir()), std::vector<stdfs::path>{});
}

// What decides the compile commands of a configured tree: its ninja files.
std::string compile_rules(const stdfs::path& tree) {
  return testing::read_text(tree / "build.ninja") +
         testing::read_text(tree / "CMakeFiles" / "rules.ninja");
}

// `make test` installs ccache after `make run` built its tree without it: the
// next `make run` configures that tree again, and a changed compiler launcher
// would compile every source anew.
TEST(MakeRun, ATreeKeepsItsCompileCommandsWhenCcacheArrivesLater) {
  const stdfs::path ccache = "/usr/bin/ccache";
  if (!stdfs::exists(ccache))
    GTEST_SKIP() << "ccache is not installed (scripts/install-deps test installs it)";
  testing::TempHome home;
  const stdfs::path tree = home.root() / "tree";
  // Configured as `make run` configures build/, with ccache's folder hidden
  // from CMake's search, as on a machine that does not have it yet; the tools
  // CMake would look for in that folder are named outright.
  const std::vector<std::string> first = {"-S",
                                          testing::source_dir().string(),
                                          "-B",
                                          tree.string(),
                                          "-G",
                                          "Ninja",
                                          "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                                          "-DKESTROVA_TESTS=OFF",
                                          "-DKESTROVA_BENCH=OFF",
                                          "-DKESTROVA_KILL_POINTS=OFF",
                                          "-DCMAKE_C_COMPILER=/usr/bin/gcc",
                                          "-DCMAKE_CXX_COMPILER=/usr/bin/g++",
                                          "-DCMAKE_MAKE_PROGRAM=/usr/bin/ninja",
                                          "-DPKG_CONFIG_EXECUTABLE=/usr/bin/pkg-config",
                                          "-DCMAKE_IGNORE_PATH=/usr/bin;/bin"};
  testing::BinaryOptions options;
  options.timeout = std::chrono::seconds(120);
  const testing::BinaryResult configured =
      testing::run_as(KESTROVA_CMAKE_COMMAND, "cmake", first, options);
  ASSERT_TRUE(configured.ok()) << configured;
  ASSERT_EQ(compile_rules(tree).find("ccache"), std::string::npos) << "ccache was not hidden";
  // The same tree configured again with ccache in reach.
  const testing::BinaryResult again = testing::run_as(
      KESTROVA_CMAKE_COMMAND, "cmake",
      {"-S", testing::source_dir().string(), "-B", tree.string(), "-UCMAKE_IGNORE_PATH"}, options);
  ASSERT_TRUE(again.ok()) << again;
  EXPECT_EQ(compile_rules(tree).find("ccache"), std::string::npos);
}

}  // namespace
}  // namespace kestrova
