// `kestrova setup` and `doctor` against the real host CLIs from npm (Claude
// Code, Codex, OpenCode, Gemini CLI at pinned releases in .deps/host-clis, run
// by the tests' own pinned node), judged by each CLI's own commands: in a fresh
// HOME, without credentials, with update checks and telemetry off, in a
// private network namespace where the machine allows one, every command under
// a time-out. The only model any of them talks to is a fake one on loopback,
// for whole sessions of Claude Code and Codex.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>

#include "host_clis/real_host_clis.hpp"
#include "hosts/host_files.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/process.hpp"
#include "kestrova/base/text.hpp"
#include "support/harness.hpp"
#include "support/loopback_server.hpp"

namespace kestrova::testing {
namespace {

using json::Json;

TEST_F(RealHostClis, PinnedReleasesAreInstalled) {
  for (const PinnedCli& pinned : kClis) {
    const BinaryResult r = cli(pinned.name, {"--version"});
    EXPECT_TRUE(r.ok()) << r;
    EXPECT_NE(r.out.find(pinned.version), std::string::npos) << r;
  }
}

TEST_F(RealHostClis, EachCliAcceptsSetupAndAMovedInstallIsReportedAndRepaired) {
  const BinaryResult setup = kestrova({"setup"});
  std::cout << "kestrova setup (install folder off PATH):\n" << setup.out;
  ASSERT_TRUE(setup.ok()) << setup;
  for (const char* row :
       {"codex    configured", "claude   configured", "opencode configured", "gemini   configured"})
    EXPECT_NE(setup.out.find(row), std::string::npos) << row << "\n" << setup;
  // Gemini is the retired name of an agent: the roster stays without it.
  EXPECT_NE(setup.out.find("roster=skipped"), std::string::npos) << setup;
  expect_hosts_accept(install_bin() / "kestrova");

  // The install folder is not on PATH: the hooks name the installed links by
  // path, and a host's shell starts them.
  const std::vector<std::string> lines = hook_lines();
  ASSERT_EQ(lines.size(), 6u);
  for (const std::string& line : lines) {
    std::cout << "hook line: " << line << "\n";
    EXPECT_TRUE(text::starts_with(line, install_bin().string() + "/kestrova-")) << line;
    const BinaryResult hook = run_hook_line(line, false);
    EXPECT_EQ(hook.exit_code, 0) << hook;
  }

  // A second plain run changes no byte of any host file.
  const auto before = host_files();
  const BinaryResult again = kestrova({"setup"});
  EXPECT_TRUE(again.ok()) << again;
  EXPECT_EQ(host_files(), before);

  // The install moves: every registered command and hook is stale.
  const stdfs::path moved = home().root() / "moved";
  stdfs::rename(prefix_, moved);
  prefix_ = moved;
  const BinaryResult stale = kestrova({"doctor", "--json"});
  EXPECT_EQ(stale.exit_code, 1) << stale;
  const std::string issues = json::dump(json::parse(stale.out)["issues"]);
  std::cout << "doctor after the move: " << issues << "\n";
  for (const char* host : {"claude", "codex", "opencode", "gemini"})
    EXPECT_NE(issues.find(std::string(host) + ": the registered command " +
                          (home().root() / "prefix/bin/kestrova").string()),
              std::string::npos)
        << host << "\n"
        << issues;
  EXPECT_NE(issues.find("would not start"), std::string::npos) << issues;

  const BinaryResult repair = kestrova({"setup"});
  std::cout << "kestrova setup after the move:\n" << repair.out;
  ASSERT_TRUE(repair.ok()) << repair;
  expect_hosts_accept(install_bin() / "kestrova");
  for (const std::string& line : hook_lines())
    EXPECT_TRUE(text::starts_with(line, install_bin().string() + "/kestrova-")) << line;
  const BinaryResult healed = kestrova({"doctor", "--json"});
  const std::string left = json::dump(json::parse(healed.out)["issues"]);
  EXPECT_EQ(left.find("registered command"), std::string::npos) << left;
  EXPECT_EQ(left.find("would not start"), std::string::npos) << left;
  // Doctor asks Codex itself whether it trusts the hooks; setup never does.
  EXPECT_NE(left.find("Codex has not trusted the Kestrova hooks"), std::string::npos) << left;
}

TEST_F(RealHostClis, OnPathTheHooksAreTheBareNames) {
  const BinaryResult setup = kestrova({"setup", "--cli", "claude", "--cli", "codex"}, true);
  ASSERT_TRUE(setup.ok()) << setup;
  const std::vector<std::string> lines = hook_lines();
  ASSERT_EQ(lines.size(), 6u);
  for (const std::string& line : lines) {
    std::cout << "hook line (install folder on PATH): " << line << "\n";
    EXPECT_TRUE(line == "kestrova-claude-hook" || line == "kestrova-codex-hook") << line;
    const BinaryResult hook = run_hook_line(line, true);
    EXPECT_EQ(hook.exit_code, 0) << hook;
  }
}

// A JSON-RPC conversation with `codex app-server`, one line each way: what
// its /hooks screen does, done by the test in the user's place.
class CodexAppServer {
 public:
  // Starts `argv` (the app-server, possibly behind `unshare -n`).
  CodexAppServer(const std::vector<std::string>& argv, const BinaryOptions& options)
      : process_(BinaryProcess::start_as(
            argv.front(), stdfs::path(argv.front()).filename().string(),
            std::vector<std::string>(argv.begin() + 1, argv.end()), options)) {
    request("initialize", {{"clientInfo", {{"name", "kestrova-test"}, {"version", "1"}}}});
    send({{"jsonrpc", "2.0"}, {"method", "initialized"}});
  }

