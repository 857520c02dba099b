// What every kept listing answers (`kestrova-dispatch status`, `kestrova
// fleet`, a running server's sync and `fleet_snapshot`, a running dashboard's
// page) against the answers from a copy of the same home whose cache files
// were removed, after each kind of change a user makes: jobs made by
// `kestrova-dispatch run` with a fake agent on a private PATH, records
// rewritten by hand, folders replaced, a backup restored, an import, a new
// build installed while a server runs, damaged listing files, and a writer
// killed at every step of every record write.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "kestrova/base/json.hpp"
#include "kestrova/base/kill_point.hpp"
#include "support/eventually.hpp"
#include "support/harness.hpp"
#include "support/mcp_client.hpp"
#include "support/mount_namespace.hpp"

namespace kestrova::dispatch::test {
namespace {

namespace stdfs = std::filesystem;
using json::Json;
using testing::BinaryOptions;
using testing::BinaryResult;
using testing::EnvMap;

// Times, event ids and local clock readings differ between two homes that
// did the same things at different moments; what a listing knows does not.
std::string masked(std::string text) {
  static const std::regex iso(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(\+00:00|Z)?)");
  static const std::regex hex32("[0-9a-f]{32}");
  static const std::regex shown_time(
      R"(<span title='\w{3} \d{2} \w{3} \d{4}, \d{2}:\d{2}:\d{2}[^']*'>[^<]*</span>)");
  static const std::regex clock(R"(\d{2}:\d{2}:\d{2})");
  static const std::regex duration(R"("durationMs": \d+)");
  text = std::regex_replace(text, iso, "<time>");
  text = std::regex_replace(text, hex32, "<id>");
  text = std::regex_replace(text, shown_time, "<when>");
  text = std::regex_replace(text, duration, "\"durationMs\": <ms>");
  return std::regex_replace(text, clock, "<clock>");
}

// A snapshot as `kestrova fleet` prints it, without its moment of making
// (and without the `ok` the tool's answer carries).
std::string snapshot_text(Json snapshot) {
  snapshot.erase("generated_at");
  snapshot.erase("ok");
  return masked(json::dump(snapshot, json::pretty(2, false)));
}

// The body of GET / of a dashboard on `port`.
std::string page_of(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET / HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      raw.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const std::size_t body = raw.find("\r\n\r\n");
  EXPECT_NE(body, std::string::npos) << raw;
  return body == std::string::npos ? raw : masked(raw.substr(body + 4));
}

// A running `kestrova dashboard` and its port.
struct Dashboard {
  testing::BinaryProcess process;
  int port = 0;
};
Dashboard start_dashboard(const EnvMap& env) {
  BinaryOptions options;
  options.env = env;
  Dashboard d{testing::BinaryProcess::start("kestrova", {"dashboard", "--port", "0", "--no-open"},
                                            options)};
  for (int i = 0; i < 20 && d.port == 0; ++i) {
    std::optional<std::string> line = d.process.read_line(std::chrono::seconds(30));
    if (!line) break;
    const std::size_t at = line->find("http://127.0.0.1:");
    if (at != std::string::npos) d.port = std::stoi(line->substr(at + 17));
  }
  EXPECT_NE(d.port, 0) << "the dashboard did not start";
  return d;
}

// The statuses of every record on disk, by job id.
std::map<std::string, std::string> record_statuses(const stdfs::path& jobs) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(jobs, ec)) {
    std::optional<std::string> text = fs::read_file_if_exists(entry.path() / "meta.json");
    std::optional<Json> record = text ? json::try_parse(*text) : std::nullopt;
    out[entry.path().filename().string()] =
        record && record->is_object() ? record->value("status", "?") : "(no record)";
  }
  return out;
}

// The files the listings keep and could rebuild from the records alone.
void remove_cache_files(const stdfs::path& home) {
  const stdfs::path dispatch = home / "dispatch";
  for (const char* name : {"jobs-listing-7", "fleet-listing-7", "jobs-journal", "jobs-clock"}) {
    stdfs::remove(dispatch / name);
  }
  stdfs::remove_all(dispatch / "unfinished-jobs");
  stdfs::remove(home / "events.jsonl.outcome-index");
  for (const auto& entry : stdfs::directory_iterator(dispatch)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") && name.ends_with(".tmp")) stdfs::remove(entry.path());
  }
}

