#include "kestrova/memory/embeddings.hpp"

#include <cmath>
#include <cstring>
#include <set>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/memory/validate.hpp"

namespace kestrova::memory::detail {

namespace {

bool storable(double v) {
  return std::isfinite(v) && std::fabs(v) <= kFloat32Max;
}

[[noreturn]] void outside_float32() {
  throw InvalidArgument("embedding provider returned values outside float32 range");
}

void append_float_le(std::string& out, float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  for (int k = 0; k < 4; ++k) out += static_cast<char>((bits >> (8 * k)) & 0xff);
}

constexpr const char* kUpsertSql =
    "INSERT INTO fact_embeddings (fact_id, model, dimensions, embedding, text_hash, updated_at) "
    "SELECT ?, ?, ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM facts WHERE fact_id = ?) "
    "ON CONFLICT(fact_id) DO UPDATE SET model = excluded.model, "
    "dimensions = excluded.dimensions, embedding = excluded.embedding, "
    "text_hash = excluded.text_hash, updated_at = excluded.updated_at";

std::vector<StaleItem> stale_items(sqlite::Connection& db, const std::vector<FactRow>& rows,
                                   const std::string& model, std::size_t expected_dimensions) {
  std::vector<StaleItem> stale;
  sqlite::Statement cached =
      db.prepare("SELECT model, dimensions, text_hash FROM fact_embeddings WHERE fact_id = ?");
  for (const FactRow& row : rows) {
    cached.reset();
    cached.bind(1, row.fact_id);
    std::string hash = fact_text_hash(row.text);
    bool current = cached.step() && cached.text(0) == model &&
                   cached.int64(1) == static_cast<std::int64_t>(expected_dimensions) &&
                   cached.text(2) == hash;
    if (!current) stale.push_back(StaleItem{&row, std::move(hash)});
  }
  return stale;
}

std::int64_t write_batch(sqlite::Connection& db, const std::vector<StaleItem>& stale,
                         const std::vector<std::size_t>& batch, const std::vector<Vector>& vectors,
                         const std::string& model, std::size_t dimensions) {
  std::string now = utc_now();
  return sqlite::transaction(db, [&] {
    std::int64_t count = 0;
    sqlite::Statement upsert = db.prepare(kUpsertSql);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const StaleItem& item = stale[batch[i]];
      upsert.reset();
      upsert.bind_all(item.row->fact_id, model, static_cast<std::int64_t>(dimensions),
                      embedding_blob(vectors[i]), item.text_hash, now, item.row->fact_id);
      count += std::max(0, upsert.run());
    }
    return count;
  });
}

}  // namespace

sqlite::Blob embedding_blob(const Vector& vector) {
  for (double v : vector) {
    if (!storable(v)) outside_float32();
  }
  sqlite::Blob blob;
  blob.bytes.reserve(vector.size() * 4);
  for (double v : vector) {
    // Between the largest float and kFloat32Max the nearest float is the
    // largest one; a plain conversion rounds there already.
    append_float_le(blob.bytes, static_cast<float>(v));
  }
  return blob;
}

Vector embedding_vector(const sqlite::Blob& blob, std::int64_t dimensions) {
  if (dimensions < 0 || blob.bytes.size() != static_cast<std::uint64_t>(dimensions) * 4) {
    throw InvalidArgument("stored embedding holds " + std::to_string(blob.bytes.size()) +
                          " bytes, not 4 per each of its " + std::to_string(dimensions) +
                          " dimensions");
  }
  Vector out;
  out.reserve(static_cast<std::size_t>(dimensions));
  for (std::size_t i = 0; i < blob.bytes.size(); i += 4) {
    out.push_back(read_float_le(blob.bytes.data() + i));
  }
  return out;
}

std::string fact_text_hash(std::string_view text) {
  return hash::sha256_hex(text);
}

std::string embedding_text(std::string_view text) {
  return text::prefix(text, kMaxEmbeddingTextChars);
}

std::vector<std::vector<std::size_t>> embedding_batches(const std::vector<StaleItem>& stale) {
  std::vector<std::vector<std::size_t>> batches;
  std::vector<std::size_t> current;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < stale.size(); ++i) {
    std::size_t c = std::min(text::length(stale[i].row->text), kMaxEmbeddingTextChars);
    if (!current.empty() &&
        (current.size() >= kMaxEmbeddingBatchSize || chars + c > kMaxEmbeddingBatchChars)) {
      batches.push_back(std::move(current));
      current.clear();
      chars = 0;
    }
    current.push_back(i);
    chars += c;
  }
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

std::size_t validate_embedding_vectors(const std::vector<Vector>& vectors,
                                       std::size_t expected_count) {
  if (vectors.size() != expected_count) {
    throw InvalidArgument("embedding provider returned the wrong vector count");
  }
  std::set<std::size_t> lengths;
  for (const Vector& v : vectors) lengths.insert(v.size());
  if (lengths.empty() || lengths.count(0) != 0 || lengths.size() > 1 ||
      *lengths.begin() > kMaxEmbeddingDimensions) {
    throw InvalidArgument("embedding provider returned invalid dimensions");
  }
  for (const Vector& v : vectors) {
    for (double x : v) {
      if (!storable(x)) outside_float32();
    }
  }
  return *lengths.begin();
}

std::int64_t ensure_fact_embeddings(sqlite::Connection& db, const std::vector<FactRow>& rows,
                                    const std::string& model, const Embedder& embedder,
                                    std::size_t expected_dimensions) {
  std::vector<StaleItem> stale;
  if (db.in_transaction()) {
    stale = stale_items(db, rows, model, expected_dimensions);
  } else {
    // One read transaction for the whole window instead of a lock taken and
    // released around each of its up to 2000 lookups.
    sqlite::TransactionGuard read(db, sqlite::TransactionMode::Deferred);
    stale = stale_items(db, rows, model, expected_dimensions);
    read.commit();
  }
  if (stale.empty()) return 0;
  std::int64_t total = 0;
  for (const std::vector<std::size_t>& batch : embedding_batches(stale)) {
    std::vector<std::string> texts;
    texts.reserve(batch.size());
    for (std::size_t index : batch) texts.push_back(embedding_text(stale[index].row->text));
    std::vector<Vector> vectors = embedder(texts, model);
    std::size_t length = validate_embedding_vectors(vectors, batch.size());
    if (length != expected_dimensions) {
      throw InvalidArgument("embedding provider changed dimensions within one operation");
    }
    total += write_batch(db, stale, batch, vectors, model, length);
  }
  return total;
}

}  // namespace kestrova::memory::detail
