#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>

#include "dispatch/jobs/dispatch_fixture.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/bus/bus.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "support/eventually.hpp"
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

std::vector<std::string> copies(const JobTexts& listed) {
  return {listed.texts.begin(), listed.texts.end()};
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

// What a text listing must give: the full listing, each record rendered.
std::vector<std::string> full_texts(const JobTextRender& render) {
  std::vector<std::string> out;
  for (const Json& r : full_listing()) {
    TextSource source = TextSource::kRecord;
    out.push_back(render(r, source));
  }
  return out;
}

// The jobs whose meta.json exists but holds no usable record, read afresh.
std::vector<std::string> full_unreadable() {
  std::vector<std::string> out;
  for (const auto& entry : stdfs::directory_iterator(jobs_root())) {
    std::string id = entry.path().filename().string();
    std::optional<Json> record = get_job(id);
    if ((!record || record->empty()) && fs::exists_nofollow(entry.path() / "meta.json")) {
      out.push_back(id);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Json> listed() {
  std::vector<Json> out;
  for (const JobRecord& record : list_jobs()) out.push_back(*record);
  return out;
}

std::vector<std::string> listed_unreadable() {
  std::vector<std::string> out;
  list_jobs(&out);
  std::sort(out.begin(), out.end());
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
  stdfs::path journal() { return jobs_root().parent_path() / "jobs-journal"; }
  // `count` finished jobs written through the store, kept by listings at once.
  std::vector<std::string> finished_jobs(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
      out.push_back(id_of(make_job()));
      set_status(out.back(), i % 2 ? "done" : "cancelled");
    }
    return out;
  }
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
    // Change some records as another program that keeps the journal would:
    // in place with the same inode and an old mtime, replaced by a new file,
    // made unreadable; and remove a job directory.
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
    std::string damaged = pick();
    rewrite_in_place(meta(damaged), "{not json", 1'600'000'000);
    stdfs::remove_all(jobs_root() / pick());
  }
  EXPECT_EQ(listed(), full_listing());
  EXPECT_EQ((*get_job(live))["status"], "pending");
}

// A history long enough that its records are read and stamped by several
// threads at once, each settled record made into its text by the thread
// that read it.
TEST_F(ListingTest, ALongHistoryReadOnSeveralThreadsEqualsAFullRead) {
  std::mt19937 rng(44);
  std::vector<std::string> written;
  for (int n = 0; n < 2600; ++n) written.push_back(old_record(rng, n));
  const JobTextRender render = [](const Json& r, TextSource& source) {
    source =
        r.value("padding", std::string()).size() % 7 != 0 ? TextSource::kRecord : TextSource::kMore;
    return r.value("id", std::string()) + " " + r.value("status", std::string());
  };
  const JobTextListing lean{"long-listing", true};
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(copies(list_job_texts(render, nullptr, lean)), full_texts(render)) << round;
    EXPECT_EQ(listed(), full_listing()) << round;
    for (int k = 0; k < 40; ++k) {
      const std::string& id = written[rng() % written.size()];
      Json record = *get_job(id);
      record["status"] = k % 2 ? "failed" : "done";
      rewrite_in_place(meta(id), meta_text(record), 1'600'000'000);
    }
    // A listing file from another process as well as this one's state.
    if (round == 1) stdfs::remove(jobs_root().parent_path() / "long-listing-7");
  }
}

TEST_F(ListingTest, ListingFollowsEachKindOfChange) {
  std::vector<std::string> ids = finished_jobs(12);
  auto changed = [&](const std::string& id) {
    Json record = *get_job(id);
    record["note"] = "changed by hand";
    return meta_text(record);
  };
  struct Change {
    const char* what;
    std::function<void()> apply;
  } changes[] = {
      {"a store write to a finished job",
       [&] {
         update_job(ids[0], Json{{"note", "stored"}});
       }},
      {"a new job", [&] { make_job(); }},
      {"a removed job directory", [&] { stdfs::remove_all(jobs_root() / ids[1]); }},
      {"a damaged record, named in the journal",
       [&] { rewrite_in_place(meta(ids[2]), "{not json", 1'600'000'000); }},
      {"the damaged record mended by hand",
       [&] { rewrite_in_place(meta(ids[2]), changed(ids[3]), 1'600'000'000); }},
      {"a job directory without a record yet",
       [&] { stdfs::create_directory(jobs_root() / "20260101000000-00aa01"); }},
      {"a running job reconciled to finished",
       [&] {
         set_status(id_of(make_job()), "running", Json{{"pid", nullptr}});
       }},
      {"a record changed by hand, then the journal replaced",
       [&] {
         rewrite_in_place(meta(ids[4]), changed(ids[4]), 1'600'000'000);
         stdfs::remove(journal());
         kestrova::testing::write_text(journal(), ids[5] + "\n");
       }},
      {"a record changed by hand, then the journal cut short",
       [&] {
         rewrite_in_place(meta(ids[6]), changed(ids[6]), 1'600'000'000);
         ASSERT_EQ(::truncate(journal().c_str(), 0), 0);
       }},
      {"the journal removed",
       [&] {
         rewrite_in_place(meta(ids[7]), changed(ids[7]), 1'600'000'000);
         stdfs::remove(journal());
       }},
  };
  EXPECT_EQ(listed(), full_listing());
  for (const Change& change : changes) {
    change.apply();
    EXPECT_EQ(listed(), full_listing()) << change.what;
    EXPECT_EQ(listed_unreadable(), full_unreadable()) << change.what;
    EXPECT_EQ(listed(), full_listing()) << change.what << " (listed again)";
  }
}

TEST_F(ListingTest, ALeanListingGivesTheTextsOfAFullReadAsRecordsChange) {
  std::mt19937 rng(5);
  std::vector<std::string> written;
  for (int n = 0; n < 40; ++n) written.push_back(old_record(rng, n));
  id_of(make_job());  // pending, fresh: made afresh each time
  const JobTextRender render = [](const Json& r, TextSource& source) {
    // One record in five depends on more than itself and is never kept.
    source =
        r.value("padding", std::string()).size() % 5 != 0 ? TextSource::kRecord : TextSource::kMore;
    return r.value("id", std::string()) + " " + r.value("status", std::string());
  };
  const JobTextListing lean{"lean-listing", true};
  auto expected = [&] { return full_texts(render); };
  for (int round = 0; round < 4; ++round) {
    EXPECT_EQ(copies(list_job_texts(render, nullptr, lean)), expected()) << round;
    std::vector<std::string> again = copies(list_job_texts(render, nullptr, lean));
    EXPECT_EQ(again, expected()) << round;
    update_job(written[static_cast<std::size_t>(round * 7)], Json{{"status", "failed"}});
    if (round == 2) stdfs::remove(jobs_root().parent_path() / "lean-listing-7");
  }
  EXPECT_TRUE(stdfs::exists(jobs_root().parent_path() / "lean-listing-7"));
  // The default listing keeps its own texts.
  EXPECT_EQ(list_job_texts([](const Json& r, TextSource&) {
              return r.value("status", std::string());
            }).texts.size(),
            expected().size());
}

// A long-running process (the dashboard, a server) lists an unchanged
// history again from its last answer; every kind of change is still seen by
// the next listing, and the answer is given again only while nothing it
// lists changed (a folder without a record or a damaged record lists no
// text of its own).
TEST_F(ListingTest, ARepeatedTextListingFollowsEachKindOfChange) {
  std::vector<std::string> ids = finished_jobs(12);
  const JobTextRender render = [](const Json& r, TextSource&) {
    return r.value("id", std::string()) + " " + r.value("status", std::string()) + " " +
           r.value("note", std::string());
  };
  const JobTextListing listing{"texts-listing", false};
  auto expected = [&] { return full_texts(render); };
  const std::string bare = "20260101000000-00aa01";
  struct Change {
    const char* what;
    std::function<void()> apply;
    bool settled;  // every listed job settled after it: the answer is kept
  } changes[] = {
      {"nothing", [] {}, true},
      {"a store write to a finished job",
       [&] {
         update_job(ids[0], Json{{"note", "stored"}});
       },
       true},
      {"a new job, finished", [&] { set_status(id_of(make_job()), "done"); }, true},
      {"a removed job directory", [&] { stdfs::remove_all(jobs_root() / ids[1]); }, true},
      {"a job directory without a record yet", [&] { stdfs::create_directory(jobs_root() / bare); },
       true},
      {"its record written by hand, without the journal",
       [&] {
         kestrova::testing::write_text(meta(bare),
                                       meta_text(Json{{"id", bare}, {"status", "done"}}));
         age(meta(bare), 1'600'000'000);
       },
       true},
      {"a record damaged by hand",
       [&] { rewrite_in_place(meta(ids[2]), "{not json", 1'600'000'000); }, true},
      {"the damaged record written again through the store",
       [&] {
         write_meta(ids[2], Json{{"id", ids[2]}, {"status", "failed"}});
       },
       true},
      {"a running job whose process is gone",
       [&] {
         set_status(id_of(make_job()), "running", Json{{"pid", nullptr}});
       },
       true},
      {"a slot left for a finished job",
       [&] { kestrova::testing::write_text(unfinished_root() / ids[3], ids[3]); }, true},
      {"a record rewritten in place by hand, its old times put back",
       [&] {
         Json record = *get_job(ids[5]);
         record["status"] = "cancelled";
         rewrite_in_place(meta(ids[5]), meta_text(record), 1'600'000'000);
       },
       true},
      {"the journal removed, a record changed by hand",
       [&] {
         Json record = *get_job(ids[4]);
         record["note"] = "by hand";
         rewrite_in_place(meta(ids[4]), meta_text(record), 1'600'000'000);
         stdfs::remove(journal());
       },
       true},
      {"a pending job, within its grace", [&] { make_job(); }, false},
  };
  for (const Change& change : changes) {
    change.apply();
    // Past the file system's tick of the change, whose stamps then settle.
    ASSERT_TRUE(kestrova::testing::file_system_tick(home().root())) << change.what;
    // The first listing sees the change and keeps the texts it made, the
    // next makes its answer of them: from the third on, a settled history is
    // answered as it was.
    std::vector<JobTexts> lists;
    for (int i = 0; i < 4; ++i) {
      lists.push_back(list_job_texts(render, nullptr, listing));
      EXPECT_EQ(copies(lists.back()), expected()) << change.what << ", listing " << i;
    }
    const bool answered_again = lists[3].owners.size() == 1 && lists[3].owners == lists[2].owners;
    EXPECT_EQ(answered_again, change.settled) << change.what;
  }
}

TEST_F(ListingTest, AWriterInAnotherProcessIsSeenByTheNextListing) {
  std::vector<std::string> ids = finished_jobs(20);
  EXPECT_EQ(listed(), full_listing());
  pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    int code = 0;
    try {
      for (int round = 0; round < 120; ++round) {
        update_job(ids[static_cast<std::size_t>(round * 7) % ids.size()], Json{{"round", round}});
      }
    } catch (...) {
      code = 1;
    }
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(writer, &status, WNOHANG) == 0) EXPECT_EQ(list_jobs().size(), ids.size());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(listed(), full_listing());
}

TEST_F(ListingTest, SyncReconcilesEveryUnfinishedJobWhateverWroteIt) {
  // Finished history, never to be changed by reconciliation.
  std::string done = id_of(make_job());
  set_status(done, "done");
  std::string orphan = id_of(make_job());
  set_status(orphan, "running", Json{{"pid", nullptr}});
  reconcile_unfinished_jobs();
  EXPECT_EQ((*get_job(orphan))["status"], "failed");
  EXPECT_EQ((*get_job(orphan))["recoveryPublished"], true);
  int failed_events = 1;
  auto events = [] {
    int n = 0;
    for (const auto& e : bus::poll_events(0, std::nullopt, 0)) n += e.event_type == "job.failed";
    return n;
  };
  // Jobs made unfinished by programs that keep no index, the slot index
  // itself gone or full of what no writer put there: the sweep finds them
  // by their records' stamps.
  struct Change {
    const char* what;
    std::function<std::string()> apply;  // the job it leaves running without its process
  } changes[] = {
      {"a finished record set running again by hand",
       [&] {
         Json record = *get_job(done);
         record["status"] = "running";
         record["pid"] = nullptr;
         rewrite_in_place(meta(done), meta_text(record), 1'600'000'000);
         return done;
       }},
      {"a record written by another program, the index removed",
       [&] {
         stdfs::remove_all(unfinished_root());
         const std::string foreign = "20260101000000-abcdef";
         kestrova::testing::write_text(
             meta(foreign),
             meta_text(Json{{"id", foreign}, {"status", "running"}, {"pid", nullptr}}));
         return foreign;
       }},
      {"a running record copied over a finished one, the index filled with junk",
       [&] {
         kestrova::testing::write_text(unfinished_root() / "notes.txt", "x");
         kestrova::testing::write_text(unfinished_root() / ".keep", "x");
         const std::string target = id_of(make_job());
         set_status(target, "done");
         kestrova::testing::write_text(
             meta(target),
             meta_text(Json{{"id", target}, {"status", "running"}, {"pid", nullptr}}));
         return target;
       }},
  };
  for (const Change& change : changes) {
    const std::string id = change.apply();
    reconcile_unfinished_jobs();
    EXPECT_EQ((*get_job(id))["status"], "failed") << change.what;
    EXPECT_EQ((*get_job(id))["recoveryReason"], "process_dead") << change.what;
    EXPECT_EQ(events(), ++failed_events) << change.what;
    reconcile_unfinished_jobs();
    EXPECT_EQ(events(), failed_events) << change.what << ": failed once";
  }
  std::string pending = id_of(make_job());
  reconcile_unfinished_jobs();
  EXPECT_EQ((*get_job(pending))["status"], "pending");  // within its grace
  // Whatever the sweep saw, a full listing now finds nothing left to change.
  for (const JobRecord& r : list_jobs()) {
    EXPECT_EQ(reconcile_may_change(*r), r->at("id") == pending) << r->at("id");
  }
}

TEST_F(ListingTest, WritersKeepTheSlotsThatEarlierBuildsSweep) {
  // A finished write takes the slot away, an unfinished one brings it back,
  // and the slot comes before the unfinished record.
  std::vector<std::string> ids = finished_jobs(3);
  for (const std::string& id : ids) EXPECT_FALSE(stdfs::exists(unfinished_root() / id)) << id;
  std::string running = id_of(make_job());  // pending, within its grace
  EXPECT_TRUE(stdfs::exists(unfinished_root() / running));
  set_status(ids[0], "running", Json{{"pid", ::getpid()}});
  EXPECT_TRUE(stdfs::exists(unfinished_root() / ids[0]));
  set_status(ids[0], "done");
  EXPECT_FALSE(stdfs::exists(unfinished_root() / ids[0]));
  // Slots an earlier build left for every job it wrote, and one whose job
  // is gone, change no listing.
  for (const std::string& id : ids) kestrova::testing::write_text(unfinished_root() / id, id);
  kestrova::testing::write_text(unfinished_root() / "20260101000000-0a0a0a", "gone");
  EXPECT_EQ(listed(), full_listing());
  EXPECT_EQ(listed_unreadable(), full_unreadable());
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