// Flips one byte of the build id in the GNU build-id note near the start of
// the executable `file`: another build, for every purpose of a listing.
void give_another_build_id(const stdfs::path& file) {
  fs::Fd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd);
  std::string head(1 << 16, '\0');
  ASSERT_GT(::pread(fd.get(), head.data(), head.size(), 0), 0);
  // n_namesz 4, n_descsz 20, n_type 3 (NT_GNU_BUILD_ID), then "GNU\0".
  const std::string note("\x04\0\0\0\x14\0\0\0\x03\0\0\0GNU\0", 16);
  const std::size_t at = head.find(note);
  ASSERT_NE(at, std::string::npos) << "no build id note";
  char byte = static_cast<char>(head[at + note.size()] ^ 0x5a);
  ASSERT_EQ(::pwrite(fd.get(), &byte, 1, static_cast<off_t>(at + note.size())), 1);
}

class KeptAnswers : public testing::HomeTest {
 protected:
  // The dispatch home inside the home, as users have it, so that an import
  // into the home reaches the jobs.
  KeptAnswers() : testing::HomeTest(inside_home()) {}
  static testing::TempHomeOptions inside_home() {
    testing::TempHomeOptions options;
    options.env["AGENT_DISPATCH_HOME"] = std::nullopt;
    return options;
  }

  void SetUp() override {
    cli_.print("fake-agent", "finished the task\n");
    write(dispatch() / "agents.json",
          R"({"agents": [{"name": "fake", "bin": "fake-agent", "input": "stdin"}]})");
    for (int i = 0; i < 4; ++i) run_job("a job of the history " + std::to_string(i));
    run_job("a job whose check fails", {"--check", "false"});
    // The server and the dashboard run from a copy of the program, so that a
    // new build can be installed in its place while they run.
    program_dir_ = home().root() / "installed";
    stdfs::create_directories(program_dir_);
    stdfs::copy_file(testing::kestrova_binary(), program_dir_ / "kestrova");
    stdfs::create_directory_symlink(testing::binary_dir() / "presets", program_dir_ / "presets");
    server_.emplace(program_dir_ / "kestrova", env());
    server_->initialize();
    dashboard_.emplace(start_dashboard(env()));
    // Every cache made once, as a user's day makes them.
    answers_now();
    backup_ = home().root() / "backup";
    copy_tree(dispatch(), backup_);
  }

  stdfs::path dispatch() { return home().home() / "dispatch"; }
  stdfs::path jobs() { return dispatch() / "jobs"; }
  stdfs::path meta(const std::string& id) { return jobs() / id / "meta.json"; }

  void write(const stdfs::path& path, const std::string& text) {
    stdfs::create_directories(path.parent_path());
    testing::write_text(path, text);
  }
  void copy_tree(const stdfs::path& from, const stdfs::path& to) {
    stdfs::create_directories(to.parent_path());
    const auto r = testing::run_as("/bin/cp", "cp", {"-a", from.string(), to.string()});
    ASSERT_TRUE(r.ok()) << r;
  }

  // The job whose record asks `prompt`.
  std::string job_of(const std::string& prompt) {
    for (const auto& entry : stdfs::directory_iterator(jobs())) {
      const std::optional<Json> record =
          json::try_parse(testing::read_text(entry.path() / "meta.json"));
      if (record && record->value("prompt", Json()) == prompt) {
        return entry.path().filename().string();
      }
    }
    ADD_FAILURE() << "no job asks " << prompt;
    return {};
  }

  // Runs one job to its end in the foreground; its id.
  std::string run_job(const std::string& prompt, std::vector<std::string> extra = {},
                      const EnvMap* with = nullptr) {
    std::vector<std::string> args = {"run", "fake", prompt};
    args.insert(args.end(), extra.begin(), extra.end());
    BinaryOptions options;
    if (with) options.env = *with;
    const BinaryResult r = testing::run_binary("kestrova-dispatch", args, options);
    EXPECT_FALSE(r.timed_out) << r;
    return newest_job();
  }
  std::string newest_job() {
    std::string newest;
    stdfs::file_time_type at{};
    for (const auto& entry : stdfs::directory_iterator(jobs())) {
      const auto t = stdfs::last_write_time(entry.path());
      if (newest.empty() || t > at) {
        newest = entry.path().filename().string();
        at = t;
      }
    }
    return newest;
  }

