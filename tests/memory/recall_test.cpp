// Semantic recall with fixed vectors, on both distance functions.
#include <gtest/gtest.h>

#include "kestrova/memory/semantic.hpp"
#include "kestrova/memory/validate.hpp"
#include "memory/semantic_fixture.hpp"

namespace kestrova::memory {
namespace {

using testing::BothVecPaths;
using testing::FixedEmbedder;
using testing::refusal;
using testing::SemanticTest;
using testing::VecPath;

const std::string kNoModel =
    "No local embedding model is set. This needs a local model server such as Ollama: pull a "
    "model, then set KESTROVA_MEMORY_EMBEDDING_MODEL to its name (or pass --model).";

class RecallArguments : public SemanticTest {};

TEST_F(RecallArguments, RefusedBeforeTheDatabaseOpens) {
  FixedEmbedder e;
  Embedder p = e.provider();
  auto recall = [&](Json key, Json query, Json limit, Json sim, Json model) {
    return refusal([&] { memory_recall(key, query, limit, sim, model, p); });
  };
  EXPECT_EQ(recall(" x", "q", 5, 0.0, "m"),
            refusal([] { detail::validate_identifier(Json(" x"), "project_key", 256); }));
  EXPECT_EQ(recall("p", 5, 5, 0.0, "m"), "query must be a string up to 16000 characters");
  EXPECT_EQ(recall("p", std::string(16001, ' ') + "x", 5, 0.0, "m"),
            "query must be a string up to 16000 characters");
  EXPECT_EQ(recall("p", " \t\n\u3000", 5, 0.0, "m"), "query must contain non-whitespace text");
  for (Json bad : {Json(true), Json(5.0), Json("5")}) {
    EXPECT_EQ(recall("p", "q", bad, 0.0, "m"), "limit must be an integer");
  }
  EXPECT_EQ(recall("p", "q", 0, 0.0, "m"), "limit must be between 1 and 50");
  EXPECT_EQ(recall("p", "q", 51, 0.0, "m"), "limit must be between 1 and 50");
  for (Json bad : {Json("0.5"), Json(true), Json(nullptr)}) {
    EXPECT_EQ(recall("p", "q", 5, bad, "m"), "min_similarity must be a number");
  }
  for (Json bad : {Json(NAN), Json(1.5), Json(-1.01)}) {
    EXPECT_EQ(recall("p", "q", 5, bad, "m"), "min_similarity must be between -1 and 1");
  }
  EXPECT_EQ(recall("p", "q", 5, 0.0, nullptr), kNoModel);
  EXPECT_EQ(recall("p", "q", 5, 0.0, ""),
            refusal([] { detail::validate_identifier(Json(""), "embedding_model", 256); }));
  EXPECT_FALSE(stdfs::exists(home().home() / "session_memory.db"));
  EXPECT_TRUE(e.calls.empty());
}

TEST_F(RecallArguments, ConfiguredModelAndEmptyProject) {
  home().set_env("KESTROVA_MEMORY_EMBEDDING_MODEL", "  nomic  ");
  home().install_settings();
  FixedEmbedder e;
  Json r = memory_recall("p", "q", 5, 1, nullptr, e.provider());
  EXPECT_EQ(json::dump(r, json::compact()),
            R"({"project_key":"p","model":"nomic","indexed":0,"matches":[]})");
  EXPECT_TRUE(e.calls.empty());
  // An explicit empty name is refused even with a configured one.
  EXPECT_NE(refusal([&] { memory_recall("p", "q", 5, 0.0, "", e.provider()); }), "(accepted)");
}

class Recall : public BothVecPaths {
 protected:
  FixedEmbedder e;
  Json recall(Json query, Json limit = 5, Json sim = 0.0, std::string model = "m") {
    return memory_recall("proj", query, limit, sim, model, e.provider());
  }
  static std::vector<std::string> ids(const Json& result) {
    std::vector<std::string> out;
    for (const Json& m : result["matches"]) out.push_back(m["fact_id"].get<std::string>());
    return out;
  }
};

TEST_P(Recall, RanksByCosineAndCountsTheRecall) {
  e.vectors = {{"same", {1, 0}}, {"near", {0.8, 0.6}}, {"away", {-1, 0}}, {"cue", {1, 0}}};
  std::string same = add_fact("same");
  std::string near = add_fact("near");
  add_fact("away");
  add_fact("other project", "elsewhere");
  Json r = recall("  cue ");
  EXPECT_EQ(r["indexed"], 3);
  EXPECT_EQ(ids(r), (std::vector<std::string>{same, near}));
  EXPECT_EQ(r["matches"][0]["similarity"].get<double>(), 1.0);
  EXPECT_EQ(r["matches"][1]["similarity"].get<double>(), 0.8);
  EXPECT_EQ(r["matches"][0]["recall_count"], 1);
  EXPECT_EQ(r["matches"][0]["source_count"], 1);
  EXPECT_EQ(r["matches"][0]["generated"], false);
  EXPECT_EQ(json::dump(r["matches"][0].items().begin().key()), "\"fact_id\"");

  Json again = recall("cue");
  EXPECT_EQ(again["indexed"], 0);
  EXPECT_EQ(again["matches"][0]["recall_count"], 2);
  EXPECT_EQ(count("SELECT recall_count FROM facts WHERE text = 'away'"), 0);
  EXPECT_EQ(recall("cue", 5, -1)["matches"].size(), 3u);
  EXPECT_EQ(recall("cue", 1)["matches"].size(), 1u);
}

TEST_P(Recall, CueIsCollapsedRedactedAndNeverStored) {
  add_fact("fact");
  recall("find\n\tthe   key sk-abcdefghijklmnopqrstuvwx now");
  ASSERT_FALSE(e.calls.empty());
  EXPECT_EQ(e.calls.front(), std::vector<std::string>{"find the key [REDACTED] now"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM fact_embeddings"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM facts WHERE text LIKE '%find%'"), 0);
}

TEST_P(Recall, ThresholdIsInclusiveAndTiesGoToTheStrongerThenTheLater) {
  e.vectors = {{"cue", {1, 0}}, {"orthogonal", {0, 1}}};
  e.fallback = {2, 0};
  std::string weak = add_fact("a", "proj", 0, 1);
  std::string strong = add_fact("b", "proj", 3, 1);
  std::string later = add_fact("c", "proj", 0, 1);
  std::string orthogonal = add_fact("orthogonal");
  EXPECT_EQ(ids(recall("cue")), (std::vector<std::string>{strong, later, weak, orthogonal}));
}

TEST_P(Recall, GeneratedFactsCountSupersededNever) {
  e.vectors = {{"cue", {1, 0}}};
  e.fallback = {1, 0};
  std::string generated = add_fact("generated", "proj", 0, 2, true);
  std::string old = add_fact("old");
  db().run("UPDATE facts SET superseded_by = ? WHERE fact_id = ?", generated, old);
  Json r = recall("cue");
  EXPECT_EQ(ids(r), std::vector<std::string>{generated});
  EXPECT_EQ(r["matches"][0]["generated"], true);
}

TEST_P(Recall, OtherModelsAndLengthsNeverMatch) {
  e.vectors = {{"cue", {1, 0}}};
  e.fallback = {1, 0};
  add_fact("fact");
  recall("cue", 5, 0.0, "first");
  EXPECT_EQ(recall("cue", 5, 0.0, "second")["indexed"], 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fact_embeddings WHERE model = 'second'"), 1);
  // A stored embedding of another length is stale for this call and re-made.
  e.vectors["cue"] = {1, 0, 0};
  e.fallback = {1, 0, 0};
  Json r = recall("cue", 5, 0.0, "second");
  EXPECT_EQ(r["indexed"], 1);
  EXPECT_EQ(r["matches"].size(), 1u);
}

TEST_P(Recall, FactOutsideTheWindowKeepsItsStoredEmbedding) {
  e.vectors = {{"cue", {1, 0}}, {"weak but close", {1, 0}}};
  e.fallback = {0, 1};
  std::string weak = add_fact("weak but close");
  recall("cue");
  for (int i = 0; i < 2000; ++i) add_fact("strong " + std::to_string(i), "proj", 5, 5);
  e.calls.clear();
  Json r = recall("cue", 1);
  EXPECT_EQ(r["indexed"], 2000);
  EXPECT_EQ(ids(r), std::vector<std::string>{weak});
  EXPECT_EQ(e.texts_sent(), 2001u);  // the cue and the 2000 strong facts, never the weak one
}

TEST_P(Recall, ProviderFailurePropagatesAndEarlierBatchesStay) {
  for (int i = 0; i < 40; ++i) add_fact("f" + std::to_string(i));
  e.before_answer = [](std::size_t call) {
    if (call == 3) throw MemoryModelError("Local memory model is unavailable");
  };
  EXPECT_THROW(recall("cue"), MemoryModelError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fact_embeddings"), 32);
}

INSTANTIATE_TEST_SUITE_P(BothPaths, Recall, ::testing::Values(VecPath::extension, VecPath::builtin),
                         testing::vec_path_name);

TEST_F(RecallArguments, NoLoaderRefusesAfterTheRefresh) {
  set_sqlite_vec_library(std::nullopt);
  add_fact("fact");
  FixedEmbedder e;
  try {
    memory_recall("proj", "q", 5, 0.0, "m", e.provider());
    FAIL();
  } catch (const RuntimeError& err) {
    EXPECT_STREQ(err.what(), "sqlite-vec is required for semantic memory recall");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM fact_embeddings"), 1);
}

}  // namespace
}  // namespace kestrova::memory
