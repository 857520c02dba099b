// Reading and maintaining the memory store: list, show, statistics and pruning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/base/sqlite.hpp"

namespace kestrova::memory {

using json::Json;

inline constexpr std::size_t kMaxPruneSample = 100;

// Session summaries, most recently active first, at most `limit` (1..500);
// `project_key` null lists every project. Null keys are left out.
Json memory_list(const Json& project_key = nullptr, const Json& limit = 50);

// One session with every checkpoint (oldest first, structured fields decoded).
// Fails with InvalidArgument for a malformed or unknown id.
Json memory_show(const Json& session_id);

// Totals, per-project counts, the database path and its size in bytes.
Json memory_stats();

// Arguments of `memory_prune`; a dry run by default.
struct PruneArgs {
  Json project_key = nullptr;
  Json older_than_days = nullptr;
  Json keep_last = 0;
  Json dry_run = true;
};

// Deletes ended sessions without durable facts that hold no `keep_last`
// recency slot of their project and, with `older_than_days`, were last active
// before the cutoff; a dry run only reports the plan. Returns
// {dry_run, candidates, deleted, protected_durable, kept_by_keep_last, session_ids}.
Json memory_prune(const PruneArgs& args = {});

namespace detail {

// One ended session in prune order.
struct PruneCandidate {
  std::string session_id;
  std::string project_key;
  std::string started_at;
  std::string ended_at;
  bool has_durable_facts = false;
};

struct PrunePlan {
  std::vector<std::string> targets;
  std::int64_t protected_durable = 0;
  std::int64_t kept_by_keep_last = 0;
};

// Every ended session of the scope (null: all projects), by project, most
// recently ended first.
std::vector<PruneCandidate> prune_candidate_rows(sqlite::Connection& db,
                                                 const std::optional<std::string>& project_key);
// Walks the candidates once: recency slots first, then durable protection,
// then the age cutoff (ISO text, none for no cutoff).
PrunePlan plan_prune(const std::vector<PruneCandidate>& rows, std::int64_t keep_last,
                     const std::optional<std::string>& cutoff);

}  // namespace detail
}  // namespace kestrova::memory