  // What the fresh commands answer in the home of `env`.
  struct Fresh {
    std::string status, fleet;
  };
  Fresh fresh_answers(const EnvMap& with) {
    BinaryOptions options;
    options.env = with;
    const BinaryResult status = testing::run_binary("kestrova-dispatch", {"status"}, options);
    EXPECT_EQ(status.exit_code, 0) << status;
    const BinaryResult fleet = testing::run_binary("kestrova", {"fleet"}, options);
    EXPECT_EQ(fleet.exit_code, 0) << fleet;
    std::optional<Json> parsed = json::try_parse(fleet.out);
    return Fresh{status.out, parsed ? snapshot_text(*parsed) : fleet.out};
  }
  void answers_now() {
    server_->call_ok("get_sync_context", {{"agent_name", "dispatch"}});
    server_->call_ok("fleet_snapshot", {{"agent_name", "dispatch"}});
    page_of(dashboard_->port);
    fresh_answers(env());
  }

  // A copy of the home as it stands, without its cache files: where every
  // answer is made from the records alone.
  EnvMap scratch_copy() {
    const stdfs::path root = home().root() / ("scratch-" + std::to_string(++scratches_));
    stdfs::create_directories(root);
    copy_tree(home().home(), root / "home");
    remove_cache_files(root / "home");
    EnvMap scratch = env();
    scratch["KESTROVA_HOME"] = (root / "home").string();
    return scratch;
  }

  // The kept answers after a change against those of a copy without cache
  // files. The copy is taken first, so that whatever reconciliation does it
  // does in both homes: the running server's sync in this one, the first
  // listing in the copy.
  void expect_kept_answers_right(const std::string& what, bool with_page) {
    SCOPED_TRACE(what);
    const EnvMap scratch = scratch_copy();
    server_->call_ok("get_sync_context", {{"agent_name", "dispatch"}});
    const auto kept_records = record_statuses(jobs());
    const Fresh expected = fresh_answers(scratch);
    EXPECT_EQ(kept_records,
              record_statuses(stdfs::path(scratch.at("KESTROVA_HOME")) / "dispatch" / "jobs"))
        << "what the sync reconciled";
    const Fresh kept = fresh_answers(env());
    EXPECT_EQ(kept.status, expected.status) << "kestrova-dispatch status";
    EXPECT_EQ(kept.fleet, expected.fleet) << "kestrova fleet";
    EXPECT_EQ(snapshot_text(server_->call_ok("fleet_snapshot", {{"agent_name", "dispatch"}})),
              expected.fleet)
        << "fleet_snapshot of a running server";
    if (with_page) {
      Dashboard fresh = start_dashboard(scratch);
      EXPECT_EQ(page_of(dashboard_->port), page_of(fresh.port)) << "a running dashboard's page";
    }
    stdfs::remove_all(stdfs::path(scratch.at("KESTROVA_HOME")).parent_path());
  }

  testing::FakeCli cli_;
  stdfs::path program_dir_;
  std::optional<testing::McpClient> server_;
  std::optional<Dashboard> dashboard_;
  stdfs::path backup_;
  int scratches_ = 0;
};

// The same record with other members, written in place over the old bytes.
void rewrite_in_place(const stdfs::path& meta, const std::function<void(Json&)>& change) {
  Json record = json::parse(testing::read_text(meta));
  change(record);
  std::ofstream out(meta, std::ios::trunc);
  out << json::dump(record, json::pretty(2));
}

