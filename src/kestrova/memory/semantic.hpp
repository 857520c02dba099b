// Semantic recall: the project facts closest in meaning to a free-text cue,
// ranked inside SQLite by cosine similarity of cached fact embeddings; plus
// the argument checks and fact windows the consolidation steps share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/base/sqlite.hpp"
#include "kestrova/memory/embeddings.hpp"
#include "kestrova/memory/models_client.hpp"

namespace kestrova::memory {

inline constexpr std::size_t kMaxRecallQueryChars = 16000;
inline constexpr std::int64_t kMaxRecallLimit = 50;
inline constexpr std::int64_t kMaxRecallIndexFacts = 2000;

// A fact ranked against a query vector.
struct SimilarityRow {
  std::string fact_id;
  std::string text;
  std::int64_t source_count = 0;
  std::int64_t recall_count = 0;
  std::int64_t is_generated = 0;
  double similarity = 0;  // 1 - cosine distance
};

// The live facts of `project_key` closest to `query`: {project_key, model,
// indexed, matches}. Refreshes the embeddings of the 2000 strongest facts
// first and counts the returned facts as recalled. The cue is redacted before
// it is embedded and never stored. `embedder` replaces the model client.
// Fails with InvalidArgument (before the database is opened), MemoryModelError,
// RuntimeError (no sqlite-vec loader) or the engine's errors.
Json memory_recall(const Json& project_key, const Json& query, const Json& limit = 5,
                   const Json& min_similarity = 0.0, const Json& model = nullptr,
                   const Embedder& embedder = {});

namespace detail {

// `value` when it is an integer (not a boolean or float) within [`minimum`,
// `maximum`]; else InvalidArgument naming `name`.
std::int64_t validate_limit(const Json& value, std::string_view name, std::int64_t maximum,
                            std::int64_t minimum = 1);

// `value` as a double within [-1, 1]; messages name min_similarity.
double validate_similarity(const Json& value);

// The model name to use: `model` unless null, else `configured` (refused when
// blank, with a hint naming the variable of `kind` and `option`, the command
// line's option that names the model instead); checked as an identifier
// named "<kind>_model".
std::string validate_model(const Json& model, const std::string& configured, std::string_view kind,
                           std::string_view option = "--model");

// The strongest live facts of `project_key` (at most `limit`), optionally
// without generated facts (filtered before the limit).
std::vector<FactRow> active_fact_rows(sqlite::Connection& db, const std::string& project_key,
                                      std::int64_t limit, bool exclude_generated = false);

// Live facts of `project_key` whose embedding has `model` and the length of
// `query_vector`, with similarity of at least `min_similarity`, best first, at
// most `limit`; restricted to `fact_ids` when given (none for an empty list).
std::vector<SimilarityRow> semantic_rows(
    sqlite::Connection& db, const std::string& project_key, const std::string& model,
    const Vector& query_vector, std::int64_t limit, double min_similarity,
    const std::optional<std::vector<std::string>>& fact_ids = std::nullopt);

// The embedding provider of an operation: `embedder` when set, else the client.
Embedder embedder_or_client(const Embedder& embedder);

// "?,?,..." with `count` placeholders.
std::string placeholders(std::size_t count);

}  // namespace detail

}  // namespace kestrova::memory
