// The queue store: construction, paths, directories, job ids, the job file
// form and submission.
#include "kestrova/bridge/remote_queue.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/regex.hpp"
#include "kestrova/base/stdfs.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/bridge/remote.hpp"
#include "kestrova/bridge/remote_queue_detail.hpp"
#include "kestrova/config.hpp"
#include "kestrova/policy/orchestration.hpp"
#include "kestrova/storage/atomic_write.hpp"

namespace kestrova::bridge {

namespace stdfs = std::filesystem;
using json::Json;

namespace {

const char* const kStateDirs[] = {"pending", "claimed", "done"};

bool blank(const Json& v) {
  return v.is_null() || (v.is_string() && text::strip(v.get<std::string>()).empty());
}

std::string submitter_name(const Json& submitter) {
  if (submitter.is_string() && !submitter.get<std::string>().empty()) {
    return submitter.get<std::string>();
  }
  if (const char* user = std::getenv("USER")) return user;
  if (const char* user = std::getenv("USERNAME")) return user;
  return "remote";
}

}  // namespace

namespace queue_detail {

stdfs::path local_file(const RemoteQueue& q, const std::string& state, const std::string& id) {
  return stdfs::path(q.remote_root()) / "queue" / state / (id + ".json");
}

void write_local_json(const stdfs::path& path, const Json& record) {
  storage::atomic_private_write(path, job_file_text(record));
}

std::string shell_write_lines(const std::string& target_var, const std::string& payload) {
  return "TMP_FILE=\"$" + target_var + ".tmp.$$\"\ntrap 'rm -f \"$TMP_FILE\"' EXIT\nprintf '%s' " +
         text::shlex_quote(hash::base64_encode(payload)) +
         " | base64 -d > \"$TMP_FILE\"\nchmod 600 \"$TMP_FILE\"\nmv \"$TMP_FILE\" \"$" +
         target_var + "\"\ntrap - EXIT\n";
}

ProcessResult queue_script(const std::string& script) {
  return ssh_script(script, remote_timeouts().queue_script, kMaxQueueOutputBytes);
}

std::optional<Json> parse_object(const std::string& text) {
  std::optional<Json> parsed = json::try_parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

}  // namespace queue_detail

RemoteQueue::RemoteQueue(std::optional<std::string> remote_root,
                         std::optional<std::string> ssh_host) {
  const config::Settings& s = config::settings();
  if (!remote_root) {
    root_ = s.remote_root;
    host_ = ssh_host ? *ssh_host : s.ssh_host;
  } else {
    root_ = *remote_root;
    host_ = ssh_host ? *ssh_host : "";
  }
  if (!host_.empty() && host_ != s.ssh_host) {
    throw InvalidArgument("RemoteQueue must use the SSH host configured for the bridge.");
  }
}

std::string RemoteQueue::remote_path(const std::vector<std::string>& parts) const {
  std::string root = text::strip(root_);
  while (!root.empty() && root.back() == '/') root.pop_back();
  if (root.empty() || root == "~" || root.find('\n') != std::string::npos ||
      root.find('\0') != std::string::npos) {
    throw RuntimeError("A safe KESTROVA_REMOTE_ROOT is required.");
  }
  for (const std::string& part : parts) root += "/" + part;
  return root;
}

void RemoteQueue::ensure_remote_dirs() const {
  if (!is_ssh()) {
    if (root_.empty()) return;
    // The check comes before any mode is changed: tightening a directory that
    // others could write first would hide a job they planted there.
    check_local_permissions();
    stdfs::path queue_dir = stdfs::path(root_) / "queue";
    for (const char* state : kStateDirs) {
      fs::create_dirs(queue_dir / state);
      fs::chmod_quiet(queue_dir / state, 0700);
    }
    // Other users must not be able to drop jobs into the queue.
    fs::chmod_quiet(queue_dir, 0700);
    return;
  }
  std::string queue = text::shlex_quote(remote_path({"queue"}));
  std::string dirs;
  for (const char* state : kStateDirs)
    dirs += " " + text::shlex_quote(remote_path({"queue", state}));
  ProcessResult r = queue_detail::queue_script("set -euo pipefail\nmkdir -p" + dirs +
                                               "\nchmod 700 " + queue + dirs + "\n");
  if (r.returncode != 0) {
    throw RuntimeError("Failed to ensure remote queue dirs: " + sanitize_error(r.stderr_text));
  }
}

void RemoteQueue::check_local_permissions() const {
  if (is_ssh() || root_.empty()) return;
  stdfs::path queue_dir = stdfs::path(root_) / "queue";
  std::vector<stdfs::path> dirs = {queue_dir};
  for (const char* state : kStateDirs) dirs.push_back(queue_dir / state);
  for (const stdfs::path& dir : dirs) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) continue;  // made later by ensure_remote_dirs
    // A link may lead anywhere, whoever may write there: it is named as what it is.
    if (S_ISLNK(st.st_mode)) {
      throw UnsafeQueueError("Refusing a local remote queue whose directory is a symbolic link: " +
                             dir.string());
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
      // The queue is this machine's own folder: naming it in full tells the
      // owner exactly what to fix.
      throw UnsafeQueueError(
          "Refusing a local remote queue whose directories other users can write to: " +
          dir.string());
    }
  }
}

