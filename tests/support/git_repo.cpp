#include "support/git_repo.hpp"

#include <stdexcept>

#include "kestrova/base/process.hpp"
#include "support/temp_home.hpp"

namespace kestrova::testing {

namespace {

std::string chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

GitRepo::GitRepo(std::optional<stdfs::path> dir, std::string_view branch)
    : git_home_(std::make_unique<TempDirectory>("kestrova-githome-")) {
  if (dir) {
    stdfs::create_directories(*dir);
    path_ = stdfs::canonical(*dir);
  } else {
    // One level down, under the same unique name: the job worktrees that
    // kestrova adds beside the repository (<parent>/.kestrova-wt) stay in
    // the folder removed with it, not in the system's temporary folder.
    own_dir_ = std::make_unique<TempDirectory>("kestrova-repo-");
    path_ = own_dir_->path() / own_dir_->path().filename();
    stdfs::create_directory(path_);
  }
  git({"init", "-q", "-b", std::string(branch)});
  git({"config", "user.name", "Kestrova Test"});
  git({"config", "user.email", "test@kestrova.invalid"});
  git({"config", "commit.gpgsign", "false"});
}

GitRepo::~GitRepo() {
  if (path_.empty()) return;  // moved from
  // Every linked work tree is this test's own (a job's or one it added):
  // removed wherever it lies, so none is left pointing at a deleted repository.
  try {
    for (const Worktree& w : worktrees()) {
      if (w.path == path_) continue;
      std::error_code ec;
      stdfs::remove_all(w.path, ec);
    }
  } catch (const std::exception&) {
    // A repository the test removed itself has no work trees left to list.
  }
}
GitRepo::GitRepo(GitRepo&&) noexcept = default;

std::map<std::string, std::string> GitRepo::git_env() const {
  return {
      {"PATH", "/usr/bin:/bin"},
      {"HOME", git_home_->path().string()},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"LC_ALL", "C"},
      {"TZ", "UTC"},
  };
}

int GitRepo::try_git(const std::vector<std::string>& args, std::string* out,
                     std::string* err) const {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  process::RunOptions options;
  options.env = git_env();
  options.cwd = path_.string();
  options.timeout = std::chrono::seconds(60);
  process::RunResult r = process::run(argv, options);
  if (out) *out = std::move(r.out);
  if (err) *err = std::move(r.err);
  return r.exit_code;
}

std::string GitRepo::git(const std::vector<std::string>& args,
                         const std::optional<stdfs::path>& cwd) const {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  process::RunOptions options;
  options.env = git_env();
  options.cwd = (cwd ? *cwd : path_).string();
  options.timeout = std::chrono::seconds(60);
  process::RunResult r = process::run(argv, options);
  if (r.exit_code != 0) {
    std::string command;
    for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
    throw std::runtime_error(command + " failed with " + std::to_string(r.exit_code) + ": " +
                             r.err);
  }
  return chomp(std::move(r.out));
}

stdfs::path GitRepo::write(const stdfs::path& rel, std::string_view content) const {
  return write_text(path_ / rel, content);
}

std::string GitRepo::commit(std::string_view message,
                            const std::map<std::string, std::string>& files) {
  for (const auto& [rel, content] : files) write(rel, content);
  git({"add", "-A"});
  git({"commit", "-q", "--allow-empty", "-m", std::string(message)});
  return head();
}

void GitRepo::branch(std::string_view name, std::string_view start) {
  git({"branch", std::string(name), std::string(start)});
}

void GitRepo::switch_to(std::string_view name, bool create) {
  if (create) {
    git({"switch", "-q", "-c", std::string(name)});
  } else {
    git({"switch", "-q", std::string(name)});
  }
}

std::string GitRepo::head() const {
  return git({"rev-parse", "HEAD"});
}

std::string GitRepo::current_branch() const {
  return git({"branch", "--show-current"});
}

stdfs::path GitRepo::add_worktree(const stdfs::path& where, std::string_view new_branch) {
  if (new_branch.empty()) {
    git({"worktree", "add", "-q", "--detach", where.string()});
  } else {
    git({"worktree", "add", "-q", "-b", std::string(new_branch), where.string()});
  }
  return stdfs::canonical(where);
}

std::vector<GitRepo::Worktree> GitRepo::worktrees() const {
  std::string text = git({"worktree", "list", "--porcelain"}) + "\n";
  std::vector<Worktree> result;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    auto value = [&](std::string_view key) { return line.substr(key.size()); };
    if (line.rfind("worktree ", 0) == 0) {
      result.push_back({});
      result.back().path = value("worktree ");
    } else if (result.empty()) {
      continue;
    } else if (line.rfind("HEAD ", 0) == 0) {
      result.back().head = value("HEAD ");
    } else if (line.rfind("branch ", 0) == 0) {
      std::string ref = value("branch ");
      const std::string heads = "refs/heads/";
      result.back().branch = ref.rfind(heads, 0) == 0 ? ref.substr(heads.size()) : ref;
    } else if (line == "bare") {
      result.back().bare = true;
    } else if (line == "detached") {
      result.back().detached = true;
    }
  }
  return result;
}

}  // namespace kestrova::testing
