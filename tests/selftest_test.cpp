#include "kestrova/selftest.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "kestrova/base/errors.hpp"
#include "kestrova/entry.hpp"
#include "kestrova/self.hpp"
#include "support/binary.hpp"
#include "support/child.hpp"
#include "support/temp_home.hpp"

namespace kestrova::selftest {
namespace {

using testing::write_text;

class Selftest : public ::testing::Test {
 protected:
  Selftest() {
    presets_ = dir_ / "presets";
    write_text(presets_ / "codex.json", "{}");
    write_text(presets_ / "claude.json", "{}");
    write_text(presets_ / ".hidden.json", "{}");
    stdfs::create_directories(presets_ / "folder.json");
    write_text(presets_ / "notes.txt", "");
    write_text(presets_ / "README.JSON", "");
  }

  Hooks hooks(double distance = 0.0) {
    Hooks h;
    h.probe_sqlite_vec = [distance] { return VecProbe{"v0.1.9", distance}; };
    h.presets_dir = [this] { return presets_; };
    h.adapter_names = [] { return std::vector<std::string>{"zed", "claude", "Codex"}; };
    return h;
  }
  stdfs::path exe() { return write_text(dir_ / "kestrova", ""); }

  testing::TempDirectory dir_;
  stdfs::path presets_;
};

TEST_F(Selftest, ReportsEverythingSortedInOneAsciiLine) {
  Report r = check(hooks(), exe());
  EXPECT_EQ(r.sqlite_vec, "v0.1.9");
  EXPECT_EQ(r.presets,
            (std::vector<std::string>{".hidden.json", "claude.json", "codex.json", "folder.json"}));
  EXPECT_EQ(r.adapters, (std::vector<std::string>{"Codex", "claude", "zed"}));
  EXPECT_EQ(result_line(r),
            "{\"sqlite_vec\": \"v0.1.9\", \"presets\": [\".hidden.json\", \"claude.json\", "
            "\"codex.json\", \"folder.json\"], \"adapters\": [\"Codex\", \"claude\", \"zed\"], "
            "\"executable_exists\": true}\n");
}

TEST_F(Selftest, NonAsciiNamesAreEscaped) {
  write_text(presets_ / "\u00fcber.json", "{}");
  write_text(presets_ / "\U0001F600.json", "{}");
  Report r = check(hooks(), exe());
  EXPECT_EQ(r.presets.back(), "\U0001F600.json");  // code point order
  std::string line = result_line(r);
  EXPECT_NE(line.find("\"\\u00fcber.json\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"\\ud83d\\ude00.json\""), std::string::npos) << line;
}

void expect_assertion(const std::function<void()>& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_STREQ(e.kind_name(), "AssertionError");
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST_F(Selftest, FailedChecks) {
  Hooks no_presets = hooks();
  no_presets.presets_dir = [this] { return dir_ / "missing"; };
  expect_assertion([&] { check(no_presets, exe()); }, "");
  Hooks unset_presets = hooks();
  unset_presets.presets_dir = nullptr;
  expect_assertion([&] { check(unset_presets, exe()); }, "");
  Hooks no_adapters = hooks();
  no_adapters.adapter_names = nullptr;
  expect_assertion([&] { check(no_adapters, exe()); }, "");
  expect_assertion([&] { check(hooks(1e-12), exe()); }, "");
  expect_assertion([&] { check(hooks(), dir_ / "no-such-exe"); }, (dir_ / "no-such-exe").string());
}

TEST_F(Selftest, TheVectorCheckComesFirst) {
  Hooks h = hooks();
  h.probe_sqlite_vec = nullptr;
  h.adapter_names = []() -> std::vector<std::string> { throw InvalidArgument("not reached"); };
  try {
    check(h, exe());
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "sqlite-vec is required for semantic memory recall");
  }
  // The probe's own failure (no vec_version in the built-in fallback) passes on.
  h.probe_sqlite_vec = []() -> VecProbe { throw RuntimeError("no such function: vec_version"); };
  EXPECT_THROW(check(h, exe()), RuntimeError);
}

TEST(SelftestVector, IsTwoNativeFloats) {
  std::string v = test_vector();
  ASSERT_EQ(v.size(), 8u);
  float values[2];
  std::memcpy(values, v.data(), 8);
  EXPECT_EQ(values[0], 1.0f);
  EXPECT_EQ(values[1], 0.0f);
}

TEST_F(Selftest, TheEntryReportsTheMissingExecutable) {
  auto missing = dir_ / "gone" / "kestrova";
  auto result = testing::run_in_child([&] {
    self::set_executable_path(missing);
    commands::Table t;
    t.selftest = hooks();
    return entry::run({"kestrova", "--selftest"}, t);
  });
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "AssertionError: " + missing.string() + "\n");

  auto bare = testing::run_in_child([&] {
    self::set_executable_path(exe());
    commands::Table t;
    t.selftest = hooks();
    t.selftest.adapter_names = nullptr;
    return entry::run({"kestrova-dispatch", "--selftest"}, t);
  });
  EXPECT_EQ(bare.exit_code, 1);
  EXPECT_EQ(bare.err, "AssertionError\n");
}

}  // namespace
}  // namespace kestrova::selftest
