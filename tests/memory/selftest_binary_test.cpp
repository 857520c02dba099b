// The built program's --selftest with the real sqlite-vec library beside it,
// and a copy of the program that has no library beside it.
#include <filesystem>

#include <gtest/gtest.h>

#include "kestrova/base/json.hpp"
#include "support/harness.hpp"

namespace kestrova::memory {
namespace {

using kestrova::testing::binary_dir;
using kestrova::testing::BinaryOptions;
using kestrova::testing::HomeTest;
using kestrova::testing::kestrova_binary;
using kestrova::testing::run_as;
using kestrova::testing::run_binary;

namespace stdfs = std::filesystem;

class BuiltProgramSelfTest : public HomeTest {};

TEST_F(BuiltProgramSelfTest, ReportsTheExtensionVersionInOneLine) {
  ASSERT_TRUE(stdfs::exists(binary_dir() / "vec0.so")) << binary_dir();
  kestrova::testing::BinaryResult r = run_binary("kestrova", {"--selftest"});
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;

  json::Json line = json::parse(r.out);
  ASSERT_TRUE(line.is_object());
  std::vector<std::string> keys;
  for (const auto& item : line.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"sqlite_vec", "presets", "adapters", "executable_exists"}));
  ASSERT_TRUE(line["sqlite_vec"].is_string());
  EXPECT_EQ(line["sqlite_vec"].get<std::string>().rfind("v0.1.", 0), 0u) << r.out;
  EXPECT_FALSE(line["presets"].empty());
  EXPECT_FALSE(line["adapters"].empty());
  EXPECT_EQ(line["executable_exists"], true);
  // The line is written with ", " and ": " and nothing else around it.
  EXPECT_EQ(r.out, json::dump(line) + "\n");
}

TEST_F(BuiltProgramSelfTest, WithoutTheLibraryTheBuiltInCannotAnswerTheVersion) {
  // A copy in a temporary folder has no vec0.so beside it: the load fails, the
  // built-in distance takes over, and it has no vec_version().
  BinaryOptions options;
  options.copy = true;
  kestrova::testing::BinaryResult r =
      run_as(kestrova_binary(), "kestrova-selftest-copy", {"--selftest"}, options);
  EXPECT_EQ(r.exit_code, 1) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("vec_version"), std::string::npos) << r;
}

}  // namespace
}  // namespace kestrova::memory
