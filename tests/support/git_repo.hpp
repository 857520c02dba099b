// Real git repositories for tests, built with git itself in a clean environment.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::testing {

namespace stdfs = std::filesystem;
class TempDirectory;

// One repository. git always runs with no GIT_* variable of the test process,
// GIT_CONFIG_NOSYSTEM=1, GIT_CONFIG_GLOBAL=/dev/null and HOME at a temporary
// folder, so neither /etc/gitconfig nor the developer's ~/.gitconfig is read.
class GitRepo {
 public:
  // Runs `git init -b <branch>` in `dir` (created when missing) and sets a local
  // user.name/user.email. Without `dir`, the repository gets its own temporary
  // folder, removed on destruction. No commit is made yet.
  explicit GitRepo(std::optional<stdfs::path> dir = std::nullopt, std::string_view branch = "main");
  ~GitRepo();
  GitRepo(GitRepo&&) noexcept;
  GitRepo& operator=(GitRepo&&) = delete;

  // The work tree's top folder (canonical).
  const stdfs::path& path() const noexcept { return path_; }

  // Runs git with `args` in the work tree (or in `cwd`); returns stdout with the
  // trailing line feed removed. Fails with std::runtime_error (command and
  // stderr in the message) on a non-zero exit.
  std::string git(const std::vector<std::string>& args,
                  const std::optional<stdfs::path>& cwd = std::nullopt) const;
  // As `git`, but returns the exit code and stores the outputs instead of failing.
  int try_git(const std::vector<std::string>& args, std::string* out = nullptr,
              std::string* err = nullptr) const;
  // The environment git runs with here; handy for starting other programs that
  // call git on this repository.
  std::map<std::string, std::string> git_env() const;

  // Writes a file relative to the work tree (parents created); returns its path.
  stdfs::path write(const stdfs::path& rel, std::string_view content) const;
  // Writes `files` (relative path -> content), stages everything (`git add -A`)
  // and commits with `message` (an empty commit when nothing changed); returns
  // the new commit's full hash.
  std::string commit(std::string_view message,
                     const std::map<std::string, std::string>& files = {});

  // Creates branch `name` at `start` (default HEAD) without switching.
  void branch(std::string_view name, std::string_view start = "HEAD");
  // `git switch <name>` (`-c` when `create`).
  void switch_to(std::string_view name, bool create = false);
  std::string head() const;            // full hash of HEAD
  std::string current_branch() const;  // "" on a detached HEAD

  struct Worktree {
    stdfs::path path;
    std::string head;    // full hash ("" for an unborn branch)
    std::string branch;  // short name; "" when detached
    bool bare = false;
    bool detached = false;
  };
  // Adds a linked work tree at `where` on a new branch `new_branch` (or
  // detached at HEAD when empty); returns its canonical path.
  stdfs::path add_worktree(const stdfs::path& where, std::string_view new_branch = "");
  // `git worktree list --porcelain`, main work tree first.
  std::vector<Worktree> worktrees() const;

 private:
  std::unique_ptr<TempDirectory> own_dir_;
  std::unique_ptr<TempDirectory> git_home_;
  stdfs::path path_;
};

}  // namespace kestrova::testing
