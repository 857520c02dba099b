#include "kestrova/coordination/command_recognition.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova/base/json.hpp"
#include "kestrova/coordination/action_ledger.hpp"
#include "kestrova/standalone/state.hpp"
#include "support/temp_home.hpp"

namespace kestrova::coordination {
namespace {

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

TEST_F(ToolActions, AFailingLedgerWriteIsSwallowed) {
  testing::write_text(home().home() / "action-ledger", "not a directory");
  record_tool_action("codex", fixture("codex_exec_command_post_tool_use.json"));
  EXPECT_EQ(testing::read_text(home().home() / "action-ledger"), "not a directory");
}

}  // namespace
}  // namespace kestrova::coordination
