// `kestrova-dispatch` as a person meets it: the real binary, fake agent CLIs
// on a private PATH, real git repositories, the real detached supervisor.
#include "kestrova/dispatch/cli/cli.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "dispatch/cli/cli_fixture.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/completion/review.hpp"
#include "kestrova/dispatch/runner/runner.hpp"
#include "support/eventually.hpp"

namespace kestrova::dispatch::cli {
namespace {

using testing::FakeScript;
using Words = std::vector<std::string>;

// What can stand where a listing file was: cut or emptied by a crash,
// another program's file, another build's, one damaged byte anywhere in it,
// zeros where its bytes were, a huge sparse file, a FIFO. Each must leave
// the listing as it was, and be replaced by a good file.
struct ListingDamage {
  std::string what;
  std::function<void(const std::filesystem::path&)> put;
};
std::vector<ListingDamage> listing_damages(const std::string& good) {
  auto content = [](std::string bytes) {
    return [bytes](const std::filesystem::path& file) {
      std::filesystem::remove(file);
      testing::write_text(file, bytes);
    };
  };
  std::vector<ListingDamage> out = {
      {"cut short", content(good.substr(0, good.size() / 2))},
      {"empty", content("")},
      {"another program's file", content("some other file\n1 2 3\n")},
      {"zeros", content(std::string(good.size(), '\0'))},
  };
  std::string other_build = good;
  const std::size_t line_end = good.find('\n');
  other_build[line_end - 1] = other_build[line_end - 1] == '0' ? '1' : '0';
  out.push_back({"another build's file", content(other_build)});
  // One damaged byte, at places spread over the header, the entries and
  // the texts.
  for (std::size_t at = line_end + 1; at < good.size(); at += good.size() / 13 + 1) {
    std::string damaged = good;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
    out.push_back({"one damaged byte at " + std::to_string(at), content(damaged)});
  }
  out.push_back({"an 8 GiB sparse file", [](const std::filesystem::path& file) {
                   std::filesystem::remove(file);
                   testing::write_text(file, "");
                   std::filesystem::resize_file(file, std::uintmax_t{8} << 30);
                 }});
  out.push_back({"a FIFO", [](const std::filesystem::path& file) {
                   std::filesystem::remove(file);
                   ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
                 }});
  return out;
}

class CliTest : public test::CliHome {
 protected:
  std::filesystem::path kept_listing() { return home().dispatch_home() / "jobs-listing-7"; }
  void SetUp() override { write_fake_agent(); }

  // A record as write_record leaves it, last changed long ago.
  void write_old_record(const std::string& id, const Json& meta) {
    write_record(id, meta);
    const std::string file = (home().dispatch_home() / "jobs" / id / "meta.json").string();
    struct timespec old[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  }
  // `status` as a process that finds nothing kept by an earlier listing gives it.
  std::string status_from_scratch() {
    std::filesystem::remove(home().dispatch_home() / "jobs-listing-7");
    std::filesystem::remove(home().dispatch_home() / "jobs-journal");
    const auto status = dispatch({"status"});
    EXPECT_EQ(status.exit_code, 0) << status;
    return status.out;
  }
  // A history of every kind of block: finished jobs, a failed one whose reason
  // comes from result.md, a write job whose verdict measures its worktree, a
  // damaged record and a running job whose process is gone.
  std::vector<std::string> write_history() {
    std::vector<std::string> ids;
    for (int i = 0; i < 40; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "20260101%06d-abcdef", i);
      ids.push_back(id);
      Json meta = {{"id", id},
                   {"agent", "fake"},
                   {"status", i % 4 == 0 ? "cancelled" : "done"},
                   {"exitCode", 0},
                   {"startedAt", "2026-01-01T00:00:0" + std::to_string(i % 3) + "+00:00"},
                   {"prompt", "job " + std::to_string(i)},
                   {"warnings", Json::array()}};
      if (i == 1) meta["checkResults"] = {{{"name", "make test"}, {"passed", true}}};
      if (i == 2) meta["status"] = "failed";
      if (i == 3) {
        meta["write"] = true;
        meta["cwd"] = home().root().string();
        meta["checkResults"] = {{{"name", "make test"}, {"passed", true}}};
      }
      write_old_record(id, meta);
    }
    home().write("dispatch/jobs/" + ids[2] + "/result.md", "the agent gave up\n");
    home().write("dispatch/jobs/20260102000000-bad001/meta.json", "{not json");
    write_old_record("20260102000000-aaa001", {{"id", "20260102000000-aaa001"},
                                               {"agent", "fake"},
                                               {"status", "running"},
                                               {"pid", 999999999},
                                               {"startedAt", "2026-01-02T00:00:00+00:00"},
                                               {"prompt", "gone"}});
    return ids;
  }

