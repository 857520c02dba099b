#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "dispatch/jobs/dispatch_fixture.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/bus/bus.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "support/temp_home.hpp"

namespace kestrova::dispatch::test {
namespace {

namespace stdfs = std::filesystem;

// Sets a file's mtime to `seconds` since the epoch, as an old record has.
void age(const stdfs::path& file, long seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Rewrites `file` in place (same inode) with `text` and the old mtime `seconds`.
void rewrite_in_place(const stdfs::path& file, const std::string& text, long seconds) {
  int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  age(file, seconds);
}

// What a listing must give: every record read afresh, reconciled, newest first.
std::vector<Json> full_listing() {
  std::vector<Json> out;
  for (const auto& entry : stdfs::directory_iterator(jobs_root())) {
    std::optional<Json> record = get_job(entry.path().filename().string());
    if (record && !record->empty()) out.push_back(reconcile_job(*record));
  }
  std::stable_sort(out.begin(), out.end(), [](const Json& x, const Json& y) {
    return x.value("startedAt", std::string()) > y.value("startedAt", std::string());
  });
  return out;
}

std::vector<Json> listed() {
  std::vector<Json> out;
  for (const JobRecord& record : list_jobs()) out.push_back(*record);
  return out;
}

// Sorted ids: directory order is the file system's, so equal start times
// are compared as sets.
std::vector<std::string> ids(const std::vector<Json>& records) {
  std::vector<std::string> out;
  for (const Json& r : records) out.push_back(r.value("id", std::string()));
  return out;
}

class ListingTest : public DispatchTest {
 protected:
  stdfs::path meta(const std::string& id) { return jobs_root() / id / "meta.json"; }
  // A finished record written long ago by hand, with a start time from a small
  // set so that ties are common; some have none.
  std::string old_record(std::mt19937& rng, int n) {
    char id[32];
    std::snprintf(id, sizeof id, "20260101000000-%06x", n);
    Json record = Json::object();
    record["id"] = id;
    const char* statuses[] = {"done", "failed", "cancelled"};
    record["status"] = statuses[rng() % 3];
    if (rng() % 5 != 0) record["startedAt"] = "2026-01-0" + std::to_string(1 + rng() % 4);
    record["padding"] = std::string(rng() % 40, 'x');
    kestrova::testing::write_text(meta(id), meta_text(record));
    age(meta(id), 1'600'000'000 + static_cast<long>(rng() % 1000));
    return id;
  }
};

TEST_F(ListingTest, CachedListingEqualsAFullReadAsRecordsChange) {
  std::mt19937 rng(16);
  std::vector<std::string> written;
  for (int n = 0; n < 60; ++n) written.push_back(old_record(rng, n));
  std::string live = id_of(make_job());  // pending, fresh: never cached
  for (int round = 0; round < 4; ++round) {
    std::vector<Json> expected = full_listing();
    std::vector<Json> got = listed();
    ASSERT_EQ(got.size(), expected.size()) << round;
    // Same records in the same start-time order; ties may differ only in
    // directory order, which both read the same way.
    EXPECT_EQ(got, expected) << round;
    EXPECT_EQ(ids(listed()), ids(got)) << round;  // served from the cache
    // Change some records behind the cache: in place with the same inode and
    // an old mtime, replaced by a new file, made unreadable, removed.
    auto pick = [&] {
      std::size_t at = rng() % written.size();
      std::string id = written[at];
      written.erase(written.begin() + static_cast<long>(at));
      return id;
    };
    std::string a = pick();
    Json changed = *get_job(a);
    changed["startedAt"] = "2026-02-0" + std::to_string(round);
    changed["status"] = "done";
    rewrite_in_place(meta(a), meta_text(changed), 1'600'000'000 + 5000 + round);
    std::string b = pick();
    Json replaced = *get_job(b);
    replaced["note"] = "replaced";
    write_meta(b, replaced);
    age(meta(b), 1'600'000'000 + 7000 + round);
    written.push_back(a);
    written.push_back(b);
    rewrite_in_place(meta(pick()), "{not json", 1'600'000'000);
    stdfs::remove_all(jobs_root() / pick());
  }
  EXPECT_EQ(listed(), full_listing());
  EXPECT_EQ((*get_job(live))["status"], "pending");
}

TEST_F(ListingTest, SyncReconcilesEveryUnfinishedJobThroughItsIndex) {
  // Finished history, never to be changed by reconciliation.
  std::string done = id_of(make_job());
  set_status(done, "done");
  std::string orphan = id_of(make_job());
  set_status(orphan, "running", Json{{"pid", nullptr}});
  reconcile_unfinished_jobs();
  EXPECT_EQ((*get_job(orphan))["status"], "failed");
  EXPECT_EQ((*get_job(orphan))["recoveryPublished"], true);
  // The finished jobs left the index; a job made unfinished again rejoins it.
  EXPECT_FALSE(stdfs::exists(unfinished_root() / done));
  EXPECT_FALSE(stdfs::exists(unfinished_root() / orphan));
  set_status(done, "running", Json{{"pid", nullptr}});
  EXPECT_TRUE(stdfs::exists(unfinished_root() / done));
  reconcile_unfinished_jobs();
  EXPECT_EQ((*get_job(done))["recoveryReason"], "process_dead");

  // A missing index is rebuilt from the whole history, records written by
  // another program included.
  stdfs::remove_all(unfinished_root());
  std::string foreign = "20260101000000-abcdef";
  kestrova::testing::write_text(
      meta(foreign), meta_text(Json{{"id", foreign}, {"status", "running"}, {"pid", nullptr}}));
  std::string pending = id_of(make_job());
  reconcile_unfinished_jobs();
  EXPECT_EQ((*get_job(foreign))["status"], "failed");
  EXPECT_EQ((*get_job(pending))["status"], "pending");  // within its grace
  EXPECT_TRUE(stdfs::exists(unfinished_root() / pending));
  int events = 0;
  for (const auto& e : bus::poll_events(0, std::nullopt, 0)) events += e.event_type == "job.failed";
  EXPECT_EQ(events, 3);
  // Whatever the index held, a full listing now finds nothing left to change.
  for (const JobRecord& r : list_jobs()) {
    EXPECT_EQ(reconcile_may_change(*r), r->at("id") == pending) << r->at("id");
  }
  // Entries that are no slots: a bad name goes, a dot-file stays.
  kestrova::testing::write_text(unfinished_root() / "notes.txt", "x");
  kestrova::testing::write_text(unfinished_root() / ".keep", "x");
  reconcile_unfinished_jobs();
  EXPECT_FALSE(stdfs::exists(unfinished_root() / "notes.txt"));
  EXPECT_TRUE(stdfs::exists(unfinished_root() / ".keep"));
}

TEST_F(ListingTest, OnlyRecordsReconciliationCanChangeCountAsUnfinished) {
  struct Case {
    Json record;
    bool unfinished;
  } cases[] = {
      {Json{{"id", "a-1"}, {"status", "pending"}}, true},
      {Json{{"id", "a-1"}, {"status", "running"}}, true},
      {Json{{"id", "a-1"}, {"status", "done"}}, false},
      {Json{{"id", "a-1"}, {"status", "failed"}}, false},
      {Json{{"id", "a-1"}, {"status", "failed"}, {"orphanRecovered", true}}, true},
      {Json{{"id", "a-1"},
            {"status", "failed"},
            {"orphanRecovered", true},
            {"recoveryPublished", true}},
       false},
      {Json{{"id", "a-1"},
            {"status", "failed"},
            {"orphanRecovered", true},
            {"recoveryPublished", true},
            {"memorySessionId", "s"}},
       true},
      {Json{{"id", "a-1"},
            {"status", "failed"},
            {"orphanRecovered", true},
            {"recoveryPublished", true},
            {"memorySessionId", "s"},
            {"memoryFinalized", true}},
       false},
      {Json{{"status", "failed"}, {"orphanRecovered", true}, {"recoveryPublished", true}}, true},
      {Json::array(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reconcile_may_change(c.record), c.unfinished) << json::dump(c.record);
  }
}

}  // namespace
}  // namespace kestrova::dispatch::test
