// Dispatchers killed from outside while they start a job, and starts that a
// full disk stops: once a reader has judged the job (a pending job is judged
// never started after its grace time, which the readers here see passed by a
// clock that runs ahead), nothing is left in the jobs folder but finished
// records and the files they name: no temporary file of a killed write, no
// folder without a record, no job left pending. What is not the store's own
// (a user's file, a folder of another name, a write whose writer lives) stays.
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/runner/runner_fixture.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "support/binary_process.hpp"
#include "support/mount_namespace.hpp"

namespace kestrova::dispatch::test {
namespace {

namespace stdfs = std::filesystem;
using testing::BinaryOptions;
using testing::BinaryResult;

// What the jobs folder holds that a killed start may leave behind.
struct Leftovers {
  std::vector<std::string> temp_files;          // paths
  std::vector<std::string> folders_unrecorded;  // job folders without meta.json
  std::vector<std::string> unfinished;          // ids of pending or running jobs
  bool empty() const {
    return temp_files.empty() && folders_unrecorded.empty() && unfinished.empty();
  }
};

std::string shown(const Leftovers& l) {
  std::string out;
  for (const auto& p : l.temp_files) out += "temporary file " + p + "\n";
  for (const auto& p : l.folders_unrecorded) out += "folder without a record " + p + "\n";
  for (const auto& p : l.unfinished) out += "unfinished job " + p + "\n";
  return out;
}

Leftovers leftovers_in(const stdfs::path& jobs) {
  Leftovers out;
  if (!stdfs::exists(jobs)) return out;
  for (const auto& entry : stdfs::recursive_directory_iterator(jobs)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.starts_with(".") && name.ends_with(".tmp")) {
      out.temp_files.push_back(entry.path().string());
    }
  }
  for (const auto& entry : stdfs::directory_iterator(jobs)) {
    if (!entry.is_directory()) continue;
    const stdfs::path meta = entry.path() / "meta.json";
    if (!stdfs::exists(meta)) {
      out.folders_unrecorded.push_back(entry.path().string());
      continue;
    }
    const Json record = json::parse(testing::read_text(meta));
    const std::string status = record.value("status", "");
    if (status == "pending" || status == "running") {
      out.unfinished.push_back(entry.path().filename().string());
    }
  }
  return out;
}

class KilledStart : public RunnerHome {
 protected:
  void SetUp() override {
    RunnerHome::SetUp();
    one_fake_agent("finished the task\n");
  }

  stdfs::path jobs() { return home().dispatch_home() / "jobs"; }

  BinaryOptions options_for(const char* preload, const char* variable, const std::string& value) {
    BinaryOptions options;
    options.env = env();
    if (preload != nullptr) {
      (*options.env)["LD_PRELOAD"] = preload;
      (*options.env)[variable] = value;
      std::string& asan = (*options.env)["ASAN_OPTIONS"];
      asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0:detect_leaks=0";
    }
    return options;
  }

  // A reader whose clock runs past the grace time of a pending job.
  BinaryResult read_later(const std::vector<std::string>& args) {
    return testing::run_binary(
        "kestrova-dispatch", args,
        options_for(KESTROVA_CLOCK_AHEAD_LIBRARY, "KESTROVA_TEST_CLOCK_AHEAD",
                    std::to_string(static_cast<long>(PENDING_GRACE_SECONDS) + 100)));
  }

