// Reading jobs whose end is unfinished in a home that cannot be written: by a
// read-only mount (a private mount namespace, since the suite runs as root
// and root ignores modes) and by modes, as a normal user who owns the home.
// Every read answers from what is stored, says that the end is finished once
// the home can be written, and leaves every file and mode as it was; a write
// without its exclusive lock is refused, naming the lock folder.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "dispatch/runner/runner_fixture.hpp"
#include "kestrova/base/kill_point.hpp"
#include "kestrova/base/process.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "support/mount_namespace.hpp"

namespace kestrova::dispatch::test {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kUnfinishedLine = "its end is finished once the home can be written";
constexpr unsigned kNobody = 65534;

// Every entry under `root` with its mode and, for files, its bytes.
std::map<std::string, std::string> snapshot(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    std::string value = std::to_string(st.st_mode & 07777);
    if (S_ISREG(st.st_mode)) value += ":" + testing::read_text(entry.path());
    out[entry.path().string()] = value;
  }
  return out;
}

// Whether this machine lets the test run this build's programs as another
// user, with the environment the reads get: a checkout under a folder that
// user cannot read keeps the binary (or a sanitizer's suppressions) from it.
bool can_switch_user(const process::Environment& env) {
  if (::geteuid() != 0) return false;
  process::RunOptions options;
  options.env = env;
  options.timeout = std::chrono::seconds(30);
  try {
    const auto r =
        process::run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                      testing::kestrova_binary().string(), "--version"},
                     options);
    return r.exit_code == 0;
  } catch (const std::exception&) {
    return false;
  }
}

enum class Unwritable { kMount, kModes };

class ReadOnlyEnd : public RunnerHome {
 protected:
  void SetUp() override {
    RunnerHome::SetUp();
    one_fake_agent("finished the task\n");
  }

  // A job whose supervisor was killed at `kill_at`; its id.
  std::string run_killed(const char* kill_at) {
    testing::BinaryOptions options;
    options.env = env();
    (*options.env)[kill_point::kVariable] = kill_at;
    const testing::BinaryResult r =
        testing::run_binary("kestrova-dispatch", {"run", "fake", "end the job"}, options);
    EXPECT_EQ(r.exit_code, -9) << "the kill point was not reached: " << r;
    std::string id;
    for (const auto& entry : stdfs::directory_iterator(home().dispatch_home() / "jobs")) {
      const std::string name = entry.path().filename().string();
      if (name != last_id_) id = name;
    }
    last_id_ = id;
    return id;
  }

  // Runs `argv` where `homes` cannot be written, made so by `how`.
  process::RunResult run_unwritable(Unwritable how, const std::vector<stdfs::path>& homes,
                                    const std::vector<std::string>& argv) {
    process::RunOptions options;
    options.env = env();
    options.cwd = home().root().string();
    options.timeout = std::chrono::seconds(120);
    if (how == Unwritable::kModes) {
      std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};
      as_nobody.insert(as_nobody.end(), argv.begin(), argv.end());
      return process::run(as_nobody, options);
    }
    std::string setup;
    for (const stdfs::path& p : homes) {
      setup += "mount --bind '" + p.string() + "' '" + p.string() +
               "'\nmount -o remount,bind,ro '" + p.string() + "'\n";
    }
    return testing::run_in_mount_namespace(setup, argv, options);
  }

  // Hands the whole test folder to the normal user and takes every write
  // permission away from `homes`, as `chmod -R a-w` does.
  void make_read_only_by_modes(const std::vector<stdfs::path>& homes) {
    for (const auto& entry : stdfs::recursive_directory_iterator(home().root())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    }
    ASSERT_EQ(::chown(home().root().c_str(), kNobody, kNobody), 0);
    for (const stdfs::path& p : homes) {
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

  // Gives the folder back to the suite's user, writable, as it was made.
  void restore_writable() {
    for (const auto& entry : stdfs::recursive_directory_iterator(home().root())) {
      (void)::lchown(entry.path().c_str(), 0, 0);
      if (entry.is_directory() && !entry.is_symlink()) {
        stdfs::permissions(entry.path(), stdfs::perms::owner_all, stdfs::perm_options::add);
      }
    }
    (void)::chown(home().root().c_str(), 0, 0);
  }

  std::vector<std::string> dispatch_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {(testing::binary_dir() / "kestrova-dispatch").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  std::string last_id_;
};

class ReadOnlyEndByKind : public ReadOnlyEnd, public ::testing::WithParamInterface<Unwritable> {};

// Both homes read-only: every read answers exit 0 from what is stored, with
// the line about the unfinished end, and nothing under the homes changes;
// once the homes can be written, the first reader finishes the end.
TEST_P(ReadOnlyEndByKind, EveryReadAnswersFromWhatIsStored) {
  const Unwritable how = GetParam();
  if (how == Unwritable::kMount && !testing::can_unshare_mounts()) {
    GTEST_SKIP() << testing::kNoMountNamespace;
  }
  if (how == Unwritable::kModes && !can_switch_user(env())) {
    GTEST_SKIP() << "needs root, setpriv and a build the user nobody can run, to read as a "
                    "normal user";
  }
  const std::string id = run_killed("end.status_written");
  ASSERT_EQ(job_result(id)["meta"]["status"], "done");
  const std::vector<stdfs::path> homes = {home().home(), home().dispatch_home()};
  if (how == Unwritable::kModes) make_read_only_by_modes(homes);
  const auto before = snapshot(home().root());

  struct Read {
    std::vector<std::string> argv;
    bool says_unfinished;
  };
  const std::vector<Read> reads = {
      {dispatch_argv({"status", id}), true},
      {dispatch_argv({"status"}), true},
      {dispatch_argv({"review", id}), true},
      {dispatch_argv({"cancel", id}), false},
      {{testing::kestrova_binary().string(), "fleet"}, false},
  };
  for (const Read& read : reads) {
    SCOPED_TRACE(read.argv[0] + " " + read.argv[1]);
    const process::RunResult r = run_unwritable(how, homes, read.argv);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("unreadable job record"), std::string::npos) << r.out;
    if (read.says_unfinished) {
      EXPECT_NE(r.out.find(kUnfinishedLine), std::string::npos) << r.out << r.err;
      EXPECT_NE(r.out.find("done"), std::string::npos) << r.out;
    }
  }
  const process::RunResult result = run_unwritable(how, homes, dispatch_argv({"result", id}));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("finished the task"), std::string::npos) << result.out;
  EXPECT_NE(result.err.find(kUnfinishedLine), std::string::npos) << result.err;
  EXPECT_EQ(snapshot(home().root()), before) << "a read changed a file or a mode";

  if (how == Unwritable::kModes) restore_writable();
  const testing::BinaryResult status = testing::run_binary("kestrova-dispatch", {"status", id});
  EXPECT_EQ(status.exit_code, 0) << status;
  EXPECT_EQ(status.out.find(kUnfinishedLine), std::string::npos) << status.out;
  const Json meta = job_result(id)["meta"];
  EXPECT_FALSE(dispatch::job_end_unfinished(meta)) << json::dump(meta);
  EXPECT_EQ(meta["status"], "done");
}

