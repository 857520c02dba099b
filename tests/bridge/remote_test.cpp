// The SSH transport and the reachability probe, against a fake ssh program.
#include "kestrova/bridge/remote.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "kestrova/base/errors.hpp"
#include "support/eventually.hpp"
#include "support/harness.hpp"

namespace kestrova::bridge {
namespace {

using json::Json;
using testing::FakeCli;
using testing::FakeScript;
using V = std::vector<std::string>;

class Remote : public testing::HomeTest {
 protected:
  Remote()
      : testing::HomeTest(testing::TempHomeOptions{
            .env = {{"KESTROVA_SSH_HOST", "vps.example"}, {"KESTROVA_REMOTE_ROOT", "/srv/kv"}}}) {
    use({});
    detail::reset_remote_cache();
  }
  ~Remote() override { detail::reset_remote_cache(); }

  // Rebuilds the settings with the fake ssh and `changes`.
  void use(const std::map<std::string, std::string>& changes) {
    home().set_env("KESTROVA_SSH_BIN", ssh_path().string());
    for (const auto& [k, v] : changes) home().set_env(k, v);
    home().install_settings();
  }
  testing::stdfs::path ssh_path() { return home().bin_dir() / "ssh"; }
  void fake_ssh(const FakeScript& script_spec) { cli_.add("ssh", script_spec); }
  std::size_t ssh_calls() { return cli_.calls("ssh").size(); }