  // Two listings and a listing of each job, all after the grace time.
  void read_every_way() {
    for (int i = 0; i < 2; ++i) {
      const BinaryResult r = read_later({"status"});
      EXPECT_EQ(r.exit_code, 0) << r;
    }
    if (!stdfs::exists(jobs())) return;
    for (const auto& entry : stdfs::directory_iterator(jobs())) {
      const std::string id = entry.path().filename().string();
      if (is_valid_job_id(id) && stdfs::exists(entry.path() / "meta.json")) {
        const BinaryResult r = read_later({"status", id});
        EXPECT_EQ(r.exit_code, 0) << r;
      }
    }
  }
};

// ---- killed at a chosen write ---------------------------------------------

struct WriteKill {
  const char* at;  // KESTROVA_TEST_KILL_RENAME: just before the Nth rename onto the file
  const char* name;
};

class KilledAtAWrite : public KilledStart, public ::testing::WithParamInterface<WriteKill> {};

TEST_P(KilledAtAWrite, LeavesNothingOnceJudged) {
  const BinaryResult run = testing::run_binary(
      "kestrova-dispatch", {"run", "fake", "start the job"},
      options_for(KESTROVA_KILL_AT_RENAME_LIBRARY, "KESTROVA_TEST_KILL_RENAME", GetParam().at));
  ASSERT_EQ(run.exit_code, -9) << "the run was not killed: " << run;
  // The kill left a temporary file beside the file it was writing.
  ASSERT_FALSE(leftovers_in(jobs()).temp_files.empty()) << run;
  read_every_way();
  const Leftovers left = leftovers_in(jobs());
  EXPECT_TRUE(left.empty()) << shown(left);
}

INSTANTIATE_TEST_SUITE_P(Writes, KilledAtAWrite,
                         ::testing::Values(WriteKill{"meta.json:before:1", "first_record"},
                                           WriteKill{"prompt.txt:before:1", "prompt"},
                                           WriteKill{"meta.json:before:3", "third_record"},
                                           WriteKill{"meta.json:before:5", "fifth_record"},
                                           WriteKill{"stdout.log:before:1", "output"},
                                           WriteKill{"0001.stdout.log:before:1", "attempt_output"},
                                           WriteKill{"result.md:before:1", "result"}),
                         [](const ::testing::TestParamInfo<WriteKill>& row) {
                           return std::string(row.param.name);
                         });

// ---- killed at a moment ----------------------------------------------------

// SIGKILLs of the real `kestrova-dispatch run` at moments from its start to
// well into its job; after the readers nothing is left anywhere.
TEST_F(KilledStart, KillsAtEveryMomentLeaveNothing) {
  std::vector<int> delays;
  for (int ms = 0; ms <= 900; ms += 30) delays.push_back(ms);
  for (int ms : delays) {
    testing::BinaryProcess run = testing::BinaryProcess::start(
        "kestrova-dispatch", {"run", "fake", "start the job"}, options_for(nullptr, nullptr, ""));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    ::kill(run.pid(), SIGKILL);
    (void)run.finish(std::chrono::seconds(30));
  }
  const Leftovers killed = leftovers_in(jobs());
  std::cout << "left by the kills:\n" << shown(killed);
  read_every_way();
  const Leftovers left = leftovers_in(jobs());
  EXPECT_TRUE(left.empty()) << shown(left);
}

// ---- what is not a killed start's --------------------------------------------

void age(const stdfs::path& path, long seconds) {
  struct timeval times[2];
  ::gettimeofday(&times[0], nullptr);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ::lutimes(path.c_str(), times);
}

// A record-less folder is removed only when it holds nothing but temporary
// files of gone writers; the rest stays as it is, whatever its age.
TEST_F(KilledStart, KeepsWhatIsNotALeftover) {
  stdfs::create_directories(jobs());
  const std::string hex(32, 'a');
  const std::string dead_writer = ".meta.json.kestrova-2147483646-" + hex + ".tmp";
  const std::string live_writer =
      ".meta.json.kestrova-" + std::to_string(::getpid()) + "-" + hex + ".tmp";
  struct Folder {
    std::string name;
    std::vector<std::string> kept;  // files that stay
    std::vector<std::string> gone;  // leftovers that go
    bool stays;
  };
  const std::vector<Folder> folders = {
      {"20200101000000-aaaaa1", {}, {}, false},
      {"20200101000000-aaaaa2", {}, {dead_writer}, false},
      {"20200101000000-aaaaa3", {"notes.txt"}, {dead_writer}, true},
      {"20200101000000-aaaaa4", {live_writer}, {}, true},
      {"not-a-job-folder", {dead_writer}, {}, true},
      {"20200101000000-aaaaa5", {".notes.txt.kestrova-2147483646-" + hex + ".tmp"}, {}, true},
  };
  for (const Folder& f : folders) {
    const stdfs::path dir = jobs() / f.name;
    stdfs::create_directories(dir);
    for (const auto* files : {&f.kept, &f.gone}) {
      for (const std::string& file : *files) {
        testing::write_text(dir / file, "x");
        age(dir / file, 60);
      }
    }
  }
  const BinaryResult r = read_later({"status"});
  EXPECT_EQ(r.exit_code, 0) << r;
  for (const Folder& f : folders) {
    const stdfs::path dir = jobs() / f.name;
    EXPECT_EQ(stdfs::exists(dir), f.stays) << f.name;
    for (const std::string& file : f.kept) {
      EXPECT_TRUE(stdfs::exists(dir / file)) << f.name << "/" << file;
    }
    for (const std::string& file : f.gone) {
      EXPECT_FALSE(stdfs::exists(dir / file)) << f.name << "/" << file;
    }
  }
  // Young, the same folders are jobs being created: all stay.
  const stdfs::path young = jobs() / "20200101000000-bbbbb1";
  stdfs::create_directories(young);
  const BinaryResult now =
      testing::run_binary("kestrova-dispatch", {"status"}, options_for(nullptr, nullptr, ""));
  EXPECT_EQ(now.exit_code, 0) << now;
  EXPECT_TRUE(stdfs::exists(young));
}

// ---- a full disk -----------------------------------------------------------

// A start stopped by a full disk, at several amounts of room left: once
// space is freed no job is listed pending, and nothing is left behind.
TEST_F(KilledStart, AFullDiskLeavesNoPendingJob) {
  if (!testing::can_unshare_mounts()) GTEST_SKIP() << testing::kNoMountNamespace;
  const stdfs::path dispatch = home().dispatch_home();
  stdfs::create_directories(dispatch);
  // Lays out the dispatch home a first run makes, so that only the job's own
  // writes meet the full disk.
  const BinaryResult first =
      testing::run_binary("kestrova-dispatch", {"status"}, options_for(nullptr, nullptr, ""));
  ASSERT_EQ(first.exit_code, 0) << first;
  const std::string dispatcher = (testing::binary_dir() / "kestrova-dispatch").string();
  for (int free_pages : {0, 1, 2, 3, 4, 6, 8, 12}) {
    SCOPED_TRACE("pages left " + std::to_string(free_pages));
    const std::string d = dispatch.string();
    // The dispatch home on a small file system, holding what it held, then
    // filled to the pages asked for.
    const std::string setup =
        "cp -a '" + d + "' /tmp/kestrova-full-copy\nmount -t tmpfs -o size=1m tmpfs '" + d +
        "'\ncp -a /tmp/kestrova-full-copy/. '" + d + "'\nrm -rf /tmp/kestrova-full-copy\n" +
        "dd if=/dev/zero of='" + d + "/fill' bs=4096 2>/dev/null || true\n" +
        "i=0; while [ $i -lt " + std::to_string(free_pages) + " ]; do " + "truncate -s -4096 '" +
        d + "/fill'; i=$((i+1)); done";
    const std::string script = "'" + dispatcher + "' run fake 'start the job' >/dev/null 2>&1\n" +
                               "echo \"run=$?\"\nrm -f '" + d + "/fill'\n'" + dispatcher +
                               "' status || echo 'status failed'\nfind '" + d +
                               "/jobs' -name '.*.tmp'\n" + "for f in '" + d +
                               "'/jobs/*/; do [ -d \"$f\" ] || continue; " +
                               "[ -e \"$f/meta.json\" ] || echo \"unrecorded $f\"; done";
    process::RunOptions options;
    options.env = env();
    options.cwd = home().root().string();
    options.timeout = std::chrono::seconds(120);
    const auto r = testing::run_in_mount_namespace(setup, {"/bin/sh", "-c", script}, options);
    const std::string all = r.out + "--- err\n" + r.err;
    EXPECT_EQ(r.exit_code, 0) << all;
    EXPECT_EQ(r.out.find("pending"), std::string::npos) << all;
    EXPECT_EQ(r.out.find("running"), std::string::npos) << all;
    EXPECT_EQ(r.out.find("status failed"), std::string::npos) << all;
    EXPECT_EQ(r.out.find(".tmp"), std::string::npos) << all;
    EXPECT_EQ(r.out.find("unrecorded"), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace kestrova::dispatch::test
