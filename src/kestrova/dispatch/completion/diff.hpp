// What a finished job changed in its working copy against its base commit.
#pragma once

#include <optional>
#include <string>

#include "kestrova/base/json.hpp"

namespace kestrova::dispatch {

using json::Json;

// {filesChanged, insertions, deletions, files, commits} of `cwd` against
// `base_commit`: tracked changes (committed or not), new untracked or added files
// with their lines, and the commits since. In a repository without any commit
// yet the working tree's new files count. Never raises: anything that cannot be
// measured gives the all-zero summary.
Json diff_summary(const std::string& cwd, const std::optional<std::string>& base_commit);

// The all-zero summary.
Json empty_diff_summary();

}  // namespace kestrova::dispatch
