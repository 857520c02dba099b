#include "kestrova/manage/reports.hpp"

#include <string>

#include <gtest/gtest.h>

#include "kestrova/base/json.hpp"
#include "manage_fixture.hpp"

namespace kestrova::manage {
namespace {

using json::Json;
using testing::run_main;
namespace stdfs = std::filesystem;

Json setup_report(bool dry_run, const std::string& codex_hook_action) {
  return {
      {"ok", true},
      {"version", "1.1.5"},
      {"mode", "auto"},
      {"dry_run", dry_run},
      {"policy_file", "/h/orchestration.json"},
      {"actions",
       Json::array(
           {{{"cli", "codex"},
             {"action", "configured"},
             {"env_vars", {{"action", "configured"}, {"path", "/u/.codex/config.toml"}}},
             {"checkpoint_approval",
              {{"cli", "codex"}, {"action", "configured"}, {"detail", nullptr}}}},
            {{"cli", "claude"},
             {"action", "already_configured"},
             {"detail", "user scope"},
             {"env_vars", {{"action", "skipped"}}},
             {"checkpoint_approval",
              {{"action", "manual_setup"},
               {"detail", "approve it in the client"},
               {"setup_step", "run /permissions"}}}},
            {{"cli", "cursor"},
             {"action", "would_configure"},
             {"env_vars", {{"action", "manual_setup"}, {"detail", "edit env by hand"}}},
             {"checkpoint_approval", {{"action", "would_configure"}, {"detail", "allow session"}}}},
            {{"cli", "grok"}, {"action", "not_installed"}, {"detail", ""}},
            {{"cli", "codex-hook"}, {"action", codex_hook_action}},
            {{"cli", "claude-hook"}, {"action", "error"}, {"detail", "no settings"}},
            {{"cli", "halvikcode"},
             {"action", "configured"},
             {"detail", "PATH discovery; roster=configured; mcp=skipped"}}})}};
}

TEST(SetupReportTest, GoldenRowsEnvAndApprovalLines) {
  const std::string rows =
      "  codex    configured\n"
      "  env      configured \u2014 remote-sync variables passed to the Kestrova server\n"
      "  approval configured \u2014 session tool only\n"
      "  claude   already_configured \u2014 user scope\n"
      "  approval manual \u2014 approve it in the client\n"
      "  setup    run /permissions\n"
      "  cursor   would_configure\n"
      "  env      manual \u2014 edit env by hand\n"
      "  approval allow session \u2014 session tool only\n"
      "  grok     not_installed\n";
  const std::string hook_rows_configured =
      "  codex-hook configured\n"
      "  claude-hook error \u2014 no settings\n"
      "  halvikcode configured \u2014 PATH discovery; roster=configured; mcp=skipped\n";
  EXPECT_EQ(format_setup(setup_report(false, "configured")),
            "Kestrova 1.1.5 orchestration mode: auto\n" + rows + hook_rows_configured +
                "Policy: /h/orchestration.json\n"
                "Restart configured CLIs so they load Kestrova and its orchestration "
                "instructions.\n"
                "Codex standalone memory hooks were registered at ~/.codex/hooks.json. Codex "
                "skips new or changed hooks until you trust them: start codex, run /hooks and "
                "trust the Kestrova hooks. Until then the usage warning and handoff offer never "
                "appear in Codex sessions.\n");
  const std::string dry = format_setup(setup_report(true, "already_configured"));
  EXPECT_EQ(dry.rfind("DRY RUN \u2014 Kestrova 1.1.5 orchestration mode: auto\n", 0), 0u);
  EXPECT_TRUE(
      dry.ends_with("\n  halvikcode configured \u2014 PATH discovery; roster=configured; "
                    "mcp=skipped\nNo policy or CLI configuration was changed.\n"))
      << dry;
  EXPECT_EQ(dry.find("Policy: "), std::string::npos);
}

TEST(SetupReportTest, AnApprovalThatFailedReadsAsAnErrorWithItsReason) {
  Json report = setup_report(false, "configured");
  report["actions"] = Json::array({{{"cli", "opencode"},
                                    {"action", "configured"},
                                    {"checkpoint_approval",
                                     {{"action", "error"},
                                      {"detail", "Invalid JSON at /u/opencode.json: syntax error"},
                                      {"setup_step", "Add \"kestrova_session\": \"allow\""}}}}});
  const std::string text = format_setup(report);
  EXPECT_NE(text.find("  opencode configured\n"
                      "  approval error \u2014 Invalid JSON at /u/opencode.json: syntax error\n"
                      "  setup    Add \"kestrova_session\": \"allow\"\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("session tool only"), std::string::npos) << text;
}

Json host(const std::string& name, bool installed, bool configured, Json detail,
          Json approval = Json::object()) {
  return {{"cli", name},       {"installed", installed},
          {"supported", true}, {"configured", configured},
          {"detail", detail},  {"checkpoint_approval", approval}};
}

Json doctor_report() {
  Json unsupported =
      host("agy", true, false, "Installed CLI exposes no supported MCP registration surface.",
           {{"supported", false}, {"configured", false}, {"detail", "no approvals"}});
  unsupported["supported"] = false;
  return {
      {"ok", false},
      {"version", "1.1.5"},
      {"executable", "/opt/k/bin/kestrova"},
      {"frozen", true},
      {"remote",
       {{"configured", true},
        {"ssh_host", "vps"},
        {"remote_root", "/srv/k"},
        {"codex_env_vars_missing", {"KESTROVA_SSH_HOST", "KESTROVA_REMOTE_ROOT"}}}},
      {"policy", {{"mode", "suggest"}, {"announce", false}, {"maxParallel", 4}}},
      {"policy_error", nullptr},
      {"available_worker_families",
       {{"anthropic", {"claude"}}, {"openai", {"codex", "codex-mini"}}}},
      {"issues",
       {"claude: checkpoint tool needs manual approval; handoff can stall if you are away"}},
      {"warnings",
       {"codex is installed but not logged in; run: codex login",
        "grok: Kestrova cannot verify its entry here: register it by hand"}},
      {"clis",
       Json::array(
           {host("codex", true, true, nullptr, {{"supported", true}, {"configured", true}}),
            host("claude", true, true,
                 "Configured; client approval or a trusted workspace is still required.",
                 {{"supported", true},
                  {"configured", false},
                  {"detail", "add mcp__kestrova__session"}}),
            unsupported, host("grok", true, false, "not probed"),
            host("cursor", false, false, "ignored"),
            host("opencode", true, true, nullptr, {{"supported", true}, {"configured", true}})})},
      {"workers", Json::array({{{"name", "claude"},
                                {"available", true},
                                {"usage_mode", "preemptive"},
                                {"usage_reason", nullptr}},
                               {{"name", "cursor"},
                                {"available", true},
                                {"usage_mode", "disabled"},
                                {"usage_reason", "set usage.readers.cursor.enabled"}},
                               {{"name", "grok"},
                                {"available", false},
                                {"usage_mode", "disabled"},
                                {"usage_reason", "not shown"}}})},
      {"memory",
       {{"db_error", nullptr},
        {"sessions", 3},
        {"facts", nullptr},
        {"git_project", "git-1f2e"},
        {"codex_hooks",
         {{"configured", true},
          {"paths", {"/u/.codex/hooks.json", "/u/.codex/hooks.json"}},
          {"legacy_paths", {"/w/.codex/hooks.json"}}}}}},
      {"update_notice",
       "Kestrova 1.2.0 is out (you have 1.1.5). Update the source: git pull, "
       "make run, then the install command again"}};
}

TEST(DoctorReportTest, GoldenEveryRowKind) {
  EXPECT_EQ(
      format_doctor(doctor_report()),
      "Kestrova 1.1.5 \u00b7 FAIL \u00b7 Kestrova /opt/k/bin/kestrova\n"
      "  update   WARN \u2014 Kestrova 1.2.0 is out (you have 1.1.5). Update the source: git pull, "
      "make run, then the install command again\n"
      "  policy   OK \u2014 mode=suggest maxParallel=4 announce=false\n"
      "  codex    configured \u2014 checkpoint session pre-approved\n"
      "  claude   configured \u2014 Configured; client approval or a trusted workspace is still "
      "required. \u2014 add mcp__kestrova__session\n"
      "  agy      installed, MCP registration unsupported \u2014 Installed CLI exposes no "
      "supported MCP registration surface. \u2014 no approvals\n"
      "  grok     installed, not configured \u2014 not probed\n"
      "  cursor   not installed\n"
      "  opencode configured \u2014 checkpoint session pre-approved\n"
      "  workers  claude, openai [codex, codex-mini]\n"
      "  auth     WARN \u2014 codex is installed but not logged in; run: codex login\n"
      "  grok     WARN \u2014 Kestrova cannot verify its entry here: register it by hand\n"
      "  usage    on \u2014 cursor: set usage.readers.cursor.enabled\n"
      "  memory   OK \u2014 3 sessions, 0 facts, git identity git-1f2e\n"
      "  remote   on \u2014 KESTROVA_SSH_HOST=vps, root /srv/k\n"
      "  remote   FAIL \u2014 Codex does not pass the remote variables to Kestrova (env_vars "
      "missing: KESTROVA_SSH_HOST, KESTROVA_REMOTE_ROOT); run kestrova setup --force\n"
      "  hooks    configured \u2014 /u/.codex/hooks.json\n"
      "  hooks    legacy parlowen-codex-hook entries remain in /w/.codex/hooks.json (no longer "
      "shipped; remove them by hand)\n"
      "  issue    claude: checkpoint tool needs manual approval; handoff can stall if you are "
      "away\n");
}

TEST(DoctorReportTest, QuietStates) {
  Json r = {{"ok", true},
            {"version", "1.1.5"},
            {"executable", "/k"},
            {"policy_error", "Invalid orchestration policy at /h/o.json: bad"},
            {"available_worker_families", Json::object()},
            {"clis", Json::array({host("codex", true, false, nullptr)})},
            {"workers", Json::array({{{"name", "x"}, {"usage_mode", "reactive-only"}}})},
            {"memory", {{"db_error", "disk I/O error"}}},
            {"hook_notes", {"claude: no Kestrova hooks in /u/.claude/settings.json"}},
            {"update_notice", nullptr}};
  EXPECT_EQ(format_doctor(r),
            "Kestrova 1.1.5 \u00b7 OK \u00b7 Kestrova /k\n"
            "  policy   FAIL \u2014 Invalid orchestration policy at /h/o.json: bad\n"
            "  codex    installed, not configured\n"
            "  workers  none available\n"
            "  memory   FAIL \u2014 disk I/O error\n"
            "  remote   off \u2014 local only (set KESTROVA_SSH_HOST to sync to a remote)\n"
            "  hooks    off \u2014 claude: no Kestrova hooks in /u/.claude/settings.json\n");
  r["memory"] = {{"sessions", 0}, {"facts", 0}};
  r["clis"] = Json::array();
  r["hook_notes"] = Json::array();
  r["warnings"] = {"w"};
  const std::string text = format_doctor(r);
  EXPECT_NE(text.find("\u00b7 WARN \u00b7"), std::string::npos);
  EXPECT_NE(text.find("  memory   OK \u2014 0 sessions, 0 facts, no git identity in this directory "
                      "(dispatch memory stays off here)\n"),
            std::string::npos);
  EXPECT_EQ(text.find("hooks"), std::string::npos);
  r["memory"] = {{"sessions", 1}, {"facts", 1}};
  EXPECT_NE(format_doctor(r).find("  memory   OK \u2014 1 session, 1 fact, no git identity"),
            std::string::npos)
      << format_doctor(r);
}

Json register_report(bool ok) {
  return {{"ok", ok},
          {"version", "1.1.5"},
          {"dry_run", true},
          {"roster", {{"action", "would_configure"}, {"path", "/d/agents.json"}}},
          {"mcp", {{"cli", ""}, {"action", ok ? "skipped" : "error"}, {"detail", "no MCP"}}},
          {"verify",
           {{"binary_present", false},
            {"version", nullptr},
            {"detail", "'halvik' is not on PATH"},
            {"mcp_installed", false},
            {"routable", false}}},
          {"capabilities", Json::array()},
          {"path", "/d/agents.json"}};
}

TEST(RosterReportTest, GoldenRegisterAndAgents) {
  EXPECT_EQ(format_register(register_report(true)),
            "DRY RUN \u2014 Kestrova 1.1.5 register would_configure\n"
            "  roster   would_configure \u2014 /d/agents.json\n"
            "  mcp      n/a skipped \u2014 no MCP\n"
            "  binary   no ('halvik' is not on PATH)\n"
            "  mcp-in   no\n"
            "  routable no\n"
            "  caps     general\n");
  Json rows = Json::array({{{"name", "claude"},
                            {"display_name", "Claude Code"},
                            {"bin", "claude"},
                            {"source", "preset"},
                            {"binary_present", true},
                            {"mcp_installed", false},
                            {"mcp_detail", "not probed"},
                            {"routable", true},
                            {"capabilities", {"coding", "review"}}},
                           {{"name", "halvik-coder"},
                            {"bin", "hv"},
                            {"source", "user"},
                            {"binary_present", false},
                            {"mcp_installed", false},
                            {"mcp_detail", "not probed"},
                            {"routable", false},
                            {"capabilities", {"general"}}}});
  EXPECT_EQ(format_agents(rows, "/d/agents.json"),
            "claude       binary=yes  mcp=not probed  routable=yes  bin=claude  source=preset\n"
            "             not probed\n"
            "             capabilities: coding, review\n"
            "halvik-coder binary=no  mcp=not probed  routable=no  bin=hv  source=user\n"
            "             not probed\n"
            "             capabilities: general\n"
            "\nUser roster: /d/agents.json\n");
  EXPECT_EQ(format_agents(Json::array(), "/x"), "No agents in the roster.\n");
}

// Exit statuses follow the report's `ok`, with the refusals of each service.
TEST(ReportStatusTest, ExitStatusesPerCommand) {
  Services s;
  bool ok = true;
  bool refuse = false;
  s.setup = [&](const SetupRequest&) {
    if (refuse) throw InvalidArgument("Unknown CLI(s): x");
    Json r = setup_report(false, "configured");
    r["ok"] = ok;
    return r;
  };
  s.doctor = [&](bool) {
    if (refuse) throw OsError("[Errno 13] Permission denied: '/h'");
    Json r = doctor_report();
    r["ok"] = ok;
    return r;
  };
  s.register_agent = [&](const RegisterRequest&) {
    if (refuse) throw InvalidArgument("routing priority must be between 0 and 100");
    return register_report(ok);
  };
  s.describe_agents = [&](bool) {
    if (refuse) throw InvalidArgument("bad roster");
    return Json::array();
  };
  struct Row {
    std::vector<std::string> words;
    int ok_status, failed_status, refused_status;
    std::string refusal;
  };
  const std::vector<Row> rows = {
      {{"setup", "--mode", "off"}, 0, 1, 1, "Setup failed: Unknown CLI(s): x\n"},
      {{"doctor", "--json"}, 0, 1, 1, "Doctor failed: [Errno 13] Permission denied: '/h'\n"},
      {{"doctor"}, 0, 1, 1, "Doctor failed: [Errno 13] Permission denied: '/h'\n"},
      {{"register", "--name", "a", "--bin", "b"},
       0,
       1,
       2,
       "Register failed: routing priority must be between 0 and 100\n"},
      {{"register", "--name", "a", "--bin", "b", "--json"},
       0,
       1,
       2,
       "Register failed: routing priority must be between 0 and 100\n"},
      {{"agents"}, 0, 0, 1, "Agents failed: bad roster\n"},
  };
  kestrova::testing::TempHome home({.env = {{"KESTROVA_NO_UPDATE_CHECK", "1"}}});
  kestrova::testing::ScopedEnv env;
  env.set("KESTROVA_NO_UPDATE_CHECK", "1");
  for (const Row& row : rows) {
    refuse = false;
    ok = true;
    EXPECT_EQ(run_main(row.words, s).status, row.ok_status) << row.words[0];
    ok = false;
    auto failed = run_main(row.words, s);
    EXPECT_EQ(failed.status, row.failed_status) << row.words[0];
    EXPECT_FALSE(failed.out.empty()) << "a false ok still prints the whole report";
    refuse = true;
    auto refused = run_main(row.words, s);
    EXPECT_EQ(refused.status, row.refused_status) << row.words[0];
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, row.refusal);
  }
}

TEST(SetupPromptTest, TheModeIsAskedOnlyOnATerminal) {
  std::vector<SetupRequest> calls;
  Services s;
  s.setup = [&](const SetupRequest& r) {
    calls.push_back(r);
    return setup_report(false, "configured");
  };
  const std::string prompt = "Orchestration mode [auto/suggest/off] (auto): ";
  struct Case {
    std::vector<std::string> words;
    testing::Console console;
    std::vector<std::string> prompts;
    std::optional<std::string> mode;  // none: refused
  };
  const std::vector<Case> cases = {
      {{"setup"}, {true, {""}}, {prompt}, "auto"},
      {{"setup"}, {true, {}}, {prompt}, "auto"},  // end of input: no answer, the default
      {{"setup"}, {true, {" Suggest "}}, {prompt}, "suggest"},
      {{"setup"}, {true, {"maybe"}}, {prompt}, std::nullopt},
      {{"setup"}, {false, {"off"}}, {}, "auto"},
      {{"setup", "--mode", "off"}, {true, {"suggest"}}, {}, "off"},
  };
  for (const Case& c : cases) {
    calls.clear();
    auto r = run_main(c.words, s, c.console);
    EXPECT_EQ(r.prompts, c.prompts);
    if (c.mode) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].mode, *c.mode);
      EXPECT_EQ(r.status, 0);
    } else {
      EXPECT_TRUE(calls.empty()) << "an invalid mode changes nothing";
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, "Invalid mode. Choose auto, suggest, or off.\n");
      EXPECT_EQ(r.out, "");
    }
  }
  calls.clear();
  run_main({"setup", "--cli", "codex", "--cli", "claude", "--no-hooks", "--no-discover",
            "--dry-run", "--force"},
           s);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cli_names, (std::vector<std::string>{"codex", "claude"}));
  EXPECT_FALSE(calls[0].install_hooks);
  EXPECT_EQ(calls[0].discover, std::optional<bool>(false));
  EXPECT_TRUE(calls[0].dry_run && calls[0].force);
  calls.clear();
  run_main({"setup"}, s);
  EXPECT_FALSE(calls[0].cli_names.has_value());
  EXPECT_FALSE(calls[0].discover.has_value());
  EXPECT_TRUE(calls[0].install_hooks);
}

