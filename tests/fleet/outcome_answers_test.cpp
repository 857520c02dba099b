// The outcome answers (`supervision` list, `fleet_snapshot`, `kestrova fleet`)
// of the real binary, read through the outcome index beside the event log,
// after each change a user or a tool makes to the log or to the index: each
// must equal the answer from a copy of the home without the index.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kestrova/base/fs.hpp"
#include "kestrova/base/json.hpp"
#include "support/harness.hpp"
#include "support/mcp_client.hpp"

namespace kestrova::testing {
namespace {

using json::Json;
namespace fs = kestrova::fs;

class OutcomeAnswers : public HomeTest {
 protected:
  void SetUp() override {
    cli_.print("fake-agent", "done\n");
    home().write("dispatch/agents.json",
                 R"({"agents": [{"name": "fake", "bin": "fake-agent", "input": "stdin"}]})");
  }

  stdfs::path log() { return home().home() / "events.jsonl"; }
  stdfs::path index() { return home().home() / "events.jsonl.outcome-index"; }

  // A job run to its end by the task runner, which publishes its outcome.
  void run_job(const std::string& task) {
    const BinaryResult run =
        run_binary("kestrova-dispatch", {"run", "fake", task, "--memory-mode", "off"});
    ASSERT_TRUE(run.ok()) << run;
  }

  // An event of `pad` padding bytes published by an agent through the server.
  void publish(McpClient& server, std::size_t pad) {
    const Json answer = server.call_ok("events", {{"action", "publish"},
                                                  {"agent_name", "noise"},
                                                  {"event_type", "note.added"},
                                                  {"payload", {{"pad", std::string(pad, 'x')}}}});
    ASSERT_EQ(answer["ok"], true) << json::dump(answer);
  }

  // How far the index says it has read the log.
  std::uint64_t indexed_length() {
    const std::string text = read_text(index());
    const std::size_t at = text.rfind("\n@");
    EXPECT_NE(at, std::string::npos) << text;
    return std::stoull(text.substr(at + 2));
  }

  // Publishes events until the log is exactly `target` bytes long, so that a
  // line ends where the index stopped reading the log it replaced.
  void grow_log_to(McpClient& server, std::uint64_t target) {
    for (int step = 0; step < 50; ++step) {
      const std::uint64_t size = stdfs::file_size(log());
      ASSERT_LE(size, target) << "past the length to reach";
      if (size == target) return;
      publish(server, 0);
      const std::uint64_t empty_line = stdfs::file_size(log()) - size;
      const std::uint64_t left = target - stdfs::file_size(log());
      // A padded event is its empty form plus the padding; what is too short
      // for one waits for the next round (a bigger number may be one byte more).
      if (left >= empty_line + 8) {
        publish(server, std::min<std::uint64_t>(left - empty_line, 200 * 1024));
      }
    }
    FAIL() << "the log did not reach " << target << " bytes";
  }

  // The three outcome answers, through `server` and a fresh `kestrova fleet`.
  struct Answers {
    Json inbox, snapshot, fleet;
  };
  Answers answers(McpClient& server, const EnvMap& env) {
    Answers a;
    a.inbox = server.call_ok("supervision",
                             {{"action", "list"}, {"agent_name", "dispatch"}, {"limit", 200}});
    a.snapshot = server.call_ok("fleet_snapshot", {{"agent_name", "dispatch"}, {"limit", 200}})
                     .value("unread_outcomes", Json());
    BinaryOptions options;
    options.env = env;
    const BinaryResult fleet = run_binary("kestrova", {"fleet", "--limit", "200"}, options);
    EXPECT_TRUE(fleet.ok()) << fleet;
    a.fleet = fleet.ok() ? json::parse(fleet.out).value("unread_outcomes", Json()) : Json();
    return a;
  }

  // The answers from a copy of the home and dispatch home without the index.
  Answers from_scratch() {
    const stdfs::path copy = home().root() / "scratch";
    fs::remove_tree(copy);
    for (const char* part : {"home", "dispatch"}) {
      for (auto it = stdfs::recursive_directory_iterator(home().root() / part);
           it != stdfs::recursive_directory_iterator(); ++it) {
        const stdfs::path to = copy / part / stdfs::relative(it->path(), home().root() / part);
        if (it->is_directory()) {
          stdfs::create_directories(to);
        } else if (it->is_regular_file() && it->path() != index()) {
          stdfs::create_directories(to.parent_path());
          stdfs::copy_file(it->path(), to);
        }
      }
    }
    const EnvMap env = home().env_with({{"KESTROVA_HOME", (copy / "home").string()},
                                        {"AGENT_DISPATCH_HOME", (copy / "dispatch").string()}});
    McpClient server(env);
    server.initialize();
    Answers a = answers(server, env);
    server.finish();
    return a;
  }

