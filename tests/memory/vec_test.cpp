// The distance function: the built-in cosine's values and NULLs, and loading
// the real sqlite-vec library per connection, or falling back without it.
#include <cmath>

#include <gtest/gtest.h>

#include "kestrova/memory/embeddings.hpp"
#include "kestrova/memory/vec.hpp"
#include "memory/semantic_fixture.hpp"
#include "support/harness.hpp"

namespace kestrova::memory {
namespace {

using testing::SemanticTest;
using testing::VecPath;

sqlite::Value blob_of(const Vector& v) {
  return detail::embedding_blob(v);
}

struct DistanceCase {
  Vector left;
  Vector right;
  double expected;
};

class BuiltinCosine : public ::testing::TestWithParam<DistanceCase> {};

TEST_P(BuiltinCosine, MatchesTheReferenceValues) {
  std::optional<double> d =
      builtin_cosine_distance(blob_of(GetParam().left), blob_of(GetParam().right));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, BuiltinCosine,
                         ::testing::Values(DistanceCase{{1, 0}, {1, 0}, 0.0},
                                           DistanceCase{{1, 0}, {0, 1}, 1.0},
                                           DistanceCase{{1, 0}, {-1, 0}, 2.0},
                                           DistanceCase{{3, 4}, {3, 4}, 0.0},
                                           // The norm is the product of the two roots.
                                           DistanceCase{{1, 1}, {1, 1}, 2.220446049250313e-16}));

TEST(BuiltinCosineNull, ForAnythingButTwoComparableBlobs) {
  sqlite::Value two = blob_of({1, 0});
  EXPECT_FALSE(builtin_cosine_distance(blob_of({0, 0}), two));
  EXPECT_FALSE(builtin_cosine_distance(two, blob_of({0, 0})));
  EXPECT_FALSE(builtin_cosine_distance(sqlite::Blob{}, sqlite::Blob{}));
  EXPECT_FALSE(builtin_cosine_distance(two, blob_of({1, 0, 0})));
  EXPECT_FALSE(builtin_cosine_distance(sqlite::Blob{std::string(6, '\1')},
                                       sqlite::Blob{std::string(6, '\1')}));
  for (const sqlite::Value& other :
       {sqlite::Value(std::string("ab")), sqlite::Value(std::int64_t{1}), sqlite::Value(1.5),
        sqlite::Value(std::monostate{})}) {
    EXPECT_FALSE(builtin_cosine_distance(other, two));
    EXPECT_FALSE(builtin_cosine_distance(two, other));
  }
}

class VecLoadTest : public SemanticTest {};

double distance_in_sql(sqlite::Connection& c, const Vector& a, const Vector& b) {
  return sqlite::as_int64(c.scalar("select vec_distance_cosine(?, ?) is null",
                                   detail::embedding_blob(a), detail::embedding_blob(b))
                              .value())
                     .value() != 0
             ? NAN
             : std::get<double>(c.scalar("select vec_distance_cosine(?, ?)",
                                         detail::embedding_blob(a), detail::embedding_blob(b))
                                    .value());
}

TEST_F(VecLoadTest, RealExtensionLoadsFromItsAbsolutePath) {
  ASSERT_TRUE(stdfs::exists(testing::vec0_library())) << testing::vec0_library();
  sqlite::Connection& c = db();
  load_sqlite_vec(c);
  std::string version = sqlite::as_text(c.scalar("select vec_version()").value()).value();
  EXPECT_EQ(version.rfind("v0.1.", 0), 0u) << version;
  EXPECT_EQ(distance_in_sql(c, {1, 0}, {1, 0}), 0.0);
  EXPECT_NEAR(distance_in_sql(c, {1, 0}, {0, 1}), 1.0, 1e-6);
  EXPECT_EQ(detail::sqlite_vec_connection(), c.id());
}

TEST_F(VecLoadTest, MissingLibraryFallsBackToTheBuiltIn) {
  use(VecPath::builtin);
  sqlite::Connection& c = db();
  load_sqlite_vec(c);
  EXPECT_EQ(distance_in_sql(c, {1, 1}, {1, 1}), 2.220446049250313e-16);
  EXPECT_TRUE(std::isnan(distance_in_sql(c, {0, 0}, {1, 0})));
  EXPECT_THROW(c.scalar("select vec_version()"), sqlite::Error);
  EXPECT_EQ(detail::sqlite_vec_connection(), c.id());
  // Loading stays switched off afterwards.
  EXPECT_THROW(c.exec("select load_extension('" + testing::vec0_library().string() + "')"),
               sqlite::Error);
}

TEST_F(VecLoadTest, NoLoaderIsARuntimeErrorAndInstallsNothing) {
  set_sqlite_vec_library(std::nullopt);
  sqlite::Connection& c = db();
  try {
    load_sqlite_vec(c);
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "sqlite-vec is required for semantic memory recall");
  }
  EXPECT_FALSE(detail::sqlite_vec_connection().has_value());
  EXPECT_THROW(c.scalar("select vec_distance_cosine(x'', x'')"), sqlite::Error);
}

TEST_F(VecLoadTest, SetsUpOncePerConnectionAndAgainAfterReopening) {
  use(VecPath::builtin);
  sqlite::Connection& c = db();
  load_sqlite_vec(c);
  std::uint64_t first = c.id();
  // A second call must not even look at the loader.
  set_sqlite_vec_library(std::nullopt);
  EXPECT_NO_THROW(load_sqlite_vec(c));
  detail::close_local_db();
  EXPECT_FALSE(detail::sqlite_vec_connection().has_value());
  sqlite::Connection& again = db();
  EXPECT_NE(again.id(), first);
  EXPECT_THROW(load_sqlite_vec(again), RuntimeError);
  use(VecPath::extension);
  sqlite::Connection& third = db();
  load_sqlite_vec(third);
  EXPECT_NO_THROW(third.scalar("select vec_version()"));
}

TEST_F(VecLoadTest, ProbeOfTheSelfTest) {
  selftest::VecProbe probe = probe_sqlite_vec();
  EXPECT_EQ(probe.version.rfind("v0.1.", 0), 0u);
  EXPECT_EQ(probe.distance, 0.0);
  use(VecPath::builtin);
  EXPECT_THROW(probe_sqlite_vec(), sqlite::Error);  // no vec_version in the built-in
  set_sqlite_vec_library(std::nullopt);
  EXPECT_THROW(probe_sqlite_vec(), RuntimeError);
}

TEST(SelfTestBinary, FindsTheLibraryBesideTheExecutable) {
  // The default location is beside the running program, never a bare name.
  reset_sqlite_vec_library();
  std::optional<stdfs::path> lib = sqlite_vec_library();
  ASSERT_TRUE(lib.has_value());
  EXPECT_TRUE(lib->is_absolute());
  EXPECT_EQ(lib->filename(), "vec0.so");
}

}  // namespace
}  // namespace kestrova::memory