TEST_F(KeptAnswers, FollowEveryChangeAUserMakes) {
  struct Change {
    const char* what;
    std::function<void()> apply;
  } changes[] = {
      {"nothing", [] {}},
      {"a job run to its end", [&] { run_job("one more job"); }},
      {"a settled record rewritten in place by hand",
       [&] { rewrite_in_place(meta(newest_job()), [](Json& r) { r["status"] = "cancelled"; }); }},
      // A start time moves the job in the listing's order (and in the fleet's
      // checks section, beside the job whose check fails), for every listing
      // that kept it in its old place.
      {"a settled record's start time set back by hand, behind every other job, and checks "
       "given it",
       [&] {
         rewrite_in_place(meta(job_of("a job of the history 0")), [](Json& r) {
           r["startedAt"] = "1990-01-01T00:00:00+00:00";
           r["checks"] = Json::array({"true"});
         });
       }},
      {"the same start time set ahead, before every other job",
       [&] {
         rewrite_in_place(meta(job_of("a job of the history 0")),
                          [](Json& r) { r["startedAt"] = "2099-01-01T00:00:00+00:00"; });
       }},
      {"nothing more: the listings take the moves their files now hold", [] {}},
      {"a settled record replaced by hand, its old times put back",
       [&] {
         const stdfs::path file = meta(newest_job());
         struct stat before {};
         ASSERT_EQ(::stat(file.c_str(), &before), 0);
         Json record = json::parse(testing::read_text(file));
         record["status"] = "failed";
         record["checkResults"] = Json::array({{{"name", "make test"}, {"passed", false}}});
         const stdfs::path temp = file.parent_path() / "meta.json.new";
         testing::write_text(temp, json::dump(record, json::pretty(2)));
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, temp.c_str(), times, 0), 0);
         stdfs::rename(temp, file);
       }},
      {"a settled record set running by hand, its process long gone",
       [&] {
         rewrite_in_place(meta(run_job("to be revived")), [](Json& r) {
           r["status"] = "running";
           r["pid"] = 999999999;
         });
       }},
      {"a run killed just after the rename of the write that stores its check results",
       [&] {
         // The run dies after each write in turn until the one that
         // stored the check results: what it left then is its last word.
         for (int write = 1;; ++write) {
           ASSERT_LT(write, 40) << "no write stored the check results";
           EnvMap killing = env();
           killing[kill_point::kVariable] = "record.renamed:" + std::to_string(write);
           BinaryOptions options;
           options.env = killing;
           const BinaryResult r = testing::run_binary(
               "kestrova-dispatch", {"run", "fake", "killed after its checks", "--check", "false"},
               options);
           ASSERT_EQ(r.exit_code, -9) << r;
           const Json record = json::parse(testing::read_text(meta(newest_job())));
           if (!record.value("checkResults", Json::array()).empty()) break;
         }
       }},
      {"a job folder removed by hand",
       [&] { stdfs::remove_all(jobs() / run_job("to be removed")); }},
      {"a job folder replaced under the same name",
       [&] {
         const std::string id = run_job("to be replaced");
         const stdfs::path other = home().root() / "other" / id;
         copy_tree(jobs() / id, other);
         rewrite_in_place(other / "meta.json", [](Json& r) { r["prompt"] = "made elsewhere"; });
         stdfs::remove_all(jobs() / id);
         copy_tree(other, jobs() / id);
       }},
      {"a backup restored in place",
       [&] {
         run_job("newer than the backup");
         answers_now();
         const auto r = testing::run_as("/bin/cp", "cp",
                                        {"-a", (backup_ / ".").string(), dispatch().string()});
         ASSERT_TRUE(r.ok()) << r;
       }},
      {"import-parlowen --force over shared jobs",
       [&] {
         const stdfs::path from = home().root() / "parlowen";
         const std::string shared = run_job("shared with the former home");
         answers_now();
         Json record = json::parse(testing::read_text(meta(shared)));
         record["status"] = "cancelled";
         record["checkResults"] = Json::array({{{"name", "make test"}, {"passed", false}}});
         write(from / "dispatch" / "jobs" / shared / "meta.json",
               json::dump(record, json::pretty(2)));
         Json running = record;
         running["id"] = "20260101000000-0a0b0c";
         running["status"] = "running";
         running["pid"] = 999999999;
         running["checkResults"] = Json::array();
         write(from / "dispatch" / "jobs" / "20260101000000-0a0b0c" / "meta.json",
               json::dump(running, json::pretty(2)));
         const auto r = testing::run_binary(
             "kestrova", {"import-parlowen", "--from", from.string(), "--force"});
         ASSERT_TRUE(r.ok()) << r;
       }},
      {"one damaged byte in each listing file",
       [&] {
         for (const char* name : {"jobs-listing-7", "fleet-listing-7"}) {
           const stdfs::path file = dispatch() / name;
           std::string bytes = testing::read_text(file);
           ASSERT_GT(bytes.size(), 200u);
           bytes[bytes.size() - 100] = static_cast<char>(bytes[bytes.size() - 100] ^ 1);
           stdfs::remove(file);
           testing::write_text(file, bytes);
         }
       }},
      {"each listing file cut short in place by an outside writer",
       [&] {
         // As a sync tool or `: > file` does, on the listing's own inode.
         stdfs::resize_file(dispatch() / "jobs-listing-7", 0);
         const stdfs::path fleet = dispatch() / "fleet-listing-7";
         stdfs::resize_file(fleet, stdfs::file_size(fleet) / 2);
       }},
      {"an 8 GiB sparse fleet listing",
       [&] {
         const stdfs::path file = dispatch() / "fleet-listing-7";
         stdfs::resize_file(file, std::uintmax_t{8} << 30);
       }},
      {"a 512 MiB listing of this build's first line and zeros after it",
       [&] {
         // Within the bound: its start is no base, so nothing more is read.
         const stdfs::path file = dispatch() / "jobs-listing-7";
         const std::string text = testing::read_text(file);
         testing::write_text(file, text.substr(0, text.find('\n') + 1));
         stdfs::resize_file(file, std::uintmax_t{512} << 20);
       }},
      {"a FIFO in place of the fleet listing",
       [&] {
         const stdfs::path file = dispatch() / "fleet-listing-7";
         stdfs::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       }},
      {"a listing killed at its rename",
       [&] {
         stdfs::remove(dispatch() / "fleet-listing-7");
         EnvMap killing = env();
         killing[kill_point::kVariable] = "listing.written";
         BinaryOptions options;
         options.env = killing;
         EXPECT_EQ(testing::run_binary("kestrova", {"fleet"}, options).exit_code, -9);
         // As the next writer meets it: past the few seconds in which a
         // writer that only looks gone may still rename it.
         for (const auto& entry : stdfs::directory_iterator(dispatch())) {
           const std::string name = entry.path().filename().string();
           if (name.starts_with(".") && name.ends_with(".tmp")) {
             stdfs::last_write_time(entry.path(),
                                    stdfs::file_time_type::clock::now() - std::chrono::minutes(1));
           }
         }
       }},
      {"a new build installed while the server runs",
       [&] {
         const stdfs::path installed = program_dir_ / "kestrova";
         copy_tree(installed, program_dir_ / "kestrova.new");
         give_another_build_id(program_dir_ / "kestrova.new");
         stdfs::rename(program_dir_ / "kestrova.new", installed);
         // The server's first listing after the install writes what it made
         // under its own build, which the new build does not take for its own.
         run_job("made after the install");
         stdfs::remove(dispatch() / "fleet-listing-7");
         server_->call_ok("fleet_snapshot", {{"agent_name", "dispatch"}});
         const std::string old_line = testing::read_text(dispatch() / "fleet-listing-7");
         BinaryOptions options;
         const auto fresh = testing::run_as(installed, "kestrova", {"fleet"}, options);
         ASSERT_TRUE(fresh.ok()) << fresh;
         const std::string new_line = testing::read_text(dispatch() / "fleet-listing-7");
         EXPECT_NE(old_line.substr(0, old_line.find('\n')),
                   new_line.substr(0, new_line.find('\n')));
       }},
  };
  for (const Change& change : changes) {
    change.apply();
    expect_kept_answers_right(change.what, true);
    // What a listing killed half-way left is gone once a listing has written.
    for (const auto& entry : stdfs::directory_iterator(dispatch())) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.starts_with(".") && name.ends_with(".tmp")) << change.what << ": " << name;
    }
  }
}