  // The id of the newest job in the store.
  std::string newest_id() {
    const auto jobs = list_jobs();
    return jobs.empty() ? "" : (*jobs.front())["id"].get<std::string>();
  }
};

TEST_F(CliTest, UsageErrorsGoToStandardErrorWithStatusOne) {
  const std::string general = std::string(kUsage) + "\n";
  const std::vector<std::pair<Words, std::string>> cases = {
      {{}, general},
      {{"help"}, general},
      {{"-h"}, general},
      {{"--help"}, general},
      {{"Status"}, general},
      {{"result"}, "usage: dispatch result <job-id>\n"},
      {{"review"}, "usage: dispatch review <job-id>\n"},
      {{"cancel"}, "usage: dispatch cancel <job-id>\n"},
      {{"_supervise"}, "usage: dispatch _supervise <job-id>\n"},
      {{"status", "not-a-job", "more"}, "No such job: not-a-job\n"},
      {{"review", "20260101000000-abcdef"}, "No such job: 20260101000000-abcdef\n"},
      {{"result", "20260101000000-abcdef"}, "No such job: 20260101000000-abcdef\n"},
      {{"cancel", "nope"}, "No such job: nope\n"},
      {{"limits", "list"}, "usage: dispatch limits [clear [scope]]\n"},
      {{"limits", "Clear"}, "usage: dispatch limits [clear [scope]]\n"},
  };
  for (const auto& [argv, err] : cases) {
    const auto r = dispatch(argv);
    EXPECT_EQ(r.exit_code, 1) << r;
    EXPECT_EQ(r.err, err) << r;
    EXPECT_EQ(r.out, "") << r;
  }
  const auto unknown = dispatch({"run", "nobody", "task"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err.rfind("Unknown agent 'nobody'. Available: ", 0), 0u) << unknown;
  EXPECT_EQ(newest_id(), "");
  EXPECT_EQ(dispatch({"status"}).out, "No jobs yet.\n");
}

TEST_F(CliTest, ForegroundRunThenStatusResultReviewAndCancel) {
  cli_.print("fake-agent", "answer\n");
  const auto run = dispatch({"run", "fake", " do", "it ", "--memory-mode", "off"});
  EXPECT_EQ(run.exit_code, 0) << run;
  EXPECT_EQ(run.out, "answer\n\n");
  EXPECT_EQ(run.err, "");
  const std::string id = newest_id();
  EXPECT_EQ(cli_.calls("fake-agent").at(0).input.find("do it") != std::string::npos, true);

  const auto status = dispatch({"status"});
  EXPECT_EQ(status.out,
            "[" + id + "] fake \u2014 done (exit 0)\n  prompt: do it\n" + "  attempts: fake:done\n")
      << status;
  EXPECT_EQ(dispatch({"status", id}).out, status.out);
  const auto result = dispatch({"result", id});
  EXPECT_EQ(result.out, "answer\n\n");
  EXPECT_EQ(result.exit_code, 0);
  const auto review = dispatch({"review", id});
  EXPECT_EQ(review.out, format_review(*get_job(id)) + "\n");
  EXPECT_EQ(review.exit_code, 0) << review;
  const auto cancel = dispatch({"cancel", id});
  EXPECT_EQ(cancel.out, "Job " + id + ": done\n");
  EXPECT_EQ(cancel.exit_code, 0);
}

TEST_F(CliTest, ChecksEndTheForegroundRunWithTheVerdictAndMarkTheStatusHeader) {
  cli_.print("fake-agent", "answer\n");
  struct Case {
    std::string check;
    int exit_code;
    std::string verdict, mark;
  };
  for (const Case& c : {Case{"true", 0, "PASS", "pass"}, Case{"exit 3", 1, "FAIL", "fail"}}) {
    const auto run = dispatch({"run", "fake", "task", "--check", c.check, "--memory-mode", "off"});
    EXPECT_EQ(run.exit_code, c.exit_code) << run;
    EXPECT_EQ(run.out, "answer\n\n\nVERDICT: " + c.verdict + "\n") << run;
    EXPECT_EQ(run.err, "") << run;
    const std::string id = newest_id();
    const auto status = dispatch({"status", id});
    EXPECT_EQ(
        status.out.rfind("[" + id + "] fake \u2014 done (exit 0)  verdict: " + c.mark + "\n", 0),
        0u)
        << status;
    EXPECT_EQ(dispatch({"review", id}).exit_code, c.exit_code);
  }
}

TEST_F(CliTest, FailedForegroundRunReportsTheJobAndItsReason) {
  FakeScript agent;
  agent.out = "Error: not logged in\n";
  agent.err = "boom\n";
  agent.exit_code = 1;
  cli_.add("fake-agent", agent);
  const auto run = dispatch({"run", "fake", "log in", "--memory-mode", "off"});
  const std::string id = newest_id();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, job_result(id)["result"].get<std::string>() + "\n");
  EXPECT_EQ(run.err, "\n[job " + id + " failed, exit 1]\n");
  const auto review = dispatch({"review", id});
  EXPECT_EQ(review.exit_code, 1);
  EXPECT_EQ(review.out, format_review(*get_job(id)) + "\n");
  EXPECT_EQ(dispatch({"status"}).out,
            "[" + id + "] fake \u2014 failed (exit 1)\n  prompt: log in\n" +
                "  reason: Error: not logged in\n" + "  full output: kestrova-dispatch result " +
                id + "\n  attempts: fake:failed\n");
}

TEST_F(CliTest, TimedOutForegroundRunEndsWithTheJobLine) {
  home().write("dispatch/agents.json",
               R"({"agents": [{"name": "fake", "bin": "fake-agent", "timeoutMs": 300}]})");
  cli_.sleeper("fake-agent", 30);
  const auto run = dispatch({"run", "fake", "slow", "--memory-mode", "off"});
  const std::string id = newest_id();
  const Json meta = *get_job(id);
  ASSERT_EQ(meta["timedOut"], true) << run;
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "\n[job " + id + " failed \u2014 timed out, exit " +
                         text::py_str(meta["exitCode"]) + "]\n");
}

TEST_F(CliTest, BackgroundRunUnderTheDetachedSupervisor) {
  cli_.print("fake-agent", "bg\n");
  const auto run = dispatch({"run", "--background", "fake", "later", "--memory-mode", "off"});
  const std::string id = started_id(run.out);
  EXPECT_EQ(run.exit_code, 0) << run;
  EXPECT_EQ(run.out, "Started background job " + id +
                         " (agent: fake).\nCheck: kestrova-dispatch status " + id + "\n");
  EXPECT_EQ(wait_for_end(id)["status"], "done");
  EXPECT_EQ(dispatch({"status", id}).out.rfind("[" + id + "] fake \u2014 done (exit 0)\n", 0), 0u);
  EXPECT_EQ(dispatch({"result", id}).out, "bg\n\n");
  EXPECT_EQ(dispatch({"cancel", id}).out, "Job " + id + ": done\n");

  cli_.sleeper("fake-agent", 30);
  const std::string slow =
      started_id(dispatch({"run", "fake", "forever", "--background", "--memory-mode", "off"}).out);
  EXPECT_EQ(dispatch({"result", slow}).out, "(no result yet \u2014 job is running)\n");
  const auto cancel = dispatch({"cancel", slow});
  EXPECT_EQ(cancel.out, "Job " + slow + ": cancelled\n") << cancel;
  EXPECT_EQ(dispatch({"result", slow}).out, "(no output \u2014 job was cancelled)\n");
}

TEST_F(CliTest, WorktreeRunsNameTheirWorktree) {
  testing::GitRepo repo;
  repo.commit("init", {{"a.txt", "a"}});
  cli_.print("fake-agent", "edited\n");
  const auto fg =
      dispatch({"run", "fake", "edit", "--worktree", "--cwd", repo.path(), "--memory-mode", "off"});
  const Json job = *get_job(newest_id());
  EXPECT_EQ(fg.out, "worktree: " + job["worktreePath"].get<std::string>() +
                        "  (branch: " + job["branch"].get<std::string>() + ")\nedited\n\n")
      << fg;
  const auto bg = dispatch({"run", "fake", "edit", "--worktree", "--background", "--cwd",
                            repo.path(), "--memory-mode", "off"});
  const std::string id = started_id(bg.out);
  const Json started = *get_job(id);
  EXPECT_EQ(bg.out, "Started background job " + id + " (agent: fake).\nworktree: " +
                        started["worktreePath"].get<std::string>() + "  (branch: agent/" + id +
                        ")\nCheck: kestrova-dispatch status " + id + "\n");
  wait_for_end(id);
}

TEST_F(CliTest, RoutedRunsAnnounceTheRouteAndCheckThePolicyFirst) {
  home().write("dispatch/agents.json",
               R"({"agents": [{"name": "fake", "bin": "fake-agent", "capabilities": ["general"],
                   "capabilityWeights": {"general": 50}}]})");
  cli_.print("fake-agent", "routed\n");
  const auto routed = dispatch({"run", "auto", "say hi", "--memory-mode", "off"});
  EXPECT_EQ(routed.out.rfind("AUTO ROUTE: ", 0), 0u) << routed;
  EXPECT_NE(routed.out.find("\nrouted\n\n"), std::string::npos) << routed;

  home().write("home/orchestration.json", R"({"announce": false})");
  const auto quiet = dispatch({"run", "auto", "say hi", "--memory-mode", "off"});
  EXPECT_EQ(quiet.out, "routed\n\n") << quiet;

  // A broken policy stops the run before any job exists.
  home().write("home/orchestration.json", "{not json");
  const std::size_t before = list_jobs().size();
  const auto broken = dispatch({"run", "auto", "say hi", "--background", "--memory-mode", "off"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.err.rfind("Invalid orchestration policy at ", 0), 0u) << broken;
  EXPECT_EQ(broken.out, "");
  EXPECT_EQ(list_jobs().size(), before);
}

