// The git handoff of a committing remote job, and the redaction and
// shortening of texts a worker stores.
#include <string>
#include <vector>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/bridge/remote.hpp"
#include "kestrova/bridge/remote_queue.hpp"

namespace kestrova::bridge {

using json::Json;

namespace {

ProcessResult git(const std::string& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", repo});
  return run(args, remote_timeouts().git);
}

RuntimeError git_error(const std::string& action, const ProcessResult& r) {
  std::string detail = redact(text::strip(!r.stderr_text.empty() ? r.stderr_text : r.stdout_text));
  std::string message = "Git handoff failed while " + action;
  if (!detail.empty()) message += ": " + detail;
  return RuntimeError(message);
}

}  // namespace

std::string redact(const std::string& text) {
  return text.empty() ? std::string() : sanitize_error(text);
}

std::string excerpt(const std::string& text, std::size_t limit) {
  std::string redacted = redact(text);
  std::size_t length = text::length(redacted);
  if (length <= limit) return redacted;
  return "\xe2\x80\xa6(truncated)\xe2\x80\xa6\n" + text::slice(redacted, length - limit, length);
}

std::string prepare_git_handoff(const std::string& repo, const Json& branch) {
  ProcessResult status = git(repo, {"status", "--porcelain"});
  if (status.returncode != 0) throw git_error("checking the working tree", status);
  if (!text::strip(status.stdout_text).empty()) {
    throw RuntimeError(
        "Git handoff refused: working tree must be clean before an agent run with --commit.");
  }
  ProcessResult current_r = git(repo, {"branch", "--show-current"});
  if (current_r.returncode != 0) throw git_error("reading the current branch", current_r);
  std::string current = text::strip(current_r.stdout_text);
  if (branch.is_string() && !branch.get<std::string>().empty()) {
    const std::string name = branch.get<std::string>();
    if (git(repo, {"check-ref-format", "--branch", name}).returncode != 0) {
      throw RuntimeError("Git handoff refused: invalid branch name " + text::repr(name) + ".");
    }
    if (current != name) {
      ProcessResult exists = git(repo, {"show-ref", "--verify", "--quiet", "refs/heads/" + name});
      if (exists.returncode != 0 && exists.returncode != 1) {
        throw git_error("checking the requested branch", exists);
      }
      ProcessResult sw =
          exists.returncode == 0 ? git(repo, {"switch", name}) : git(repo, {"switch", "-c", name});
      if (sw.returncode != 0) throw git_error("switching to branch " + text::repr(name), sw);
      current = name;
    }
  }
  if (current.empty()) {
    throw RuntimeError(
        "Git handoff refused: checkout is detached; supply --branch to create a target branch.");
  }
  return current;
}

std::pair<std::string, std::string> commit_git_handoff(const std::string& repo,
                                                       const std::string& job_id) {
  ProcessResult add = git(repo, {"add", "--all"});
  if (add.returncode != 0) throw git_error("staging changes", add);
  ProcessResult diff = git(repo, {"diff", "--cached", "--quiet"});
  if (diff.returncode == 0) {
    throw RuntimeError(
        "Git handoff failed: the successful agent run produced no changes to commit.");
  }
  if (diff.returncode != 1) throw git_error("checking staged changes", diff);
  ProcessResult commit = git(repo, {"commit", "-m", "Kestrova remote job " + job_id});
  if (commit.returncode != 0) throw git_error("committing changes", commit);
  ProcessResult sha = git(repo, {"rev-parse", "HEAD"});
  if (sha.returncode != 0) throw git_error("reading the commit SHA", sha);
  ProcessResult br = git(repo, {"branch", "--show-current"});
  if (br.returncode != 0 || text::strip(br.stdout_text).empty()) {
    throw git_error("reading the committed branch", br);
  }
  return {text::strip(sha.stdout_text), text::strip(br.stdout_text)};
}

}  // namespace kestrova::bridge