// A writer killed after the rename of each record a run writes, and at
// every step of the write that stores the check results: before its slot,
// before its journal line, with the new bytes written but not renamed, just
// after the rename. Whatever the writer left, every kept answer equals the
// answer from the records.
TEST_F(KeptAnswers, FollowAWriterKilledAtEveryStepOfARecordWrite) {
  auto killed_run = [&](const std::string& at) {
    EnvMap killing = env();
    killing[kill_point::kVariable] = at;
    BinaryOptions options;
    options.env = killing;
    return testing::run_binary("kestrova-dispatch",
                               {"run", "fake", "killed at " + at, "--check", "false"}, options);
  };
  int checks_write = 0;
  for (int write = 1;; ++write) {
    ASSERT_LT(write, 40) << "a run that never ends its writes";
    const std::string at = "record.renamed:" + std::to_string(write);
    if (killed_run(at).exit_code != -9) break;  // the run made fewer writes than that
    const Json record = json::parse(testing::read_text(meta(newest_job())));
    if (checks_write == 0 && !record.value("checkResults", Json::array()).empty()) {
      checks_write = write;
    }
    expect_kept_answers_right("killed at " + at, false);
  }
  ASSERT_GT(checks_write, 0) << "no write stored the check results";
  for (const char* step : {"record.written", "record.named", "record.slotted"}) {
    const std::string at = std::string(step) + ":" + std::to_string(checks_write);
    ASSERT_EQ(killed_run(at).exit_code, -9) << at;
    expect_kept_answers_right("killed at " + at, false);
  }
}

