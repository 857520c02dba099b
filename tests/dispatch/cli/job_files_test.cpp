// A job's own files as a fault or a user can leave them: a record or a
// result grown huge and sparse, a job folder or one of its files replaced by
// a link to a file outside the home. Every command answers through the real
// binary, says why it cannot use the one file, and never reads or writes
// through a link.
#include "kestrova/dispatch/jobs/job_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "dispatch/cli/cli_fixture.hpp"
#include "support/mcp_client.hpp"

namespace kestrova::dispatch::cli {
namespace {

namespace stdfs = std::filesystem;

class JobFiles : public test::CliHome {
 protected:
  void SetUp() override {
    cli_.print("fake-agent", "finished the task\n");
    cli_.print("fail-agent", "Error: not logged in\n", 1);
    home().write("dispatch/agents.json",
                 R"({"agents": [{"name": "fake", "bin": "fake-agent", "input": "stdin"},
                                {"name": "failer", "bin": "fail-agent", "input": "stdin"}]})");
  }

  stdfs::path jobs() { return home().dispatch_home() / "jobs"; }

  // Runs one job to its end in the foreground; its id.
  std::string run_job(const std::string& agent, const std::string& prompt) {
    std::set<std::string> before;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(jobs(), ec)) {
      before.insert(entry.path().filename().string());
    }
    const testing::BinaryResult r = dispatch({"run", agent, prompt});
    EXPECT_FALSE(r.timed_out) << r;
    for (const auto& entry : stdfs::directory_iterator(jobs())) {
      const std::string name = entry.path().filename().string();
      if (!before.contains(name)) return name;
    }
    ADD_FAILURE() << "no job was made: " << r;
    return {};
  }

  static void grow_sparse(const stdfs::path& file) {
    ASSERT_EQ(::truncate(file.c_str(), off_t{64} << 30), 0) << file;
  }
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A record grown to 64 GiB and a failed job's result grown to 64 GiB, both
// sparse: the listings, the job's own status and the server answer with
// every other job, and the one record is listed as unreadable with its reason.
TEST_F(JobFiles, AHugeRecordOrResultIsNamedAndEveryOtherJobAnswers) {
  const std::string huge = run_job("fake", "a record that grows");
  const std::string done = run_job("fake", "a job that stays");
  const std::string failed = run_job("failer", "a job that fails");
  grow_sparse(jobs() / huge / "meta.json");
  grow_sparse(jobs() / failed / "result.md");
  const std::string too_large =
      "meta.json holds more than 128 MiB, more than a job record may hold";

  // Twice: once building the listing files, once from them.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "cold" : "warm");
    const testing::BinaryResult status = dispatch({"status"});
    EXPECT_EQ(status.exit_code, 0) << status;
    EXPECT_TRUE(has(status.out, "[" + huge + "] unreadable job record (" + too_large + ")"))
        << status;
    EXPECT_TRUE(has(status.out, "[" + done + "] fake \u2014 done (exit 0)")) << status;
    EXPECT_TRUE(has(status.out, "[" + failed + "] failer \u2014 failed (exit 1)")) << status;
    EXPECT_TRUE(has(status.out, "  reason: Error: not logged in\n")) << status;
    const testing::BinaryResult fleet = testing::run_binary("kestrova", {"fleet"});
    EXPECT_EQ(fleet.exit_code, 0) << fleet;
    EXPECT_TRUE(json::try_parse(fleet.out)) << fleet;
  }

  // The job's own commands say what it is and the step to take.
  const std::string unusable = "Job " + huge + " cannot be read: " + too_large +
                               "; move its folder " + (jobs() / huge).string() +
                               " out of the jobs folder, or remove it";
  for (const char* command : {"status", "result", "review", "cancel"}) {
    const testing::BinaryResult own = dispatch({command, huge});
    EXPECT_EQ(own.exit_code, 1) << own;
    EXPECT_EQ(own.err, unusable + "\n") << command;
  }
  const testing::BinaryResult failed_status = dispatch({"status", failed});
  EXPECT_EQ(failed_status.exit_code, 0) << failed_status;
  EXPECT_TRUE(has(failed_status.out, "  reason: Error: not logged in\n")) << failed_status;
  const testing::BinaryResult result = dispatch({"result", failed});
  EXPECT_EQ(result.exit_code, 1) << result;
  EXPECT_TRUE(has(result.err, "Job " + failed +
                                  ": result.md holds more than 64 MiB, more than a job's result "
                                  "may hold; see " +
                                  (jobs() / failed / "result.md").string()))
      << result;

  testing::McpClient server;
  server.initialize();
  server.call_ok("get_sync_context", {{"agent_name", "dispatch"}});
  server.call_ok("fleet_snapshot", {{"agent_name", "dispatch"}});
  const Json answer =
      server.call("job", {{"action", "status"}, {"job_id", huge}, {"agent_name", "dispatch"}});
  EXPECT_EQ(answer["content"][0]["text"], unusable) << json::dump(answer);
  server.finish();
}