  FakeCli cli_;
};

// One server keeps running through every change, as an orchestrator's does;
// `kestrova fleet` is a fresh process each time.
TEST_F(OutcomeAnswers, EveryChangeToTheLogOrTheIndexLeavesTheAnswersOfACopyWithoutTheIndex) {
  McpClient server;
  server.initialize();
  for (int i = 0; i < 3; ++i) run_job("first task " + std::to_string(i));
  publish(server, 70 * 1024);
  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  const Change changes[] = {
      // Ends with an event without a correlation id, as the log is before each
      // change below: the last bytes of such lines are all alike.
      {"more events and a job",
       [&] {
         run_job("another task");
         publish(server, 100);
       }},
      {"rotation by copy and truncate, grown back to the indexed length",
       [&] {
         const std::uint64_t indexed = indexed_length();
         stdfs::copy_file(log(), log().string() + ".1", stdfs::copy_options::overwrite_existing);
         ASSERT_EQ(::truncate(log().c_str(), 0), 0);
         // The new outcome lands where the index names none.
         publish(server, 10);
         run_job("after the rotation");
         grow_log_to(server, indexed);
       }},
      {"removed and made again (the inode number given back), grown back to the indexed length",
       [&] {
         const std::uint64_t indexed = indexed_length();
         // The file system mostly gives the freed inode number to the next
         // file made; a few tries make that likely, as a user meets it.
         struct stat old {};
         ASSERT_EQ(::stat(log().c_str(), &old), 0);
         for (int attempt = 0; attempt < 20; ++attempt) {
           stdfs::remove(log());
           publish(server, 20);
           struct stat now {};
           if (::stat(log().c_str(), &now) == 0 && now.st_ino == old.st_ino) break;
         }
         run_job("after the removal");
         grow_log_to(server, indexed);
       }},
      {"two outcomes' lines swapped in place between the places the index checks",
       [&] {
         run_job("the first of a swapped pair");
         run_job("the second of a swapped pair");
         // Far enough from the end that the swap lies outside what the index
         // checks of the log, which it has read by now.
         publish(server, 4 * 1024);
         server.call_ok("supervision", {{"action", "list"}, {"agent_name", "dispatch"}});
         std::vector<std::string> lines;
         const std::string before = read_text(log());
         for (std::size_t at = 0, end; at < before.size(); at = end + 1) {
           end = before.find('\n', at);
           if (end == std::string::npos) end = before.size();
           lines.push_back(before.substr(at, end - at));
         }
         std::vector<std::size_t> outcomes;
         for (std::size_t i = 0; i < lines.size(); ++i)
           if (lines[i].find("\"job.completed\"") != std::string::npos) outcomes.push_back(i);
         ASSERT_GE(outcomes.size(), 2u);
         std::swap(lines[outcomes[outcomes.size() - 2]], lines[outcomes.back()]);
         std::string text;
         for (const std::string& line : lines) text += line + "\n";
         // Written over the same file, as an editor that saves in place does.
         fs::Fd fd(::open(log().c_str(), O_WRONLY | O_CLOEXEC));
         ASSERT_EQ(::pwrite(fd.get(), text.data(), text.size(), 0),
                   static_cast<ssize_t>(text.size()));
       }},
      {"one byte of the index damaged",
       [&] {
         run_job("before the damage");
         std::string text = read_text(index());
         // Where the last entry says its line starts: a damaged place would
         // hide that outcome.
         const std::size_t coverage = text.rfind("\n@");
         ASSERT_NE(coverage, std::string::npos) << text;
         const std::size_t digit = text.rfind(' ', coverage) + 1;
         text[digit] = text[digit] == '9' ? '1' : static_cast<char>(text[digit] + 1);
         fs::Fd fd(::open(index().c_str(), O_WRONLY | O_CLOEXEC));
         ASSERT_EQ(::pwrite(fd.get(), text.data(), text.size(), 0),
                   static_cast<ssize_t>(text.size()));
       }},
      {"the index made a huge sparse file",
       [&] { ASSERT_EQ(::truncate(index().c_str(), off_t{8} << 30), 0); }},
      {"a FIFO in place of the index",
       [&] {
         stdfs::remove(index());
         ASSERT_EQ(::mkfifo(index().c_str(), 0600), 0);
       }},
      {"a hundred reads that each find new bytes",
       [&] {
         run_job("before the reads");
         for (int i = 0; i < 100; ++i) {
           publish(server, 70 * 1024);
           server.call_ok("supervision", {{"action", "list"}, {"agent_name", "dispatch"}});
         }
         // Its coverage lines are compacted away: it does not grow with reads.
         EXPECT_LT(stdfs::file_size(index()), 8u * 1024);
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    change.apply();
    if (::testing::Test::HasFatalFailure()) return;
    const Answers kept = answers(server, env());
    const Answers scratch = from_scratch();
    EXPECT_EQ(kept.inbox, scratch.inbox) << change.name;
    EXPECT_EQ(kept.snapshot, scratch.snapshot) << change.name;
    EXPECT_EQ(kept.fleet, scratch.fleet) << change.name;
    EXPECT_GT(kept.inbox.value("count", 0), 0) << change.name;
    // Every answer is read through an index, made again where it was not usable.
    EXPECT_TRUE(fs::is_real_file(index())) << change.name;
  }
  server.finish();
}

}  // namespace
}  // namespace kestrova::testing