  // The answer's result; fails the test when none comes in time.
  Json request(const std::string& method, const Json& params) {
    const int id = next_id_++;
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    while (const std::optional<std::string> line = process_.read_line(std::chrono::seconds(60))) {
      const std::optional<Json> message = json::try_parse(*line);
      if (message && message->is_object() && message->value("id", Json()) == Json(id)) {
        EXPECT_FALSE(message->contains("error")) << *line;
        return message->value("result", Json());
      }
    }
    ADD_FAILURE() << "codex app-server gave no answer to " << method;
    return nullptr;
  }

  // Each hook Codex found, as "<eventName> <trustStatus>", in its order.
  std::vector<std::string> hooks() {
    std::vector<std::string> out;
    const Json listed = request("hooks/list", Json::object());
    for (const Json& folder : listed.value("data", Json::array()))
      for (const Json& hook : folder.value("hooks", Json::array()))
        out.push_back(hook.value("eventName", "") + " " + hook.value("trustStatus", ""));
    return out;
  }

  // Records the trust of every hook Codex lists now, as /hooks does: the
  // hook's current hash under hooks.state in the user's config.toml.
  void trust_all() {
    Json state = Json::object();
    const Json listed = request("hooks/list", Json::object());
    for (const Json& folder : listed.value("data", Json::array()))
      for (const Json& hook : folder.value("hooks", Json::array()))
        state[hook.value("key", "")] = {{"trusted_hash", hook.value("currentHash", "")}};
    request("config/batchWrite",
            {{"edits",
              Json::array(
                  {{{"keyPath", "hooks.state"}, {"value", state}, {"mergeStrategy", "upsert"}}})}});
  }

 private:
  void send(const Json& message) { process_.send(json::dump(message, json::compact()) + "\n"); }

  BinaryProcess process_;
  int next_id_ = 1;
};

// Moves this test process, and so every program it starts, into a network
// namespace of its own with only the loopback interface up: the sessions talk
// to the fake model and to nothing else. False where the machine does not
// allow it (the sessions then use the machine's loopback, still offline).
bool enter_private_network() {
  const int before = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (before < 0) return false;
  if (::unshare(CLONE_NEWNET) != 0) {
    ::close(before);
    return false;
  }
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = sock >= 0 && ::ioctl(sock, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  up = up && ::ioctl(sock, SIOCSIFFLAGS, &request) == 0;
  if (sock >= 0) ::close(sock);
  // Without a loopback there the sessions could reach nothing: back to the
  // machine's namespace.
  if (!up) ::setns(before, CLONE_NEWNET);
  ::close(before);
  return up;
}

std::string sse(const std::vector<std::pair<std::string, Json>>& events) {
  std::string out;
  for (const auto& [name, data] : events)
    out += "event: " + name + "\ndata: " + json::dump(data, json::compact()) + "\n\n";
  return out;
}

// A model on loopback for both hosts: Claude Code's streamed Messages API and
// Codex's streamed Responses API. Each session gets the same three turns: a
// call of the kestrova `session` tool, a shell call that POSTs to this
// server's /deploy (an action the ledger records), then a last word.
class FakeModel {
 public:
  FakeModel() {
    server_.reply("POST", "/deploy", 200, "{\"ok\": true}");
    server_.on("POST", "/v1/messages/count_tokens",
               [](const httplib::Request&, httplib::Response& res) {
                 res.set_content("{\"input_tokens\": 10}", "application/json");
               });
    server_.on("POST", "/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_content(messages_reply(json::parse(req.body)), "text/event-stream");
    });
    server_.on("POST", "/v1/responses",
               [this](const httplib::Request& req, httplib::Response& res) {
                 res.set_content(responses_reply(json::parse(req.body)), "text/event-stream");
               });
  }

  std::string url() const { return server_.url(); }
  std::string deploy_command() const { return "curl -s -X POST " + url() + "/deploy"; }
  const LoopbackServer& server() const { return server_; }

  // The tool results the host sent back with its last model request.
  std::vector<std::string> last_tool_results() const {
    std::vector<std::string> out;
    const auto log = server_.requests();
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
      if (it->path != "/v1/messages" && it->path != "/v1/responses") continue;
      const Json body = json::parse(it->body);
      for (const Json& message : body.value("messages", Json::array()))
        if (message.value("content", Json()).is_array())
          for (const Json& block : message["content"])
            if (block.value("type", "") == "tool_result") out.push_back(json::dump(block));
      for (const Json& item : body.value("input", Json::array()))
        if (item.value("type", "") == "function_call_output") out.push_back(json::dump(item));
      break;
    }
    return out;
  }

 private:
  static Json session_input(const std::string& agent) {
    return {{"action", "start"},
            {"agent_name", agent},
            {"project_key", "e2e-" + agent},
            {"goal", "a whole session against the fake model"}};
  }

