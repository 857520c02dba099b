#include "kestrova/manage/memory_command.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova/base/sqlite.hpp"
#include "kestrova/memory/sessions.hpp"
#include "manage_fixture.hpp"

namespace kestrova::manage {
namespace {

using testing::run_main;

TEST(MemoryReportTest, DatabaseSizes) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {{0, "0.0 KB"},
                                                                   {256, "0.2 KB"},
                                                                   {768, "0.8 KB"},
                                                                   {1023, "1.0 KB"},
                                                                   {1536, "1.5 KB"},
                                                                   {98304, "96.0 KB"},
                                                                   {1048575, "1024.0 KB"},
                                                                   {1048576, "1.0 MB"},
                                                                   {1073741824, "1024.0 MB"},
                                                                   {5368709120, "5120.0 MB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_db_size(bytes), text) << bytes;
}

TEST(MemoryReportTest, GoldenTextForms) {
  Json stats = {
      {"db_file", "/h/session_memory.db"},
      {"db_size_bytes", 98304},
      {"total_sessions", 12},
      {"active_sessions", 2},
      {"total_checkpoints", 40},
      {"total_facts", 7},
      {"generated_facts", 1},
      {"pending_consolidations", 0},
      {"projects",
       Json::array(
           {{{"project_key", "git-ab"}, {"sessions", 12}, {"active_sessions", 2}, {"facts", 7}}})}};
  EXPECT_EQ(format_memory_stats(stats),
            "Kestrova session memory \u2014 12 sessions (2 active), 40 checkpoints, 7 facts (1 "
            "generated), 0 pending proposals, 96.0 KB\n  git-ab: 12 sessions (2 active)\n");
  stats["projects"] = Json::array();
  EXPECT_NE(format_memory_stats(stats).find("\n  no projects recorded\n"), std::string::npos);

  Json list = Json::array({{{"session_id", "a1"},
                            {"project_key", "p"},
                            {"agent", "codex"},
                            {"session_status", "active"},
                            {"started_at", "2026-03-01T10:00:00+00:00"},
                            {"checkpoint_count", 0}},
                           {{"session_id", "b2"},
                            {"project_key", "p"},
                            {"agent", "claude"},
                            {"started_at", "2026-03-01T09:00:00+00:00"},
                            {"ended_at", "2026-03-01T09:30:00+00:00"},
                            {"checkpoint_count", 3}}});
  EXPECT_EQ(format_memory_list(list),
            "[a1] active \u00b7 codex \u00b7 project: p \u00b7 started: 2026-03-01T10:00:00+00:00 "
            "\u00b7 ended: in progress \u00b7 checkpoints: 0\n"
            "[b2] unknown \u00b7 claude \u00b7 project: p \u00b7 started: "
            "2026-03-01T09:00:00+00:00 \u00b7 ended: 2026-03-01T09:30:00+00:00 \u00b7 "
            "checkpoints: 3\n");
  EXPECT_EQ(format_memory_list(Json::array()), "No sessions found.\n");

  Json session = {{"session_id", "c3"},
                  {"project_key", "p"},
                  {"agent", "codex"},
                  {"workspace", nullptr},
                  {"branch", "main"},
                  {"goal", "Zürich"},
                  {"session_status", "completed"},
                  {"started_at", "t0"},
                  {"ended_at", nullptr},
                  {"checkpoints", Json::array({{{"timestamp", "t1"}, {"tests", Json::array()}},
                                               {{"timestamp", "t2"},
                                                {"status", "did ü"},
                                                {"decisions", Json::array({"a", "ß"})},
                                                {"durable_facts", {{"k", 1.5}}}}})}};
  EXPECT_EQ(format_memory_show(session),
            "Session c3\n  project:   p\n  agent:     codex\n  branch:    main\n"
            "  goal:      Zürich\n  status:    completed\n  started:   t0\n"
            "  checkpoints (2):\n    - t1 \u00b7 summary: no status\n"
            "    - t2 \u00b7 summary: did ü \u00b7 decisions: [\"a\", \"ß\"] \u00b7 durable_facts: "
            "{\"k\": 1.5}\n");

  Json dry = {{"dry_run", true},        {"candidates", 3},        {"deleted", nullptr},
              {"protected_durable", 1}, {"kept_by_keep_last", 0}, {"session_ids", {"x", "y"}}};
  EXPECT_EQ(format_memory_prune(dry),
            "DRY RUN \u2014 prune candidates: 3 (nothing deleted) \u00b7 protected durable-fact "
            "sessions: 1 \u00b7 kept by --keep-last: 0\n  x\n  y\nRe-run with --yes to delete "
            "these sessions.\n");
  Json real = {{"dry_run", false},       {"candidates", 0},        {"deleted", 0},
               {"protected_durable", 0}, {"kept_by_keep_last", 0}, {"session_ids", Json::array()}};
  EXPECT_EQ(format_memory_prune(real),
            "prune candidates: 0 (0 deleted) \u00b7 protected durable-fact sessions: 0 \u00b7 "
            "kept by --keep-last: 0\n");
}

class MemoryCommandTest : public testing::ManageTest {};

TEST_F(MemoryCommandTest, RunsAgainstTheRealStore) {
  auto empty_list = run_main({"memory", "list", "--json"});
  EXPECT_EQ(empty_list.status, 0);
  EXPECT_EQ(empty_list.out, "[]\n");
  const std::string sid = memory::session_start(
      {.project_key = "proj", .agent = "codex", .goal = "caf\u00e9 \U0001F600"});
  memory::memory_checkpoint({.session_id = sid, .status = "half way"});

  auto show = run_main({"memory", "show", sid, "--json"});
  ASSERT_EQ(show.status, 0) << show;
  EXPECT_NE(show.out.find("\"goal\": \"caf\\u00e9 \\ud83d\\ude00\""), std::string::npos)
      << show.out;
  EXPECT_NE(show.out.find("\"workspace\": null"), std::string::npos);
  auto text = run_main({"memory", "show", sid});
  EXPECT_NE(text.out.find("  goal:      caf\u00e9 \U0001F600\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("summary: half way"), std::string::npos);

  auto stats = run_main({"memory", "stats"});
  EXPECT_EQ(stats.out.rfind(
                "Kestrova session memory \u2014 1 session (1 active), 1 checkpoint, 0 facts", 0),
            0u)
      << stats.out;
  auto dry = run_main({"memory", "prune"});
  EXPECT_EQ(dry.out,
            "DRY RUN \u2014 prune candidates: 0 (nothing deleted) \u00b7 protected durable-fact "
            "sessions: 0 \u00b7 kept by --keep-last: 0\n");
  memory::session_end(sid);
  auto pruned = run_main({"memory", "prune", "--yes", "--json"});
  EXPECT_NE(pruned.out.find("\"deleted\": 1"), std::string::npos) << pruned.out;
  auto proposals = run_main({"memory", "proposals"});
  EXPECT_EQ(proposals.status, 0);
  EXPECT_EQ(proposals.out, "[]\n");
}

// Refusals of the store: nothing on standard output, one line on standard error.
TEST_F(MemoryCommandTest, StoreRefusalsAndDatabaseErrors) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> refusals = {
      {{"memory", "list", "--limit", "501"}, "Error: limit must be between 1 and 500\n"},
      {{"memory", "show", std::string(32, 'A')},
       "Error: session_id must be a 32-character lowercase hex identifier\n"},
      {{"memory", "show", std::string(32, 'a')},
       "Error: Unknown session " + std::string(32, 'a') + "\n"},
      {{"memory", "recall", "--project", "p", "--query", "   ", "--model", "m"},
       "Error: query must contain non-whitespace text\n"},
      {{"memory", "recall", "--project", "p", "--query", "q", "--limit", "51", "--model", "m"},
       "Error: limit must be between 1 and 50\n"},
      {{"memory", "undo", std::string(32, 'b')},
       "Error: Unknown fact " + std::string(32, 'b') + "\n"},
      {{"memory", "apply", "nope"},
       "Error: proposal_id must be a 32-character lowercase hex identifier\n"},
      // Each hint names the option that sets that model here.
      {{"memory", "consolidate", "--project", "p"},
       "Error: No local embedding model is set. This needs a local model server such as Ollama: "
       "pull a model, then set KESTROVA_MEMORY_EMBEDDING_MODEL to its name (or pass "
       "--embedding-model).\n"},
      {{"memory", "consolidate", "--project", "p", "--embedding-model", "e"},
       "Error: No local consolidation model is set. This needs a local model server such as "
       "Ollama: pull a model, then set KESTROVA_MEMORY_CONSOLIDATION_MODEL to its name (or pass "
       "--model).\n"},
  };
  for (const auto& [words, err] : refusals) {
    auto r = run_main(words);
    EXPECT_EQ(r.status, 2) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
  // A database file that is no database: the engine's error, status 1.
  memory::detail::close_local_db();
  kestrova::testing::write_text(home().home() / "session_memory.db", std::string(4096, 'x'));
  auto broken = run_main({"memory", "stats"});
  EXPECT_EQ(broken.status, 1) << broken;
  EXPECT_EQ(broken.out, "");
  // It names the file and what can be done about it.
  EXPECT_EQ(broken.err, "Memory database error: file is not a database ('" +
                            (home().home() / "session_memory.db").string() +
                            "'); restore it from a backup, or move it aside to start a new one\n");
}

}  // namespace
}  // namespace kestrova::manage