// A record whose reconciliation fails (a process id no process can have) is
// listed as stored with the true reason, never hidden as unreadable.
TEST_F(CliTest, AJobThatCannotBeReconciledIsListedAsStoredWithWhy) {
  write_record("20260102000000-abc001", {{"id", "20260102000000-abc001"},
                                         {"agent", "fake"},
                                         {"status", "running"},
                                         {"pid", "not a pid"},
                                         {"startedAt", "2026-01-02T00:00:00"},
                                         {"prompt", "odd"}});
  const auto status = dispatch({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find("[20260102000000-abc001] fake \u2014 running"), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("it could not be brought up to date (ValueError: invalid literal for "
                            "int() with base 10: 'not a pid')"),
            std::string::npos)
      << status.out;
  EXPECT_EQ(status.out.find("unreadable job record"), std::string::npos) << status.out;
}

TEST_F(CliTest, OneDamagedRecordIsOneLineAndAPipeThatClosesIsQuiet) {
  const std::string warning(400, 'w');
  for (int i = 0; i < 500; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "20260101%06d-abcdef", i);
    write_record(id,
                 {{"id", id},
                  {"agent", "fake"},
                  {"status", "done"},
                  {"startedAt", std::string("2026-01-01T00:00:00.") + std::to_string(100000 + i)},
                  {"prompt", "job " + std::to_string(i)},
                  {"warnings", {warning}}});
  }
  home().write("dispatch/jobs/20260102000000-bad001/meta.json", "{not json");
  write_record("20260102000000-bad002", {{"id", "20260102000000-bad002"}, {"status", "done"}});
  const auto status = dispatch({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  std::size_t headers = 0;
  for (std::size_t at = status.out.find("] fake \u2014 done"); at != std::string::npos;
       at = status.out.find("] fake \u2014 done", at + 1)) {
    ++headers;
  }
  EXPECT_EQ(headers, 500u);
  EXPECT_NE(status.out.find("[20260102000000-bad001] unreadable job record ("), std::string::npos);
  EXPECT_NE(status.out.find("[20260102000000-bad002] unreadable job record (missing key 'agent')"),
            std::string::npos);
  EXPECT_EQ(status.out.rfind("[20260101000499-abcdef] fake", 0), 0u) << "newest first";

  // The listing is larger than a pipe holds, so the writer meets the closed pipe.
  ASSERT_GT(status.out.size(), 200000u);
  testing::BinaryOptions shell;
  const auto piped = testing::run_as(
      "/bin/bash", "bash",
      {"-c", "\"$0\" status 2>err.txt | head -1 >/dev/null; echo \"${PIPESTATUS[0]}\"; cat err.txt",
       (testing::binary_dir() / "kestrova-dispatch").string()},
      shell);
  EXPECT_EQ(piped.out, "0\n") << piped;
}

TEST_F(CliTest, StatusIsTheSameWithAndWithoutWhatEarlierListingsKept) {
  std::vector<std::string> ids = write_history();
  const std::string expected = status_from_scratch();
  EXPECT_NE(expected.find("\n  reason: the agent gave up\n"), std::string::npos) << expected;
  EXPECT_NE(expected.find("[20260102000000-aaa001] fake \u2014 failed"), std::string::npos);
  EXPECT_NE(expected.find("[20260102000000-bad001] unreadable job record ("), std::string::npos);
  ASSERT_TRUE(std::filesystem::exists(home().dispatch_home() / "jobs-listing-7"));
  EXPECT_EQ(dispatch({"status"}).out, expected) << "served from the listing file";
  EXPECT_EQ(dispatch({"status"}).out, expected) << "again";

  // What only result.md or the worktree says is read afresh each time.
  home().write("dispatch/jobs/" + ids[2] + "/result.md", "\nanother reason\n");
  EXPECT_NE(dispatch({"status"}).out.find("\n  reason: another reason\n"), std::string::npos);

  const std::string current = status_from_scratch();
  for (const ListingDamage& damage : listing_damages(testing::read_text(kept_listing()))) {
    damage.put(kept_listing());
    EXPECT_EQ(dispatch({"status"}).out, current) << damage.what;
  }

  // A store write, and a record damaged by hand.
  update_job(ids[5], Json{{"prompt", "a new prompt"}, {"status", "failed"}});
  home().write("dispatch/jobs/" + ids[6] + "/meta.json", "[]");
  const std::string changed = dispatch({"status"}).out;
  EXPECT_NE(changed.find("[" + ids[6] + "] unreadable job record ("), std::string::npos) << changed;
  EXPECT_NE(changed.find("  prompt: a new prompt\n"), std::string::npos);
  EXPECT_EQ(changed, status_from_scratch());
}

// A history whose every job keeps its text: the listing file then holds the
// texts in the order status prints them, and a later status that finds
// nothing changed prints them from the file as they stand.
TEST_F(CliTest, StatusFromAListingFileInPrintOrderFollowsEveryChange) {
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "20260101%06d-abcdef", i);
    ids.push_back(id);
    // Start times in groups of equal ones, so the order of ties counts.
    write_old_record(id, {{"id", id},
                          {"agent", "fake"},
                          {"status", i % 3 == 0 ? "cancelled" : "done"},
                          {"exitCode", 0},
                          {"startedAt", "2026-01-01T00:00:0" + std::to_string(i % 4) + "+00:00"},
                          {"prompt", "job " + std::to_string(i)},
                          {"warnings", Json::array()}});
  }
  const std::filesystem::path root = home().dispatch_home() / "jobs";
  auto age_root = [&] {
    struct timespec old[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, root.c_str(), old, 0), 0);
  };
  age_root();
  const std::filesystem::path kept = home().dispatch_home() / "jobs-listing-7";
  const std::string expected = status_from_scratch();
  const std::string good = testing::read_text(kept);
  for (int round = 0; round < 2; ++round) EXPECT_EQ(dispatch({"status"}).out, expected) << round;

  for (const ListingDamage& damage : listing_damages(good)) {
    damage.put(kept);
    EXPECT_EQ(dispatch({"status"}).out, expected) << damage.what;
    EXPECT_EQ(testing::read_text(kept), good) << damage.what << ": written again";
  }

  // Changes seen by their records' stamps, whatever wrote them, each after a
  // status served from the file.
  struct Change {
    const char* what;
    std::function<void()> make;
  } changes[] = {
      {"a record written through the store",
       [&] {
         update_job(ids[7], Json{{"prompt", "a new prompt"}, {"status", "failed"}});
       }},
      {"a job made by another program",
       [&] {
         write_old_record("20260103000000-abcdef", {{"id", "20260103000000-abcdef"},
                                                    {"agent", "fake"},
                                                    {"status", "done"},
                                                    {"startedAt", "2026-01-03T00:00:00+00:00"},
                                                    {"prompt", "made elsewhere"}});
       }},
      {"a running job whose process is gone",
       [&] {
         write_record("20260104000000-abcdef", {{"id", "20260104000000-abcdef"},
                                                {"agent", "fake"},
                                                {"status", "running"},
                                                {"pid", 999999999},
                                                {"startedAt", "2026-01-04T00:00:00+00:00"},
                                                {"prompt", "orphaned"}});
       }},
  };
  for (const Change& change : changes) {
    status_from_scratch();
    age_root();
    ASSERT_EQ(dispatch({"status"}).exit_code, 0);
    change.make();
    const std::string served = dispatch({"status"}).out;
    EXPECT_EQ(served, status_from_scratch()) << change.what;
  }
  const std::string last = dispatch({"status"}).out;
  EXPECT_NE(last.find("  prompt: a new prompt\n"), std::string::npos) << last;
  EXPECT_NE(last.find("made elsewhere"), std::string::npos) << last;
  EXPECT_NE(last.find("[20260104000000-abcdef] fake \u2014 failed"), std::string::npos) << last;
}

