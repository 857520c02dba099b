#include "kestrova/coordination/command_recognition.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova/base/json.hpp"
#include "kestrova/coordination/action_ledger.hpp"
#include "kestrova/standalone/state.hpp"
#include "support/temp_home.hpp"

namespace kestrova::coordination {
namespace {

namespace stdfs = std::filesystem;
using Match = std::optional<std::pair<std::string, std::string>>;

Match hit(const std::string& kind, const std::string& target) {
  return std::make_pair(kind, target);
}

TEST(MatchCommand, RecognisesOnlySuccessfulPlainExternalActions) {
  const std::vector<std::pair<std::string, Match>> cases = {
      {"git push origin main", hit("git push", "origin main")},
      {"git push -u origin feature", hit("git push", "origin")},
      {"git push", hit("git push", "")},
      {"git  push\torigin", hit("git push", "origin")},
      {"git push --dry-run", std::nullopt},
      {"git push -n origin", std::nullopt},
      {"kubectl apply -f app.yaml --dry-run=client", std::nullopt},
      {"terraform apply --plan", std::nullopt},
      {"npm publish --help", std::nullopt},
      {"gh pr create --body -n", std::nullopt},
      {"gh pr create --body \"-n\"", std::nullopt},
      {"git push origin main; echo done", std::nullopt},
      {"git push && git tag", std::nullopt},
      {"git push | tee log", std::nullopt},
      {"git push > log", std::nullopt},
      {"git push origin\nmain", std::nullopt},
      {"git push origin $(git branch)", std::nullopt},
      {"git push `x`", std::nullopt},
      {"gh pr create --title \"a | b\"", std::nullopt},
      {"Git push", std::nullopt},
      {"git -C repo push", std::nullopt},
      {"sudo git push", std::nullopt},
      {"git commit", std::nullopt},
      {"gh release create 2.0.1 --notes x", hit("gh release create", "2.0.1")},
      {"gh release upload --clobber 2.0.1 file", hit("gh release upload", "")},
      {"gh release delete", hit("gh release delete", "")},
      {"gh pr merge 42 --squash", hit("gh pr merge", "42")},
      {"gh pr merge --squash 42", hit("gh pr merge", "42")},
      {"gh pr create --title x", hit("gh pr create", "")},
      {"docker push registry.example.com/app:1", hit("docker push", "registry.example.com/app:1")},
      {"twine upload dist/*", hit("twine upload", "")},
      {"curl -X POST https://api.example.com/v1/items?key=s3cret",
       hit("curl POST", "https://api.example.com/v1/items")},
      {"curl -XPUT https://h/x", hit("curl PUT", "https://h/x")},
      {"curl --request DELETE https://h/x", hit("curl DELETE", "https://h/x")},
      {"curl -X POST -d x", hit("curl POST", "")},
      {"curl -X post https://h", std::nullopt},
      {"curl -X PATCH https://h", std::nullopt},
      {"curl --request=POST https://h", std::nullopt},
      {"curl https://h", std::nullopt},
      {"curl https://h -X", std::nullopt},
      {"http POST https://h", std::nullopt},
      {"git push 'origin", std::nullopt},
      {"git push origin\\", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"git push " + std::string(16384 - 9, 'a'), hit("git push", "[REDACTED]")},
      {"git push " + std::string(16385 - 9, 'a'), std::nullopt},
  };
  for (const auto& [command, expected] : cases) {
    EXPECT_EQ(match_command(command, 0), expected) << command.substr(0, 80);
  }
  for (const Json& code : {Json(1), Json(true), Json("0"), Json(0.0), Json(nullptr)}) {
    EXPECT_EQ(match_command("git push", code), std::nullopt) << code.dump();
  }
  EXPECT_EQ(match_command(Json::array({"git", "push"}), 0), std::nullopt);
}

Json fixture(const std::string& name) {
  return json::parse(testing::read_text(std::string(KESTROVA_SOURCE_DIR) +
                                        "/tests/coordination/fixtures/" + name));
}

class ToolActions : public testing::HomeTest {
 protected:
  std::vector<Json> rows(const std::string& agent, const Json& payload) {
    const std::string digest =
        standalone::session_digest(agent, payload["session_id"].get<std::string>());
    return read_actions(digest);
  }
};

TEST_F(ToolActions, RealHookPayloadsOfBothClisBecomeRows) {
  const Json claude = fixture("claude_bash_post_tool_use.json");
  record_tool_action("claude", claude);
  const std::vector<Json> claude_rows = rows("claude", claude);
  ASSERT_EQ(claude_rows.size(), 1u);
  EXPECT_EQ(claude_rows[0]["agent"], "claude");
  EXPECT_EQ(claude_rows[0]["kind"], "git push");
  EXPECT_EQ(claude_rows[0]["summary"], "git push");
  EXPECT_EQ(claude_rows[0]["target"], "origin");
  const Json codex = fixture("codex_exec_command_post_tool_use.json");
  record_tool_action("codex", codex);
  const std::vector<Json> codex_rows = rows("codex", codex);
  ASSERT_EQ(codex_rows.size(), 1u);
  EXPECT_EQ(codex_rows[0]["kind"], "gh release create");
  EXPECT_EQ(codex_rows[0]["target"], "2.0.1");
}

TEST_F(ToolActions, PayloadsWithoutProofOfSuccessOrAnActionWriteNothing) {
  const Json claude = fixture("claude_bash_post_tool_use.json");
  const Json codex = fixture("codex_exec_command_post_tool_use.json");
  auto edit = [](Json p, const std::string& pointer, const Json& value) {
    p[Json::json_pointer(pointer)] = value;
    return p;
  };
  Json no_interrupted = claude;
  no_interrupted["tool_response"].erase("interrupted");
  Json no_session = claude;
  no_session.erase("session_id");
  Json null_wins = codex;
  null_wins["tool_response"] = {{"exit_code", nullptr}, {"exitCode", 0}};
  Json null_command = codex;
  null_command["tool_input"]["command"] = nullptr;
  const std::vector<std::pair<std::string, Json>> cases = {
      {"claude", edit(claude, "/tool_response/backgroundTaskId", "bg-1")},
      {"claude", no_interrupted},
      {"codex", claude},
      {"claude", edit(claude, "/tool_name", "bash")},
      {"claude", edit(claude, "/tool_response/stdout", nullptr)},
      {"claude", edit(claude, "/hook_event_name", "PreToolUse")},
      {"claude", edit(claude, "/tool_name", "Write")},
      {"claude", edit(claude, "/tool_name", Json::array({"Bash"}))},
      {"claude", edit(claude, "/tool_input", "git push origin main")},
      {"claude", edit(claude, "/session_id", "")},
      {"claude", no_session},
      {"claude", edit(claude, "/tool_input/command", "git status")},
      {"codex", null_wins},
      {"codex", null_command},
      {"codex", edit(codex, "/tool_response/exit_code", 1)},
      {"codex", edit(codex, "/tool_response/exit_code", false)},
      {"codex", Json::array({codex})},
  };
  for (const auto& [agent, payload] : cases) record_tool_action(agent, payload);
  // Nothing was recognised, so nothing touched the home at all.
  EXPECT_FALSE(std::filesystem::exists(home().home() / "action-ledger"));
  // A Claude Code report whose exit code is null still counts through its own rule.
  Json claude_null = claude;
  claude_null["tool_response"]["exit_code"] = nullptr;
  record_tool_action("claude", claude_null);
  EXPECT_EQ(rows("claude", claude).size(), 1u);
}

// Codex 0.177 hands its PostToolUse hook a shell call's output as the
// response text (here the endpoint's own answer, a JSON document) and no
// exit status; the status stands in the session transcript the payload names.
TEST_F(ToolActions, CodexShellCallsAreProvedByTheirTranscript) {
  const stdfs::path dir = home().root() / "sessions";
  const std::string lines =
      testing::read_text(std::string(KESTROVA_SOURCE_DIR) +
                         "/tests/coordination/fixtures/codex_bash_transcript.jsonl");
  ASSERT_NE(lines.find("\"exit_code\":0"), std::string::npos);
  auto with_transcript = [&](const std::string& name, const std::string& text) {
    Json payload = fixture("codex_bash_post_tool_use.json");
    payload["transcript_path"] = testing::write_text(dir / name, text).string();
    return payload;
  };
  auto replaced = [&](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string other_command =
      replaced(lines, "\"curl -s -X POST http://127.0.0.1:18931/deploy\"],", "\"true\"],");
  // No proof: a failed call, a call of another command, another call's id,
  // no transcript, a path that is no regular file (a FIFO would block a
  // plain read), a relative path.
  stdfs::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "fifo.jsonl").c_str(), 0600), 0);
  Json relative = fixture("codex_bash_post_tool_use.json");
  relative["transcript_path"] = "sessions/r.jsonl";
  Json missing = fixture("codex_bash_post_tool_use.json");
  missing["transcript_path"] = (dir / "gone.jsonl").string();
  Json fifo = fixture("codex_bash_post_tool_use.json");
  fifo["transcript_path"] = (dir / "fifo.jsonl").string();
  const std::vector<Json> unproved = {
      with_transcript("failed.jsonl", replaced(lines, "\"exit_code\":0", "\"exit_code\":7")),
      with_transcript("other.jsonl", other_command),
      with_transcript("id.jsonl", replaced(lines, "\"id\":\"call_17\",\"process_id\"",
                                           "\"id\":\"call_18\",\"process_id\"")),
      relative,
      missing,
      fifo,
  };
  for (const Json& payload : unproved) record_tool_action("codex", payload);
  EXPECT_FALSE(stdfs::exists(home().home() / "action-ledger"));
  // The payload as the pinned Codex sends it, with its transcript: one row.
  const Json proved = with_transcript("proved.jsonl", lines);
  record_tool_action("codex", proved);
  const std::vector<Json> found = rows("codex", proved);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["agent"], "codex");
  EXPECT_EQ(found[0]["kind"], "curl POST");
  EXPECT_EQ(found[0]["target"], "http://127.0.0.1:18931/deploy");
  // A response text that holds a JSON object is that object, but a Codex
  // response is the command's output: a status in it counts only where the
  // transcript records none, and never against the status recorded there.
  Json text_doc =
      with_transcript("failed-too.jsonl", replaced(lines, "\"exit_code\":0", "\"exit_code\":7"));
  text_doc["tool_response"] = "{\"exit_code\": 0, \"output\": \"\"}";
  text_doc["session_id"] = "another-session";
  record_tool_action("codex", text_doc);
  EXPECT_TRUE(rows("codex", text_doc).empty());
  Json untold = text_doc;
  untold["transcript_path"] = (dir / "gone.jsonl").string();
  record_tool_action("codex", untold);
  EXPECT_EQ(rows("codex", untold).size(), 1u);
  // The transcript is looked at only for a command that would be an action.
  Json plain = with_transcript("plain.jsonl", lines);
  plain["tool_input"]["command"] = "ls";
  plain["session_id"] = "third";
  record_tool_action("codex", plain);
  EXPECT_TRUE(rows("codex", plain).empty());
}

TEST_F(ToolActions, AFailingLedgerWriteIsSwallowed) {
  testing::write_text(home().home() / "action-ledger", "not a directory");
  record_tool_action("codex", fixture("codex_exec_command_post_tool_use.json"));
  EXPECT_EQ(testing::read_text(home().home() / "action-ledger"), "not a directory");
}

}  // namespace
}  // namespace kestrova::coordination
