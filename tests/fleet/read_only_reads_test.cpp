// Every read of a home that cannot be written: the home (KESTROVA_HOME), the
// dispatch home (AGENT_DISPATCH_HOME) or both made read-only by a read-only
// mount (a private mount namespace) or by their modes (`chmod -R a-w`), read
// as a normal user who owns them (root ignores modes). doctor, the
// dashboard, the fleet snapshot, the job listing, the session memory and the
// server's reads answer as they do on the writable home, and afterwards every
// file and mode is as the user left it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova/base/json.hpp"
#include "kestrova/base/process.hpp"
#include "kestrova/base/text.hpp"
#include "support/harness.hpp"
#include "support/mount_namespace.hpp"

namespace kestrova::testing {
namespace {

namespace stdfs = std::filesystem;
using json::Json;

constexpr unsigned kNobody = 65534;

enum class Unwritable { kMount, kModes };
enum class Which { kBoth, kHome, kDispatchHome };

struct Case {
  Unwritable how;
  Which which;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  const char* how = info.param.how == Unwritable::kMount ? "mount" : "modes";
  const char* which = info.param.which == Which::kBoth   ? "both_homes"
                      : info.param.which == Which::kHome ? "kestrova_home"
                                                         : "dispatch_home";
  return std::string(how) + "_" + which;
}

// Every entry under `root` with its owner, mode and, for files, its bytes.
std::map<std::string, std::string> snapshot(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    std::string value = std::to_string(st.st_uid) + ":" + std::to_string(st.st_mode & 07777);
    if (S_ISREG(st.st_mode)) value += ":" + read_text(entry.path());
    out[entry.path().string()] = value;
  }
  return out;
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool can_switch_user(const process::Environment& env) {
  if (::geteuid() != 0) return false;
  process::RunOptions options;
  options.env = env;
  options.timeout = std::chrono::seconds(30);
  try {
    // Through a shell, as the reads run: setpriv itself may still start a
    // program in a folder that user cannot enter, a shell started as that
    // user may not.
    const auto r =
        process::run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                      "/bin/sh", "-c", quoted(kestrova_binary().string()) + " --version"},
                     options);
    return r.exit_code == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// The server's initialize line and one tools/call line per call.
std::string server_input(const std::vector<Json>& calls) {
  std::string input =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n";
  for (std::size_t i = 0; i < calls.size(); ++i) {
    input +=
        json::dump(
            Json{{"jsonrpc", "2.0"}, {"id", i + 1}, {"method", "tools/call"}, {"params", calls[i]}},
            json::compact()) +
        "\n";
  }
  return input;
}

std::vector<Json> server_answers(const std::string& out, std::size_t count) {
  std::vector<Json> answers(count);
  for (const std::string& line : text::splitlines(out)) {
    std::optional<Json> message = json::try_parse(line);
    if (!message || !message->contains("id") || !(*message)["id"].is_number()) continue;
    const std::size_t id = (*message)["id"].get<std::size_t>();
    if (id >= 1 && id <= count) answers[id - 1] = (*message)["result"];
  }
  return answers;
}

std::string text_of(const Json& result) {
  return result.is_object() && result.contains("content") ? result["content"][0].value("text", "")
                                                          : json::dump(result);
}

class ReadOnlyReads : public HomeTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    cli_.print("fake-agent", "finished the task\n");
    cli_.print("fail-agent", "Error: not logged in\n", 1);
    home().write("dispatch/agents.json",
                 R"({"agents": [{"name": "fake", "bin": "fake-agent", "input": "stdin"},
                                {"name": "failer", "bin": "fail-agent", "input": "stdin"}]})");
    ASSERT_TRUE(run_binary("kestrova-dispatch", {"run", "fake", "a job"}).ok());
    ASSERT_FALSE(run_binary("kestrova-dispatch", {"run", "failer", "a failing job"}).timed_out);
  }

  std::vector<stdfs::path> homes() {
    switch (GetParam().which) {
      case Which::kHome:
        return {home().home()};
      case Which::kDispatchHome:
        return {home().dispatch_home()};
      case Which::kBoth:
        break;
    }
    return {home().home(), home().dispatch_home()};
  }

  // Runs the shell `script` where the homes cannot be written (or, with
  // `writable`, as it is).
  process::RunResult run_script(const std::string& script, const std::string& input,
                                bool writable) {
    process::RunOptions options;
    options.env = env();
    options.cwd = home().root().string();
    options.input = input;
    options.timeout = std::chrono::seconds(120);
    const std::vector<std::string> argv = {"/bin/sh", "-c", script};
    if (writable) return process::run(argv, options);
    if (GetParam().how == Unwritable::kModes) {
      std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};
      as_nobody.insert(as_nobody.end(), argv.begin(), argv.end());
      return process::run(as_nobody, options);
    }
    std::string setup;
    for (const stdfs::path& p : homes()) {
      setup += "mount --bind " + quoted(p.string()) + " " + quoted(p.string()) +
               "\nmount -o remount,bind,ro " + quoted(p.string()) + "\n";
    }
    return run_in_mount_namespace(setup, argv, options);
  }

  void make_read_only_by_modes() {
    for (const auto& entry : stdfs::recursive_directory_iterator(home().root())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    }
    ASSERT_EQ(::chown(home().root().c_str(), kNobody, kNobody), 0);
    for (const stdfs::path& p : homes()) {
      for (const auto& entry : stdfs::recursive_directory_iterator(p)) {
        if (!entry.is_symlink()) {
          stdfs::permissions(
              entry.path(),
              stdfs::perms::owner_write | stdfs::perms::group_write | stdfs::perms::others_write,
              stdfs::perm_options::remove);
        }
      }
      stdfs::permissions(p, stdfs::perms::owner_write, stdfs::perm_options::remove);
    }
  }

  void restore_writable() {
    for (const auto& entry : stdfs::recursive_directory_iterator(home().root())) {
      (void)::lchown(entry.path().c_str(), 0, 0);
      if (entry.is_directory() && !entry.is_symlink()) {
        stdfs::permissions(entry.path(), stdfs::perms::owner_all, stdfs::perm_options::add);
      }
    }
    (void)::chown(home().root().c_str(), 0, 0);
  }

  FakeCli cli_;
};

