// Publishing gates, body and pull-request steps.
#include "kestrova/dispatch/completion/publish.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/numbers.hpp"
#include "kestrova/base/process.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/completion/publish_text.hpp"
#include "kestrova/dispatch/completion/review.hpp"
#include "kestrova/dispatch/completion/scrub.hpp"
#include "kestrova/env.hpp"
#include "kestrova/policy/orchestration.hpp"

namespace kestrova::dispatch {

namespace {

namespace stdfs = std::filesystem;

struct Ran {
  int code = 0;
  std::string out;
  std::string err;
};

Ran run_in(const std::optional<std::string>& cwd, const std::vector<std::string>& argv) {
  process::RunOptions o;
  o.cwd = cwd;
  o.timeout = kPublishTimeout;
  process::RunResult r = process::run(argv, o);
  if (r.timed_out) {
    throw LockTimeout("Command '" + argv.front() + "' timed out after " +
                      std::to_string(kPublishTimeout.count()) + " seconds");
  }
  return {r.exit_code, text::decode_utf8_replace(r.out), text::decode_utf8_replace(r.err)};
}

Ran git(const std::string& cwd, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", cwd});
  return run_in(std::nullopt, args);
}

std::vector<std::string> nonempty_lines(const std::string& s) {
  std::vector<std::string> out;
  for (std::string& line : text::splitlines(s)) {
    if (!line.empty()) out.push_back(std::move(line));
  }
  return out;
}

std::string first_line(const std::string& s) {
  std::vector<std::string> lines = text::splitlines(s);
  return lines.empty() ? std::string() : lines.front();
}

std::string joined(const std::vector<std::string>& items, std::size_t max, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < max; ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

Json get(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

std::string text_of(const Json& v) {
  if (v.is_null()) return {};
  return v.is_string() ? v.get<std::string>() : text::py_str(v);
}

// A message from git or gh, trimmed, scrubbed and cut to 200 code points.
std::string excerpt(const std::string& message) {
  return text::prefix(scrub_public_text(text::strip(message)), 200);
}

struct Leftovers {
  bool committed = false;
  bool dirty = false;
  std::vector<std::string> blocked;
  std::string failed;
};

Leftovers commit_leftovers(const std::string& cwd, const std::string& subject) {
  Leftovers r;
  Ran status = git(cwd, {"status", "--porcelain"});
  if (status.code != 0) return {false, true, {}, "git status failed"};
  if (text::strip(status.out).empty()) return r;
  if (git(cwd, {"add", "-A"}).code != 0) return {false, true, {}, "could not stage the changes"};
  Ran staged = git(cwd, {"diff", "--cached", "--name-only"});
  std::vector<std::string> flagged = risky_paths(nonempty_lines(staged.out));
  if (!flagged.empty()) {
    git(cwd, {"reset"});
    return {false, true, flagged, ""};
  }
  std::string title = first_line(text::strip(subject));
  if (title.empty()) title = "agent changes";
  Ran commit = git(cwd, {"commit", "-m", text::prefix(title, 72)});
  if (commit.code != 0) {
    git(cwd, {"reset"});
    std::string why = text::strip(commit.err);
    if (why.empty()) why = text::strip(commit.out);
    if (why.empty()) why = "commit failed";
    return {false, true, {}, excerpt(why)};
  }
  return {true, true, {}, ""};
}

std::optional<std::string> existing_pr(const std::string& cwd, const std::string& branch) {
  Ran list = run_in(cwd, {"gh", "pr", "list", "--head", branch, "--state", "open", "--json", "url",
                          "--limit", "1"});
  if (list.code != 0) return std::nullopt;
  std::optional<Json> parsed = json::try_parse(text::strip(list.out).empty() ? "[]" : list.out);
  if (!parsed || !text::truthy(*parsed) || !parsed->is_array()) return std::nullopt;
  const Json url = get((*parsed)[0], "url");
  if (!url.is_string() || url.get_ref<const std::string&>().empty()) return std::nullopt;
  return url.get<std::string>();
}

std::optional<std::string> base_branch(const Json& meta) {
  const Json stored = get(meta, "baseBranch");
  if (text::truthy(stored)) return text_of(stored);
  const std::string root = text_of(get(meta, "repoRoot"));
  std::error_code ec;
  if (root.empty() || !stdfs::is_directory(root, ec)) return std::nullopt;
  const std::string name =
      text::strip(git(root, {"symbolic-ref", "--quiet", "--short", "HEAD"}).out);
  if (name.empty()) return std::nullopt;
  return name;
}

std::vector<std::string> branch_paths(const std::string& cwd, const std::string& base) {
  if (base.empty()) return {};
  Ran r = git(cwd, {"diff", "--name-only", "--diff-filter=d", base + "..HEAD"});
  if (r.code != 0) return {};
  return nonempty_lines(r.out);
}

long long commit_count(const std::string& cwd, const std::string& base) {
  if (base.empty()) return 0;
  Ran r = git(cwd, {"rev-list", "--count", base + "..HEAD"});
  if (r.code != 0) return 0;
  std::string n = text::strip(r.out);
  if (n.empty()) n = "0";
  if (!std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  return numbers::try_parse_int(n).value_or(0);
}

// A fresh, owner-only ".md" file in the temporary directory, removed with this object.
class BodyFile {
 public:
  explicit BodyFile(const std::string& content) {
    const char* tmp = ::getenv("TMPDIR");
    const stdfs::path dir = tmp && *tmp ? stdfs::path(tmp) : stdfs::temp_directory_path();
    path_ = dir / ("kestrova-pr-" + ids::random_hex() + ".md");
    fs::atomic_write(path_, content);
  }
  ~BodyFile() {
    std::error_code ec;
    stdfs::remove(path_, ec);
  }
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

// Steps from the remote check on; git and gh failures come back as reasons.
Json publish_from_worktree(const Json& meta, const std::string& worktree, const std::string& branch,
                           const std::string& task) {
  Ran remotes = git(worktree, {"remote"});
  if (remotes.code != 0 || text::strip(remotes.out).empty()) {
    return skip_result("repository has no remote");
  }
  if (std::optional<std::string> url = existing_pr(worktree, branch)) {
    return Json{{"opened", true}, {"url", *url}, {"branch", branch}, {"existing", true}};
  }
  Leftovers left = commit_leftovers(worktree, task);
  if (!left.blocked.empty()) {
    return skip_result("refused to commit files that look like secrets: " +
                       joined(left.blocked, 5, ", "));
  }
  if (!left.failed.empty()) {
    return skip_result("could not commit the agent's leftover work: " + left.failed);
  }
  const std::string base = text_of(get(meta, "baseCommit"));
  if (commit_count(worktree, base) == 0) return skip_result("branch has no commits over its base");
  std::vector<std::string> carried = risky_paths(branch_paths(worktree, base));
  if (!carried.empty()) {
    return skip_result("branch carries files that look like secrets: " + joined(carried, 5, ", "));
  }
  Ran push = git(worktree, {"push", "-u", "origin", branch});
  if (push.code != 0) return skip_result("push failed: " + excerpt(push.err));
  BodyFile body(pull_request_body(meta, task));
  std::vector<std::string> create = {"gh",
                                     "pr",
                                     "create",
                                     "--head",
                                     branch,
                                     "--title",
                                     text::prefix(first_line(task), 120),
                                     "--body-file",
                                     body.path().string()};
  if (std::optional<std::string> target = base_branch(meta)) {
    create.push_back("--base");
    create.push_back(*target);
  }
  Ran created = run_in(worktree, create);
  if (created.code != 0) return skip_result("gh pr create failed: " + excerpt(created.err));
  std::vector<std::string> lines = text::splitlines(text::strip(created.out));
  return Json{{"opened", true}, {"url", lines.empty() ? "" : lines.back()}, {"branch", branch}};
}

bool name_is_risky(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  const std::size_t slash = path.rfind('/');
  const std::string name = text::lower(slash == std::string::npos ? path : path.substr(slash + 1));
  if (name.empty() || text::ends_with(name, ".pub")) return false;
  static const std::array<const char*, 9> names = {".netrc",
                                                   ".npmrc",
                                                   ".pypirc",
                                                   "credentials.json",
                                                   "secrets.json",
                                                   "secrets.yaml",
                                                   "secrets.yml",
                                                   "service-account.json",
                                                   "serviceaccount.json"};
  static const std::array<const char*, 7> suffixes = {".pem",      ".key", ".p12", ".pfx",
                                                      ".keystore", ".jks", ".ppk"};
  static const std::array<const char*, 4> stems = {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"};
  for (const char* n : names) {
    if (name == n) return true;
  }
  for (const char* s : suffixes) {
    if (text::ends_with(name, s)) return true;
  }
  for (const char* s : stems) {
    if (name.find(s) != std::string::npos) return true;
  }
  return name == ".env" || name.find(".env.") != std::string::npos || text::ends_with(name, ".env");
}

}  // namespace

std::string on_complete_mode(const std::optional<std::string>& repo_root) {
  const std::string forced = text::lower(text::strip(env::env_get("KESTROVA_ON_COMPLETE")));
  if (forced == "pr" || forced == "branch" || forced == "none") return forced;
  try {
    const std::string mode = policy::project_on_complete(repo_root);
    if (mode == "pr" || mode == "branch" || mode == "none") return mode;
  } catch (const std::exception&) {
    // An unreadable or invalid policy publishes nothing.
  }
  return "branch";
}

std::vector<std::string> check_failures(const Json& meta) {
  return check_reasons(meta);
}

bool checks_passed(const Json& meta) {
  return check_failures(meta).empty();
}

std::vector<std::string> risky_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    if (name_is_risky(p)) out.push_back(p);
  }
  return out;
}

Json skip_result(const std::string& reason) {
  return Json{{"opened", false}, {"reason", reason}};
}

std::string pull_request_body(const Json& meta, const std::string& task) {
  std::vector<std::string> lines = {"Opened by Kestrova for review. Not merged.", ""};
  const Json agent = get(meta, "agent");
  const Json id = get(meta, "id");
  lines.push_back("**Agent:** " + (text::truthy(agent) ? text_of(agent) : "unknown"));
  lines.push_back("**Job:** `" + (text::truthy(id) ? text_of(id) : "?") + "`");
  lines.insert(lines.end(), {"", "### Task", "", task});
  const Json results = get(meta, "checkResults");
  if (text::truthy(results) && results.is_array()) {
    lines.insert(lines.end(), {"", "### Checks", ""});
    for (const Json& entry : results) {
      // A check's command line may carry a credential; the body is public.
      const std::string name = scrub_public_text(text_of(get(entry, "name")));
      const bool passed = text::truthy(get(entry, "passed"));
      lines.push_back("- `" + name + "` \u2014 " + (passed ? "pass" : "FAIL"));
    }
  }
  const Json diff = get(meta, "diff");
  const Json files = get(diff, "filesChanged");
  if (text::truthy(diff) && text::truthy(files)) {
    auto count = [&](const char* key) {
      const Json v = get(diff, key);
      return v.is_null() ? std::string("0") : text_of(v);
    };
    lines.insert(lines.end(), {"", "### Diff", ""});
    lines.push_back(text_of(files) + " files, +" + count("insertions") + " / -" +
                    count("deletions"));
  }
  std::string body;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) body += '\n';
    body += lines[i];
  }
  return text::prefix(body, kBodyMax);
}

Json open_pull_request(const Json& meta) {
  const std::string root = text_of(get(meta, "repoRoot"));
  const std::string mode = on_complete_mode(root.empty() ? std::nullopt : std::optional(root));
  if (mode != "pr") return skip_result("on_complete is '" + mode + "'");
  const std::vector<std::string> failures = check_failures(meta);
  if (!failures.empty()) {
    return skip_result("mechanical checks did not pass: " + joined(failures, 3, "; "));
  }
  const Json task_prompt = get(meta, "taskPrompt");
  const Json source = text::truthy(task_prompt) ? task_prompt : get(meta, "prompt");
  const std::optional<std::string> task =
      public_task(text::truthy(source) ? std::optional(text_of(source)) : std::nullopt);
  if (!task || task->empty()) {
    return skip_result("could not separate the task from injected private context");
  }
  const std::string worktree = text_of(get(meta, "worktreePath"));
  const std::string branch = text_of(get(meta, "branch"));
  if (worktree.empty() || branch.empty()) {
    return skip_result("job did not run in an isolated worktree");
  }
  std::error_code ec;
  if (!stdfs::is_directory(worktree, ec)) return skip_result("worktree is gone");
  if (!process::which("gh")) return skip_result("gh CLI not installed");
  try {
    return publish_from_worktree(meta, worktree, branch, *task);
  } catch (const OsError& e) {
    return skip_result(std::string(e.kind_name()) + ": " + scrub_public_text(e.what()));
  }
}

}  // namespace kestrova::dispatch
