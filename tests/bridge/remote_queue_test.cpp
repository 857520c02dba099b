// The remote queue in a local directory: submission, claims racing across
// processes, completion, stale-claim recovery, status and the job checks.
#include "kestrova/bridge/remote_queue.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "bridge/queue_races.hpp"
#include "kestrova/base/errors.hpp"
#include "kestrova/base/time.hpp"
#include "support/harness.hpp"

namespace kestrova::bridge {
namespace {

namespace stdfs = std::filesystem;
using json::Json;

class LocalQueue : public kestrova::testing::HomeTest {
 protected:
  stdfs::path root() { return home().root() / "queue-root"; }
  RemoteQueue queue() { return RemoteQueue(root().string()); }
  std::string submit(const std::string& prompt = "do it") {
    SubmitRequest r;
    r.repo_path = "/srv/repo";
    r.prompt = prompt;
    return queue().submit_job(r);
  }
  stdfs::path file(const std::string& state, const std::string& id) {
    return root() / "queue" / state / (id + ".json");
  }
  Json read(const std::string& state, const std::string& id) {
    return json::parse(kestrova::testing::read_text(file(state, id)));
  }
};

TEST_F(LocalQueue, SubmissionWritesTheJobFileForm) {
  SubmitRequest r;
  r.repo_path = " /srv/repo ";
  r.prompt = "caf\xc3\xa9 \xf0\x9f\x98\x80";
  r.timeout_seconds = 600;
  std::string id = queue().submit_job(r);
  EXPECT_EQ(id.size(), 23u);
  EXPECT_EQ(validate_job_id(id), id);
  std::string text = kestrova::testing::read_text(file("pending", id));
  EXPECT_NE(text.find("\"prompt\": \"caf\\u00e9 \\ud83d\\ude00\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"timeout_seconds\": 600.0,"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  Json job = read("pending", id);
  std::vector<std::string> keys;
  for (const auto& [k, v] : job.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"job_id", "created_at", "repo_path", "prompt", "task_file",
                                      "agent", "branch", "role", "submitter", "execution_mode",
                                      "delegation_depth", "timeout_seconds", "commit"}));
  EXPECT_EQ(job["repo_path"], " /srv/repo ");
  struct stat st;
  ASSERT_EQ(::stat(file("pending", id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root() / "queue").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the queue directory is private too";
}

TEST_F(LocalQueue, SubmissionRefusals) {
  struct Row {
    SubmitRequest request;
    std::string message;
  };
  auto req = [](auto change) {
    SubmitRequest r;
    r.repo_path = "/r";
    r.prompt = "p";
    change(r);
    return r;
  };
  std::vector<Row> rows = {
      {req([](SubmitRequest& r) {
         r.repo_path = "";
         r.prompt = "";
       }),
       "repo_path cannot be empty"},
      {req([](SubmitRequest& r) { r.prompt = " \n"; }), "prompt cannot be empty"},
      {req([](SubmitRequest& r) { r.execution_mode = "Worker"; }),
       "execution_mode must be exactly 'worker' or 'orchestrator'"},
      {req([](SubmitRequest& r) { r.delegation_depth = true; }),
       "delegation_depth must be 0 for a remote root job"},
      {req([](SubmitRequest& r) { r.timeout_seconds = 3600.5; }),
       "timeout_seconds must be greater than 0 and at most 3600"},
      {req([](SubmitRequest& r) { r.commit = 1; }), "commit must be a boolean"},
      {req([](SubmitRequest& r) {
         r.execution_mode = "orchestrator";
         r.agent = "";
       }),
       "orchestrator execution requires an explicit agent or role"},
  };
  for (const Row& row : rows) {
    try {
      queue().submit_job(row.request);
      ADD_FAILURE() << "accepted: " << row.message;
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }
  EXPECT_THROW(RemoteQueue("").submit_job(req([](SubmitRequest&) {})), RuntimeError);
}

TEST_F(LocalQueue, JobIdRule) {
  for (const char* ok : {"a-1", "20260101120000-abcdef", "ABC-DEF0"}) {
    EXPECT_EQ(validate_job_id(ok), ok);
  }
  for (const Json& bad : {Json("abc"), Json("-1"), Json("a-"), Json("a-g"), Json("a_b-1"),
                          Json("a-1\n"), Json(""), Json(nullptr), Json(5)}) {
    EXPECT_THROW(validate_job_id(bad), InvalidArgument) << json::dump(bad);
  }
  try {
    validate_job_id("");
  } catch (const InvalidArgument& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid job_id: ''");
  }
}

TEST_F(LocalQueue, ForkedClaimersOfOneJobGetOneRecord) {
  std::string id = submit();
  EXPECT_EQ(testing_support::forked_claim_winners([this] { return queue(); }, id, 8), 1);
  EXPECT_FALSE(stdfs::exists(file("pending", id)));
  Json claimed = read("claimed", id);
  EXPECT_EQ(claimed["worker_id"].get<std::string>().substr(0, 1), "w");
}

TEST_F(LocalQueue, KJobsMWorkersEachDoneExactlyOnce) {
  std::set<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.insert(submit("job " + std::to_string(i)));
  testing_support::expect_each_job_done_once([this] { return queue(); }, ids, 4);
}

TEST_F(LocalQueue, ClaimCompleteAndStatus) {
  std::string id = submit();
  home().write("queue-root/queue/pending/notes.json", "{}");
  home().write("queue-root/queue/pending/20260101000000-ab.json", "not json \xff");
  std::vector<std::string> pending = queue().list_pending_job_ids();
  EXPECT_EQ(pending.size(), 2u) << "notes.json is never listed";
  std::optional<Json> bad = queue().claim_job("20260101000000-ab", "w1");
  ASSERT_TRUE(bad);
  EXPECT_EQ(json::dump(*bad).substr(0, 61),
            R"({"job_id": "20260101000000-ab", "__invalid_payload__": true, )");
  std::optional<Json> claimed = queue().claim_job(id, "w1");
  ASSERT_TRUE(claimed);
  EXPECT_FALSE(queue().claim_job(id, "w2")) << "claimed once";
  EXPECT_EQ((*queue().get_status(id))["state"], "claimed");

  Completion by_other;
  by_other.status = "failed";
  by_other.worker_id = "w9";
  queue().complete_job(id, by_other);
  EXPECT_TRUE(stdfs::exists(file("claimed", id))) << "the claim of another worker stays";
  Completion c;
  c.status = "done";
  c.worker_id = "w1";
  c.result = "ok";
  c.commit_sha = "abc";
  c.branch = "feature";
  queue().complete_job(id, c);
  EXPECT_FALSE(stdfs::exists(file("claimed", id)));
  Json done = read("done", id);
  EXPECT_EQ(done["status"], "done");
  EXPECT_EQ(done["claimed_at"], (*claimed)["claimed_at"]);
  EXPECT_EQ(done["branch"], "feature");
  EXPECT_EQ((*queue().get_status(id))["state"], "done");
  EXPECT_FALSE(queue().get_status("1-1"));
  EXPECT_FALSE(RemoteQueue("").get_status(id));
}

TEST_F(LocalQueue, StaleRuleNeedsBothThresholds) {
  const double now = 1'800'000'000.0;
  auto at = [&](double age) { return time::iso_utc(time::from_epoch_seconds(now - age)); };
  struct Row {
    Json claimed_at;
    Json timeout;  // null: none in the record
    double mtime_age;
    long long stale_seconds;
    bool stale;
  };
  std::vector<Row> rows = {
      {at(301), 1.0, 0, 300, false},  // 301 s is within 1 s + 600 s
      {at(602), 1.0, 0, 300, true},
      {at(1499), nullptr, 0, 300, false},  // default 900 s + 600 s
      {at(1501), nullptr, 0, 300, true},
      {at(1501), nullptr, 0, 2000, false},  // the worker's own threshold still counts
      {at(-10), 1.0, 0, 1, false},          // a claim in the future
      {"2026-13-01", 1.0, 700, 300, true},  // unreadable: the file time decides
      {42, 1.0, 100, 300, false},
      {time::iso_utc(time::from_epoch_seconds(now - 700)).substr(0, 19), 1.0, 0, 300, true},
      {nullptr, 1.0, std::nan(""), 300, false},
  };
  for (const Row& row : rows) {
    Json record = Json::object();
    record["claimed_at"] = row.claimed_at;
    if (!row.timeout.is_null()) record["timeout_seconds"] = row.timeout;
    EXPECT_EQ(claim_is_stale(record, now - row.mtime_age, now, row.stale_seconds), row.stale)
        << json::dump(record) << " stale_seconds=" << row.stale_seconds;
  }
}

TEST_F(LocalQueue, StaleClaimsGoBackWithoutTheirClaimKeys) {
  std::string old_id = submit();
  std::string fresh_id = submit();
  queue().claim_job(old_id, "w1");
  queue().claim_job(fresh_id, "w1");
  Json record = read("claimed", old_id);
  record["claimed_at"] = "2020-01-01T00:00:00+00:00";
  kestrova::testing::write_text(file("claimed", old_id), job_file_text(record));
  EXPECT_EQ(queue().requeue_stale_claims(300), 1);
  Json back = read("pending", old_id);
  EXPECT_FALSE(back.contains("worker_id"));
  EXPECT_FALSE(back.contains("claimed_at"));
  EXPECT_TRUE(stdfs::exists(file("claimed", fresh_id)));
}

TEST_F(LocalQueue, AQueueOthersCanWriteIsRefused) {
  submit();
  EXPECT_NO_THROW(queue().check_local_permissions());
  ::chmod((root() / "queue" / "pending").c_str(), 0777);
  EXPECT_THROW(queue().check_local_permissions(), RuntimeError);
  WorkerOptions o;
  o.worker_id = "w";
  o.allowed_repos = {"/"};
  EXPECT_THROW(run_worker_once(queue(), o), RuntimeError);
}

TEST(JobChecks, MetadataTable) {
  struct Row {
    Json job;
    std::string error;  // empty: accepted
  };
  std::vector<Row> rows = {
      {Json::object(), ""},
      {Json::array(), "payload must be a JSON object"},
      {{{"job_id", "a-1"}, {"__invalid_payload__", true}}, "payload must be a JSON object"},
      {{{"execution_mode", nullptr}}, "execution_mode must be exactly 'worker' or 'orchestrator'"},
      {{{"delegation_depth", 0.0}}, "delegation_depth must be 0 for a remote root job"},
      {{{"timeout_seconds", "900"}}, "timeout_seconds must be greater than 0 and at most 3600"},
      {{{"timeout_seconds", 0}}, "timeout_seconds must be greater than 0 and at most 3600"},
      {{{"timeout_seconds", 3600}}, ""},
      {{{"commit", nullptr}}, "commit must be a boolean"},
      {{{"execution_mode", "x"}, {"commit", 1}},
       "execution_mode must be exactly 'worker' or 'orchestrator'"},
  };
  for (const Row& row : rows) {
    try {
      JobMetadata m = validate_remote_job_metadata(row.job);
      EXPECT_EQ(row.error, "") << json::dump(row.job);
      EXPECT_EQ(m.execution_mode, "worker");
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()), row.error) << json::dump(row.job);
    }
  }
}

TEST(JobChecks, AllowListComparesWholeResolvedComponents) {
  kestrova::testing::TempDirectory dir;
  stdfs::create_directories(dir / "work" / "app");
  stdfs::create_directories(dir / "work2" / "app");
  stdfs::create_symlink(dir / "work2", dir / "work" / "out");
  const std::string work = (dir / "work").string();
  struct Row {
    Json repo;
    std::vector<std::string> roots;
    bool allowed;
  };
  std::vector<Row> rows = {
      {(dir / "work" / "app").string(), {"  " + work + "  "}, true},
      {work, {work}, true},
      {(dir / "work2" / "app").string(), {work}, false},
      {(dir / "work" / ".." / "work2").string(), {work}, false},
      {(dir / "work" / "out" / "app").string(), {work}, false},
      {(dir / "work" / "new").string(), {work}, true},
      {"", {work}, false},
      {work, {"  ", ""}, false},
      {work, {}, false},
      {42, {work}, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(validate_repo_path(row.repo, row.roots), row.allowed) << json::dump(row.repo);
  }
  struct Flavour {
    std::string candidate, root;
    bool windows, within;
  };
  for (const Flavour& f : {Flavour{"C:\\srv\\app", "c:\\SRV", true, true},
                           Flavour{"C:\\srv2\\app", "C:\\srv", true, false},
                           Flavour{"/Srv/app", "/srv", false, false}}) {
    EXPECT_EQ(path_within(f.candidate, f.root, f.windows), f.within) << f.candidate;
  }
}

TEST(JobTexts, ExcerptKeepsTheEnd) {
  EXPECT_EQ(redact(""), "");
  EXPECT_EQ(excerpt("abcd", 4), "abcd");
  EXPECT_EQ(excerpt("abcde", 4), "\xe2\x80\xa6(truncated)\xe2\x80\xa6\nbcde");
  EXPECT_EQ(excerpt("\xc3\xa9\xc3\xa9\xc3\xa9", 2),
            "\xe2\x80\xa6(truncated)\xe2\x80\xa6\n\xc3\xa9\xc3\xa9");
}

}  // namespace
}  // namespace kestrova::bridge