// One command line per read; the dashboard is started, asked for its page
// and stopped. Each read's exit status is printed after a marker line.
std::string reads_script(const std::string& tmp) {
  const std::string kestrova = quoted(kestrova_binary().string());
  const std::string dispatch = quoted((binary_dir() / "kestrova-dispatch").string());
  std::string s;
  auto read = [&](const std::string& name, const std::string& command) {
    s += "echo '=== " + name + "'\n" + command + "\necho \"=== exit $?\"\n";
  };
  read("doctor", kestrova + " doctor --no-probe 2>&1 < /dev/null");
  read("fleet", kestrova + " fleet 2>&1 < /dev/null");
  read("status", dispatch + " status 2>&1 < /dev/null");
  read("memory stats", kestrova + " memory stats 2>&1 < /dev/null");
  read("memory list", kestrova + " memory list 2>&1 < /dev/null");
  const std::string out = quoted(tmp + "/dashboard.out"), body = quoted(tmp + "/dashboard.body");
  // The last run's output goes first: the background start empties the file
  // only once it runs, and the wait below must not find the last run's address.
  read("dashboard", "rm -f " + out + " " + body + "\n" + kestrova +
                        " dashboard --no-open < /dev/null > " + out + " 2>&1 & p=$!\n" +
                        "url=''; i=0; while [ $i -lt 300 ] && [ -z \"$url\" ]; do "
                        "url=$(sed -n 's/^Kestrova dashboard: \\(http[^ ]*\\).*/\\1/p' " +
                        out + "); i=$((i+1)); sleep 0.1; done\n" + "code=$(curl -s -o " + body +
                        " -w '%{http_code}' \"$url\")\n" + "kill $p; wait $p\ncat " + out +
                        "\necho \"answered $code\"\n" + "grep -c 'unavailable' " + body +
                        " | sed 's/^/unavailable sections: /'\n[ \"$code\" = 200 ]");
  // The server reads last: their answers come on the standard output after it.
  s += "echo '=== server'\n" + kestrova + " -m kestrova.server\n";
  return s;
}

// The text of each read, by name, from the output of `reads_script`.
std::map<std::string, std::string> reads_of(const std::string& out) {
  std::map<std::string, std::string> reads;
  std::string name;
  for (const std::string& line : text::splitlines(out)) {
    if (line.starts_with("=== ")) {
      const std::string rest = line.substr(4);
      if (rest.starts_with("exit ")) {
        reads[name] += "exit status " + rest.substr(5) + "\n";
      } else {
        name = rest;
      }
      continue;
    }
    reads[name] += line + "\n";
  }
  return reads;
}