INSTANTIATE_TEST_SUITE_P(Homes, ReadOnlyEndByKind,
                         ::testing::Values(Unwritable::kMount, Unwritable::kModes),
                         [](const auto& row) {
                           return row.param == Unwritable::kMount ? std::string("mount")
                                                                  : std::string("modes");
                         });

// The lock folder read-only while the job records stay writable: a writer
// never goes on with less than the job's exclusive lock. A cancellation of a
// running job is refused with the lock folder named; once the supervisor is
// killed from outside, the readers (status, and cancel, which then only
// reads) answer from what is stored. Nothing is written until the lock can be
// taken, and then the first reader ends the job by the one rule.
TEST_F(ReadOnlyEnd, NoWriteGoesOnWithoutItsExclusiveLock) {
  if (!testing::can_unshare_mounts()) GTEST_SKIP() << testing::kNoMountNamespace;
  cli_.sleeper("fake-agent", 60);
  const testing::BinaryResult started =
      testing::run_binary("kestrova-dispatch", {"run", "--background", "fake", "wait a minute"});
  ASSERT_EQ(started.exit_code, 0) << started;
  std::string id;
  for (const auto& entry : stdfs::directory_iterator(home().dispatch_home() / "jobs")) {
    id = entry.path().filename().string();
  }
  const Json running =
      wait_until(id, [](const Json& meta) { return meta.value("childPid", Json()).is_number(); });
  ASSERT_TRUE(running["childPid"].is_number()) << json::dump(running);
  const stdfs::path meta_file = job_dir(id) / "meta.json";
  const std::vector<stdfs::path> lock_home = {home().home()};
  const std::string refusal =
      "the lock folder " + (home().home() / ".locks").string() + " is read-only";

  std::string stored = testing::read_text(meta_file);
  const process::RunResult cancel =
      run_unwritable(Unwritable::kMount, lock_home, dispatch_argv({"cancel", id}));
  EXPECT_NE(cancel.exit_code, 0) << cancel.out;
  EXPECT_NE(cancel.err.find(refusal), std::string::npos) << cancel.err;
  EXPECT_EQ(testing::read_text(meta_file), stored);

  ASSERT_EQ(::kill(running["pid"].get<int>(), SIGKILL), 0);
  testing::eventually([&] { return !process_alive(running["pid"].get<long long>()); });
  stored = testing::read_text(meta_file);
  for (const char* reader : {"status", "cancel"}) {
    SCOPED_TRACE(reader);
    const process::RunResult r =
        run_unwritable(Unwritable::kMount, lock_home, dispatch_argv({reader, id}));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(refusal), std::string::npos) << r.out << r.err;
    EXPECT_EQ(testing::read_text(meta_file), stored);
  }

  const testing::BinaryResult after = testing::run_binary("kestrova-dispatch", {"status", id});
  EXPECT_EQ(after.exit_code, 0) << after;
  const Json meta = job_result(id)["meta"];
  EXPECT_EQ(meta["status"], "failed") << json::dump(meta);
  EXPECT_EQ(meta["recoveryReason"], "process_dead");
  EXPECT_FALSE(process_alive(running["childPid"].get<long long>()));
}

}  // namespace
}  // namespace kestrova::dispatch::test
