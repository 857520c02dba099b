// Consolidation: preview with fixed vectors and a scripted consolidator, then
// apply, undo and list on the stored proposals.
#include <gtest/gtest.h>

#include "kestrova/base/text.hpp"
#include "kestrova/memory/consolidation.hpp"
#include "memory/semantic_fixture.hpp"

namespace kestrova::memory {
namespace {

using testing::BothVecPaths;
using testing::FixedEmbedder;
using testing::refusal;
using testing::SemanticTest;
using testing::VecPath;

class Preview : public BothVecPaths {
 protected:
  FixedEmbedder e;
  std::vector<Json> consolidator_calls;
  Json reply = nullptr;  // null: cite the first two supplied facts

  Consolidator consolidator() {
    return [this](const Json& facts, const std::string&) {
      consolidator_calls.push_back(facts);
      if (!reply.is_null()) return reply;
      return Json{{"text", "generalised"},
                  {"supporting_fact_ids", Json::array({facts[1]["fact_id"], facts[0]["fact_id"]})}};
    };
  }
  Json preview(Json limit = 5, Json sim = 0.45) {
    return memory_consolidate_preview("proj", limit, sim, "emb", "chat", e.provider(),
                                      consolidator());
  }
  std::string preview_refusal(Json limit = 5, Json sim = 0.45) {
    return refusal([&] { preview(limit, sim); });
  }
};

TEST_P(Preview, ProposesForTheLargestCluster) {
  // "a" lies between "b" and "c", so its cluster has the largest summed similarity.
  e.vectors = {{"a", {1, 0}}, {"b", {0.9, 0.1}}, {"c", {0.9, -0.1}}, {"far", {0, 1}}};
  std::string a = add_fact("a", "proj", 0, 3);
  std::string b = add_fact("b", "proj", 0, 2);
  std::string c = add_fact("c", "proj", 0, 1);
  add_fact("far");
  add_fact("generated", "proj", 9, 9, true);
  Json r = preview();
  ASSERT_EQ(consolidator_calls.size(), 1u);
  EXPECT_EQ(consolidator_calls[0].size(), 3u);
  // Supplied in the cluster's order: the seed first, then by similarity, a tie
  // going to the stronger fact.
  EXPECT_EQ(consolidator_calls[0][0]["fact_id"], a);
  EXPECT_EQ(consolidator_calls[0][1]["fact_id"], b);
  EXPECT_EQ(consolidator_calls[0][2]["fact_id"], c);
  EXPECT_EQ(json::dump(consolidator_calls[0][0], json::compact()),
            "{\"fact_id\":\"" + a + "\",\"text\":\"a\"}");
  EXPECT_EQ(r["status"], "pending");
  EXPECT_EQ(r["proposed_text"], "generalised");
  EXPECT_EQ(r["note"], "Preview only; run apply explicitly to supersede source facts.");
  ASSERT_EQ(r["sources"].size(), 2u);
  EXPECT_EQ(r["sources"][0]["fact_id"], a);  // supplied order, not citation order
  EXPECT_EQ(r["sources"][0]["truncated"], false);
  std::string stored = text_of(
                           "SELECT source_fact_ids FROM consolidation_proposals "
                           "WHERE proposal_id = ?",
                           r["proposal_id"].get<std::string>())
                           .value();
  EXPECT_EQ(stored, "[\"" + b + "\",\"" + a + "\"]");
  EXPECT_EQ(text_of("SELECT model FROM consolidation_proposals WHERE proposal_id = ?",
                    r["proposal_id"].get<std::string>()),
            "chat");
  EXPECT_EQ(count("SELECT COUNT(*) FROM facts WHERE superseded_by IS NOT NULL"), 0);
}

TEST_P(Preview, RefusalsBeforeAndAfterTheModels) {
  EXPECT_EQ(preview_refusal(1), "limit must be between 2 and 20");
  EXPECT_EQ(preview_refusal(21), "limit must be between 2 and 20");
  add_fact("only");
  add_fact("generated", "proj", 0, 1, true);
  EXPECT_EQ(preview_refusal(), "project needs at least two unconsolidated facts");
  e.vectors = {{"only", {1, 0}}, {"orthogonal", {0, 1}}};
  add_fact("orthogonal");
  EXPECT_EQ(preview_refusal(), "fewer than two related unconsolidated facts met the threshold");
  EXPECT_TRUE(consolidator_calls.empty());
}

TEST_P(Preview, PendingCapCountsOnlyPendingOfTheProject) {
  e.fallback = {1, 0};
  add_fact("x");
  add_fact("y");
  auto add_proposals = [&](int n, const std::string& project, const std::string& status) {
    for (int i = 0; i < n; ++i) {
      db().run(
          "INSERT INTO consolidation_proposals (proposal_id, project_key, model, "
          "source_fact_ids, proposed_text, status, created_at) VALUES (?, ?, 'm', '[]', 't', ?, "
          "'2026-01-01T00:00:00+00:00')",
          ids::uuid4_hex(), project, status);
    }
  };
  add_proposals(99, "proj", "pending");
  add_proposals(5, "proj", "applied");
  add_proposals(5, "other", "pending");
  EXPECT_EQ(preview()["status"], "pending");  // 99 pending before this one
  e.calls.clear();
  EXPECT_EQ(preview_refusal(),
            "project has too many pending consolidation proposals; review existing proposals "
            "first");
  EXPECT_TRUE(e.calls.empty());
}

struct ReplyCase {
  const char* reply;  // JSON; "A" and "B" stand for the two supplied ids, "X" for another fact
  const char* message;
};

class PreviewReply : public SemanticTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(PreviewReply, ChecksTheProposal) {
  FixedEmbedder e;
  e.fallback = {1, 0};
  std::string a = add_fact("first fact", "proj", 0, 2);
  std::string b = add_fact("second fact");
  std::string x = add_fact("outside", "proj", 0, 0);
  db().run("UPDATE facts SET superseded_by = NULL");
  std::string text = GetParam().reply;
  for (auto [from, to] : {std::pair{"\"A\"", a}, {"\"B\"", b}, {"\"X\"", x}}) {
    text = kestrova::text::replace_all(text, from, "\"" + to + "\"");
  }
  Json reply = Json::parse(text);
  Consolidator c = [&](const Json&, const std::string&) { return reply; };
  EXPECT_EQ(
      refusal([&] { memory_consolidate_preview("proj", 2, 0.45, "emb", "chat", e.provider(), c); }),
      GetParam().message)
      << text;
  bool accepted = std::string(GetParam().message) == "(accepted)";
  EXPECT_EQ(count("SELECT COUNT(*) FROM consolidation_proposals"), accepted ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PreviewReply,
    ::testing::Values(ReplyCase{R"([1])", "consolidation provider returned no fact text"},
                      ReplyCase{R"({"supporting_fact_ids":5})",
                                "consolidation provider returned no fact text"},
                      ReplyCase{R"({"text":"  \n ","supporting_fact_ids":["A","B"]})",
                                "proposed fact text must be non-empty and within the size limit"},
                      ReplyCase{R"({"text":"t","supporting_fact_ids":"A"})",
                                "consolidation provider returned invalid supporting fact IDs"},
                      ReplyCase{R"({"text":"t","supporting_fact_ids":["A",3]})",
                                "consolidation provider returned invalid supporting fact IDs"},
                      ReplyCase{R"({"text":"t","supporting_fact_ids":["A","A"]})",
                                "proposal must cite at least two supplied fact IDs"},
                      ReplyCase{R"({"text":"t","supporting_fact_ids":["A","X"]})",
                                "proposal must cite at least two supplied fact IDs"},
                      ReplyCase{R"({"text":" first fact ","supporting_fact_ids":["A","B"]})",
                                "proposed fact must generalize rather than copy one source"},
                      ReplyCase{R"({"text":"t","supporting_fact_ids":["A","B"]})", "(accepted)"}));

TEST_P(Preview, RedactsTheProposalAndTruncatesLongSources) {
  e.fallback = {1, 0};
  for (char c : std::string("xyz")) add_fact(std::string(20000, c));
  reply = Json{{"text", "use sk-abcdefghijklmnopqrstuvwx"}, {"supporting_fact_ids", Json::array()}};
  Consolidator cite_supplied = [&](const Json& facts, const std::string&) {
    consolidator_calls.push_back(facts);
    return Json{{"text", "use sk-abcdefghijklmnopqrstuvwx"},
                {"supporting_fact_ids", Json::array({facts[0]["fact_id"], facts[1]["fact_id"]})}};
  };
  Json r = memory_consolidate_preview("proj", 5, 0.45, "emb", "chat", e.provider(), cite_supplied);
  ASSERT_EQ(consolidator_calls[0].size(), 2u);
  EXPECT_EQ(consolidator_calls[0][0]["text"].get<std::string>().size(), 16000u);
  EXPECT_EQ(r["sources"][0]["truncated"], true);
  EXPECT_EQ(r["proposed_text"], "use [REDACTED]");
}

INSTANTIATE_TEST_SUITE_P(BothPaths, Preview,
                         ::testing::Values(VecPath::extension, VecPath::builtin),
                         testing::vec_path_name);

// --- apply, undo, list ------------------------------------------------------------

class Apply : public SemanticTest {
 protected:
  std::string propose(const std::vector<std::string>& sources, const std::string& text,
                      const std::string& project = "proj",
                      const std::string& created = "2026-01-01T00:00:00+00:00") {
    std::string id = ids::uuid4_hex();
    db().run(
        "INSERT INTO consolidation_proposals (proposal_id, project_key, model, source_fact_ids, "
        "proposed_text, status, created_at) VALUES (?, ?, 'chat', ?, ?, 'pending', ?)",
        id, project, json::dump(Json(sources), json::compact()), text, created);
    return id;
  }
  std::string status(const std::string& proposal) {
    return text_of("SELECT status FROM consolidation_proposals WHERE proposal_id = ?", proposal)
        .value_or("(none)");
  }
};

TEST_F(Apply, SupersedesSourcesAndOverlappingProposalsThenUndoes) {
  std::string a = add_fact("A"), b = add_fact("B"), c = add_fact("C"), d = add_fact("D"),
              e = add_fact("E");
  std::string c1 = add_checkpoint(), c2 = add_checkpoint(), c3 = add_checkpoint();
  link(a, c1), link(a, c2), link(b, c2), link(b, c3);
  std::string p1 = propose({b, a}, "A and B");
  std::string p2 = propose({b, c}, "B and C");
  std::string p3 = propose({d, e}, "D and E");
  propose({a, d}, "other project", "elsewhere");

  Json r = memory_consolidation_apply(p1);
  std::string generated = r["fact_id"].get<std::string>();
  EXPECT_EQ(json::dump(r, json::compact()),
            "{\"proposal_id\":\"" + p1 + "\",\"status\":\"applied\",\"fact_id\":\"" + generated +
                "\",\"source_fact_ids\":[\"" + b + "\",\"" + a +
                "\"],\"superseded_proposals\":[\"" + p2 + "\"]}");
  EXPECT_EQ(status(p2), "superseded");
  EXPECT_EQ(status(p3), "pending");
  EXPECT_EQ(count("SELECT source_count FROM facts WHERE is_generated = 1"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fact_sources WHERE fact_id = (SELECT fact_id FROM facts "
                  "WHERE is_generated = 1)"),
            3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fact_sources"), 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM facts WHERE superseded_by IS NOT NULL"), 2);
  EXPECT_EQ(refusal([&] { memory_consolidation_apply(p1); }), "Proposal is already applied");
  EXPECT_EQ(refusal([&] { memory_consolidation_apply(p2); }), "Proposal is already superseded");

  db().run(
      "INSERT INTO fact_embeddings VALUES (?, 'emb', 1, x'0000803f', 'h', "
      "'2026-01-01T00:00:00+00:00')",
      generated);
  Json u = memory_consolidation_undo(generated);
  EXPECT_EQ(json::dump(u, json::compact()), "{\"fact_id\":\"" + generated +
                                                "\",\"status\":\"undone\","
                                                "\"restored_source_fact_ids\":[\"" +
                                                a + "\",\"" + b + "\"]}");
  EXPECT_EQ(status(p1), "undone");
  EXPECT_EQ(status(p2), "pending");
  EXPECT_EQ(count("SELECT COUNT(*) FROM facts WHERE is_generated = 1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fact_embeddings"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fact_sources"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM consolidation_proposals WHERE applied_at IS NOT NULL"), 1);
  EXPECT_EQ(refusal([&] { memory_consolidation_undo(generated); }), "Unknown fact " + generated);
  EXPECT_EQ(refusal([&] { memory_consolidation_undo(a); }),
            "Only generated consolidation facts can be undone");
  EXPECT_EQ(refusal([&] { memory_consolidation_apply(p1); }), "Proposal is already undone");
}

TEST_F(Apply, RefusesChangedSourcesAndExistingTextWithoutWriting) {
  std::string a = add_fact("A"), b = add_fact("B"), g = add_fact("G", "proj", 0, 1, true);
  std::string other = add_fact("O", "elsewhere");
  add_fact("taken");
  std::string old = add_fact("old text");
  db().run("UPDATE facts SET superseded_by = ? WHERE fact_id = ?", g, old);
  const std::string changed = "Proposal sources changed; create a fresh preview";
  EXPECT_EQ(refusal([&] { memory_consolidation_apply(propose({a, g}, "x")); }), changed);
  EXPECT_EQ(refusal([&] { memory_consolidation_apply(propose({a, other}, "x")); }), changed);
  EXPECT_EQ(refusal([&] {
              memory_consolidation_apply(propose({a, ids::uuid4_hex()}, "x"));
            }),
            changed);
  EXPECT_EQ(refusal([&] { memory_consolidation_apply(propose({a, old}, "x")); }), changed);
  EXPECT_EQ(refusal([&] { memory_consolidation_apply(propose({}, "x")); }), changed);
  const std::string exists = "Proposed fact already exists in this project";
  EXPECT_EQ(refusal([&] { memory_consolidation_apply(propose({a, b}, "taken")); }), exists);
  EXPECT_EQ(refusal([&] { memory_consolidation_apply(propose({a, b}, "old text")); }), exists);
  EXPECT_EQ(memory_consolidation_apply(propose({a, b}, "O"))["status"], "applied");
  EXPECT_FALSE(db().in_transaction());
  std::string unknown = ids::uuid4_hex();
  EXPECT_EQ(refusal([&] { memory_consolidation_apply(unknown); }),
            "Unknown consolidation proposal " + unknown);
}

TEST_F(Apply, ProposalStaysSupersededWhileASourceIsStillReplaced) {
  std::string a = add_fact("A"), b = add_fact("B"), c = add_fact("C");
  std::string p1 = propose({a, b}, "AB");
  std::string p2 = propose({b, c}, "BC");
  std::string p3 = propose({c, a}, "CA");
  std::string g1 = memory_consolidation_apply(p1)["fact_id"].get<std::string>();
  EXPECT_EQ(status(p2), "superseded");
  EXPECT_EQ(status(p3), "superseded");
  memory_consolidation_undo(g1);
  EXPECT_EQ(status(p2), "pending");
  std::string g2 = memory_consolidation_apply(p2)["fact_id"].get<std::string>();
  EXPECT_EQ(status(p3), "superseded");
  // p3 needs C, which g2 still replaces... undoing g2 brings it back.
  EXPECT_TRUE(detail::all_facts_active(db(), {a}));
  EXPECT_FALSE(detail::all_facts_active(db(), {a, c}));
  EXPECT_FALSE(detail::all_facts_active(db(), {a, a}));
  EXPECT_FALSE(detail::all_facts_active(db(), {}));
  memory_consolidation_undo(g2);
  EXPECT_EQ(status(p3), "pending");
}

TEST_F(Apply, IdentifiersAreCheckedBeforeTheDatabase) {
  for (Json bad : {Json(std::string(31, 'a')), Json(std::string(33, 'a')),
                   Json(std::string(31, 'a') + "A"), Json(std::string(32, 'a') + "\n"), Json(5)}) {
    EXPECT_EQ(refusal([&] { memory_consolidation_apply(bad); }),
              "proposal_id must be a 32-character lowercase hex identifier");
    EXPECT_EQ(refusal([&] { memory_consolidation_undo(bad); }),
              "fact_id must be a 32-character lowercase hex identifier");
  }
  EXPECT_FALSE(stdfs::exists(home().home() / "session_memory.db"));
}

TEST_F(Apply, ListsNewestFirstWithFilters) {
  std::string a = add_fact("A"), b = add_fact("B");
  std::string first = propose({a, b}, "one", "proj", "2026-01-01T00:00:00+00:00");
  std::string second = propose({a, b}, "two", "proj", "2026-01-01T00:00:00+00:00");
  std::string newest = propose({a, b}, "three", "other", "2026-02-01T00:00:00+00:00");
  Json all = memory_consolidation_list();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["proposal_id"], newest);
  EXPECT_EQ(all[1]["proposal_id"], second);
  EXPECT_EQ(all[2]["proposal_id"], first);
  EXPECT_EQ(json::dump(all[2], json::compact()),
            "{\"proposal_id\":\"" + first +
                "\",\"project_key\":\"proj\",\"model\":\"chat\",\"source_fact_ids\":[\"" + a +
                "\",\"" + b +
                "\"],\"proposed_text\":\"one\",\"status\":\"pending\",\"created_at\":\"2026-01-01T"
                "00:00:00+00:00\",\"applied_fact_id\":null,\"applied_at\":null}");
  EXPECT_EQ(memory_consolidation_list("proj").size(), 2u);
  EXPECT_EQ(memory_consolidation_list(nullptr, "applied").size(), 0u);
  EXPECT_EQ(memory_consolidation_list(nullptr, nullptr, 1).size(), 1u);
  for (Json bad : {Json(0), Json(501), Json(true)}) {
    EXPECT_NE(refusal([&] { memory_consolidation_list(nullptr, nullptr, bad); }), "(accepted)");
  }
  for (Json bad : {Json(""), Json("Pending"), Json(3)}) {
    EXPECT_EQ(refusal([&] { memory_consolidation_list(nullptr, bad); }),
              "status must be pending, applied, superseded, or undone");
  }
}

}  // namespace
}  // namespace kestrova::memory
