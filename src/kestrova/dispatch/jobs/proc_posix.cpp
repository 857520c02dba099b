// POSIX process identity, liveness, tree kills and detached starts.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/process.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/jobs/proc.hpp"

namespace kestrova::dispatch {

namespace {

// The fields of /proc/<pid>/stat we use: state letter, process group, start time.
struct ProcStat {
  char state = '?';
  long long pgrp = 0;
  std::int64_t start_time = 0;
};

// A file under /proc/<pid>: none when the process is gone, also when it ends
// between the open and the read (the read then fails with ESRCH).
std::optional<std::string> read_proc_file(const std::string& pid_text, const char* name) {
  try {
    return fs::read_file_if_exists("/proc/" + pid_text + "/" + name);
  } catch (const OsError&) {
    return std::nullopt;
  }
}

std::optional<ProcStat> read_proc_stat(const std::string& pid_text) {
  auto text_value = read_proc_file(pid_text, "stat");
  if (!text_value) return std::nullopt;
  // The command name sits in parentheses and may hold anything, ')' included.
  std::size_t paren = text_value->rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::vector<std::string> fields = text::split_whitespace(text_value->substr(paren + 1));
  // fields[0] is field 3 (state); pgrp is field 5; starttime is field 22.
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  ProcStat st;
  st.state = fields[0][0];
  try {
    st.pgrp = std::stoll(fields[2]);
    st.start_time = std::stoll(fields[19]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return st;
}

bool have_procfs() {
  struct stat st {};
  return ::stat("/proc/self/stat", &st) == 0;
}

bool ended_state(char state) {
  return state == 'Z' || state == 'X' || state == 'x';
}

}  // namespace

std::optional<std::int64_t> process_start_time(int pid) {
  if (pid <= 0) return std::nullopt;
  auto st = read_proc_stat(std::to_string(pid));
  if (!st) return std::nullopt;
  return st->start_time;
}

bool is_alive(std::optional<int> pid) {
  if (!pid || *pid <= 0) return false;
  if (::kill(*pid, 0) != 0) {
    if (errno == ESRCH) return false;
    if (errno != EPERM) throw_os_error(errno);
  }
  // An ended process that nobody has reaped yet still answers signal 0.
  auto st = read_proc_stat(std::to_string(*pid));
  return !(st && ended_state(st->state));
}

namespace detail {

std::optional<std::string> ps_process_name(int pid, const std::optional<EnvMap>& env,
                                           double timeout_seconds) {
  process::RunOptions opts;
  opts.env = env;
  opts.timeout = std::chrono::milliseconds(static_cast<long long>(timeout_seconds * 1000));
  process::RunResult result;
  try {
    result = process::run({"ps", "-p", std::to_string(pid), "-o", "comm="}, opts);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (result.timed_out || result.exit_code != 0) return std::nullopt;
  std::string out = text::strip(text::decode_utf8_replace(result.out));
  if (out.empty()) return std::nullopt;
  std::size_t slash = out.rfind('/');
  if (slash != std::string::npos) out = out.substr(slash + 1);
  return text::lower(out);
}

}  // namespace detail

std::optional<std::string> process_name(std::optional<int> pid) {
  if (!pid || *pid <= 0) return std::nullopt;
  // Linux gives the kernel's command name without starting `ps`; the result is
  // the same text `ps -o comm=` would print.
  if (have_procfs()) {
    auto comm = read_proc_file(std::to_string(*pid), "comm");
    if (!comm) return std::nullopt;
    std::string name = *comm;
    if (!name.empty() && name.back() == '\n') name.pop_back();
    name = text::strip(text::decode_utf8_replace(name));
    if (name.empty()) return std::nullopt;
    // A process may name itself with a slash ("worker/1"); as with `ps`
    // output, only the last path component is the name.
    std::size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    return text::lower(name);
  }
  return detail::ps_process_name(*pid, std::nullopt);
}

bool posix_process_group_dead(int pgid) {
  if (pgid <= 1) return false;
  if (::kill(-pgid, 0) != 0) return errno == ESRCH;
  if (!have_procfs()) return false;
  // The group still exists; it is dead when every member has ended and only
  // waits to be reaped.
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return false;
  bool live_member = false;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (!text::is_ascii_digits(name)) continue;
    auto st = read_proc_stat(name);
    if (st && st->pgrp == pgid && !ended_state(st->state)) {
      live_member = true;
      break;
    }
  }
  ::closedir(dir);
  return !live_member;
}

void kill_posix_process_group(int pgid) {
  if (pgid <= 1) return;
  ::kill(-pgid, SIGKILL);
}

bool kill_tree(std::optional<int> pid) {
  if (!pid || *pid <= 0) return true;
  if (*pid > 1) ::kill(-*pid, SIGKILL);
  ::kill(*pid, SIGKILL);
  // SIGKILL is delivered asynchronously: give the kernel a moment to end the
  // process (a zombie counts as ended), so a successful kill is not reported
  // as a survivor.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (is_alive(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

namespace {

// No job objects here: process groups contain the tree instead.
class NoJobApi : public JobObjectApi {
 public:
  std::uintptr_t create_job() override { return 0; }
  bool set_kill_on_close(std::uintptr_t) override { return false; }
  std::uintptr_t open_process(int) override { return 0; }
  bool assign(std::uintptr_t, std::uintptr_t) override { return false; }
  bool close_handle(std::uintptr_t) override { return false; }
};

}  // namespace

JobObjectApi& system_job_api() {
  static NoJobApi api;
  return api;
}

// ---- detached background start ------------------------------------------------

namespace {

void prepare_log_dir(const std::filesystem::path& file) {
  std::filesystem::path parent = std::filesystem::absolute(file).parent_path();
  try {
    std::filesystem::create_directories(parent);
  } catch (const std::filesystem::filesystem_error& e) {
    throw_os_error(e.code().value(), e.path1().string());
  }
  fs::chmod_quiet(parent, 0700);
}

// Detached children we started and have not reaped. Nobody waits for them, so
// each later start reaps the ones that ended; a long-lived server would
// otherwise collect one zombie per background job.
std::mutex started_mu;
std::vector<int> started_pids;

void reap_ended_background() {
  std::lock_guard lock(started_mu);
  std::erase_if(started_pids, [](int pid) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    return got == pid || (got < 0 && errno == ECHILD);
  });
}

void remember_background(int pid) {
  std::lock_guard lock(started_mu);
  started_pids.push_back(pid);
}

}  // namespace

BackgroundSpawn spawn_background(const std::string& resolved_bin,
                                 const std::vector<std::string>& args,
                                 const std::optional<std::string>& cwd,
                                 const std::filesystem::path& stdout_path,
                                 const std::filesystem::path& stderr_path,
                                 const std::optional<std::filesystem::path>& stdin_path,
                                 const std::optional<EnvMap>& env) {
  reap_ended_background();
  LaunchSpec launch_spec = spawn_spec(resolved_bin, args);
  prepare_log_dir(stdout_path);
  prepare_log_dir(stderr_path);
  process::Child::Options options;
  options.cwd = cwd;
  options.env = env;
  options.new_session = true;
  options.pipe_stdin = false;
  if (stdin_path && !stdin_path->empty()) options.stdin_file = stdin_path->string();
  options.stdout_file = stdout_path.string();
  options.stderr_file = stderr_path.string();
  // Nobody waits on the Child: the process outlives this call (and its caller).
  const int pid = process::Child::start(popen_args(launch_spec).argv, options).pid();
  BackgroundSpawn result;
  result.pid = pid;
  remember_background(result.pid);
  std::string name = launch_spec.bin;
  std::size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  result.spawned_name = text::lower(name);
  result.start_time = process_start_time(result.pid);
  return result;
}

}  // namespace kestrova::dispatch