  FakeCli cli_;
};

TEST_F(Remote, ScriptGoesToBashOnTheHostWithLfLineEnds) {
  fake_ssh({.out = "a\r\nb", .err = "bad \xff", .exit_code = 3});
  ProcessResult r = ssh_script("set -euo pipefail\r\necho 1\recho 2\n", 5);
  EXPECT_EQ(r.args, (V{ssh_path().string(), "-o", "BatchMode=yes", "-o", "ConnectTimeout=10",
                       "vps.example", "bash", "-s"}));
  EXPECT_EQ(r.returncode, 3);
  EXPECT_EQ(r.stdout_text, "a\r\nb") << "script outputs keep their line ends";
  EXPECT_EQ(r.stderr_text, "bad \xef\xbf\xbd");
  auto calls = cli_.calls("ssh");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].input, "set -euo pipefail\necho 1\necho 2\n");
  EXPECT_EQ(calls[0].args,
            (V{"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "vps.example", "bash", "-s"}));
}

TEST_F(Remote, RunReadsUniversalNewlinesAndReportsTimeOutsAndMissingPrograms) {
  fake_ssh({.out = "x\r\ny\rz", .exit_code = 1});
  ProcessResult r = run({ssh_path().string(), "q"});
  EXPECT_EQ(r.returncode, 1);
  EXPECT_EQ(r.stdout_text, "x\ny\nz");
  fake_ssh({.sleep_seconds = 30, .record = false});
  EXPECT_THROW(run({ssh_path().string()}, 0.2), LockTimeout);
  EXPECT_THROW(run({(home().root() / "no-such-ssh").string()}), OsError);
}

TEST_F(Remote, UnsafeHostStartsNothing) {
  fake_ssh({});
  use({{"KESTROVA_SSH_HOST", "-oProxyCommand=touch x"}});
  EXPECT_THROW(ssh_script("echo 1\n"), InvalidArgument);
  Json status = get_remote_status(true);
  EXPECT_EQ(status["status"], "offline");
  EXPECT_EQ(ssh_calls(), 0u);
}

TEST_F(Remote, NotConfiguredAnswersWithoutProbing) {
  fake_ssh({});
  use({{"KESTROVA_REMOTE_ROOT", ""}});
  for (bool force : {false, true}) {
    EXPECT_EQ(json::dump(get_remote_status(force)),
              R"({"status": "unknown", "reason": "remote_not_configured", "checked_at": 0.0, )"
              R"("duration": 0.0, "cache_age": 0.0})");
    EXPECT_FALSE(check_remote_online(force));
  }
  EXPECT_EQ(ssh_calls(), 0u);
}

TEST_F(Remote, ProbeIsCachedForTheTtlUnlessForced) {
  fake_ssh({.out = "1\n"});
  use({{"KESTROVA_REMOTE_CACHE_TTL", "1000"}});
  Json first = get_remote_status();
  EXPECT_EQ(first["status"], "online");
  EXPECT_EQ(first["reason"], "ok");
  EXPECT_EQ(first["cache_age"], 0.0);
  EXPECT_GT(first["checked_at"].get<double>(), 0.0);
  auto calls = cli_.calls("ssh");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args,
            (V{"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "vps.example", "echo", "1"}));
  Json second = get_remote_status();
  EXPECT_EQ(second["checked_at"], first["checked_at"]);
  EXPECT_GE(second["cache_age"].get<double>(), 0.0);
  EXPECT_TRUE(check_vps_online());
  EXPECT_EQ(ssh_calls(), 1u);
  EXPECT_TRUE(check_remote_online(true));
  EXPECT_EQ(ssh_calls(), 2u);
  use({{"KESTROVA_REMOTE_CACHE_TTL", "0"}});
  get_remote_status();
  get_remote_status();
  EXPECT_EQ(ssh_calls(), 4u);
}

// The server's serial executor never waits on the remote: there a status
// past its TTL is answered from the cache as it stands, and other threads
// still probe.
TEST_F(Remote, AThreadThatMustNotWaitAnswersFromTheCacheAsItStands) {
  fake_ssh({.out = "1\n"});
  use({{"KESTROVA_REMOTE_CACHE_TTL", "0"}});
  const Json probed = get_remote_status();
  ASSERT_EQ(ssh_calls(), 1u);
  Json answered, forced;
  std::thread([&] {
    forbid_probes_on_this_thread();
    answered = get_remote_status(false, false);
    forced = get_remote_status(true);
  }).join();
  EXPECT_EQ(answered["status"], "online");
  EXPECT_EQ(answered["checked_at"], probed["checked_at"]);
  // A forced probe is asked for on purpose, and runs.
  EXPECT_EQ(ssh_calls(), 2u);
  EXPECT_EQ(forced["status"], "online");
  get_remote_status();
  EXPECT_EQ(ssh_calls(), 3u);
}

TEST_F(Remote, OfflineReasons) {
  struct Row {
    FakeScript ssh;
    std::string reason;
  };
  std::string long_line(250, 'x');
  std::vector<Row> rows = {
      {{.exit_code = 255}, "ssh_auth_or_timeout"},
      {{.err = "  \n ", .exit_code = 255}, "ssh_auth_or_timeout"},
      {{.err = "debug one\nssh: connect to host vps.example port 22: refused\n", .exit_code = 255},
       "ssh_auth_or_timeout: ssh: connect to host [SSH_HOST] port 22: refused"},
      {{.err = "first\n" + long_line + "\n", .exit_code = 255},
       "ssh_auth_or_timeout: " + long_line.substr(0, 200)},
      {{.exit_code = 1}, "exit_code_1"},
      {{.err = "cat /srv/kv/x: nope", .exit_code = 2}, "exit_code_2: cat [REMOTE_ROOT][PATH] nope"},
  };
  for (const Row& r : rows) {
    fake_ssh(r.ssh);
    Json status = get_remote_status(true);
    EXPECT_EQ(status["status"], "offline") << r.reason;
    EXPECT_EQ(status["reason"], r.reason);
  }
  use({{"KESTROVA_SSH_BIN", (home().root() / "missing/ssh").string()}});
  EXPECT_EQ(get_remote_status(true)["reason"], "os_error");
  EXPECT_FALSE(check_remote_online(true));
}

TEST_F(Remote, ProbeGivesUpAfterTheConnectTimeOutPlusItsGrace) {
  fake_ssh({.sleep_seconds = 30, .record = false});
  use({{"KESTROVA_SSH_TIMEOUT", "0"}});
  detail::set_probe_grace_seconds(0.3);
  Json status = get_remote_status(true);
  detail::set_probe_grace_seconds(2.0);
  EXPECT_EQ(status["status"], "offline");
  EXPECT_EQ(status["reason"], "timeout");
  EXPECT_GE(status["duration"].get<double>(), 0.25);
}

TEST_F(Remote, BareSshIsFoundOnPath) {
  fake_ssh({.out = "1\n"});
  use({{"KESTROVA_SSH_BIN", ""}});
  testing::ScopedEnv env;
  env.set("PATH", home().bin_dir().string() + ":/usr/bin:/bin");
  EXPECT_TRUE(check_remote_online(true));
  auto calls = cli_.calls("ssh");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args.back(), "1");
}

TEST_F(Remote, ClientProgramChoice) {
  std::string ssh = ssh_path().string();
  use({{"KESTROVA_SSH_BIN", "  " + ssh + " "}});
  EXPECT_EQ(resolve_openssh_tool("ssh"), ssh);
  EXPECT_EQ(resolve_openssh_tool("scp"), "scp") << "no sibling yet";
  cli_.write("scp", "exit 0\n");
  EXPECT_EQ(resolve_openssh_tool("scp"), (home().bin_dir() / "scp").string());
  cli_.write("ssh.exe", "exit 0\n");
  cli_.write("scp.exe", "exit 0\n");
  use({{"KESTROVA_SSH_BIN", (home().bin_dir() / "ssh.exe").string()}});
  EXPECT_EQ(resolve_openssh_tool("scp"), (home().bin_dir() / "scp.exe").string());
  use({{"KESTROVA_SSH_BIN", ""}});
  EXPECT_EQ(resolve_openssh_tool("ssh"), "ssh");
  EXPECT_EQ(resolve_openssh_tool("scp"), "scp");
}

TEST_F(Remote, EnvironmentFileLines) {
  EXPECT_EQ(maybe_source_env(),
            "\nif [ -f config/parlowen.env ]; then\n  set -a\n  # shellcheck disable=SC1090\n"
            "  source config/parlowen.env\n  set +a\nfi\n");
  use({{"KESTROVA_REMOTE_ENV_FILE", "my env's"}});
  EXPECT_EQ(maybe_source_env(),
            "\nif [ -f 'my env'\"'\"'s' ]; then\n  set -a\n  # shellcheck disable=SC1090\n"
            "  source 'my env'\"'\"'s'\n  set +a\nfi\n");
  use({{"KESTROVA_REMOTE_ENV_FILE", ""}});
  EXPECT_EQ(maybe_source_env(), "");
  EXPECT_EQ(remote_not_configured_error(),
            "Remote sync is not configured. Set KESTROVA_SSH_HOST and KESTROVA_REMOTE_ROOT (see "
            ".env.example).");
}

// Probes asked for at once share one run of ssh: the forced ones wait for it
// and take its answer, and one that need not wait answers from the cache at
// once. A caller whose call ends stops waiting; a probe cut short by its own
// call's end says nothing of the remote, so the callers waiting for it probe
// again.
TEST_F(Remote, ProbesAtOnceShareTheOneInFlight) {
  const testing::stdfs::path release = home().root() / "release";
  fake_ssh({.body = "while [ ! -e '" + release.string() + "' ]; do sleep 0.02; done\necho 1\n"});
  const auto forced = [] { return get_remote_status(true); };
  std::vector<std::future<Json>> sharing;
  sharing.push_back(std::async(std::launch::async, forced));
  ASSERT_TRUE(testing::eventually([&] { return ssh_calls() == 1; }));
  for (int i = 0; i < 2; ++i) sharing.push_back(std::async(std::launch::async, forced));
  std::stop_source ended;
  auto leaving = std::async(std::launch::async, [&] {
    StopScope scope(ended.get_token());
    return get_remote_status(true);
  });
  ASSERT_TRUE(testing::eventually([] { return detail::probe_callers_waiting() == 3; }));
  Json meanwhile = get_remote_status(false, false);
  EXPECT_EQ(meanwhile["status"], "unknown");
  EXPECT_EQ(meanwhile["reason"], "probe_in_progress");
  ended.request_stop();
  EXPECT_EQ(leaving.get()["reason"], "os_error");
  testing::write_text(release, "");
  std::vector<Json> answers;
  for (auto& f : sharing) answers.push_back(f.get());
  for (const Json& a : answers) {
    EXPECT_EQ(a["status"], "online");
    EXPECT_EQ(a["checked_at"], answers[0]["checked_at"]);
  }
  EXPECT_EQ(ssh_calls(), 1u);
  EXPECT_EQ(get_remote_status(false, false)["checked_at"], answers[0]["checked_at"]);

  testing::stdfs::remove(release);
  std::stop_source cut;
  auto runner = std::async(std::launch::async, [&] {
    StopScope scope(cut.get_token());
    return get_remote_status(true);
  });
  ASSERT_TRUE(testing::eventually([&] { return ssh_calls() == 2; }));
  auto joiner = std::async(std::launch::async, forced);
  ASSERT_TRUE(testing::eventually([] { return detail::probe_callers_waiting() == 1; }));
  cut.request_stop();
  EXPECT_EQ(runner.get()["reason"], "os_error");
  ASSERT_TRUE(testing::eventually([&] { return ssh_calls() == 3; })) << "the joiner probes anew";
  testing::write_text(release, "");
  EXPECT_EQ(joiner.get()["status"], "online");
  EXPECT_EQ(ssh_calls(), 3u);
}

}  // namespace
}  // namespace kestrova::bridge
