// The block of text that `kestrova-dispatch status` prints for one job.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "kestrova/base/json.hpp"
#include "kestrova/dispatch/jobs/store.hpp"

namespace kestrova::dispatch::cli {

using json::Json;

// The header line and the detail lines of the job record `m`, joined by line
// feeds, without a final one. Recomputes the verdict when `checkResults` is
// set. A record without `id`, `agent` or `status` (or the `reason` of a set
// `routing`, or the `branch` of a kept worktree) fails with NotFound naming the key.
std::string fmt_job(const Json& m);
// What `fmt_job(m)` reads besides the record: the job's result.md for a
// failed job (its reason), the worktree for a write job with check results
// and no stored diff (its verdict measures it), else nothing.
TextSource fmt_job_source(const Json& m);

// The first line of the agent's own output in the job's result.md, trimmed and
// cut to 200 characters; none for an invalid id, an unreadable file or a file
// holding only blank lines and the runner's own diagnostics.
std::optional<std::string> failure_reason(const std::string& job_id);

}  // namespace kestrova::dispatch::cli
