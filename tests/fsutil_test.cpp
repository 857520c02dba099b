#include "kestrova/fsutil.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrova/base/errors.hpp"
#include "support/temp_home.hpp"

namespace kestrova::fsutil {
namespace {

// A rename that refuses `refusals` times with permission denied, then obeys
// `then` (succeed, or throw another error), recording every call and pause.
struct Script {
  int refusals = 0;
  bool then_missing = false;
  int renames = 0;
  std::vector<double> pauses;

  ReplaceOps ops() {
    return ReplaceOps{[this](const stdfs::path&, const stdfs::path&) {
                        ++renames;
                        if (renames <= refusals) {
                          throw PermissionDenied("refusal " + std::to_string(renames), 13);
                        }
                        if (then_missing) throw FileNotFound("missing");
                      },
                      [this](double seconds) { pauses.push_back(seconds); }};
  }
};

TEST(ReplaceWithRetry, FirstAttemptSucceedsWithoutPause) {
  Script s;
  replace_with_retry("a", "b", s.ops());
  EXPECT_EQ(s.renames, 1);
  EXPECT_TRUE(s.pauses.empty());
}

TEST(ReplaceWithRetry, ThreeRefusalsThenSuccess) {
  Script s;
  s.refusals = 3;
  replace_with_retry("a", "b", s.ops());
  EXPECT_EQ(s.renames, 4);
  EXPECT_EQ(s.pauses, (std::vector<double>{0.05, 0.1, 0.2}));
}

TEST(ReplaceWithRetry, TenRefusalsRaiseTheTenth) {
  Script s;
  s.refusals = 100;
  try {
    replace_with_retry("a", "b", s.ops());
    FAIL();
  } catch (const PermissionDenied& e) {
    EXPECT_EQ(std::string(e.what()), "refusal 10");
    EXPECT_EQ(e.code(), 13);
  }
  EXPECT_EQ(s.renames, 10);
  EXPECT_EQ(s.pauses, (std::vector<double>{0.05, 0.1, 0.2, 0.4, 0.5, 0.5, 0.5, 0.5, 0.5}));
}

TEST(ReplaceWithRetry, OtherErrorsPassAtOnce) {
  Script s;
  s.then_missing = true;
  EXPECT_THROW(replace_with_retry("a", "b", s.ops()), FileNotFound);
  EXPECT_EQ(s.renames, 1);
  EXPECT_TRUE(s.pauses.empty());

  Script late;
  late.refusals = 2;
  late.then_missing = true;
  EXPECT_THROW(replace_with_retry("a", "b", late.ops()), FileNotFound);
  EXPECT_EQ(late.renames, 3);
  EXPECT_EQ(late.pauses, (std::vector<double>{0.05, 0.1}));
}

TEST(ReplaceWithRetry, RealRename) {
  testing::TempDirectory dir;
  auto src = testing::write_text(dir / "src", "new");
  auto dst = testing::write_text(dir / "dst", "old");
  replace_with_retry(src, dst);
  EXPECT_FALSE(stdfs::exists(src));
  EXPECT_EQ(testing::read_text(dst), "new");

  try {
    replace_with_retry(dir / "gone", dst);
    FAIL();
  } catch (const FileNotFound& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos);
  }
  EXPECT_EQ(testing::read_text(dst), "new");
}

}  // namespace
}  // namespace kestrova::fsutil