  std::string messages_reply(const Json& body) {
    std::size_t results = 0;
    for (const Json& message : body.value("messages", Json::array()))
      if (message.value("content", Json()).is_array())
        for (const Json& block : message["content"])
          if (block.value("type", "") == "tool_result") ++results;
    const std::string id = "msg_" + std::to_string(++turns_);
    std::vector<std::pair<std::string, Json>> events = {
        {"message_start",
         {{"type", "message_start"},
          {"message",
           {{"id", id},
            {"type", "message"},
            {"role", "assistant"},
            {"model", body.value("model", "")},
            {"content", Json::array()},
            {"stop_reason", nullptr},
            {"stop_sequence", nullptr},
            {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}}}};
    Json block;
    std::string partial;
    if (results < 2) {
      const bool first = results == 0;
      const Json input = first ? session_input("claude")
                               : Json{{"command", deploy_command()}, {"description", "deploy"}};
      block = {{"type", "tool_use"},
               {"id", "toolu_" + std::to_string(turns_)},
               {"name", first ? "mcp__kestrova__session" : "Bash"},
               {"input", Json::object()}};
      partial = json::dump(input, json::compact());
    } else {
      block = {{"type", "text"}, {"text", ""}};
    }
    events.push_back({"content_block_start",
                      {{"type", "content_block_start"}, {"index", 0}, {"content_block", block}}});
    const Json delta = results < 2 ? Json{{"type", "input_json_delta"}, {"partial_json", partial}}
                                   : Json{{"type", "text_delta"}, {"text", "done"}};
    events.push_back(
        {"content_block_delta", {{"type", "content_block_delta"}, {"index", 0}, {"delta", delta}}});
    events.push_back({"content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}});
    events.push_back(
        {"message_delta",
         {{"type", "message_delta"},
          {"delta",
           {{"stop_reason", results < 2 ? "tool_use" : "end_turn"}, {"stop_sequence", nullptr}}},
          {"usage", {{"output_tokens", 5}}}}});
    events.push_back({"message_stop", {{"type", "message_stop"}}});
    return sse(events);
  }

  std::string responses_reply(const Json& body) {
    std::size_t results = 0;
    bool exec_command = false;
    for (const Json& item : body.value("input", Json::array()))
      if (item.value("type", "") == "function_call_output") ++results;
    for (const Json& tool : body.value("tools", Json::array()))
      if (tool.value("name", Json()) == "exec_command") exec_command = true;
    const std::string id = "resp_" + std::to_string(++turns_);
    Json item;
    if (results == 0) {
      // Codex offers MCP tools in a namespace named after the server.
      item = {{"type", "function_call"},
              {"id", "fc_" + std::to_string(turns_)},
              {"call_id", "call_" + std::to_string(turns_)},
              {"namespace", "mcp__kestrova"},
              {"name", "session"},
              {"arguments", json::dump(session_input("codex"), json::compact())},
              {"status", "completed"}};
    } else if (results == 1) {
      const Json args =
          exec_command ? Json{{"cmd", deploy_command()}} : Json{{"command", deploy_command()}};
      item = {{"type", "function_call"},
              {"id", "fc_" + std::to_string(turns_)},
              {"call_id", "call_" + std::to_string(turns_)},
              {"name", exec_command ? "exec_command" : "shell_command"},
              {"arguments", json::dump(args, json::compact())},
              {"status", "completed"}};
    } else {
      item = {{"type", "message"},
              {"id", "msg_" + std::to_string(turns_)},
              {"role", "assistant"},
              {"status", "completed"},
              {"content",
               Json::array(
                   {{{"type", "output_text"}, {"text", "done"}, {"annotations", Json::array()}}})}};
    }
    return sse({{"response.created", {{"type", "response.created"}, {"response", {{"id", id}}}}},
                {"response.output_item.added",
                 {{"type", "response.output_item.added"}, {"output_index", 0}, {"item", item}}},
                {"response.output_item.done",
                 {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}}},
                {"response.completed",
                 {{"type", "response.completed"},
                  {"response",
                   {{"id", id},
                    {"usage",
                     {{"input_tokens", 10},
                      {"input_tokens_details", {{"cached_tokens", 0}}},
                      {"output_tokens", 5},
                      {"output_tokens_details", {{"reasoning_tokens", 0}}},
                      {"total_tokens", 15}}}}}}}});
  }

  LoopbackServer server_;
  std::atomic<int> turns_{0};
};

// Whole non-interactive sessions of the pinned Claude Code and Codex against
// the fake model, after `kestrova setup` from the installed copy: each host
// starts the installed kestrova, the model's call of its tool gets its
// answer, and the hooks setup installed run.
class RealSessions : public RealHostClis {
 protected:
  void SetUp() override {
    RealHostClis::SetUp();
    if (IsSkipped()) return;
    in_private_network_ = enter_private_network();
    if (!in_private_network_)
      std::cout << "no private network namespace here: the sessions use this machine's "
                   "loopback\n";
    model_ = std::make_unique<FakeModel>();
    repo_ = std::make_unique<GitRepo>(user() / "project");
    repo_->commit("first", {{"README.md", "a project the hosts work in\n"}});
  }

  // A host command in the project, with the model's address and a made-up
  // key (no real credential exists here), under a time-out.
  BinaryResult session(const std::string& cli, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& extra) {
    BinaryOptions options;
    options.env = cli_env(false);
    for (const auto& [name, value] : extra) (*options.env)[name] = value;
    options.cwd = repo_->path();
    options.timeout = std::chrono::seconds(180);
    return run_as(clis_bin() / cli, cli, args, options);
  }

  // The ledger rows of `agent` (every task).
  std::vector<Json> ledger_rows(const std::string& agent) {
    std::vector<Json> out;
    const stdfs::path dir = home().home() / "action-ledger";
    if (!stdfs::exists(dir)) return out;
    for (const auto& file : stdfs::directory_iterator(dir)) {
      if (file.path().extension() != ".jsonl") continue;
      for (const std::string& line : text::splitlines(read_text(file.path()))) {
        const std::optional<Json> row = json::try_parse(line);
        if (row && row->value("agent", "") == agent) out.push_back(*row);
      }
    }
    return out;
  }

  void expect_deploy_recorded(const std::string& agent) {
    const std::vector<Json> rows = ledger_rows(agent);
    const bool found = std::any_of(rows.begin(), rows.end(), [&](const Json& row) {
      return row.value("kind", "") == "curl POST" &&
             row.value("target", "") == model_->url() + "/deploy";
    });
    EXPECT_TRUE(found) << agent << " has no ledger row for its deploy: " << json::dump(rows);
  }

  // `kestrova memory list` from the installed copy.
  std::string memory_list() {
    const BinaryResult listed = kestrova({"memory", "list"});
    EXPECT_TRUE(listed.ok()) << listed;
    return listed.out;
  }

  std::unique_ptr<FakeModel> model_;
  std::unique_ptr<GitRepo> repo_;
};

TEST_F(RealSessions, ClaudeCodeAndCodexRunWholeSessionsWithTheirHooks) {
  const BinaryResult setup = kestrova({"setup", "--cli", "claude", "--cli", "codex"});
  std::cout << "kestrova setup:\n" << setup.out;
  ASSERT_TRUE(setup.ok()) << setup;

  // Claude Code: its API base address and key from the environment; the MCP
  // tools sent to the model as tools (not behind a search); the shell call
  // allowed by the command line, the session tool by setup's approval.
  const BinaryResult claude =
      session("claude",
              {"-p", "Start a Kestrova session, then deploy.", "--allowedTools", "Bash(curl:*)",
               "--output-format", "stream-json", "--verbose", "--include-hook-events"},
              {{"ANTHROPIC_BASE_URL", model_->url()},
               {"ANTHROPIC_API_KEY", "sk-ant-offline-test"},
               {"ENABLE_TOOL_SEARCH", "false"}});
  ASSERT_TRUE(claude.ok()) << claude;
  std::vector<std::string> hook_runs;
  Json result;
  for (const std::string& line : text::splitlines(claude.out)) {
    const std::optional<Json> event = json::try_parse(line);
    if (!event) continue;
    if (event->value("subtype", "") == "hook_response")
      hook_runs.push_back(event->value("hook_name", "") + " " +
                          std::to_string(event->value("exit_code", -1)) + " " +
                          event->value("outcome", "") + " " + event->value("stderr", "?"));
    if (event->value("type", "") == "result") result = *event;
  }
  EXPECT_EQ(result.value("result", ""), "done") << claude.out;
  EXPECT_EQ(result.value("is_error", true), false) << claude.out;
  // Both kinds of hook that setup installed ran, and said nothing on stderr.
  EXPECT_EQ(hook_runs, (std::vector<std::string>{"PostToolUse:mcp__kestrova__session 0 success ",
                                                 "PostToolUse:Bash 0 success ", "Stop 0 success "}))
      << claude.out;
  std::vector<std::string> answers = model_->last_tool_results();
  ASSERT_EQ(answers.size(), 2u) << claude.out;
  EXPECT_NE(answers[0].find("\\\"ok\\\":true"), std::string::npos) << answers[0];
  EXPECT_NE(answers[0].find("session_id"), std::string::npos) << answers[0];
  expect_deploy_recorded("claude");
  EXPECT_NE(memory_list().find(" \u00b7 claude \u00b7 project: e2e-claude \u00b7 "),
            std::string::npos);

  // Codex: its hooks run once trusted, which the test records through the
  // app-server as the /hooks screen would.
  BinaryOptions app;
  app.env = cli_env(false);
  app.cwd = repo_->path();
  {
    CodexAppServer codex({(clis_bin() / "codex").string(), "app-server"}, app);
    const std::vector<std::string> before = codex.hooks();
    EXPECT_EQ(before.size(), 4u);
    for (const std::string& hook : before) EXPECT_TRUE(text::ends_with(hook, " untrusted")) << hook;
    codex.trust_all();
    for (const std::string& hook : codex.hooks())
      EXPECT_TRUE(text::ends_with(hook, " trusted")) << hook;
  }
  const std::string provider = "{name = \"fake\", base_url = \"" + model_->url() +
                               "/v1\", env_key = \"FAKE_MODEL_KEY\", wire_api = \"responses\"}";
  const BinaryResult codex =
      session("codex",
              {"exec", "--skip-git-repo-check", "--dangerously-bypass-approvals-and-sandbox", "-c",
               "model=\"gpt-5.5\"", "-c", "model_provider=\"fake\"", "-c",
               "model_providers.fake=" + provider, "Start a Kestrova session, then deploy."},
              {{"FAKE_MODEL_KEY", "offline-test-key"}});
  std::cout << "codex exec:\n" << codex.err << codex.out;
  ASSERT_TRUE(codex.ok()) << codex;
  EXPECT_NE(codex.out.find("done"), std::string::npos) << codex;
  for (const char* event : {"SessionStart", "PostToolUse", "Stop"})
    EXPECT_NE(codex.err.find(std::string("hook: ") + event + " Completed"), std::string::npos)
        << event << "\n"
        << codex.err;
  answers = model_->last_tool_results();
  ASSERT_EQ(answers.size(), 2u) << codex;
  EXPECT_NE(answers[0].find("session_id"), std::string::npos) << answers[0];
  expect_deploy_recorded("codex");
  // The tool's session, and the one the hooks kept for the project (its key
  // is the repository's): opened at SessionStart, checkpointed at Stop and
  // completed at SessionEnd.
  const std::string memory = memory_list();
  std::cout << "kestrova memory list:\n" << memory;
  EXPECT_NE(memory.find(" \u00b7 codex \u00b7 project: e2e-codex \u00b7 "), std::string::npos);
  bool hooked = false;
  for (const std::string& line : text::splitlines(memory))
    hooked = hooked ||
             (line.find("] completed \u00b7 codex \u00b7 project: git-") != std::string::npos &&
              text::ends_with(line, "checkpoints: 1"));
  EXPECT_TRUE(hooked) << memory;

  // With the hooks trusted, doctor finds nothing left to do in either host.
  const BinaryResult doctor = kestrova({"doctor"});
  std::cout << "kestrova doctor:\n" << doctor.out;
  EXPECT_EQ(doctor.exit_code, 0) << doctor;
}

// Codex's app-server, started the way the other commands of this group are:
// offline, in the user's folder.
CodexAppServer app_server(const stdfs::path& codex, const std::map<std::string, std::string>& env,
                          const stdfs::path& cwd) {
  BinaryOptions options;
  options.env = env;
  options.cwd = cwd;
  if (!has_unshare()) return CodexAppServer({codex.string(), "app-server"}, options);
  return CodexAppServer({"/usr/bin/unshare", "-n", codex.string(), "app-server"}, options);
}

// A forced setup writes the hook commands of the first run: Codex keeps
// trusting the hooks the user trusted.
TEST_F(RealHostClis, AForcedSetupKeepsTheHooksCodexTrusts) {
  ASSERT_TRUE(kestrova({"setup", "--cli", "claude", "--cli", "codex"}).ok());
  {
    CodexAppServer codex = app_server(clis_bin() / "codex", cli_env(false), user());
    codex.trust_all();
    const std::vector<std::string> trusted = codex.hooks();
    EXPECT_EQ(trusted.size(), 4u);
    for (const std::string& hook : trusted) EXPECT_TRUE(text::ends_with(hook, " trusted")) << hook;
  }
  const std::string codex_hooks = read_text(user() / ".codex/hooks.json");
  const std::string claude_settings = read_text(user() / ".claude/settings.json");
  const BinaryResult forced = kestrova({"setup", "--cli", "claude", "--cli", "codex", "--force"});
  std::cout << "kestrova setup --force:\n" << forced.out;
  ASSERT_TRUE(forced.ok()) << forced;
  EXPECT_EQ(read_text(user() / ".codex/hooks.json"), codex_hooks);
  EXPECT_EQ(read_text(user() / ".claude/settings.json"), claude_settings);
  CodexAppServer codex = app_server(clis_bin() / "codex", cli_env(false), user());
  const std::vector<std::string> after = codex.hooks();
  std::cout << "codex hooks after the forced setup: " << text::join(after, ", ") << "\n";
  EXPECT_EQ(after.size(), 4u);
  for (const std::string& hook : after) EXPECT_TRUE(text::ends_with(hook, " trusted")) << hook;
}

// A moved install's Codex entry is mended in place: every key the user set
// stays, as Codex itself reads the file.
TEST_F(RealHostClis, AMovedCodexEntryKeepsTheUsersKeys) {
  ASSERT_TRUE(kestrova({"setup", "--cli", "codex"}).ok());
  const stdfs::path config = user() / ".codex/config.toml";
  const std::string exe = (install_bin() / "kestrova").string();
  std::string toml = read_text(config);
  const auto replace = [&](const std::string& from, const std::string& to) {
    const std::size_t at = toml.find(from);
    ASSERT_NE(at, std::string::npos) << from << "\n" << toml;
    toml.replace(at, from.size(), to);
  };
  replace("\"" + exe + "\"", "\"/gone/bin/kestrova\"");
  replace("tool_timeout_sec = 3600",
          "tool_timeout_sec = 7200\nstartup_timeout_sec = 40\n"
          "tools = { session = { approval_mode = \"approve\" } }");
  replace("\n[mcp_servers.kestrova.tools.session]\napproval_mode = \"approve\"\n", "\n");
  write_text(config, "# my Codex settings\n" + toml);
  const BinaryResult stale = cli("codex", {"mcp", "get", "kestrova", "--json"});
  ASSERT_TRUE(stale.ok()) << stale;
  EXPECT_EQ(json::parse(stale.out)["transport"]["command"], "/gone/bin/kestrova");

  const BinaryResult repair = kestrova({"setup", "--cli", "codex"});
  std::cout << "kestrova setup after the move:\n" << repair.out;
  ASSERT_TRUE(repair.ok()) << repair;
  const BinaryResult got = cli("codex", {"mcp", "get", "kestrova", "--json"});
  std::cout << "codex mcp get kestrova --json:\n" << got.out;
  ASSERT_TRUE(got.ok()) << got;
  const Json entry = json::parse(got.out);
  EXPECT_EQ(entry["transport"]["command"], exe);
  EXPECT_EQ(entry["transport"]["args"], Json::array({"-m", "kestrova.server"}));
  EXPECT_EQ(entry["tool_timeout_sec"], 7200.0);
  EXPECT_EQ(entry["startup_timeout_sec"], 40.0);
  const std::string mended = read_text(config);
  EXPECT_TRUE(text::starts_with(mended, "# my Codex settings\n")) << mended;
  EXPECT_NE(mended.find("tools = { session = { approval_mode = \"approve\" } }"), std::string::npos)
      << mended;
  const BinaryResult strict =
      cli("codex", {"app-server", "--strict-config", "--print-startup-config"});
  EXPECT_TRUE(strict.ok()) << strict;
}

// What a user adds to the kestrova entry of one host, and how the test sees
// that it stayed: in the host's file and in the host's own answer.
struct KeptKeysRow {
  const char* host;
  stdfs::path file;  // below the user's home
  std::function<void(const stdfs::path&)> add_keys;
  std::function<void(const stdfs::path&, const std::string& exe)> expect_kept;
};

Json json_file(const stdfs::path& path) {
  return json::parse(read_text(path));
}

void edit_json_file(const stdfs::path& path, const std::function<void(Json&)>& edit) {
  Json doc = json_file(path);
  edit(doc);
  write_text(path, json::dump(doc, json::pretty(2)) + "\n");
}

// `text` with the first `from` replaced by `to`; fails the test without one.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << "\n" << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// One table, a row per host: a user's entry with keys of their own, then the
// install moves and a plain setup repairs every entry, then a forced setup
// registers them again. Each time every key stays, a time-out is never
// lowered, every rewritten file was backed up first, and each host's own
// listing connects to the installed server.
TEST_F(RealHostClis, RepairsAndForcedRunsKeepTheUsersKeysInEveryHost) {
  // Cursor has no pinned CLI: a stand-in on PATH makes it installed, and its
  // file is judged by its content.
  extra_bin_ = home().root() / "stand-ins";
  write_text(extra_bin_ / "cursor-agent", "#!/bin/sh\nexit 0\n");
  stdfs::permissions(extra_bin_ / "cursor-agent", stdfs::perms::owner_all);
  const std::string token = "user-token";
  const std::vector<KeptKeysRow> rows = {
      {"claude", ".claude.json",
       [&](const stdfs::path& file) {
         edit_json_file(file, [&](Json& doc) {
           Json& entry = doc["mcpServers"]["kestrova"];
           entry["env"]["MY_TOKEN"] = token;
           entry["timeout"] = 7200000;
           entry["alwaysLoad"] = true;
         });
       },
       [&](const stdfs::path& file, const std::string& exe) {
         const Json entry = json_file(file)["mcpServers"]["kestrova"];
         EXPECT_EQ(entry["command"], exe) << entry;
         EXPECT_EQ(entry["env"]["MY_TOKEN"], token) << entry;
         EXPECT_EQ(entry["timeout"], 7200000) << entry;
         EXPECT_EQ(entry["alwaysLoad"], true) << entry;
         const BinaryResult listed = cli("claude", {"mcp", "list"});
         EXPECT_NE(listed.out.find("kestrova: " + exe + " -m kestrova.server - \u2714 Connected"),
                   std::string::npos)
             << listed;
       }},
      {"codex", ".codex/config.toml",
       [&](const stdfs::path& file) {
         std::string toml = replaced(read_text(file), "tool_timeout_sec = 3600",
                                     "tool_timeout_sec = 7200\nstartup_timeout_sec = 40");
         write_text(file, replaced(toml, "KESTROVA_CALLER_CLI = \"codex\"\n",
                                   "KESTROVA_CALLER_CLI = \"codex\"\nMY_TOKEN = \"" + token +
                                       "\"  # mine\n"));
       },
       [&](const stdfs::path& file, const std::string& exe) {
         EXPECT_NE(read_text(file).find("MY_TOKEN = \"" + token + "\"  # mine\n"),
                   std::string::npos);
         const BinaryResult got = cli("codex", {"mcp", "get", "kestrova", "--json"});
         ASSERT_TRUE(got.ok()) << got;
         const Json entry = json::parse(got.out);
         EXPECT_EQ(entry["transport"]["command"], exe) << entry;
         EXPECT_EQ(entry["transport"]["env"]["MY_TOKEN"], token) << entry;
         EXPECT_EQ(entry["tool_timeout_sec"], 7200.0) << entry;
         EXPECT_EQ(entry["startup_timeout_sec"], 40.0) << entry;
         const BinaryResult strict =
             cli("codex", {"app-server", "--strict-config", "--print-startup-config"});
         EXPECT_TRUE(strict.ok()) << strict;
       }},
      {"opencode", ".config/opencode/opencode.jsonc",
       [&](const stdfs::path& file) {
         std::string text = replaced(read_text(file), "\"enabled\": true,",
                                     "\"enabled\": true,\n      // my own settings\n"
                                     "      \"timeout\": 20000,");
         write_text(file, replaced(text, "\"environment\": {",
                                   "\"environment\": {\n        \"MY_TOKEN\": \"" + token + "\","));
       },
       [&](const stdfs::path& file, const std::string& exe) {
         const std::string text = read_text(file);
         for (const std::string& kept :
              {std::string("// my own settings\n"), std::string("\"timeout\": 20000,"),
               "\"MY_TOKEN\": \"" + token + "\",", "\"" + exe + "\""})
           EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
         const BinaryResult listed = cli("opencode", {"mcp", "list"});
         const std::size_t line = listed.out.find("kestrova");
         ASSERT_NE(line, std::string::npos) << listed;
         EXPECT_NE(listed.out.substr(line, listed.out.find('\n', line) - line).find("connected"),
                   std::string::npos)
             << listed;
       }},
      {"gemini", ".gemini/settings.json",
       [&](const stdfs::path& file) {
         edit_json_file(file, [&](Json& doc) {
           Json& entry = doc["mcpServers"]["kestrova"];
           entry["env"]["MY_TOKEN"] = token;
           entry["timeout"] = 7200000;
           entry["trust"] = true;
           entry["includeTools"] = Json::array({"session"});
         });
       },
       [&](const stdfs::path& file, const std::string& exe) {
         const Json entry = json_file(file)["mcpServers"]["kestrova"];
         EXPECT_EQ(entry["command"], exe) << entry;
         EXPECT_EQ(entry["env"]["MY_TOKEN"], token) << entry;
         EXPECT_EQ(entry["timeout"], 7200000) << entry;
         EXPECT_EQ(entry["trust"], true) << entry;
         EXPECT_EQ(entry["includeTools"], Json::array({"session"})) << entry;
         const BinaryResult listed = cli("gemini", {"mcp", "list"});
         EXPECT_NE((listed.out + listed.err)
                       .find("kestrova: " + exe + " -m kestrova.server (stdio) - Connected"),
                   std::string::npos)
             << listed;
       }},
      {"cursor", ".cursor/mcp.json",
       [&](const stdfs::path& file) {
         edit_json_file(file, [&](Json& doc) {
           Json& entry = doc["mcpServers"]["kestrova"];
           entry["env"]["MY_TOKEN"] = token;
           entry["timeout"] = 7200000;
           entry["autoApprove"] = Json::array({"session"});
         });
       },
       [&](const stdfs::path& file, const std::string& exe) {
         const Json entry = json_file(file)["mcpServers"]["kestrova"];
         EXPECT_EQ(entry["command"], exe) << entry;
         EXPECT_EQ(entry["args"], Json::array({"-m", "kestrova.server"})) << entry;
         EXPECT_EQ(entry["env"]["MY_TOKEN"], token) << entry;
         EXPECT_EQ(entry["env"]["KESTROVA_CALLER_CLI"], "cursor") << entry;
         EXPECT_EQ(entry["timeout"], 7200000) << entry;
         EXPECT_EQ(entry["autoApprove"], Json::array({"session"})) << entry;
       }},
  };

  const BinaryResult first = kestrova({"setup"});
  ASSERT_TRUE(first.ok()) << first;
  for (const KeptKeysRow& row : rows) row.add_keys(user() / row.file);
  const stdfs::path moved = home().root() / "moved";
  stdfs::rename(prefix_, moved);
  prefix_ = moved;
  const std::string exe = (install_bin() / "kestrova").string();

  // No value of the user's reaches a command line, where every local user
  // can read it while the command runs: every program setup starts, and
  // every program those start, is seen with its arguments.
  const BinaryResult repair = traced_setup({"setup"}, token);
  std::cout << "kestrova setup after the move:\n" << repair.out;
  ASSERT_TRUE(repair.ok()) << repair;
  for (const KeptKeysRow& row : rows) {
    SCOPED_TRACE(std::string(row.host) + " after the repair");
    row.expect_kept(user() / row.file, exe);
    EXPECT_FALSE(hosts::testing::backups_of(user() / row.file).empty()) << row.file;
  }

  const BinaryResult forced = traced_setup({"setup", "--force"}, token);
  std::cout << "kestrova setup --force:\n" << forced.out;
  ASSERT_TRUE(forced.ok()) << forced;
  for (const KeptKeysRow& row : rows) {
    SCOPED_TRACE(std::string(row.host) + " after the forced run");
    row.expect_kept(user() / row.file, exe);
  }
  // Every entry names the home setup ran with: doctor warns of none.
  const BinaryResult doctor = kestrova({"doctor", "--json"});
  const std::string warnings = json::dump(json::parse(doctor.out)["warnings"]);
  EXPECT_EQ(warnings.find("KESTROVA_HOME="), std::string::npos) << warnings;
}

// An entry written with one home and repaired from a shell without
// KESTROVA_HOME takes the default home, as every host does: doctor warned of
// the old home before, and warns of none after.
TEST_F(RealHostClis, ARepairedEntryTakesTheHomeSetupRunsWith) {
  const std::string old_home = home().home().string();
  ASSERT_TRUE(kestrova({"setup", "--cli", "codex", "--cli", "claude", "--cli", "opencode"}).ok());
  const stdfs::path moved = home().root() / "moved";
  stdfs::rename(prefix_, moved);
  prefix_ = moved;
  default_home_ = true;
  const auto home_warnings = [&] {
    std::vector<std::string> out;
    const Json report = json::parse(kestrova({"doctor", "--json"}).out);
    for (const Json& warning : report["warnings"])
      if (warning.get<std::string>().find("KESTROVA_HOME=") != std::string::npos)
        out.push_back(warning.get<std::string>());
    return out;
  };
  const std::vector<std::string> before = home_warnings();
  ASSERT_EQ(before.size(), 3u) << json::dump(Json(before));
  for (const std::string& warning : before)
    EXPECT_NE(warning.find("its kestrova entry runs the server with KESTROVA_HOME=" + old_home),
              std::string::npos)
        << warning;

  const BinaryResult repair =
      kestrova({"setup", "--cli", "codex", "--cli", "claude", "--cli", "opencode"});
  std::cout << "kestrova setup without KESTROVA_HOME:\n" << repair.out;
  ASSERT_TRUE(repair.ok()) << repair;
  const BinaryResult codex = cli("codex", {"mcp", "get", "kestrova", "--json"});
  ASSERT_TRUE(codex.ok()) << codex;
  const Json codex_env = json::parse(codex.out)["transport"]["env"];
  EXPECT_EQ(codex_env, Json({{"KESTROVA_CALLER_CLI", "codex"}})) << codex.out;
  const Json claude = json_file(user() / ".claude.json")["mcpServers"]["kestrova"];
  EXPECT_EQ(claude["env"], Json({{"KESTROVA_CALLER_CLI", "claude"}})) << claude;
  const std::string opencode = read_text(user() / ".config/opencode/opencode.jsonc");
  EXPECT_EQ(opencode.find("KESTROVA_HOME"), std::string::npos) << opencode;
  EXPECT_TRUE(home_warnings().empty());
  const BinaryResult listed = cli("claude", {"mcp", "list"});
  EXPECT_NE(listed.out.find("kestrova: " + (install_bin() / "kestrova").string() +
                            " -m kestrova.server - \u2714 Connected"),
            std::string::npos)
      << listed;
}

// OpenCode reads its file as JSONC: a commented file whose registered
// command is gone fails in OpenCode's own listing, doctor says so, and a
// plain setup mends it keeping the comments and the CRLF line ends.
TEST_F(RealHostClis, ACommentedOpenCodeFileWithADeadCommandIsMendedInPlace) {
  ASSERT_TRUE(kestrova({"setup", "--cli", "opencode"}).ok());
  const stdfs::path file = user() / ".config/opencode/opencode.jsonc";
  const Json written = json::parse(read_text(file));
  const std::string environment =
      json::dump(written["mcp"]["kestrova"]["environment"], json::compact());
  // With the schema named, as OpenCode itself adds it (a file without one it
  // rewrites, with its own line ends).
  const std::string mine =
      "{\r\n  \"$schema\": \"https://opencode.ai/config.json\",\r\n  // my OpenCode settings\r\n"
      "  \"mcp\": {\r\n    \"kestrova\": {\r\n"
      "      \"type\": \"local\",\r\n"
      "      \"command\": [\"/gone/bin/kestrova\", \"-m\", \"kestrova.server\"],\r\n"
      "      \"enabled\": true,\r\n      \"environment\": " +
      environment +
      ",\r\n    }, // ours\r\n  },\r\n"
      "  \"permission\": {\"kestrova_session\": \"allow\"},\r\n}\r\n";
  write_text(file, mine);
  const BinaryResult failed = cli("opencode", {"mcp", "list"});
  std::cout << "opencode mcp list (dead command):\n" << failed.out << failed.err;
  EXPECT_NE(failed.out.find("failed"), std::string::npos) << failed;
  ASSERT_EQ(read_text(file), mine) << "OpenCode rewrote the file itself";
  const BinaryResult doctor = kestrova({"doctor", "--json"});
  const Json report = json::parse(doctor.out);
  const std::string issues = json::dump(report["issues"]);
  std::cout << "doctor: " << issues << "\n";
  EXPECT_NE(issues.find("opencode: the registered command /gone/bin/kestrova does not exist"),
            std::string::npos)
      << issues;

  const BinaryResult repair = kestrova({"setup", "--cli", "opencode"});
  std::cout << "kestrova setup:\n" << repair.out;
  ASSERT_TRUE(repair.ok()) << repair;
  const std::string mended = read_text(file);
  std::cout << "opencode.jsonc after setup:\n" << mended;
  EXPECT_NE(mended.find("  // my OpenCode settings\r\n"), std::string::npos) << mended;
  EXPECT_NE(mended.find("}, // ours\r\n"), std::string::npos) << mended;
  for (std::size_t at = mended.find('\n'); at != std::string::npos; at = mended.find('\n', at + 1))
    EXPECT_EQ(mended[at - 1], '\r') << mended;
  const BinaryResult listed = cli("opencode", {"mcp", "list"});
  std::cout << "opencode mcp list:\n" << listed.out;
  EXPECT_TRUE(listed.ok()) << listed;
  const std::size_t line = listed.out.find("kestrova");
  ASSERT_NE(line, std::string::npos) << listed;
  const std::string rest = listed.out.substr(line, listed.out.find('\n', line) - line);
  EXPECT_NE(rest.find("connected"), std::string::npos) << listed;
}

}  // namespace
}  // namespace kestrova::testing
