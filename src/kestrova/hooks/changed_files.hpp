// The files changed in an agent's working tree, as git reports them, bounded
// to 50 repository-relative paths for a memory checkpoint.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/hooks/runtime.hpp"

namespace kestrova::hooks {

inline constexpr double kGitTimeoutSeconds = 2.0;
inline constexpr std::size_t kMaxPathChars = 512;

// The standard output of `git --no-optional-locks -C <cwd> <args...>` run
// without the ambient repository variables, within `timeout_seconds` (0 to
// 2.0; default 2.0); absent when git cannot start, times out or exits non-zero.
std::optional<std::string> run_git(const std::string& cwd, const std::vector<std::string>& args,
                                   std::optional<double> timeout_seconds = std::nullopt);

// The paths of `git status --porcelain -z` output in git's order, without the
// earlier path of a rename or copy, screened, distinct, at most 50.
std::vector<std::string> parse_porcelain_z(std::string_view output);

// `candidate` trimmed when it is a bounded relative path that never climbs
// out with ".."; else absent.
std::optional<std::string> acceptable_path(std::string_view candidate);

// The changed files under `cwd`, or absent (no directory, no work tree, no
// git, nothing changed). Only a failed status run adds a warning.
std::optional<std::vector<std::string>> changed_files(const std::optional<std::string>& cwd,
                                                      Warnings& warnings, Deadline deadline);

}  // namespace kestrova::hooks
