// Job worktrees through the git command line, with one named lock per
// repository around git's worktree administration.
#include "kestrova/dispatch/jobs/worktree.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "kestrova/base/hash.hpp"
#include "kestrova/base/process.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "kestrova/storage/locks.hpp"

namespace kestrova::dispatch {

namespace {

namespace stdfs = std::filesystem;

std::chrono::milliseconds to_ms(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

process::Environment git_env(bool ignore_ambient) {
  process::Environment env = process::current_environment();
  if (ignore_ambient) {
    for (const auto& name : AMBIENT_REPO_ENV) env.erase(name);
  }
  return env;
}

// Whether anything is at `path`. A test that fails for any reason but absence
// (no permission, say) counts as present, so the branch is never deleted on a guess.
bool exists_any(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool blank(const std::string& s) {
  return text::strip(s).empty();
}

// The job id a branch "agent/<id>" names, or none.
std::optional<std::string> job_of_branch(const std::string& branch) {
  const std::string prefix = "agent/";
  if (!text::starts_with(branch, prefix)) return std::nullopt;
  std::string id = branch.substr(prefix.size());
  if (!is_valid_job_id(id)) return std::nullopt;
  return id;
}

// The argument list as a run error names it: ['git', '-C', ...].
std::string command_text(const std::vector<std::string>& argv) {
  std::vector<std::string> items;
  items.reserve(argv.size());
  for (const auto& a : argv) items.push_back(text::repr(a));
  return "[" + text::join(items, ", ") + "]";
}

// Seconds as a time-out is written: 60, or 2.5.
std::string number_text(double seconds) {
  if (seconds == static_cast<double>(static_cast<long long>(seconds))) {
    return std::to_string(static_cast<long long>(seconds));
  }
  return json::dump(json::Json(seconds));
}

}  // namespace

bool is_commit_id(const std::string& value) noexcept {
  if (value.size() < 4 || value.size() > 64) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

json::Json Worktree::to_json() const {
  json::Json out = json::Json::object();
  out["path"] = path;
  out["branch"] = branch;
  out["baseCommit"] = base_commit;
  out["baseBranch"] = base_branch;
  return out;
}

std::optional<std::string> git(const std::string& cwd, const std::vector<std::string>& args,
                               const GitOptions& options) {
  std::vector<std::string> argv{"git", "-C", cwd};
  argv.insert(argv.end(), args.begin(), args.end());
  process::RunOptions opts;
  opts.env = git_env(options.ignore_ambient_repo);
  opts.timeout = to_ms(options.timeout);
  process::RunResult result;
  try {
    result = process::run(argv, opts);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (result.timed_out || result.exit_code != 0) return std::nullopt;
  return text::universal_newlines(text::decode_utf8_replace(result.out));
}

// A job's worktree belongs to the repository it names; variables that point
// git at another repository (a hook's GIT_DIR, say) must not redirect it.
const GitOptions kRepoOnly{true, 15.0};

namespace {

// How long a worktree change waits for another one in the same repository.
constexpr double kWorktreeLockSeconds = 120.0;

// The repository's common git directory (shared by all of its worktrees) as
// an absolute path; the root itself when git cannot tell.
stdfs::path common_git_dir(const std::string& root) {
  stdfs::path dir = root;
  if (auto out = git(root, {"rev-parse", "--git-common-dir"}, kRepoOnly); out && !blank(*out)) {
    dir = text::strip(*out);
    if (dir.is_relative()) dir = stdfs::path(root) / dir;
  }
  std::error_code ec;
  stdfs::path resolved = stdfs::canonical(stdfs::absolute(dir), ec);
  return ec ? stdfs::absolute(dir).lexically_normal() : resolved;
}

// git's worktree administration is not safe against a concurrent add, remove
// or prune in one repository (a half-made entry under .git/worktrees makes the
// others fail), so every process that changes a repository's worktrees takes
// this lock first. It is keyed by the common git directory, which every
// checkout of the repository shares.
storage::FileLock lock_worktrees(const std::string& root) {
  const std::string key = hash::sha256_hex(common_git_dir(root).string()).substr(0, 32);
  return storage::file_lock("dispatch-worktrees-" + key, kWorktreeLockSeconds);
}

}  // namespace

std::string repo_root(const std::string& path) {
  auto out = git(path, {"rev-parse", "--show-toplevel"}, kRepoOnly);
  if (!out) {
    throw WorktreeError("Path '" + path + "' is not inside a git repo (or git is not available)");
  }
  return text::strip(*out);
}

std::optional<std::string> head_commit(const std::string& path) {
  auto out = git(path, {"rev-parse", "HEAD"}, kRepoOnly);
  if (!out || out->empty()) return std::nullopt;
  return text::strip(*out);
}

Worktree create_worktree(const std::string& root, const std::string& job_id, double add_timeout) {
  // The id becomes a directory name and a branch name: it must be a job id.
  if (!is_valid_job_id(job_id)) throw InvalidArgument("Invalid job id: " + job_id);
  std::error_code ec;
  stdfs::path resolved = stdfs::canonical(stdfs::absolute(root), ec);
  if (ec) resolved = stdfs::absolute(root).lexically_normal();
  stdfs::path dir = resolved.parent_path() / kWorktreeDirName / job_id;
  std::string branch = "agent/" + job_id;

  auto base = git(root, {"rev-parse", "HEAD"}, kRepoOnly);
  if (!base) throw WorktreeError("Could not resolve HEAD in '" + root + "'");
  auto base_branch = git(root, {"symbolic-ref", "--quiet", "--short", "HEAD"}, kRepoOnly);

  process::RunOptions opts;
  opts.timeout = to_ms(add_timeout);
  opts.env = git_env(true);
  const std::vector<std::string> argv{"git", "-C",         root, "worktree",
                                      "add", dir.string(), "-b", branch};
  std::string detail;
  try {
    storage::FileLock lock = lock_worktrees(root);
    process::RunResult run = process::run(argv, opts);
    std::string err = text::universal_newlines(text::decode_utf8_replace(run.err));
    if (run.timed_out) {
      detail = !err.empty() ? err
                            : "Command '" + command_text(argv) + "' timed out after " +
                                  number_text(add_timeout) + " seconds";
    } else if (run.exit_code != 0) {
      detail = !err.empty()
                   ? err
                   : "Command '" + command_text(argv) + "' returned non-zero exit status " +
                         std::to_string(run.exit_code) + ".";
    }
  } catch (const Error& e) {
    detail = e.what();
  }
  if (!detail.empty()) throw WorktreeError("Failed to create worktree: " + detail);

  Worktree wt;
  wt.path = dir.string();
  wt.branch = branch;
  wt.base_commit = text::strip(*base);
  wt.base_branch = base_branch ? text::strip(*base_branch) : std::string();
  return wt;
}

bool has_changes(const std::string& path, const std::optional<std::string>& base_commit,
                 const std::optional<std::string>& root, const std::optional<std::string>& branch) {
  if (!is_dir(path)) {
    // The directory is gone, but the branch may still hold the agent's
    // commits; only a branch without them (or no branch at all) is empty.
    if (!root || !branch || !job_of_branch(*branch)) return false;
    // An empty listing means the branch is gone; a git that fails says nothing
    // about it, so the work is kept.
    auto ref =
        git(*root, {"for-each-ref", "--format=%(refname)", "refs/heads/" + *branch}, kRepoOnly);
    if (!ref) return true;
    if (blank(*ref)) return false;
    if (!base_commit || !is_commit_id(*base_commit)) return true;
    auto ahead =
        git(*root, {"rev-list", "--end-of-options", *base_commit + ".." + *branch}, kRepoOnly);
    return !ahead || !blank(*ahead);
  }
  if (!base_commit || base_commit->empty()) return true;
  // A base that is not a commit id could be read as an option: undecidable.
  if (!is_commit_id(*base_commit)) return true;
  auto status = git(path, {"status", "--porcelain"}, kRepoOnly);
  if (!status || !blank(*status)) return true;
  auto ahead = git(path, {"rev-list", "--end-of-options", *base_commit + "..HEAD"}, kRepoOnly);
  return !ahead || !blank(*ahead);
}

bool remove_worktree(const std::string& root, const std::string& path, const std::string& branch) {
  // Only what this module made is removed: a job branch, and a job directory
  // under the worktree folder with the same job id.
  auto job = job_of_branch(branch);
  stdfs::path p(path);
  if (!job || p.filename() != *job || p.parent_path().filename() != kWorktreeDirName) {
    return false;
  }
  try {
    storage::FileLock lock = lock_worktrees(root);
    git(root, {"worktree", "remove", "--force", "--end-of-options", path}, kRepoOnly);
    if (exists_any(path)) return false;
    git(root, {"branch", "-D", "--end-of-options", branch}, kRepoOnly);
    git(root, {"worktree", "prune"}, kRepoOnly);
  } catch (const Error&) {
    return false;  // no lock in time: the worktree stays, and is kept
  }
  return true;
}

}  // namespace kestrova::dispatch