// A job folder, its record or its result replaced by a link to a file
// outside the home: every command refuses it, says so, and neither shows
// nor changes what lies outside.
TEST_F(JobFiles, ALinkedJobFolderOrFileIsRefusedNeverFollowed) {
  const std::string template_job = run_job("fake", "a job to copy");
  const stdfs::path outside = home().root() / "outside";
  stdfs::create_directories(outside);
  Json secret = *get_job(template_job);
  secret["prompt"] = secret["taskPrompt"] = "SECRET from outside";
  // Running under a process long gone: a cancel or a reconciliation that
  // followed the link would write its end outside.
  secret["status"] = "running";
  secret["pid"] = 999999999;
  struct Case {
    const char* what;
    const char* linked;  // in the job folder, or "" for the folder itself
    std::string refusal;
  } cases[] = {
      {"the job folder", "", "its folder is a symbolic link, which is never followed"},
      {"its meta.json", "meta.json", "meta.json is a symbolic link, which is never followed"},
      {"its result.md", "result.md", "result.md is a symbolic link, which is never followed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "20260101000000-00000" + std::to_string(++n);
    const stdfs::path folder = jobs() / id;
    const stdfs::path target = outside / id;
    stdfs::create_directories(target);
    secret["id"] = id;
    testing::write_text(target / "meta.json", meta_text(secret));
    testing::write_text(target / "result.md", "SECRET result from outside\n");
    if (std::string(c.linked).empty()) {
      stdfs::create_directory_symlink(target, folder);
    } else {
      stdfs::create_directories(folder);
      Json own = secret;
      own["prompt"] = own["taskPrompt"] = "the job's own prompt";
      own["status"] = "failed";
      testing::write_text(folder / "meta.json", meta_text(own));
      testing::write_text(folder / "result.md", "the job's own result\n");
      stdfs::remove(folder / c.linked);
      stdfs::create_symlink(target / c.linked, folder / c.linked);
    }
    const std::string record_problem = std::string(c.linked) == "result.md" ? "" : c.refusal;
    const std::string outside_before = testing::read_text(target / "meta.json");

    for (const char* command : {"status", "result", "review", "cancel"}) {
      SCOPED_TRACE(command);
      const testing::BinaryResult r = dispatch({command, id});
      EXPECT_FALSE(has(r.out + r.err, "SECRET")) << r;
      if (!record_problem.empty()) {
        EXPECT_EQ(r.exit_code, 1) << r;
        EXPECT_EQ(r.err, "Job " + id + " cannot be read: " + record_problem + "; move its folder " +
                             folder.string() + " out of the jobs folder, or remove it\n")
            << r;
      } else if (std::string(command) == "result") {
        EXPECT_EQ(r.exit_code, 1) << r;
        EXPECT_TRUE(has(r.err, "Job " + id + ": " + c.refusal)) << r;
      }
    }
    const testing::BinaryResult listing = dispatch({"status"});
    EXPECT_EQ(listing.exit_code, 0) << listing;
    EXPECT_FALSE(has(listing.out, "SECRET")) << listing;
    if (!record_problem.empty()) {
      EXPECT_TRUE(has(listing.out, "[" + id + "] unreadable job record (" + record_problem + ")"))
          << listing;
    }
    EXPECT_EQ(testing::read_text(target / "meta.json"), outside_before) << "written outside";
    EXPECT_EQ(testing::read_text(target / "result.md"), "SECRET result from outside\n");
  }

  // The server's `job` tool refuses the same way, as an error result.
  testing::McpClient server;
  server.initialize();
  for (const char* action : {"status", "result", "review", "cancel"}) {
    const Json answer = server.call(
        "job",
        {{"action", action}, {"job_id", "20260101000000-000001"}, {"agent_name", "dispatch"}});
    EXPECT_FALSE(has(json::dump(answer), "SECRET")) << action << ": " << json::dump(answer);
    EXPECT_TRUE(has(json::dump(answer), "its folder is a symbolic link")) << action;
    EXPECT_EQ(answer["isError"], true) << action << ": " << json::dump(answer);
  }
  const std::string linked_result = "20260101000000-000003";
  const Json result = server.call(
      "job", {{"action", "result"}, {"job_id", linked_result}, {"agent_name", "dispatch"}});
  EXPECT_EQ(result["content"][0]["text"],
            "Job " + linked_result + ": result.md is a symbolic link, which is never followed")
      << json::dump(result);
  EXPECT_EQ(result["isError"], true) << json::dump(result);
  server.finish();
}

}  // namespace
}  // namespace kestrova::dispatch::cli