// A file system whose times have a grain of one second (ext4 with small
// inodes) and a machine clock ten seconds ahead of it (as a client of a
// lagging network file system sees): a change within one tick of a listing
// must not hide behind an equal timestamp, whether the whole home lives on
// that file system or the jobs folder alone is mounted from it (a second
// disk, a share) beside a dispatch home with finer times.
TEST(KeptAnswersOnCoarseTimes, AChangeWithinOneTickIsSeenWithTheClockAhead) {
  if (!testing::can_unshare_mounts()) GTEST_SKIP() << testing::kNoMountNamespace;
  if (::access("/usr/sbin/mkfs.ext4", X_OK) != 0) GTEST_SKIP() << "mkfs.ext4 is not installed";
  testing::TempHome home;
  // A fresh image for each layout.
  auto make_image = [&](const std::string& name) {
    const stdfs::path image = home.root() / name;
    std::ofstream(image).close();
    stdfs::resize_file(image, 64 << 20);
    const auto made = testing::run_as("/usr/sbin/mkfs.ext4", "mkfs.ext4",
                                      {"-q", "-F", "-I", "128", image.string()});
    return made.ok() ? image : stdfs::path();
  };
  const stdfs::path mount = home.root() / "coarse";
  testing::FakeCli cli(home.bin_dir(), home.root() / "calls");
  cli.print("fake-agent", "finished the task\n");
  const std::string bin = testing::binary_dir().string();
  // One shell session inside the mount: jobs made, a listing, a job folder
  // removed (or a record rewritten) within the same second, a listing again,
  // and the same listing of a copy without cache files. A step that crossed
  // a second is tried again.
  const std::string script = R"SH(
set -e
home=$1/home
export KESTROVA_HOME=$home AGENT_DISPATCH_HOME=$home/dispatch
mkdir -p "$home/dispatch"
printf '%s' '{"agents": [{"name": "fake", "bin": "fake-agent", "input": "stdin"}]}' >"$home/dispatch/agents.json"
cd "$1"
for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14; do
  "$2/kestrova-dispatch" run fake "job $i" >/dev/null 2>&1 || true
done
jobs=$home/dispatch/jobs
compare() {
  "$2/kestrova-dispatch" status >"$1/kept"
  rm -rf "$1/scratch" && cp -a "$home" "$1/scratch"
  rm -rf "$1/scratch/dispatch/jobs-listing-7" "$1/scratch/dispatch/fleet-listing-7" \
    "$1/scratch/dispatch/jobs-journal" "$1/scratch/dispatch/jobs/.listing-clock" \
    "$1/scratch/dispatch/unfinished-jobs"
  KESTROVA_HOME=$1/scratch AGENT_DISPATCH_HOME=$1/scratch/dispatch \
    "$2/kestrova-dispatch" status >"$1/scratch.out"
  if ! cmp -s "$1/kept" "$1/scratch.out"; then echo "DIFFER: $3"; diff "$1/kept" "$1/scratch.out" || true; fi
}
mkdir -p "$1/spare"
n=0
root_ticks=0
record_ticks=0
for try in 1 2 3 4 5 6 7 8; do
  n=$((n + 1))
  # The jobs folder changed, listed, and a job copied in by hand, within
  # one second when the machine is quick enough.
  spare=19990102000000-$(printf '%06x' "$n")
  cp -a "$jobs/$(ls "$jobs" | grep -v '^1999' | head -n 1)" "$1/spare/$spare"
  # A start time of its own: equal ones list in directory order, which a
  # copy on another file system need not keep.
  sed "s/\"startedAt\": \"[^\"]*\"/\"startedAt\": \"1999-01-02T00:00:$(printf '%02d' "$n")+00:00\"/" \
    "$1/spare/$spare/meta.json" >"$1/spare/meta.json" && mv "$1/spare/meta.json" "$1/spare/$spare/meta.json"
  mkdir "$jobs/19990101000000-$(printf '%06x' "$n")"
  before=$(stat -c %Y "$jobs")
  # Without a listing file the listing writes one: the next process takes
  # what this one kept.
  rm -f "$home/dispatch/jobs-listing-7"
  "$2/kestrova-dispatch" status >/dev/null
  cp -a "$1/spare/$spare" "$jobs/$spare"
  after=$(stat -c %Y "$jobs")
  compare "$1" "$2" "a job folder copied in within one tick"
  [ "$before" = "$after" ] && root_ticks=$((root_ticks + 1))
  # A record rewritten, listed and rewritten again in place to the same
  # size within one second: only its times could tell, and they cannot.
  file=$jobs/$(ls "$jobs" | grep -v '^1999' | sed -n "${n}p")/meta.json
  sed 's/"status": "done"/"status": "lost"/' "$file" >"$1/rewritten"
  cat "$1/rewritten" >"$file"
  before=$(stat -c %Z "$file")
  rm -f "$home/dispatch/jobs-listing-7"
  "$2/kestrova-dispatch" status >/dev/null
  sed 's/"status": "lost"/"status": "gone"/' "$file" >"$1/rewritten"
  cat "$1/rewritten" >"$file"
  after=$(stat -c %Z "$file")
  compare "$1" "$2" "a record rewritten within one tick"
  [ "$before" = "$after" ] && record_ticks=$((record_ticks + 1))
done
echo "same-tick tries: $root_ticks $record_ticks"
touch "$1/probe"
echo "clock ahead by: $(( $(date +%s) - $(stat -c %Y "$1/probe") ))"
)SH";
  struct Layout {
    const char* what;
    stdfs::path base;      // where the script keeps the home and its copies
    stdfs::path mount_at;  // where the coarse file system is mounted
    bool clock_ahead;
  } layouts[] = {
      {"the whole home on the coarse file system", mount, mount, true},
      {"the jobs folder alone on the coarse file system", home.root() / "fine",
       home.root() / "fine" / "home" / "dispatch" / "jobs", false},
  };
  bool tried_in_one_tick = false;
  int images = 0;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.what);
    const stdfs::path image = make_image("coarse-" + std::to_string(++images) + ".img");
    if (image.empty()) GTEST_SKIP() << "no ext4 image";
    stdfs::create_directories(layout.mount_at);
    process::RunOptions options;
    EnvMap env = home.env();
    if (layout.clock_ahead) {
      env["LD_PRELOAD"] = KESTROVA_CLOCK_AHEAD_LIBRARY;
      env["KESTROVA_TEST_CLOCK_AHEAD"] = "10";
    }
    env["KESTROVA_NO_UPDATE_CHECK"] = "1";
    env["ASAN_OPTIONS"] = env["ASAN_OPTIONS"] + (env["ASAN_OPTIONS"].empty() ? "" : ":") +
                          "verify_asan_link_order=0:detect_leaks=0";
    options.env = env;
    options.timeout = std::chrono::seconds(240);
    const auto r = testing::run_in_mount_namespace(
        "mount -o loop '" + image.string() + "' '" + layout.mount_at.string() + "'",
        {"/bin/sh", "-c", script, "sh", layout.base.string(), bin}, options);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("DIFFER"), std::string::npos) << r.out;
    // The clock ahead is the program's, not the file system's.
    if (layout.clock_ahead) {
      EXPECT_TRUE(r.out.find("clock ahead by: 10\n") != std::string::npos ||
                  r.out.find("clock ahead by: 9\n") != std::string::npos ||
                  r.out.find("clock ahead by: 11\n") != std::string::npos)
          << r.out;
    }
    if (r.out.find("same-tick tries: 0 ") != std::string::npos ||
        r.out.find(" 0\nclock") != std::string::npos) {
      std::cout << "this machine was too slow to change, list and change a record or the jobs "
                   "folder again within one second ("
                << layout.what << "): " << r.out;
      continue;
    }
    tried_in_one_tick = true;
  }
  if (!tried_in_one_tick) GTEST_SKIP() << "no layout could be tried within one second";
}

}  // namespace
}  // namespace kestrova::dispatch::test
