// A home on a read-only mount (a backup mounted for a look, a container's
// read-only bind): every read answers as it does on the writable home, warm
// or cold, and every call that must write says that the home is read-only.
// Root ignores file modes, so the home is made read-only by a bind mount in
// a private mount namespace.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/base/text.hpp"
#include "support/harness.hpp"
#include "support/mcp_client.hpp"
#include "support/mount_namespace.hpp"

namespace kestrova::testing {
namespace {

namespace stdfs = std::filesystem;
using json::Json;

class ReadOnlyHome : public HomeTest {
 protected:
  void SetUp() override {
    cli_.print("fake-agent", "finished the task\n");
    cli_.print("fail-agent", "Error: not logged in\n", 1);
    home().write("dispatch/agents.json",
                 R"({"agents": [{"name": "fake", "bin": "fake-agent", "input": "stdin"},
                                {"name": "failer", "bin": "fail-agent", "input": "stdin"}]})");
    ASSERT_FALSE(run_binary("kestrova-dispatch", {"run", "fake", "a job"}).timed_out);
    ASSERT_FALSE(run_binary("kestrova-dispatch", {"run", "failer", "a failing job"}).timed_out);
  }

  // What the server answers `calls` (tools/call name and arguments), one
  // fresh server per home, in the mount namespace when `read_only`.
  std::vector<Json> server_answers(const std::vector<Json>& calls, bool read_only) {
    std::string input =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\n";
    for (std::size_t i = 0; i < calls.size(); ++i) {
      input += json::dump(Json{{"jsonrpc", "2.0"},
                               {"id", i + 1},
                               {"method", "tools/call"},
                               {"params", calls[i]}},
                          json::compact()) +
               "\n";
    }
    const process::RunResult r =
        run({kestrova_binary().string(), "-m", "kestrova.server"}, read_only, input);
    std::vector<Json> out(calls.size());
    for (const std::string& line : text::splitlines(r.out)) {
      std::optional<Json> message = json::try_parse(line);
      if (!message || !message->contains("id") || (*message)["id"] == 0) continue;
      out[(*message)["id"].get<std::size_t>() - 1] = (*message)["result"];
    }
    return out;
  }

  process::RunResult run(const std::vector<std::string>& argv, bool read_only,
                         const std::string& input = "") {
    process::RunOptions options;
    options.env = env();
    options.cwd = home().root().string();
    options.input = input;
    options.timeout = std::chrono::seconds(120);
    if (!read_only) return process::run(argv, options);
    return run_with_read_only_dir(home().root().string(), argv, options);
  }

  FakeCli cli_;
};

// The text of a tool's answer.
std::string text_of(const Json& result) {
  return result.is_object() ? result["content"][0].value("text", "") : json::dump(result);
}

TEST_F(ReadOnlyHome, ReadsAnswerAndWritesSayTheHomeIsReadOnly) {
  if (!can_unshare_mounts()) GTEST_SKIP() << kNoMountNamespace;
  const std::vector<Json> reads = {
      {{"name", "get_sync_context"}, {"arguments", {{"agent_name", "dispatch"}}}},
      {{"name", "fleet_snapshot"}, {"arguments", {{"agent_name", "dispatch"}}}},
      {{"name", "supervision"}, {"arguments", {{"action", "list"}, {"agent_name", "dispatch"}}}},
      {{"name", "events"}, {"arguments", {{"action", "poll"}, {"agent_name", "dispatch"}}}},
      {{"name", "health"}, {"arguments", Json::object()}},
  };
  const std::vector<Json> writes = {
      {{"name", "update_focus"},
       {"arguments",
        {{"agent_name", "dispatch"}, {"project", "p"}, {"branch", "b"}, {"focus", "f"}}}},
      {{"name", "events"},
       {"arguments",
        {{"action", "publish"},
         {"agent_name", "dispatch"},
         {"event_type", "x"},
         {"payload", Json::object()}}}},
  };
  for (const bool warm : {true, false}) {
    SCOPED_TRACE(warm ? "warm caches" : "no cache or lock file");
    // Every cache and lock file made by the calls themselves, or none at all.
    const std::vector<Json> expected = server_answers(reads, false);
    const process::RunResult status =
        run({(binary_dir() / "kestrova-dispatch").string(), "status"}, false);
    ASSERT_EQ(status.exit_code, 0) << status.err;
    if (!warm) {
      for (const auto& entry : stdfs::directory_iterator(home().home() / ".locks")) {
        stdfs::remove(entry.path());
      }
      for (const char* name : {"jobs-listing", "fleet-listing", "jobs-journal", "jobs-clock"}) {
        stdfs::remove(home().dispatch_home() / name);
      }
      stdfs::remove(home().home() / "events.jsonl.outcome-index");
    }

    const process::RunResult ro_status =
        run({(binary_dir() / "kestrova-dispatch").string(), "status"}, true);
    EXPECT_EQ(ro_status.exit_code, 0) << ro_status.err;
    EXPECT_EQ(ro_status.out, status.out);
    const process::RunResult fleet = run({kestrova_binary().string(), "fleet"}, true);
    EXPECT_EQ(fleet.exit_code, 0) << fleet.err;
    EXPECT_TRUE(json::try_parse(fleet.out)) << fleet.out;

    const std::vector<Json> answers = server_answers(reads, true);
    for (std::size_t i = 0; i < reads.size(); ++i) {
      SCOPED_TRACE(reads[i]["name"].get<std::string>());
      EXPECT_FALSE(answers[i].value("isError", false)) << text_of(answers[i]);
      EXPECT_EQ(answers[i]["content"].size(), expected[i]["content"].size());
    }
    // The outcomes of both jobs, unread, as on the writable home.
    const std::optional<Json> inbox = json::try_parse(text_of(answers[2]));
    ASSERT_TRUE(inbox) << text_of(answers[2]);
    EXPECT_EQ((*inbox)["count"], 2) << text_of(answers[2]);

    for (const Json& answer : server_answers(writes, true)) {
      const std::string said = text_of(answer);
      EXPECT_TRUE(answer.value("isError", false)) << said;
      // A writer is refused at its lock, before it reads what it would change.
      EXPECT_NE(said.find("the lock folder " + home().home().string() + "/.locks is read-only"),
                std::string::npos)
          << said;
    }
  }
}

}  // namespace
}  // namespace kestrova::testing