std::string RemoteQueue::submit_job(const SubmitRequest& req) const {
  if (blank(req.repo_path) || !req.repo_path.is_string()) {
    throw InvalidArgument("repo_path cannot be empty");
  }
  if (blank(req.prompt) || !req.prompt.is_string()) throw InvalidArgument("prompt cannot be empty");
  std::string mode = policy::validate_execution_mode(req.execution_mode);
  validate_remote_dispatch_depth(req.delegation_depth);
  double timeout = validate_timeout_seconds(req.timeout_seconds);
  bool commit = validate_commit_requested(req.commit);
  auto empty = [](const Json& v) { return v.is_null() || v == ""; };
  if (mode == "orchestrator" && empty(req.agent) && empty(req.role)) {
    throw InvalidArgument("orchestrator execution requires an explicit agent or role");
  }
  std::string id = generate_job_id();
  Json record = Json::object();
  record["job_id"] = id;
  record["created_at"] = time::now_iso();
  record["repo_path"] = req.repo_path;
  record["prompt"] = req.prompt;
  record["task_file"] = req.task_file;
  record["agent"] = req.agent;
  record["branch"] = req.branch;
  record["role"] = req.role;
  record["submitter"] = submitter_name(req.submitter);
  record["execution_mode"] = mode;
  record["delegation_depth"] = kRemoteDispatchDepth;
  record["timeout_seconds"] = timeout;
  record["commit"] = commit;
  std::string body = job_file_text(record);
  if (!is_ssh()) {
    if (root_.empty()) throw RuntimeError("Remote root is not configured.");
    ensure_remote_dirs();
    storage::atomic_private_write(queue_detail::local_file(*this, "pending", id), body);
    return id;
  }
  std::string dir = remote_path({"queue", "pending"});
  std::string file = remote_path({"queue", "pending", id + ".json"});
  ProcessResult r = queue_detail::queue_script(
      "set -euo pipefail\numask 077\nmkdir -p " + text::shlex_quote(dir) + "\nPENDING_FILE=" +
      text::shlex_quote(file) + "\n" + queue_detail::shell_write_lines("PENDING_FILE", body));
  if (r.returncode != 0) {
    throw RuntimeError("Failed to submit remote job: " + sanitize_error(r.stderr_text));
  }
  return id;
}

std::string generate_job_id() {
  return time::format_utc(time::now(), "%Y%m%d%H%M%S") + "-" + ids::random_hex(8);
}

std::string validate_job_id(const Json& job_id) {
  static const regex::Regex pattern("[0-9a-z]+-[0-9a-f]+", regex::Flags{.ignore_case = true});
  if (job_id.is_string() && !job_id.get<std::string>().empty() &&
      pattern.full_match(job_id.get<std::string>())) {
    return job_id.get<std::string>();
  }
  throw InvalidArgument("Invalid job_id: " + (job_id.is_string()
                                                  ? text::repr(job_id.get<std::string>())
                                                  : text::py_repr(job_id)));
}

std::string job_file_text(const Json& record) {
  json::DumpOptions options;
  options.indent = 2;
  return json::dump(record, options);
}

}  // namespace kestrova::bridge
