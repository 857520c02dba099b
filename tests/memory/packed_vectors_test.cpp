// The packed ranking pass: its error bounds, and rankings equal to the full
// ranking (order, ties, similarities) as embeddings are added, changed and
// removed, on both distance functions.
#include "kestrova/memory/packed_vectors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>

#include "kestrova/memory/embeddings.hpp"
#include "kestrova/memory/semantic.hpp"
#include "memory/semantic_fixture.hpp"

namespace kestrova::memory {
namespace {

using detail::pack_vector;
using detail::PackedVector;
using detail::similarity_margin;
using testing::BothVecPaths;
using testing::VecPath;

std::string float_blob(const std::vector<float>& v) {
  std::string out(v.size() * 4, '\0');
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

TEST(PackVector, TheBoundCoversTheCodingErrorOfEveryShape) {
  std::mt19937 rng(7);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform(-1, 1);
  struct Shape {
    const char* name;
    std::function<double(std::size_t)> element;
  };
  std::vector<Shape> shapes = {
      {"normal", [&](std::size_t) { return normal(rng); }},
      {"uniform", [&](std::size_t) { return uniform(rng); }},
      {"one large element", [&](std::size_t i) { return i == 3 ? 50.0 : normal(rng); }},
      {"sparse", [&](std::size_t i) { return i % 17 == 0 ? normal(rng) : 0.0; }},
      {"tiny", [&](std::size_t) { return normal(rng) * 1e-9; }},
      {"large", [&](std::size_t) { return normal(rng) * 1e9; }},
  };
  for (std::size_t dimensions : {1u, 3u, 64u, 100u, 768u}) {
    for (const Shape& shape : shapes) {
      for (int round = 0; round < 20; ++round) {
        std::vector<float> x(dimensions), y(dimensions);
        for (std::size_t i = 0; i < dimensions; ++i) {
          x[i] = static_cast<float>(shape.element(i));
          y[i] = static_cast<float>(normal(rng));
        }
        PackedVector p = pack_vector(float_blob(x), dimensions);
        long double dot = 0, xx = 0, yy = 0, coded = 0;
        for (std::size_t i = 0; i < dimensions; ++i) {
          dot += static_cast<long double>(x[i]) * y[i];
          xx += static_cast<long double>(x[i]) * x[i];
          yy += static_cast<long double>(y[i]) * y[i];
          coded += static_cast<long double>(p.codes[i]) * y[i];
        }
        if (xx == 0) {
          EXPECT_FALSE(p.usable) << shape.name;
          continue;
        }
        ASSERT_TRUE(p.usable) << shape.name << " " << dimensions;
        long double exact = dot / std::sqrt(xx * yy);
        long double estimate = coded * p.weight / std::sqrt(yy);
        EXPECT_LE(std::fabs(static_cast<double>(exact - estimate)), p.error)
            << shape.name << " " << dimensions;
        EXPECT_GE(similarity_margin(p.error, 0.0, dimensions), p.error);
      }
    }
  }
}

TEST(PackVector, VectorsWhoseBoundsCannotHoldGoToTheExactRanking) {
  float nan = std::nanf("");
  struct Case {
    const char* name;
    std::string blob;
    std::size_t dimensions;
  };
  std::vector<Case> cases = {
      {"wrong length", float_blob({1, 2, 3}), 4},
      {"empty", "", 0},
      {"zero", float_blob({0, 0, 0}), 3},
      {"norm below float range", float_blob({1e-30f, 0, 0}), 3},
      {"norm above float range", float_blob({1e30f, 1, 1}), 3},
      {"not a number", float_blob({1, nan, 1}), 3},
      {"infinite", float_blob({1, INFINITY, 1}), 3},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(pack_vector(c.blob, c.dimensions).usable) << c.name;
  }
  EXPECT_TRUE(pack_vector(float_blob({1e-10f, 0, 0}), 3).usable);
}

class PackedRanking : public BothVecPaths {
 protected:
  static constexpr std::size_t kDims = 12;
  std::mt19937 rng{11};
  std::vector<std::vector<float>> bases;

  PackedRanking() {
    std::normal_distribution<double> normal;
    for (int b = 0; b < 6; ++b) {
      std::vector<float> v(kDims);
      for (float& x : v) x = static_cast<float>(normal(rng));
      bases.push_back(v);
    }
  }

  // Mostly copies (and multiples) of a few vectors, so similarities tie.
  std::vector<float> some_vector() {
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> pick(0, 9);
    int p = pick(rng);
    std::vector<float> v(kDims);
    if (p < 6) {
      float factor = p % 2 == 0 ? 1.0f : 3.0f;
      for (std::size_t i = 0; i < kDims; ++i) v[i] = bases[p][i] * factor;
    } else {
      for (float& x : v) x = static_cast<float>(normal(rng));
    }
    return v;
  }

  void store(const std::string& fact_id, const std::string& blob, std::int64_t dimensions = kDims,
             const std::string& model = "m") {
    db().run(
        "INSERT INTO fact_embeddings (fact_id, model, dimensions, embedding, text_hash, "
        "updated_at) VALUES (?, ?, ?, ?, 'h', 'now') ON CONFLICT(fact_id) DO UPDATE SET "
        "model = excluded.model, dimensions = excluded.dimensions, "
        "embedding = excluded.embedding",
        fact_id, model, dimensions, sqlite::Blob{blob});
  }

  std::vector<std::string> add_facts(int n, const std::string& project = "proj") {
    std::vector<std::string> ids;
    std::uniform_int_distribution<int> strength(0, 1);
    for (int i = 0; i < n; ++i) {
      std::string id =
          add_fact(project + " fact " + std::to_string(ids.size()) + " " + std::to_string(rng()),
                   project, strength(rng), 1);
      store(id, float_blob(some_vector()));
      ids.push_back(id);
    }
    return ids;
  }

  static std::string shown(const std::vector<SimilarityRow>& rows) {
    std::string out;
    for (const SimilarityRow& r : rows) {
      char similarity[40];
      std::snprintf(similarity, sizeof similarity, "%.17g", r.similarity);
      out += r.fact_id + " " + similarity + " " + std::to_string(r.source_count) + " " +
             std::to_string(r.recall_count) + "\n";
    }
    return out;
  }

  // Every query and bound of the table ranked with and without the pass.
  void expect_same_rankings(const std::string& when) {
    std::vector<Vector> queries;
    for (const auto& b : bases) queries.emplace_back(b.begin(), b.end());
    for (int i = 0; i < 3; ++i) {
      std::vector<float> v = some_vector();
      queries.emplace_back(v.begin(), v.end());
    }
    for (const Vector& q : queries) {
      for (std::int64_t limit : {1, 5, 50}) {
        for (double min_similarity : {-1.0, 0.0, 0.5, 0.999}) {
          auto ranked = [&](bool packed) {
            detail::set_packed_ranking(packed);
            try {
              return shown(detail::semantic_rows(db(), "proj", "m", q, limit, min_similarity));
            } catch (const std::exception& e) {
              return std::string("failed: ") + e.what();
            }
          };
          std::string full = ranked(false);
          ASSERT_EQ(ranked(true), full)
              << when << ": limit " << limit << ", min_similarity " << min_similarity;
          if (full.rfind("failed", 0) == 0) continue;
          // The pass answers by itself, from candidates fewer than all.
          detail::set_packed_ranking(false);
          auto all = detail::semantic_rows(db(), "proj", "m", q, 1000000, min_similarity);
          detail::set_packed_ranking(true);
          std::size_t most = 0;
          auto restricted = [&](const std::string& rowids) {
            std::set<std::string> chosen;
            sqlite::Statement st = db().prepare(
                "SELECT fact_id FROM fact_embeddings WHERE rowid IN (SELECT value FROM "
                "json_each(?))");
            st.bind(1, std::string_view(rowids));
            while (st.step()) chosen.insert(st.text(0));
            most = std::max(most, chosen.size());
            std::vector<SimilarityRow> rows;
            for (const SimilarityRow& r : all) {
              if (chosen.count(r.fact_id) != 0 && rows.size() < static_cast<std::size_t>(limit)) {
                rows.push_back(r);
              }
            }
            return rows;
          };
          auto answer =
              detail::packed_ranking(db(), "proj", "m", q, limit, min_similarity, restricted);
          ASSERT_TRUE(answer.has_value()) << when;
          EXPECT_EQ(shown(*answer), full) << when;
          if (limit == 1 && min_similarity < 0.9) {
            EXPECT_LT(most * 2, static_cast<std::size_t>(count("SELECT COUNT(*) FROM facts")))
                << when;
          }
        }
      }
    }
  }

  // Changes of the ranked group not folded in yet (other groups keep theirs).
  std::int64_t logged() {
    return count(
        "SELECT COUNT(*) FROM fact_vector_changes WHERE project_key = 'proj' AND model = 'm' "
        "AND dimensions = 12");
  }

  std::int64_t packed_entries() {
    return count("SELECT COALESCE(SUM(entries), 0) FROM fact_vector_chunks");
  }

  ~PackedRanking() override { detail::set_packed_ranking(true); }
};

TEST_P(PackedRanking, EqualsTheFullRankingAsEmbeddingsChange) {
  std::vector<std::string> ids = add_facts(1500);
  add_facts(40, "other");
  // Same project, other model or length: never ranked.
  store(add_fact("other model"), float_blob(some_vector()), kDims, "m2");
  store(add_fact("other length"), float_blob({1, 2}), 2);
  // Vectors only the exact ranking can place.
  store(add_fact("zero"), float_blob(std::vector<float>(kDims, 0)));
  std::vector<float> huge(kDims, 1e25f);
  store(add_fact("huge"), float_blob(huge));
  expect_same_rankings("first build");
  EXPECT_GE(packed_entries(), 1500);
  EXPECT_EQ(logged(), 0);

  // Superseded facts stay packed and are filtered by the exact ranking.
  for (int i = 0; i < 300; ++i) {
    db().run("UPDATE facts SET superseded_by = ? WHERE fact_id = ?", ids[0], ids[i + 1]);
  }
  expect_same_rankings("superseded");

  // A few changes are ranked from the log, more are folded in.
  for (int i = 400; i < 410; ++i) store(ids[i], float_blob(some_vector()));
  add_facts(5);
  expect_same_rankings("logged changes");
  EXPECT_GT(logged(), 0);
  add_facts(100);
  for (int i = 500; i < 540; ++i) store(ids[i], float_blob(some_vector()));
  expect_same_rankings("folded changes");
  EXPECT_EQ(logged(), 0);

  // Removing facts and embeddings; past a quarter dead the group is rebuilt.
  for (int i = 600; i < 700; ++i) db().run("DELETE FROM facts WHERE fact_id = ?", ids[i]);
  for (int i = 700; i < 750; ++i) db().run("DELETE FROM fact_embeddings WHERE fact_id = ?", ids[i]);
  expect_same_rankings("removed");
  // In the order the facts were made: fact ids are random, so an order by id
  // would remove another set of facts in every run.
  db().run(
      "DELETE FROM facts WHERE fact_id IN "
      "(SELECT fact_id FROM facts ORDER BY rowid LIMIT 700 OFFSET 800)");
  expect_same_rankings("rebuilt");
  EXPECT_LT(packed_entries(), 1200);
}

TEST_P(PackedRanking, ADatabaseFromBeforeThePackedFormIsPackedOnFirstNeed) {
  add_facts(300);
  db().exec(
      "DROP TRIGGER fact_vector_added; DROP TRIGGER fact_vector_changed; "
      "DROP TRIGGER fact_vector_removed; DROP TRIGGER fact_vector_fact_removed; "
      "DROP TRIGGER fact_vector_fact_moved; DROP TABLE fact_vector_chunks; "
      "DROP TABLE fact_vector_changes; DROP TABLE fact_vector_groups");
  add_facts(50);  // written by a program that knew nothing of it
  detail::close_local_db();
  expect_same_rankings("reopened");
  EXPECT_EQ(packed_entries(), 350);
}

TEST_P(PackedRanking, DamagedPackedRowsAreRankedInFullAndPackedAgain) {
  add_facts(200);
  expect_same_rankings("built");
  db().exec("UPDATE fact_vector_chunks SET meta = x'00'");
  expect_same_rankings("damaged");
  EXPECT_EQ(packed_entries(), 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fact_vector_chunks WHERE length(meta) = 1"), 0);
}

// After a consolidation the top packed entries are superseded originals, which
// the exact ranking drops, and an entry the pass cannot bound (a change not
// folded in yet, or a vector too large to pack) enters every exact answer with
// its low similarity. The candidates grow by upper bound from the filtered
// top, never to everything above that low similarity.
TEST_P(PackedRanking, FilteredTopEntriesAndALowUnboundedEntryRankFewCandidates) {
  constexpr int kSuperseded = 200;
  constexpr int kLive = 1800;
  // A vector at cosine `c` to the query, the first axis.
  auto at_cosine = [](double c, float scale = 1.0f) {
    std::vector<float> v(kDims, 0.0f);
    v[0] = static_cast<float>(c) * scale;
    v[1] = static_cast<float>(std::sqrt(1 - c * c)) * scale;
    return v;
  };
  struct Case {
    const char* name;
    bool folded;  // the low entry is packed (but cannot be bounded) or only logged
    float scale;
  };
  for (const Case& c : {Case{"a change not folded in", false, 1.0f},
                        Case{"a vector too large to pack", true, 1e13f}}) {
    SCOPED_TRACE(c.name);
    db().exec("DELETE FROM facts; DELETE FROM fact_embeddings");
    const std::string consolidated = add_fact("the consolidated fact");
    store(consolidated, float_blob(at_cosine(0.2)));
    for (int i = 0; i < kSuperseded; ++i) {
      const std::string original = add_fact("original " + std::to_string(i));
      store(original, float_blob(at_cosine(1.0)));
      db().run("UPDATE facts SET superseded_by = ? WHERE fact_id = ?", consolidated, original);
    }
    for (int i = 0; i < kLive; ++i) {
      const std::string id = add_fact("live " + std::to_string(i));
      store(id, float_blob(at_cosine(0.9 - 0.75 * i / (kLive - 1))));
    }
    const std::string low = add_fact("the unbounded one");
    const Vector query = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (c.folded) store(low, float_blob(at_cosine(0.1, c.scale)));
    // A recall builds the packed rows; a change after it stays in the log.
    detail::semantic_rows(db(), "proj", "m", query, 1, 0.0);
    if (!c.folded) store(low, float_blob(at_cosine(0.1, c.scale)));
    ASSERT_EQ(logged(), c.folded ? 0 : 1);

    // The real exact ranking of this distance function, restricted to the
    // candidates, with the size of every set it is asked to rank.
    std::vector<std::size_t> sets;
    auto restricted = [&](const std::string& rowids) {
      std::vector<std::string> ids;
      sqlite::Statement st = db().prepare(
          "SELECT fact_id FROM fact_embeddings WHERE rowid IN (SELECT value FROM json_each(?))");
      st.bind(1, std::string_view(rowids));
      while (st.step()) ids.push_back(st.text(0));
      sets.push_back(ids.size());
      return detail::semantic_rows(db(), "proj", "m", query, 1, 0.0, ids);
    };
    const auto answer = detail::packed_ranking(db(), "proj", "m", query, 1, 0.0, restricted);
    ASSERT_TRUE(answer.has_value());
    detail::set_packed_ranking(false);
    const std::string full = shown(detail::semantic_rows(db(), "proj", "m", query, 1, 0.0));
    detail::set_packed_ranking(true);
    EXPECT_EQ(shown(*answer), full);
    // The filtered top with the unbounded entry, then twice the filtered top
    // and one: the best live fact is in, and every upper bound left out lies
    // below it.
    EXPECT_EQ(sets, (std::vector<std::size_t>{kSuperseded + 1, 2 * kSuperseded + 1 + 1}));
  }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, PackedRanking,
                         ::testing::Values(VecPath::extension, VecPath::builtin),
                         testing::vec_path_name);

}  // namespace
}  // namespace kestrova::memory