TEST_P(ReadOnlyReads, EveryReadAnswersAndNoModeChanges) {
  const Case c = GetParam();
  if (c.how == Unwritable::kMount && !can_unshare_mounts()) GTEST_SKIP() << kNoMountNamespace;
  if (c.how == Unwritable::kModes && !can_switch_user(env())) {
    GTEST_SKIP() << "needs root, setpriv and a build the user nobody can run, to read as a "
                    "normal user";
  }
  const std::vector<Json> calls = {
      {{"name", "get_sync_context"}, {"arguments", {{"agent_name", "dispatch"}}}},
      {{"name", "fleet_snapshot"}, {"arguments", {{"agent_name", "dispatch"}}}},
      {{"name", "supervision"}, {"arguments", {{"action", "list"}, {"agent_name", "dispatch"}}}},
      {{"name", "memory_bootstrap"},
       {"arguments", {{"agent_name", "codex"}, {"project_key", "p"}}}},
      {{"name", "memory_recall"},
       {"arguments", {{"agent_name", "codex"}, {"project_key", "p"}, {"query", "the task"}}}},
  };
  const std::string input = server_input(calls);
  const stdfs::path tmp = home().root() / "tmp";
  // Twice on the writable home: the first makes the caches, lock files and
  // the database; the second is what the home then answers.
  ASSERT_EQ(run_script(reads_script(tmp.string()), input, true).exit_code, 0);
  const process::RunResult writable = run_script(reads_script(tmp.string()), input, true);
  ASSERT_EQ(writable.exit_code, 0) << writable.out << writable.err;
  const std::map<std::string, std::string> expected = reads_of(writable.out);
  const std::vector<Json> expected_answers = server_answers(expected.at("server"), calls.size());

  if (c.how == Unwritable::kModes) make_read_only_by_modes();
  auto homes_snapshot = [&] {
    std::map<std::string, std::string> all;
    for (const stdfs::path& p : homes()) all.merge(snapshot(p));
    return all;
  };
  const auto before = homes_snapshot();
  const process::RunResult r = run_script(reads_script(tmp.string()), input, false);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::map<std::string, std::string> got = reads_of(r.out);
  for (const char* name :
       {"doctor", "fleet", "status", "memory stats", "memory list", "dashboard"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(got.contains(name)) << r.out << r.err;
    const std::string& said = got.at(name);
    // doctor fails a home without a configured host CLI, writable or not.
    const std::string want_exit = std::string(name) == "doctor" ? "exit status 1" : "exit status 0";
    EXPECT_NE(said.find(want_exit), std::string::npos) << said;
    for (const char* fault : {"read-only", "Read-only", "PermissionError", "Permission denied",
                              "could not be opened", "unreadable job record"}) {
      EXPECT_EQ(said.find(fault), std::string::npos) << fault << " in:\n" << said;
    }
  }
  EXPECT_NE(got.at("dashboard").find("answered 200"), std::string::npos) << got.at("dashboard");
  auto unavailable = [](const std::string& said) {
    const std::size_t at = said.find("unavailable sections: ");
    return at == std::string::npos ? std::string("none")
                                   : said.substr(at, said.find('\n', at) - at);
  };
  EXPECT_EQ(unavailable(got.at("dashboard")), unavailable(expected.at("dashboard")))
      << got.at("dashboard");
  for (const char* same : {"doctor", "status", "memory stats", "memory list"}) {
    EXPECT_EQ(got.at(same), expected.at(same)) << same;
  }
  const std::vector<Json> answers = server_answers(got.at("server"), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i]["name"].get<std::string>());
    ASSERT_TRUE(answers[i].is_object() && expected_answers[i].is_object()) << got.at("server");
    EXPECT_EQ(answers[i].value("isError", false), expected_answers[i].value("isError", false))
        << text_of(answers[i]);
    EXPECT_EQ(text_of(answers[i]).find("read-only"), std::string::npos) << text_of(answers[i]);
    EXPECT_EQ(text_of(answers[i]).find("ermission"), std::string::npos) << text_of(answers[i]);
  }
  EXPECT_FALSE(answers[3].value("isError", false)) << text_of(answers[3]);
  EXPECT_EQ(homes_snapshot(), before) << "a read changed a file, an owner or a mode";
  if (c.how == Unwritable::kModes) restore_writable();
}

INSTANTIATE_TEST_SUITE_P(Homes, ReadOnlyReads,
                         ::testing::Values(Case{Unwritable::kMount, Which::kBoth},
                                           Case{Unwritable::kMount, Which::kHome},
                                           Case{Unwritable::kMount, Which::kDispatchHome},
                                           Case{Unwritable::kModes, Which::kBoth},
                                           Case{Unwritable::kModes, Which::kHome},
                                           Case{Unwritable::kModes, Which::kDispatchHome}),
                         case_name);

}  // namespace
}  // namespace kestrova::testing
