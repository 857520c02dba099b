// Fact embeddings: the stored float32 form of a vector, the checks every
// provider result must pass, and the per-fact embedding cache with its
// batched, independently committed refresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/sqlite.hpp"
#include "kestrova/memory/models_client.hpp"

namespace kestrova::memory {

inline constexpr std::size_t kMaxEmbeddingBatchSize = 32;
inline constexpr std::size_t kMaxEmbeddingTextChars = 16000;
inline constexpr std::size_t kMaxEmbeddingBatchChars = 64000;
inline constexpr std::size_t kMaxEmbeddingDimensions = 8192;
inline constexpr double kFloat32Max = 3.4028235e+38;

// A live fact as the candidate windows read it.
struct FactRow {
  std::string fact_id;
  std::string text;
  std::string first_seen;
  std::optional<std::string> last_recalled;
  std::int64_t recall_count = 0;
  std::int64_t source_count = 0;
  std::int64_t is_generated = 0;
};

namespace detail {

// The blob of `vector`: each element as the nearest float32, little-endian, in
// order. Fails with InvalidArgument "embedding provider returned values outside
// float32 range" for a NaN, an infinity or a magnitude above kFloat32Max.
sqlite::Blob embedding_blob(const Vector& vector);

// The float32 stored little-endian at `p`, as the blobs hold it. Inline: the
// distance function reads every element through it.
inline float read_float_le(const char* p) noexcept {
  std::uint32_t bits = 0;
  for (int k = 3; k >= 0; --k) bits = (bits << 8) | static_cast<unsigned char>(p[k]);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// The `dimensions` values of `blob`, widened to double. A blob whose length is
// not 4 * `dimensions` fails with InvalidArgument.
Vector embedding_vector(const sqlite::Blob& blob, std::int64_t dimensions);

// SHA-256 of the UTF-8 text, as 64 lowercase hex digits.
std::string fact_text_hash(std::string_view text);

// What is sent to the provider for a text: its first 16000 code points.
std::string embedding_text(std::string_view text);

// A fact whose cached embedding must be (re)computed, with its text hash.
struct StaleItem {
  const FactRow* row = nullptr;
  std::string text_hash;
};

// Splits `stale` (in order) into batches of at most 32 items and at most 64000
// embedding-text code points; each batch lists indexes into `stale`.
std::vector<std::vector<std::size_t>> embedding_batches(const std::vector<StaleItem>& stale);

// The common length of `vectors`, after checking the count against
// `expected_count`, the lengths (1 to 8192, all equal) and every element.
std::size_t validate_embedding_vectors(const std::vector<Vector>& vectors,
                                       std::size_t expected_count);

// Makes the cached embedding of every fact of `rows` current for (`model`,
// `expected_dimensions`, its text hash), asking `embedder` only for stale
// facts, one short write transaction per batch. Returns the rows written.
std::int64_t ensure_fact_embeddings(sqlite::Connection& db, const std::vector<FactRow>& rows,
                                    const std::string& model, const Embedder& embedder,
                                    std::size_t expected_dimensions);

}  // namespace detail

}  // namespace kestrova::memory
