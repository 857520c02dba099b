// The review gate: why a job's checks do not pass, its verdict, and the review
// report people read.
#pragma once

#include <string>
#include <vector>

#include "kestrova/base/json.hpp"

namespace kestrova::dispatch {

using json::Json;

// The reasons why the job record's checks do not count as passing (a requested
// check without a result counts against it); empty when they pass.
std::vector<std::string> check_reasons(const Json& meta);

// {passed, reasons}: the job's status, its check reasons and, for a write job,
// whether any file changed (measured when no diff is stored).
Json verdict(const Json& meta);

// The header, verdict, reasons, checks and diff of the job as lines joined by
// line feeds, without a final one. The diff is measured at most once.
std::string format_review(const Json& meta);

}  // namespace kestrova::dispatch
