// The remote tools of the real server against a remote that never answers: the
// other calls keep being served, and when the client leaves, the hanging ssh
// or scp ends at once and no other starts.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrova/base/fs.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/text.hpp"
#include "support/eventually.hpp"
#include "support/harness.hpp"
#include "support/mcp_client.hpp"

namespace kestrova::testing {
namespace {

using kestrova::testing::eventually;
using kestrova::testing::process_alive;

using json::Json;

struct RemoteCall {
  const char* name;
  const char* tool;
  Json args;
  bool queued_fact;  // a fact waits in the offline queue before the call
};

struct Leaving {
  const char* name;
  int signal;  // 0: the client closes the server's input
};

class HangingRemote : public HomeTest,
                      public ::testing::WithParamInterface<std::tuple<RemoteCall, Leaving>> {
 protected:
  HangingRemote() {
    // The reachability probe answers; every other ssh and every scp hangs
    // with a child of its own, after noting both ids.
    const std::string hang = "sleep 300 &\necho \"$$ $!\" >> '" + starts().string() + "'\nwait\n";
    cli_.write("ssh", "case \"$*\" in *' echo 1') echo 1; exit 0;; esac\ncat > /dev/null\n" + hang);
    cli_.write("scp", hang);
    home().set_env("KESTROVA_SSH_HOST", "remote.invalid");
    home().set_env("KESTROVA_REMOTE_ROOT", "/srv/kestrova");
    home().set_env("KESTROVA_SSH_BIN", (cli_.bin_dir() / "ssh").string());
  }

  stdfs::path starts() { return home().root() / "remote-starts"; }
  std::vector<std::string> started() {
    return text::split_whitespace(fs::read_file_if_exists(starts()).value_or(""));
  }
  std::vector<Json> queue() { return read_jsonl(home().home() / "offline_queue.jsonl"); }

  FakeCli cli_;
};

TEST_P(HangingRemote, OtherCallsGoOnAndLeavingEndsTheRemoteAtOnce) {
  const auto& [remote, leaving] = GetParam();
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer defers a signal's handler until the thread it interrupted
  // leaves its system call, and the server's read of its input restarts.
  if (leaving.signal != 0) GTEST_SKIP() << "stop signals are deferred under ThreadSanitizer";
#endif
  if (remote.queued_fact) {
    home().write("home/offline_queue.jsonl",
                 json::dump(Json{{"fact_id", "f1"},
                                 {"agent", "codex"},
                                 {"entity", "repo"},
                                 {"attribute", "a"},
                                 {"text", "t"},
                                 {"timestamp", "2026-01-01T00:00:00+00:00"}}) +
                     "\n");
  }
  McpClient c;
  c.initialize();
  c.send(Json{{"jsonrpc", "2.0"},
              {"id", 50},
              {"method", "tools/call"},
              {"params", {{"name", remote.tool}, {"arguments", remote.args}}}});
  ASSERT_TRUE(eventually([&] { return started().size() == 2; })) << "the remote step hangs";
  // Another call answers while the remote one still hangs.
  Json health = c.call_ok("health", Json::object());
  EXPECT_EQ(health["ok"], true) << health;
  const std::vector<std::string> ids = started();
  for (const std::string& id : ids) EXPECT_TRUE(process_alive(std::stoi(id))) << id;

  if (leaving.signal != 0) {
    ::kill(c.pid(), leaving.signal);
    ASSERT_TRUE(eventually([&] { return !process_alive(c.pid()); }));
  }
  BinaryResult end = c.finish();
  EXPECT_FALSE(end.timed_out);
  EXPECT_EQ(end.exit_code, 0) << end.err;
  for (const std::string& id : ids)
    EXPECT_TRUE(eventually([&] { return !process_alive(std::stoi(id)); }));
  // The server has ended, and started nothing after the first remote step
  // was ended.
  EXPECT_EQ(started(), ids);
  // Nothing is lost: a fact that was not sent is in the offline queue.
  if (remote.queued_fact || std::string(remote.tool) == "queue_durable_fact") {
    std::vector<Json> waiting = queue();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0]["entity"], "repo");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Remote, HangingRemote,
    ::testing::Combine(
        ::testing::Values(
            RemoteCall{"SyncContextRefresh",
                       "get_sync_context",
                       {{"agent_name", "codex"}, {"refresh_remote", true}},
                       false},
            RemoteCall{
                "QueueFact",
                "queue_durable_fact",
                {{"agent_name", "codex"}, {"entity", "repo"}, {"attribute", "a"}, {"text", "t"}},
                false},
            RemoteCall{"SyncFacts", "sync_offline_facts", {{"agent_name", "codex"}}, true},
            RemoteCall{"PullTruth", "pull_truth", {{"agent_name", "codex"}}, false}),
        ::testing::Values(Leaving{"EndOfInput", 0}, Leaving{"Sigterm", SIGTERM})),
    [](const auto& param_info) {
      return std::string(std::get<0>(param_info.param).name) + std::get<1>(param_info.param).name;
    });

// health's forced probe against a remote that hangs runs beside the other
// calls: a local get_sync_context and list sent while it hangs answer first,
// the sync context from the cache as it stands, and a second health answers
// with the first once the remote does. (That callers at once share one run of
// ssh is shown in the probe's own tests.)
class HangingProbe : public HomeTest {};

TEST_F(HangingProbe, AHangingHealthProbeHoldsUpNoLocalCall) {
  FakeCli cli;
  const stdfs::path starts = home().root() / "probe-starts";
  const stdfs::path release = home().root() / "release";
  cli.write("ssh", "echo $$ >> '" + starts.string() + "'\nwhile [ ! -e '" + release.string() +
                       "' ]; do sleep 0.05; done\necho 1\n");
  home().set_env("KESTROVA_SSH_HOST", "remote.invalid");
  home().set_env("KESTROVA_REMOTE_ROOT", "/srv/kestrova");
  home().set_env("KESTROVA_SSH_BIN", (cli.bin_dir() / "ssh").string());
  home().set_env("KESTROVA_SSH_TIMEOUT", "60");
  McpClient c;
  c.initialize();
  const auto call_line = [](int id, const std::string& tool, const Json& arguments) {
    return Json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", tool}, {"arguments", arguments}}}};
  };
  c.send(call_line(50, "health", Json::object()));
  ASSERT_TRUE(eventually([&] { return fs::read_file_if_exists(starts).has_value(); }));
  c.send(call_line(51, "health", Json::object()));
  // Each local call's answer is the next line: nothing waits for the probe.
  c.send(call_line(52, "get_sync_context", {{"agent_name", "codex"}}));
  std::optional<Json> sync = c.next();
  ASSERT_TRUE(sync.has_value());
  ASSERT_EQ((*sync)["id"], 52) << json::dump(*sync);
  const Json& status = (*sync)["result"]["structuredContent"]["remote_status"];
  EXPECT_EQ(status["status"], "unknown");
  EXPECT_EQ(status["reason"], "probe_in_progress");
  c.send(call_line(53, "list", {{"kind", "agents"}}));
  std::optional<Json> listed = c.next();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ((*listed)["id"], 53) << json::dump(*listed);
  EXPECT_EQ((*listed)["result"]["isError"], false);

  write_text(release, "");
  std::map<long long, Json> health;
  while (health.size() < 2) {
    std::optional<Json> answer = c.next();
    ASSERT_TRUE(answer.has_value());
    health[(*answer)["id"].get<long long>()] = (*answer)["result"]["structuredContent"];
  }
  for (const auto& [id, out] : health) {
    EXPECT_EQ(out["remote_status"]["status"], "online") << id;
    EXPECT_EQ(out["remote_online"], true) << id;
  }
  EXPECT_EQ(c.finish().exit_code, 0);
}

}  // namespace
}  // namespace kestrova::testing
