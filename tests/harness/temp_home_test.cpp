#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace kestrova::testing {
namespace {

std::optional<std::string> getenv_opt(const char* name) {
  const char* v = ::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(TempHome, LaysOutFoldersAndAnEnvironmentOfItsOwn) {
  auto before_home = getenv_opt("HOME");
  auto before_path = getenv_opt("PATH");
  stdfs::path root;
  {
    TempHome home;
    root = home.root();
    EXPECT_EQ(TempHome::current(), &home);
    for (const auto& dir :
         {home.home(), home.dispatch_home(), home.user_home(), home.bin_dir(), home.tmp_dir()}) {
      EXPECT_TRUE(stdfs::is_directory(dir)) << dir;
      EXPECT_EQ(dir.parent_path(), root);
    }
    const EnvMap& env = home.env();
    EXPECT_EQ(env.at("KESTROVA_HOME"), home.home().string());
    EXPECT_EQ(env.at("AGENT_DISPATCH_HOME"), home.dispatch_home().string());
    EXPECT_EQ(env.at("HOME"), home.user_home().string());
    EXPECT_EQ(env.at("PATH"), home.bin_dir().string() + ":/usr/bin:/bin");
    EXPECT_EQ(env.at("TMPDIR"), home.tmp_dir().string());
    for (const auto& [name, value] : env) {
      static const std::set<std::string> allowed{
          "KESTROVA_HOME", "AGENT_DISPATCH_HOME", "HOME",         "PATH",        "TMPDIR", "TZ",
          "ASAN_OPTIONS",  "UBSAN_OPTIONS",       "LSAN_OPTIONS", "TSAN_OPTIONS"};
      EXPECT_TRUE(allowed.count(name)) << "inherited " << name;
    }
    // The process's own environment stays as it was.
    EXPECT_EQ(getenv_opt("HOME"), before_home);
    EXPECT_EQ(getenv_opt("PATH"), before_path);
  }
  EXPECT_FALSE(stdfs::exists(root));
  EXPECT_EQ(TempHome::current(), nullptr);
}

TEST(TempHome, InstallsTheSettingsRecordAndPutsThePreviousOneBack) {
  TempHome outer;
  EXPECT_EQ(config::settings().home, outer.home());
  {
    TempHome inner({.env = {{"KESTROVA_HOME", (outer.root() / "elsewhere").string()}}});
    EXPECT_EQ(TempHome::current(), &inner);
    EXPECT_EQ(config::settings().home, outer.root() / "elsewhere");
    EXPECT_EQ(inner.settings().home, outer.root() / "elsewhere");
  }
  EXPECT_EQ(TempHome::current(), &outer);
  EXPECT_EQ(config::settings().home, outer.home());
}

TEST(TempHome, OptionsAndEnvWithChangeOnlyTheMap) {
  TempHome home({.env = {{"EXTRA", "1"}, {"TZ", std::nullopt}}, .install_settings = false});
  EXPECT_EQ(home.env().at("EXTRA"), "1");
  EXPECT_EQ(home.env().count("TZ"), 0u);
  EnvMap changed = home.env_with({{"EXTRA", std::nullopt}, {"MORE", "x"}});
  EXPECT_EQ(changed.count("EXTRA"), 0u);
  EXPECT_EQ(changed.at("MORE"), "x");
  EXPECT_EQ(home.env().at("EXTRA"), "1");
  EXPECT_EQ(getenv_opt("EXTRA"), std::nullopt);
}

TEST(TempDirectory, RemovesEvenReadOnlyContent) {
  stdfs::path root;
  {
    TempDirectory dir;
    root = dir.path();
    write_text(dir / "locked/inner/file.txt", "x");
    ASSERT_EQ(::chmod((dir / "locked/inner").c_str(), 0500), 0);
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0500), 0);
    EXPECT_EQ(read_text(dir / "locked/inner/file.txt"), "x");
  }
  EXPECT_FALSE(stdfs::exists(root));
}

TEST(ScopedEnv, PutsEveryTouchedVariableBack) {
  ASSERT_EQ(getenv_opt("KESTROVA_HARNESS_PROBE"), std::nullopt);
  auto home = getenv_opt("HOME");
  {
    ScopedEnv env;
    env.set("KESTROVA_HARNESS_PROBE", "a");
    env.set("KESTROVA_HARNESS_PROBE", "b");
    env.unset("HOME");
    EXPECT_EQ(getenv_opt("KESTROVA_HARNESS_PROBE"), "b");
    EXPECT_EQ(getenv_opt("HOME"), std::nullopt);
  }
  EXPECT_EQ(getenv_opt("KESTROVA_HARNESS_PROBE"), std::nullopt);
  EXPECT_EQ(getenv_opt("HOME"), home);
}

class HomeTestFixture : public HomeTest {};

TEST_F(HomeTestFixture, OwnsALiveHome) {
  EXPECT_EQ(TempHome::current(), &home());
  EXPECT_EQ(env().at("KESTROVA_HOME"), home().home().string());
  EXPECT_EQ(read_text(home().write("notes/a.txt", "hi")), "hi");
}

}  // namespace
}  // namespace kestrova::testing