TEST(ReportStatusTest, JsonFormsEscapeAndEndWithTheNotice) {
  kestrova::testing::TempHome home;
  kestrova::testing::ScopedEnv env;
  env.set("KESTROVA_NO_UPDATE_CHECK", "1");
  Services s;
  s.doctor = [](bool probe) {
    Json r = doctor_report();
    r.erase("update_notice");
    r["executable"] = probe ? "/d\u00e9j\u00e0" : "/no-probe";
    return r;
  };
  auto r = run_main({"doctor", "--json"}, s);
  EXPECT_NE(r.out.find("\"executable\": \"/d\\u00e9j\\u00e0\""), std::string::npos);
  EXPECT_TRUE(
      r.out.ends_with("\"memory\": {\n    \"db_error\": null,\n    \"sessions\": 3,\n"
                      "    \"facts\": null,\n    \"git_project\": \"git-1f2e\",\n"
                      "    \"codex_hooks\": {\n      \"configured\": true,\n"
                      "      \"paths\": [\n        \"/u/.codex/hooks.json\",\n"
                      "        \"/u/.codex/hooks.json\"\n      ],\n"
                      "      \"legacy_paths\": [\n        \"/w/.codex/hooks.json\"\n"
                      "      ]\n    }\n  },\n  \"update_notice\": null\n}\n"))
      << r.out;
  EXPECT_NE(run_main({"doctor", "--no-probe", "--json"}, s).out.find("/no-probe"),
            std::string::npos);
}

}  // namespace
}  // namespace kestrova::manage
