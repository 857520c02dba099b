// The fact embeddings of one project, model and length, packed a thousand to
// a row with one 8-bit code per element. A recall reads these few long rows
// (a quarter of the stored bytes) instead of one page per embedding, ranks
// them with vector instructions, and leaves the exact ranking to the SQL
// function on the few facts whose bounds let them reach the answer.
//
// The packed form is derived data: triggers log every change of an
// embedding, and a recall folds the log in, or builds the form from the
// stored rows when there is none (databases written before it existed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/sqlite.hpp"
#include "kestrova/memory/models_client.hpp"
#include "kestrova/memory/semantic.hpp"

namespace kestrova::memory::detail {

// Tables, index and triggers of the packed form; created whenever missing.
extern const char* const kPackedVectorSql;

// One stored vector as the packed form holds it. `weight` turns a code dot
// product into a cosine (scale / norm); `error` bounds the cosine error the
// codes cause (norm of the coding error / norm). A vector whose bounds cannot
// be trusted (not 4 bytes per element, a norm near float32's limits, not a
// number) has `usable` false and is always handed to the exact ranking.
struct PackedVector {
  std::vector<std::int8_t> codes;
  double weight = 0;
  double error = 0;
  bool usable = false;
};

// The packed form of the float32 little-endian `blob` of `dimensions` elements.
PackedVector pack_vector(std::string_view blob, std::size_t dimensions);

// The largest difference between the cosine the packed pass estimates for a
// vector of coding error `error` against a query of coding error
// `query_error`, and the similarity either distance function (sqlite-vec's
// float sums or the built-in's compensated double sums) gives.
double similarity_margin(double error, double query_error, std::size_t dimensions);

// The exact ranking restricted to the embedding rowids of a JSON array.
using RestrictedRanking = std::function<std::vector<SimilarityRow>(const std::string& rowids)>;

// The same rows as the full ranking of the live facts of `project_key` with an
// embedding of `model` and the query's length: best first, at most `limit`,
// similarity at least `min_similarity`. Asks `rank` for candidate sets until
// the bounds prove that no fact outside them can enter the answer. None when
// the packed form cannot decide (a query vector near float32's limits, too
// many candidates); the caller then runs the full ranking.
std::optional<std::vector<SimilarityRow>> packed_ranking(
    sqlite::Connection& db, const std::string& project_key, const std::string& model,
    const Vector& query, std::int64_t limit, double min_similarity, const RestrictedRanking& rank);

// Switches the packed pass off (the full ranking answers every recall) or on
// again, for tests that compare the two.
void set_packed_ranking(bool on) noexcept;

}  // namespace kestrova::memory::detail