// The files a process opened in the watched directories, as inotify names
// them: opens are reported as they happen, so all of a process that has
// ended are there to read.
class OpenWatch {
 public:
  explicit OpenWatch(const std::vector<std::filesystem::path>& dirs)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    for (const auto& dir : dirs) {
      const int wd = ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
      EXPECT_GE(wd, 0) << dir;
      dirs_[wd] = dir.filename().string();
    }
  }
  ~OpenWatch() { ::close(fd_); }
  std::vector<std::string> opened() {
    std::vector<std::string> out;
    alignas(inotify_event) char buffer[65536];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        out.push_back(dirs_[event->wd] + "/" + (event->len ? event->name : ""));
        at += sizeof(inotify_event) + event->len;
      }
    }
    return out;
  }

 private:
  int fd_;
  std::map<int, std::string> dirs_;
};

// A failed job's text is kept like any finished job's, with the stamp of
// the result.md its reason comes from: a status that finds nothing changed
// opens neither file, and any change of result.md is seen by the next one.
TEST_F(CliTest, StatusKeepsAFailedJobsTextUntilItsResultChanges) {
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "20260101%06d-abcdef", i);
    ids.push_back(id);
    write_old_record(id, {{"id", id},
                          {"agent", "fake"},
                          {"status", i % 3 == 0 ? "done" : "failed"},
                          {"exitCode", i % 3 == 0 ? 0 : 1},
                          {"startedAt", "2026-01-01T00:00:0" + std::to_string(i % 4) + "+00:00"},
                          {"prompt", "job " + std::to_string(i)}});
    // Every third failed job has no result.md.
    if (i % 3 == 1)
      home().write("dispatch/jobs/" + ids.back() + "/result.md", "reason " + ids.back());
  }
  const std::filesystem::path jobs = home().dispatch_home() / "jobs";
  auto result = [&](int i) { return jobs / ids[static_cast<std::size_t>(i)] / "result.md"; };
  // Past the file system's tick of the writes, so the first status keeps
  // every text.
  ASSERT_TRUE(testing::file_system_tick(home().root()));
  const std::string expected = status_from_scratch();
  EXPECT_NE(expected.find("\n  reason: reason " + ids[1] + "\n"), std::string::npos) << expected;
  std::vector<std::filesystem::path> dirs;
  for (const std::string& id : ids) dirs.push_back(jobs / id);
  {
    OpenWatch watch(dirs);
    EXPECT_EQ(dispatch({"status"}).out, expected);
    EXPECT_EQ(watch.opened(), std::vector<std::string>{}) << "a status that found nothing changed";
  }

  // The same bytes' length and the old times put back: only the change time
  // tells, and it does.
  auto rewrite_in_place = [](const std::filesystem::path& file, const std::string& text) {
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  struct Change {
    const char* what;
    std::function<void()> make;
    std::string reason;  // the reason line the changed job shows, empty for none
  } changes[] = {
      {"result.md rewritten in place, its times put back",
       [&] { rewrite_in_place(result(1), "REASON " + ids[1]); }, "REASON " + ids[1]},
      {"result.md replaced by a rename",
       [&] {
         home().write("dispatch/jobs/" + ids[1] + "/result.md.new", "renamed over");
         std::filesystem::rename(result(1).string() + ".new", result(1));
       },
       "renamed over"},
      {"result.md removed", [&] { std::filesystem::remove(result(1)); }, ""},
      {"result.md made where there was none",
       [&] { home().write("dispatch/jobs/" + ids[1] + "/result.md", "made later"); }, "made later"},
      {"result.md made for a job that never had one",
       [&] { home().write("dispatch/jobs/" + ids[2] + "/result.md", "late reason"); },
       "late reason"},
  };
  for (const Change& change : changes) {
    // A status served from what the last one kept, then the change.
    ASSERT_TRUE(testing::file_system_tick(home().root()));
    ASSERT_EQ(dispatch({"status"}).exit_code, 0);
    change.make();
    const std::string served = dispatch({"status"}).out;
    EXPECT_EQ(served, status_from_scratch()) << change.what;
    if (!change.reason.empty()) {
      EXPECT_NE(served.find("\n  reason: " + change.reason + "\n"), std::string::npos)
          << change.what << ":\n"
          << served;
    }
  }
}

TEST_F(CliTest, StatusListsWhileAnotherProcessWrites) {
  std::vector<std::string> ids = write_history();
  status_from_scratch();
  pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    int code = 0;
    try {
      for (int round = 0; round < 60; ++round) {
        update_job(ids[static_cast<std::size_t>(round * 7) % ids.size()],
                   Json{{"prompt", "round " + std::to_string(round)}});
      }
    } catch (...) {
      code = 1;
    }
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(writer, &status, WNOHANG) == 0) {
    const auto listing = dispatch({"status"});
    EXPECT_EQ(listing.exit_code, 0) << listing;
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string after = dispatch({"status"}).out;
  EXPECT_NE(after.find("  prompt: round 59\n"), std::string::npos) << after;
  EXPECT_EQ(after, status_from_scratch());
}

}  // namespace
}  // namespace kestrova::dispatch::cli
