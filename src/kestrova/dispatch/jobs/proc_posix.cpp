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
#include "kestrova/base/process_child.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/jobs/proc.hpp"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace kestrova::dispatch {

namespace {

using fs::Fd;

// The fields of /proc/<pid>/stat we use: state letter, process group, start time.
struct ProcStat {
  char state = '?';
  long long pgrp = 0;
  std::int64_t start_time = 0;
};

std::optional<ProcStat> read_proc_stat(const std::string& pid_text) {
  auto text_value = fs::read_file_if_exists("/proc/" + pid_text + "/stat");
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
    auto comm = fs::read_file_if_exists("/proc/" + std::to_string(*pid) + "/comm");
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

Fd open_private_append(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw_os_error(errno, path.string());
  ::fchmod(fd, 0600);  // narrows a log that existed with wider bits; best effort
  return Fd(fd);
}

Fd open_read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, path);
  return Fd(fd);
}

using process::detail::child_fail;
using Stage = process::detail::StartStage;

// Everything the child needs, prepared before the fork (no allocation after it).
struct Plan {
  std::vector<std::string> candidates;
  std::vector<std::string> args;
  std::vector<std::string> env_entries;
  std::vector<char*> argv;
  std::vector<char*> envp;
  bool inherit_env = true;
  std::optional<std::string> cwd;
  int fds[3] = {-1, -1, -1};
};

[[noreturn]] void child_main(const Plan& plan, int report) noexcept {
  report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
  if (report < 0) ::_exit(127);
  process::detail::reset_signals();
  if (::setsid() < 0) child_fail(report, Stage::kSetup, errno);
  int lifted[3];
  for (int i = 0; i < 3; ++i) {
    lifted[i] = ::fcntl(plan.fds[i], F_DUPFD_CLOEXEC, 3);
    if (lifted[i] < 0) child_fail(report, Stage::kSetup, errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(lifted[i], i) < 0) child_fail(report, Stage::kSetup, errno);
  }
  process::detail::cloexec_all_above_stdio(65536);
  if (plan.cwd && ::chdir(plan.cwd->c_str()) != 0) child_fail(report, Stage::kCwd, errno);
  char* const* envp = plan.inherit_env ? environ : plan.envp.data();
  int saved = 0;
  for (const auto& c : plan.candidates) {
    ::execve(c.c_str(), plan.argv.data(), envp);
    if (errno != ENOENT && errno != ENOTDIR && saved == 0) saved = errno;
  }
  child_fail(report, Stage::kExec, saved != 0 ? saved : errno);
}

Plan make_plan(const std::vector<std::string>& argv, const std::optional<std::string>& cwd,
               const std::optional<EnvMap>& env) {
  Plan plan;
  plan.args = argv;
  for (const auto& a : plan.args) {
    if (a.find('\0') != std::string::npos) throw InvalidArgument("embedded null byte");
  }
  plan.cwd = cwd;
  std::string search_path;
  if (env) {
    plan.inherit_env = false;
    for (const auto& [k, v] : *env) {
      if (k.empty() || k.find('=') != std::string::npos || k.find('\0') != std::string::npos ||
          v.find('\0') != std::string::npos) {
        throw InvalidArgument("illegal environment variable name");
      }
      plan.env_entries.push_back(k + "=" + v);
    }
    auto it = env->find("PATH");
    search_path = it != env->end() ? it->second : "/bin:/usr/bin";
  } else {
    const char* p = std::getenv("PATH");
    search_path = p != nullptr ? p : "/bin:/usr/bin";
  }
  const std::string& name = plan.args.front();
  if (name.find('/') != std::string::npos) {
    plan.candidates.push_back(name);
  } else {
    for (const auto& dir : text::split(search_path, ":")) {
      plan.candidates.push_back((dir.empty() ? std::string(".") : dir) + "/" + name);
    }
  }
  for (auto& a : plan.args) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : plan.env_entries) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  return plan;
}

// Forks and execs; returns once the program runs (the report pipe closed on
// exec) or throws the failure the child reported.
int start_plan(const Plan& plan) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw_os_error(errno);
  Fd rd(p[0]), wr(p[1]);
  pid_t pid = ::fork();
  if (pid < 0) throw_os_error(errno);
  if (pid == 0) child_main(plan, wr.get());
  wr.reset();
  process::detail::await_start(pid, rd.get(), plan.args.front(), plan.cwd);
  return pid;
}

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

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  bool same = std::filesystem::equivalent(a, b, ec);
  return !ec && same;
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
  Fd out = open_private_append(stdout_path);
  Fd err_own;
  int err_fd = out.get();
  if (!same_file(stdout_path, stderr_path)) {
    err_own = open_private_append(stderr_path);
    err_fd = err_own.get();
  }
  Fd in =
      stdin_path && !stdin_path->empty() ? open_read(stdin_path->string()) : open_read("/dev/null");
  PopenArgs popen = popen_args(launch_spec);
  Plan plan = make_plan(popen.argv, cwd, env);
  plan.fds[0] = in.get();
  plan.fds[1] = out.get();
  plan.fds[2] = err_fd;
  BackgroundSpawn result;
  result.pid = start_plan(plan);
  remember_background(result.pid);
  std::string name = launch_spec.bin;
  std::size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  result.spawned_name = text::lower(name);
  result.start_time = process_start_time(result.pid);
  return result;
}

}  // namespace kestrova::dispatch
