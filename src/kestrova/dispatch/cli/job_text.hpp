// The block of text that `kestrova-dispatch status` prints for one job.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "kestrova/base/json.hpp"

namespace kestrova::dispatch::cli {

using json::Json;

// The review gate of finished jobs, set once at start-up by the layer that
// owns it. Unset, asking for a verdict or a review fails with a runtime error
// saying the gate is not in this build.
struct ReviewGate {
  std::function<Json(const Json& meta)> verdict;  // {passed, reasons}
  std::function<std::string(const Json& meta)> format_review;
};
void set_review_gate(ReviewGate gate);
// Whether a gate is set.
bool has_review_gate();
// The gate's verdict and review text of the job record `meta`.
Json review_verdict(const Json& meta);
std::string review_text(const Json& meta);

// The header line and the detail lines of the job record `m`, joined by line
// feeds, without a final one. Recomputes the verdict when `checkResults` is
// set. A record without `id`, `agent` or `status` (or the `reason` of a set
// `routing`, or the `branch` of a kept worktree) fails with NotFound naming the key.
std::string fmt_job(const Json& m);

// The first line of the agent's own output in the job's result.md, trimmed and
// cut to 200 characters; none for an invalid id, an unreadable file or a file
// holding only blank lines and the runner's own diagnostics.
std::optional<std::string> failure_reason(const std::string& job_id);

}  // namespace kestrova::dispatch::cli
