// Publishing a finished job as a pull request: the on-complete mode, the gates
// (passing checks, no secret-looking files), the public body, and the steps that
// commit leftovers, push the branch and open the request with the GitHub CLI.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"

namespace kestrova::dispatch {

using json::Json;

inline constexpr std::size_t kBodyMax = 30000;
inline constexpr std::chrono::seconds kPublishTimeout{60};

// "pr", "branch" or "none": KESTROVA_ON_COMPLETE when it names one (trimmed,
// lower-cased), else the policy's mode for `repo_root`, else "branch". Never fails.
std::string on_complete_mode(const std::optional<std::string>& repo_root = std::nullopt);

// The check reasons of the review gate, unchanged: empty when the checks pass.
std::vector<std::string> check_failures(const Json& meta);
bool checks_passed(const Json& meta);

// The paths whose file names look like credentials or keys, as given, in order.
std::vector<std::string> risky_paths(const std::vector<std::string>& paths);

// {opened: false, reason}.
Json skip_result(const std::string& reason);

// The public pull-request description: agent, job, task, check names with
// pass/fail (secrets redacted from the command lines) and the diff's size.
std::string pull_request_body(const Json& meta, const std::string& task);

// Commits what the agent left, pushes `branch` and opens (or finds) its pull
// request. Answers {opened: false, reason} for every refusal, {opened, url,
// branch[, existing]} otherwise; failures of git and gh never raise. Texts
// quoted from git or gh have secrets redacted.
Json open_pull_request(const Json& meta);

}  // namespace kestrova::dispatch
