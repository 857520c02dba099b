// Durable fact writes into the remote store: one `batch` call of the remote
// write script, with a per-fact fallback for older scripts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/bridge/remote.hpp"

namespace kestrova::bridge {

// Checks every fact of `facts` (maps), leaves out the refused ones and sends
// the rest in one `batch` call; an older writer without `batch` gets one
// `write` call per fact. Remote trouble is reported in the result; a value of
// the wrong kind in a fact (null confidence, a fact that is not a map) throws.
WriteResult write_batch_remote(const std::vector<json::Json>& facts);

// Checks the fields (InvalidArgument for the first refused one, also while
// remote sync is off) and writes the one fact through `write_batch_remote`.
WriteResult write_fact_remote(const std::string& fact_id, const std::string& agent,
                              const std::string& entity, const std::string& attribute,
                              const std::string& text, const std::string& source,
                              const json::Json& confidence);

// A confidence as a number: numbers as they are (booleans 1.0/0.0), text read
// as a decimal number (InvalidArgument otherwise); other kinds fail with
// TypeError. The range is the caller's test.
double confidence_value(const json::Json& value);

// The JSON text form the remote writer receives: ", " and ": ", ASCII only.
std::string batch_payload_text(const json::Json& records);

// How the writer's answer `results` of a `batch` call settles `fact_id`: none
// when it counts as stored (listed in `success_ids`, or an answer without
// `success_ids`), else the reason from its `failed` entry ("Skipped or failed
// in batch insertion" without one).
std::optional<std::string> unconfirmed_fact_reason(const json::Json& results,
                                                   const json::Json& fact_id);

namespace detail {
// The process-wide memory of whether the older `write` takes `--fact_id`
// (none: not known yet). Tests reset it.
std::optional<bool>& legacy_supports_fact_id();
}  // namespace detail

}  // namespace kestrova::bridge
