// Reversible consolidation of related project facts into one generated fact:
// a reviewable proposal (preview), its application, its undo, and the listing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/base/sqlite.hpp"
#include "kestrova/memory/models_client.hpp"

namespace kestrova::memory {

inline constexpr std::int64_t kMaxConsolidationFacts = 20;
inline constexpr std::size_t kMaxConsolidationInputChars = 40000;
inline constexpr std::int64_t kMaxPendingConsolidationsPerProject = 100;
inline constexpr std::int64_t kMaxProposalListLimit = 500;

// Finds the largest group of closely related unconsolidated facts among the
// project's 20 strongest, asks the consolidation model for one fact that
// generalises them and stores it as a pending proposal. Returns {proposal_id,
// project_key, status, proposed_text, sources, note}. Changes no fact.
// `embedder` and `consolidator` replace the model client.
Json memory_consolidate_preview(const Json& project_key, const Json& limit = 5,
                                const Json& min_similarity = 0.45,
                                const Json& embedding_model = nullptr,
                                const Json& consolidation_model = nullptr,
                                const Embedder& embedder = {},
                                const Consolidator& consolidator = {});

// Turns a pending proposal into a generated fact that supersedes its sources,
// in one write transaction. Returns {proposal_id, status, fact_id,
// source_fact_ids, superseded_proposals}.
Json memory_consolidation_apply(const Json& proposal_id);

// Restores the sources of a generated fact and deletes it, in one write
// transaction. Returns {fact_id, status, restored_source_fact_ids}.
Json memory_consolidation_undo(const Json& fact_id);

// Proposals newest first, optionally of one project and one status, at most
// `limit` (1 to 500).
Json memory_consolidation_list(const Json& project_key = nullptr, const Json& status = nullptr,
                               const Json& limit = 50);

namespace detail {

// `proposal_id` / `fact_id` when it is a string of 32 lowercase hex digits;
// else InvalidArgument naming the argument.
std::string validate_proposal_id(const Json& proposal_id);
std::string validate_fact_id(const Json& fact_id);

// True when `fact_ids` is non-empty, repeats no id and names only live facts.
bool all_facts_active(sqlite::Connection& db, const std::vector<std::string>& fact_ids);

}  // namespace detail

}  // namespace kestrova::memory
