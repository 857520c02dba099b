// Per-job git worktree isolation, so parallel agents never share a working tree.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/json.hpp"

namespace kestrova::dispatch {

// A worktree that cannot be had; the message is the whole report.
class WorktreeError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// The variables that make git describe another repository than its directory.
inline const std::vector<std::string> AMBIENT_REPO_ENV = {"GIT_DIR", "GIT_COMMON_DIR",
                                                          "GIT_WORK_TREE"};
// The directory beside a repository's top level that holds its job worktrees.
inline constexpr const char* kWorktreeDirName = ".kestrova-wt";

struct GitOptions {
  bool ignore_ambient_repo = false;  // drop AMBIENT_REPO_ENV from the child's environment
  double timeout = 15.0;             // seconds
};
// Runs `git -C <cwd> <args...>` with stdin from the null device; its standard
// output (UTF-8, bad bytes replaced, line ends normalised), or none when git did
// not start, ran out of time or exited with a status other than 0.
std::optional<std::string> git(const std::string& cwd, const std::vector<std::string>& args,
                               const GitOptions& options = {});

// The top-level directory of the repository holding `path`; WorktreeError
// "Path '<path>' is not inside a git repo (or git is not available)".
std::string repo_root(const std::string& path);
// The commit id of HEAD at `path`, or none (no repository, no commits).
std::optional<std::string> head_commit(const std::string& path);

// The new worktree of a job.
struct Worktree {
  std::string path;
  std::string branch;
  std::string base_commit;
  std::string base_branch;  // empty on a detached HEAD
  // {path, branch, baseCommit, baseBranch}.
  json::Json to_json() const;
};
// Adds `<parent of root>/.kestrova-wt/<job_id>` on the new branch agent/<job_id>
// at HEAD (60 s for the add); WorktreeError "Could not resolve HEAD in '<root>'"
// or "Failed to create worktree: <detail>"; InvalidArgument "Invalid job id: <id>"
// for an id that is not a job id.
Worktree create_worktree(const std::string& root, const std::string& job_id,
                         double add_timeout = 60.0);

// Whether the agent left work: uncommitted files or commits after
// `base_commit`; any doubt answers true. For a worktree directory that is gone,
// the job branch `branch` in `root` is asked instead when both are given.
bool has_changes(const std::string& path, const std::optional<std::string>& base_commit,
                 const std::optional<std::string>& root = std::nullopt,
                 const std::optional<std::string>& branch = std::nullopt);
// Removes a job worktree and its branch; true when the directory is gone. Acts
// only on a branch agent/<job id> and a path <...>/.kestrova-wt/<job id>; never raises.
bool remove_worktree(const std::string& root, const std::string& path, const std::string& branch);

// Whether `value` is a full or abbreviated commit id (4 to 64 hex digits).
bool is_commit_id(const std::string& value) noexcept;

}  // namespace kestrova::dispatch
