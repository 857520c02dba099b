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
    bool keep = true;
    out.push_back(render(r, keep));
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
  void TearDown() override { detail::set_record_settle_seconds(2); }
  stdfs::path meta(const std::string& id) { return jobs_root() / id / "meta.json"; }
  stdfs::path journal() { return jobs_root().parent_path() / "jobs-journal"; }
  // `count` finished jobs written through the store, kept by listings at once.
  std::vector<std::string> finished_jobs(int count) {
    detail::set_record_settle_seconds(0);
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
    note_job_changed(a);
    std::string b = pick();
    Json replaced = *get_job(b);
    replaced["note"] = "replaced";
    write_meta(b, replaced);
    age(meta(b), 1'600'000'000 + 7000 + round);
    written.push_back(a);
    written.push_back(b);
    std::string damaged = pick();
    rewrite_in_place(meta(damaged), "{not json", 1'600'000'000);
    note_job_changed(damaged);
    stdfs::remove_all(jobs_root() / pick());
  }
  EXPECT_EQ(listed(), full_listing());
  EXPECT_EQ((*get_job(live))["status"], "pending");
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
       [&] {
         rewrite_in_place(meta(ids[2]), "{not json", 1'600'000'000);
         note_job_changed(ids[2]);
       }},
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
  const JobTextRender render = [](const Json& r, bool& keep) {
    // One record in five depends on more than itself and is never kept.
    keep = r.value("padding", std::string()).size() % 5 != 0;
    return r.value("id", std::string()) + " " + r.value("status", std::string());
  };
  const JobTextListing lean{"lean-listing", true};
  auto expected = [&] { return full_texts(render); };
  for (int round = 0; round < 4; ++round) {
    EXPECT_EQ(copies(list_job_texts(render, nullptr, lean)), expected()) << round;
    std::vector<std::string> again = copies(list_job_texts(render, nullptr, lean));
    EXPECT_EQ(again, expected()) << round;
    update_job(written[static_cast<std::size_t>(round * 7)], Json{{"status", "failed"}});
    if (round == 2) stdfs::remove(jobs_root().parent_path() / "lean-listing");
  }
  EXPECT_TRUE(stdfs::exists(jobs_root().parent_path() / "lean-listing"));
  // The default listing keeps its own texts.
  EXPECT_EQ(list_job_texts([](const Json& r, bool&) {
              return r.value("status", std::string());
            }).texts.size(),
            expected().size());
}

// A long-running process (the dashboard, a server) lists an unchanged
// history again from its last answer; every kind of change is still seen by
// the next listing, and the answer is given again only while nothing changed.
TEST_F(ListingTest, ARepeatedTextListingFollowsEachKindOfChange) {
  std::vector<std::string> ids = finished_jobs(12);
  const JobTextRender render = [](const Json& r, bool& keep) {
    keep = true;
    return r.value("id", std::string()) + " " + r.value("status", std::string()) + " " +
           r.value("note", std::string());
  };
  const JobTextListing listing{"texts-listing", false};
  auto expected = [&] { return full_texts(render); };
  const std::string bare = "20260101000000-00aa01";
  struct Change {
    const char* what;
    std::function<void()> apply;
    bool settled;  // every job settled after it: the answer is kept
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
       false},
      {"its record written by hand, without the journal",
       [&] {
         kestrova::testing::write_text(meta(bare),
                                       meta_text(Json{{"id", bare}, {"status", "done"}}));
         age(meta(bare), 1'600'000'000);
       },
       true},
      {"a damaged record, named in the journal",
       [&] {
         rewrite_in_place(meta(ids[2]), "{not json", 1'600'000'000);
         note_job_changed(ids[2]);
       },
       false},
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
      {"the journal removed, a record changed by hand",
       [&] {
         Json record = *get_job(ids[4]);
         record["note"] = "by hand";
         rewrite_in_place(meta(ids[4]), meta_text(record), 1'600'000'000);
         stdfs::remove(journal());
       },
       true},
  };
  // The jobs folder aged as a quiet history's is, so that a listing may take
  // it as unchanged; a change that touched it ages it to another time.
  long aged = 1'600'000'000;
  age(jobs_root(), aged);
  for (const Change& change : changes) {
    change.apply();
    struct stat st {};
    ASSERT_EQ(::stat(jobs_root().c_str(), &st), 0);
    if (st.st_mtim.tv_sec != aged || st.st_mtim.tv_nsec != 0) age(jobs_root(), ++aged);
    // The first listing sees the change, the next keeps the texts it made:
    // from the third on, a settled history is answered as it was.
    std::vector<JobTexts> lists;
    for (int i = 0; i < 4; ++i) {
      lists.push_back(list_job_texts(render, nullptr, listing));
      EXPECT_EQ(copies(lists.back()), expected()) << change.what << ", listing " << i;
    }
    const bool answered_again = lists[3].owners.size() == 1 && lists[3].owners == lists[2].owners;
    EXPECT_EQ(answered_again, change.settled) << change.what;
  }
  EXPECT_FALSE(stdfs::exists(unfinished_root() / ids[3]));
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

// The journal's lines, in order.
std::vector<std::string> journal_lines(const stdfs::path& journal) {
  std::vector<std::string> out;
  std::string text = fs::read_file_if_exists(journal).value_or("");
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    out.push_back(text.substr(at, nl - at));
  }
  return out;
}

TEST_F(ListingTest, FinishedJobsLeaveNoSlotBehindForListingsToReadAgain) {
  // Jobs moved on by the store: a finished write takes the slot away, an
  // unfinished one brings it back.
  std::vector<std::string> ids = finished_jobs(3);
  for (const std::string& id : ids) EXPECT_FALSE(stdfs::exists(unfinished_root() / id)) << id;
  std::string running = id_of(make_job());  // pending, within its grace
  EXPECT_TRUE(stdfs::exists(unfinished_root() / running));
  set_status(ids[0], "running", Json{{"pid", ::getpid()}});
  EXPECT_TRUE(stdfs::exists(unfinished_root() / ids[0]));
  set_status(ids[0], "done");
  EXPECT_FALSE(stdfs::exists(unfinished_root() / ids[0]));

  // Slots an earlier build left for every job it wrote, and one whose job is
  // gone: the listing that finds them finished clears them, whichever listing
  // it is, and names them in the journal with one append.
  struct Case {
    const char* what;
    std::function<void()> list;
  } cases[] = {
      {"list_jobs", [] { list_jobs(); }},
      {"list_job_texts",
       [] {
         list_job_texts([](const Json& r, bool&) { return r.value("status", std::string()); });
       }},
      {"a lean list_job_texts",
       [] {
         list_job_texts([](const Json& r, bool&) { return r.value("status", std::string()); },
                        nullptr, JobTextListing{"lean-listing", true});
       }},
      {"the sweep", [] { reconcile_unfinished_jobs(); }},
  };
  for (const Case& c : cases) {
    for (const std::string& id : ids) kestrova::testing::write_text(unfinished_root() / id, id);
    kestrova::testing::write_text(unfinished_root() / "20260101000000-0a0a0a", "gone");
    const std::size_t before = journal_lines(journal()).size();
    c.list();
    for (const std::string& id : ids) {
      EXPECT_FALSE(stdfs::exists(unfinished_root() / id)) << c.what << " " << id;
    }
    EXPECT_FALSE(stdfs::exists(unfinished_root() / "20260101000000-0a0a0a")) << c.what;
    EXPECT_TRUE(stdfs::exists(unfinished_root() / running)) << c.what;
    std::vector<std::string> lines = journal_lines(journal());
    std::vector<std::string> named(lines.begin() + static_cast<std::ptrdiff_t>(before),
                                   lines.end());
    std::sort(named.begin(), named.end());
    std::vector<std::string> expected = ids;
    expected.push_back("20260101000000-0a0a0a");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(named, expected) << c.what;
    EXPECT_EQ(listed(), full_listing()) << c.what;
  }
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
