// Answers of the real server that would pass the answer bound: the fields that
// grow are cut with a note of what was cut, remote output is read and shown
// only up to its caps, and whatever still does not fit becomes a tool error.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/server/protocol.hpp"
#include "support/harness.hpp"
#include "support/mcp_client.hpp"

namespace kestrova::testing {
namespace {

using json::Json;

// The size of `answer` as the server wrote it (its compact form).
std::size_t wire_size(const Json& answer) {
  return json::dump(answer, json::compact()).size();
}

std::string truncated_notes(const Json& out) {
  std::string all;
  for (const Json& note : out.value("truncated", Json::array()))
    all += note.get<std::string>() + "\n";
  return all;
}

class AnswerBounds : public HomeTest {
 protected:
  // update_focus at the allowed limits: a focus of 4096 characters and 200
  // paths of 4096 characters each.
  void focus_at_limits(McpClient& c, const std::string& agent) {
    Json paths = Json::array();
    for (int i = 0; i < 200; ++i) {
      std::string path = agent + "/" + std::to_string(i) + "/";
      paths.push_back(path + std::string(4096 - path.size(), 'p'));
    }
    Json r = c.call_ok("update_focus", {{"agent_name", agent},
                                        {"project", "proj-" + agent},
                                        {"branch", "main"},
                                        {"focus", std::string(4096, 'f')},
                                        {"paths", paths}});
    ASSERT_EQ(r["ok"], true) << r;
  }
};

TEST_F(AnswerBounds, SyncContextOfThreeAgentsAtTheFocusLimitsCutsTheOthersPaths) {
  McpClient c;
  c.initialize();
  for (int i = 0; i < 3; ++i) focus_at_limits(c, "agent" + std::to_string(i));
  Json answer = c.request(
      "tools/call", {{"name", "get_sync_context"}, {"arguments", {{"agent_name", "agent0"}}}});
  EXPECT_LE(wire_size(answer), server::kMaxAnswerBytes);
  const Json& out = answer["result"]["structuredContent"];
  ASSERT_EQ(answer["result"]["isError"], false) << truncated_notes(out);
  const Json focus = out["local_state"].value("agents_focus", Json::object());
  ASSERT_TRUE(focus.contains("agent0")) << focus.size();
  EXPECT_EQ(focus["agent0"]["paths"].size(), 200u) << "the caller's own focus stays whole";
  ASSERT_EQ(focus.size(), 3u) << "the others keep their entries";
  std::size_t cut = 0;
  for (const auto& [name, entry] : focus.items()) cut += entry["paths"].empty() ? 1 : 0;
  EXPECT_GE(cut, 1u);
  const std::string notes = truncated_notes(out);
  EXPECT_NE(notes.find("local_state.agents_focus: the paths of " + std::to_string(cut) +
                       (cut == 1 ? " other agent" : " other agents") +
                       " were left out to fit the answer; the whole state is in " +
                       (home().home() / "local-state.json").string()),
            std::string::npos)
      << notes;
}

TEST_F(AnswerBounds, SyncContextLeavesOutTheTextOfATruthFileOverTheBound) {
  home().write("home/compiled-truth/big.md", std::string(6u * 1024u * 1024u, 't'));
  home().write("home/compiled-truth/small.md", "# small\n");
  McpClient c;
  c.initialize();
  Json answer = c.request("tools/call",
                          {{"name", "get_sync_context"}, {"arguments", {{"agent_name", "codex"}}}});
  EXPECT_LE(wire_size(answer), server::kMaxAnswerBytes);
  const Json& out = answer["result"]["structuredContent"];
  EXPECT_EQ(out["compiled_truth"], (Json{{"small", "# small\n"}}));
  EXPECT_EQ(out["compiled_truth_keys"], Json::array({"big", "small"}));
  EXPECT_EQ(out["truncated"],
            Json::array({"compiled_truth: the text of 1 file (big.md) was left out to fit the "
                         "answer (the names stay in compiled_truth_keys); read them whole in " +
                         (home().home() / "compiled-truth").string()}));
}

TEST_F(AnswerBounds, AnAnswerThatStillDoesNotFitIsAToolErrorAndTheServerGoesOn) {
  // A state file edited by hand: members the tools do not write are kept whole.
  home().write("home/local-state.json",
               json::dump(Json{{"custom_names", {{"big", std::string(3u << 20, 'j')}}}}));
  McpClient c;
  c.initialize();
  Json answer = c.request("tools/call",
                          {{"name", "get_sync_context"}, {"arguments", {{"agent_name", "codex"}}}});
  EXPECT_LE(wire_size(answer), server::kMaxAnswerBytes);
  EXPECT_EQ(answer["result"]["isError"], true);
  const std::string text = answer["result"]["content"][0]["text"].get<std::string>();
  EXPECT_EQ(text.rfind("Error executing tool get_sync_context: its answer of ", 0), 0u) << text;
  EXPECT_NE(
      text.find("bytes is over the bound of 4194304 bytes for one answer, so it was not sent."),
      std::string::npos)
      << text;
  EXPECT_EQ(c.call_ok("health", Json::object())["ok"], true);
}

// One character of the texts at the focus limits: plain ASCII, or an emoji,
// which takes 4 bytes in the state file and 12 escaped on the wire (with the
// agents that make the answers pass the bound: every copy of the state costs
// a sanitizer build seconds).
struct Script {
  const char* name;
  std::string unit;
  int agents;
};

class FocusLimits : public AnswerBounds, public ::testing::WithParamInterface<Script> {
 protected:
  // `chars` characters: `head` (ASCII) and then the script's unit.
  std::string text(const std::string& head, std::size_t chars) {
    std::string out = head;
    for (std::size_t i = head.size(); i < chars; ++i) out += GetParam().unit;
    return out;
  }
  // The 200 paths that every agent claims, each of 4096 characters.
  Json shared_paths() {
    Json paths = Json::array();
    for (int i = 0; i < 200; ++i) paths.push_back(text("src/" + std::to_string(i) + "/", 4096));
    return paths;
  }
};

// Seven agents at the focus limits in one project (two in emoji), each
// claiming the same paths: every update warns about each agent before it,
// answers within the bound with what was cut noted, and announces its focus
// with its paths cut and counted; every agent's sync context still fits.
TEST_P(FocusLimits, SevenAgentsAreWarnedAnnouncedAndSyncedWithinTheBounds) {
  McpClient c;
  c.initialize();
  const Json paths = shared_paths();
  const std::string state_file = (home().home() / "local-state.json").string();
  const int agents = GetParam().agents;
  for (int a = 0; a < agents; ++a) {
    const std::string agent = "agent" + std::to_string(a);
    Json answer = c.request("tools/call", {{"name", "update_focus"},
                                           {"arguments",
                                            {{"agent_name", agent},
                                             {"project", text("proj", 1024)},
                                             {"branch", text("main", 1024)},
                                             {"focus", text("focus", 4096)},
                                             {"paths", paths}}}});
    EXPECT_LE(wire_size(answer), server::kMaxAnswerBytes) << agent;
    const Json& out = answer["result"]["structuredContent"];
    ASSERT_EQ(answer["result"]["isError"], false) << agent;
    EXPECT_EQ(out["ok"], true);
    EXPECT_EQ(out["message"], "Focus updated for " + agent + ".");
    ASSERT_EQ(out["warnings"].size(), static_cast<std::size_t>(a)) << agent;
    for (int other = 0; other < a; ++other) {
      EXPECT_TRUE(text::starts_with(
          out["warnings"][other].get<std::string>(),
          "CONFLICT WARNING: Agent 'agent" + std::to_string(other) + "' claims paths: "));
    }
    // The largest warnings are cut, each with a mark, and the note counts them.
    std::size_t marked = 0;
    for (const Json& w : out["warnings"]) {
      const std::string& warning = w.get_ref<const std::string&>();
      if (warning.find(" more characters)") == std::string::npos) continue;
      ++marked;
      EXPECT_EQ(text::length(warning.substr(0, warning.rfind(" \u2026 ("))), 1000u);
    }
    if (marked > 0) {
      EXPECT_EQ(out["truncated"],
                Json::array({"warnings: " + std::to_string(marked) +
                             (marked == 1 ? " warning was" : " warnings were") +
                             " cut to the first 1000 characters to fit the answer; the other "
                             "agents' whole focus entries are in " +
                             state_file}));
    } else {
      EXPECT_FALSE(out.contains("truncated")) << truncated_notes(out);
    }
  }
  // The whole state is stored, and every update was announced.
  const Json state = json::parse(read_text(home().home() / "local-state.json"));
  for (const auto& [name, entry] : state["agents_focus"].items()) {
    EXPECT_EQ(entry["paths"], paths) << name;
  }
  std::vector<Json> announced;
  for (const Json& e : read_jsonl(home().home() / "events.jsonl")) {
    if (e["event_type"] == "focus.changed") announced.push_back(e);
  }
  ASSERT_EQ(announced.size(), static_cast<std::size_t>(agents));
  for (std::size_t a = 0; a < announced.size(); ++a) {
    const Json& payload = announced[a]["payload"];
    EXPECT_EQ(payload["project"], text("proj", 1024));
    const std::size_t omitted = payload.value("paths_omitted", 0u);
    EXPECT_GT(omitted, 0u) << a;
    EXPECT_EQ(payload["paths"].size() + omitted, 200u) << a;
    for (std::size_t i = 0; i < payload["paths"].size(); ++i) {
      EXPECT_EQ(payload["paths"][i], paths[i]);
    }
    EXPECT_EQ(payload["warnings"].size() + payload.value("warnings_omitted", 0u), a);
  }
  for (int a = 0; a < agents; ++a) {
    const std::string agent = "agent" + std::to_string(a);
    Json answer = c.request("tools/call",
                            {{"name", "get_sync_context"}, {"arguments", {{"agent_name", agent}}}});
    EXPECT_LE(wire_size(answer), server::kMaxAnswerBytes) << agent;
    ASSERT_EQ(answer["result"]["isError"], false) << agent;
    // The caller's own paths go last, and only where nothing else is left:
    // emoji paths at the limits take 20 MB on the wire.
    const Json& out = answer["result"]["structuredContent"];
    const Json& own = out["local_state"]["agents_focus"][agent]["paths"];
    EXPECT_EQ(own.size() < 200u, GetParam().unit != "p") << agent;
    for (std::size_t i = 0; i < own.size(); ++i) EXPECT_EQ(own[i], paths[i]);
    if (own.size() < 200u) {
      EXPECT_NE(truncated_notes(out).find("local_state.agents_focus: the last " +
                                          std::to_string(200 - own.size()) +
                                          " of your 200 paths were left out to fit the answer; "
                                          "the whole state is in " +
                                          state_file),
                std::string::npos)
          << truncated_notes(out);
    }
  }
  EXPECT_EQ(c.finish().exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(Scripts, FocusLimits,
                         ::testing::Values(Script{"Ascii", "p", 7},
                                           Script{"Emoji", "\U0001F600", 2}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A batch of protocol 2025-03-26 whose answers each fit but together pass the
// bound: its line stays within it, the largest answers replaced by errors
// that say why, the rest whole.
TEST_F(AnswerBounds, ABatchOfSyncContextsOverTheBoundKeepsItsLineWithin) {
  McpClient c;
  c.initialize("2025-03-26");
  for (int i = 0; i < 3; ++i) focus_at_limits(c, "agent" + std::to_string(i));
  Json batch = Json::array();
  for (int i = 0; i < 3; ++i) {
    batch.push_back({{"jsonrpc", "2.0"},
                     {"id", 10 + i},
                     {"method", "tools/call"},
                     {"params",
                      {{"name", "get_sync_context"},
                       {"arguments", {{"agent_name", "agent" + std::to_string(i)}}}}}});
  }
  batch.push_back({{"jsonrpc", "2.0"}, {"id", 13}, {"method", "ping"}});
  c.send(batch);
  std::optional<Json> answer = c.next();
  ASSERT_TRUE(answer.has_value());
  EXPECT_LE(wire_size(*answer), server::kMaxAnswerBytes);
  ASSERT_TRUE(answer->is_array());
  ASSERT_EQ(answer->size(), 4u);
  std::size_t whole = 0, refused = 0;
  for (int i = 0; i < 3; ++i) {
    const Json& part = (*answer)[i];
    EXPECT_EQ(part["id"], 10 + i);
    if (part["result"]["isError"] == false) {
      ++whole;
      continue;
    }
    ++refused;
    const std::string text = part["result"]["content"][0]["text"];
    EXPECT_EQ(text.rfind("Error executing tool get_sync_context: its answer of ", 0), 0u) << text;
    EXPECT_TRUE(text::ends_with(text,
                                " bytes would take its batch's answer over the bound of 4194304 "
                                "bytes for one line, so it was not sent; send the call outside a "
                                "batch."))
        << text;
  }
  EXPECT_GE(whole, 1u);
  EXPECT_GE(refused, 1u);
  EXPECT_EQ((*answer)[3], (Json{{"jsonrpc", "2.0"}, {"id", 13}, {"result", Json::object()}}));
  EXPECT_EQ(c.call_ok("health", Json::object())["ok"], true);
}

// A remote writer that prints far more than any answer may hold.
struct Flood {
  const char* name;
  const char* stream;  // where the writer prints
  int exit_code;
};

class RemoteFlood : public HomeTest, public ::testing::WithParamInterface<Flood> {};

TEST_P(RemoteFlood, QueueFactAnswersWithinTheBound) {
  const Flood& f = GetParam();
  FakeCli cli;
  cli.write("ssh",
            std::string("case \"$*\" in *' echo 1') echo 1; exit 0;; esac\ncat > /dev/null\n") +
                "yes 'remote line' | head -c 20000000 " + f.stream + "\nexit " +
                std::to_string(f.exit_code) + "\n");
  home().set_env("KESTROVA_SSH_HOST", "remote.invalid");
  home().set_env("KESTROVA_REMOTE_ROOT", "/srv/kestrova");
  home().set_env("KESTROVA_SSH_BIN", (cli.bin_dir() / "ssh").string());
  McpClient c;
  c.initialize();
  Json answer = c.request(
      "tools/call",
      {{"name", "queue_durable_fact"},
       {"arguments",
        {{"agent_name", "codex"}, {"entity", "repo"}, {"attribute", "a"}, {"text", "t"}}}});
  EXPECT_LE(wire_size(answer), server::kMaxAnswerBytes);
  const Json& out = answer["result"]["structuredContent"];
  ASSERT_EQ(out["ok"], true) << wire_size(answer);
  // Whichever member carries the remote output holds its first 64 KiB and a
  // note; 1 MiB is all that was read of it.
  const std::string shown = out.contains("details") ? out["details"].get<std::string>()
                                                    : out.value("fallback_reason", "");
  if (f.exit_code != 0 && out.contains("details")) FAIL() << "a failed write was not synced";
  if (shown.size() > 65536) {
    EXPECT_NE(shown.find("\n[Remote output cut to its first 65536 of "), std::string::npos);
    EXPECT_LE(shown.size(), 65536u + 100u);
  }
  if (f.exit_code != 0) {
    EXPECT_NE(
        shown.find("\n[Remote output cut to its first 65536 of 1048576 bytes to fit the answer]"),
        std::string::npos)
        << shown.substr(0, 200);
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, RemoteFlood,
                         ::testing::Values(Flood{"FailingOnStderr", ">&2", 1},
                                           Flood{"SucceedingOnStdout", "", 0}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kestrova::testing
