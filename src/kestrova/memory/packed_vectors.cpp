#include "kestrova/memory/packed_vectors.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "kestrova/memory/embeddings.hpp"
#include "kestrova/memory/packed_distance.hpp"

namespace kestrova::memory::detail {

const char* const kPackedVectorSql = R"sql(
CREATE TABLE IF NOT EXISTS fact_vector_groups (
  group_id INTEGER PRIMARY KEY,
  project_key TEXT NOT NULL,
  model TEXT NOT NULL,
  dimensions INTEGER NOT NULL,
  format INTEGER NOT NULL,
  entries INTEGER NOT NULL,
  stale INTEGER NOT NULL,
  UNIQUE (project_key, model, dimensions)
);
CREATE TABLE IF NOT EXISTS fact_vector_chunks (
  group_id INTEGER NOT NULL REFERENCES fact_vector_groups(group_id) ON DELETE CASCADE,
  chunk_no INTEGER NOT NULL,
  entries INTEGER NOT NULL,
  meta BLOB NOT NULL,
  codes BLOB NOT NULL,
  PRIMARY KEY (group_id, chunk_no)
);
CREATE TABLE IF NOT EXISTS fact_vector_changes (
  change_id INTEGER PRIMARY KEY,
  project_key TEXT NOT NULL,
  model TEXT NOT NULL,
  dimensions INTEGER NOT NULL,
  embedding_rowid INTEGER
);
CREATE INDEX IF NOT EXISTS idx_fact_vector_changes_group
  ON fact_vector_changes(project_key, model, dimensions);
CREATE TRIGGER IF NOT EXISTS fact_vector_added AFTER INSERT ON fact_embeddings BEGIN
  INSERT INTO fact_vector_changes (project_key, model, dimensions, embedding_rowid)
    SELECT project_key, NEW.model, NEW.dimensions, NEW.rowid FROM facts
    WHERE fact_id = NEW.fact_id;
END;
CREATE TRIGGER IF NOT EXISTS fact_vector_changed
  AFTER UPDATE OF fact_id, model, dimensions, embedding ON fact_embeddings BEGIN
  INSERT INTO fact_vector_changes (project_key, model, dimensions, embedding_rowid)
    SELECT project_key, OLD.model, OLD.dimensions, NULL FROM facts WHERE fact_id = OLD.fact_id;
  INSERT INTO fact_vector_changes (project_key, model, dimensions, embedding_rowid)
    SELECT project_key, NEW.model, NEW.dimensions, NEW.rowid FROM facts
    WHERE fact_id = NEW.fact_id;
END;
CREATE TRIGGER IF NOT EXISTS fact_vector_removed AFTER DELETE ON fact_embeddings BEGIN
  INSERT INTO fact_vector_changes (project_key, model, dimensions, embedding_rowid)
    SELECT project_key, OLD.model, OLD.dimensions, NULL FROM facts WHERE fact_id = OLD.fact_id;
END;
CREATE TRIGGER IF NOT EXISTS fact_vector_fact_removed BEFORE DELETE ON facts BEGIN
  INSERT INTO fact_vector_changes (project_key, model, dimensions, embedding_rowid)
    SELECT OLD.project_key, model, dimensions, NULL FROM fact_embeddings
    WHERE fact_id = OLD.fact_id;
END;
CREATE TRIGGER IF NOT EXISTS fact_vector_fact_moved AFTER UPDATE OF project_key ON facts BEGIN
  INSERT INTO fact_vector_changes (project_key, model, dimensions, embedding_rowid)
    SELECT OLD.project_key, model, dimensions, NULL FROM fact_embeddings
    WHERE fact_id = OLD.fact_id;
  INSERT INTO fact_vector_changes (project_key, model, dimensions, embedding_rowid)
    SELECT NEW.project_key, model, dimensions, rowid FROM fact_embeddings
    WHERE fact_id = NEW.fact_id;
END;
)sql";

namespace {

// Vectors per packed row: long rows read in few steps, and a fold rewrites at
// most one of them.
constexpr std::size_t kChunkEntries = 1024;
// The metadata of one entry: embedding rowid, weight, error (host order).
constexpr std::size_t kMetaBytes = 24;
// Names the layout and byte order of the rows; another value is rebuilt.
constexpr std::int64_t kFormat = std::endian::native == std::endian::little ? 1 : 257;
// Logged changes a recall takes as they are before folding them in.
constexpr std::int64_t kFoldAt = 64;
// Beyond this many candidates the full ranking is as cheap.
constexpr std::size_t kMaxCandidates = 8192;
// Within these squared norms neither distance function can overflow or lose
// its precision to underflow, so the bounds hold.
const double kMinNormSquared = std::ldexp(1.0, -80);
const double kMaxNormSquared = std::ldexp(1.0, 80);

std::atomic<bool> packed_on{true};

// One scale for a vector's elements, its integer codes and coding error.
struct Coding {
  double weight = 0;  // scale / norm: turns a code dot product into a cosine
  double error = 0;   // norm of the coding error / norm
};

// Codes `x` as integers within [-top, top] into `codes`; none when its norm
// lies outside the range the bounds hold in (also for NaN and infinities).
template <class Code>
std::optional<Coding> code_elements(const std::vector<double>& x, double top, Code* codes) {
  double norm_squared = 0;
  double largest = 0;
  for (double v : x) {
    norm_squared += v * v;
    largest = std::max(largest, std::fabs(v));
  }
  if (!(norm_squared >= kMinNormSquared && norm_squared <= kMaxNormSquared)) return std::nullopt;
  double scale = largest / top;
  double error_squared = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    double code = std::clamp(std::nearbyint(x[i] / scale), -top, top);
    codes[i] = static_cast<Code>(code);
    double e = x[i] - scale * code;
    error_squared += e * e;
  }
  double norm = std::sqrt(norm_squared);
  // The double sums above are exact to far better than this allowance.
  return Coding{scale / norm, std::sqrt(error_squared) / norm * (1.0 + 1e-9) + 1e-15};
}

struct GroupKey {
  const std::string& project_key;
  const std::string& model;
  std::int64_t dimensions;
};

struct GroupState {
  std::int64_t id = 0;
  std::int64_t format = 0;
  std::int64_t entries = 0;
  std::int64_t stale = 0;
};

std::optional<GroupState> read_group(sqlite::Connection& db, const GroupKey& key) {
  sqlite::Statement st = db.prepare(
      "SELECT group_id, format, entries, stale FROM fact_vector_groups "
      "WHERE project_key = ? AND model = ? AND dimensions = ?");
  st.bind_all(key.project_key, key.model, key.dimensions);
  if (!st.step()) return std::nullopt;
  return GroupState{st.int64(0), st.int64(1), st.int64(2), st.int64(3)};
}

std::int64_t pending_changes(sqlite::Connection& db, const GroupKey& key) {
  sqlite::Statement st = db.prepare(
      "SELECT COUNT(*) FROM fact_vector_changes "
      "WHERE project_key = ? AND model = ? AND dimensions = ?");
  st.bind_all(key.project_key, key.model, key.dimensions);
  return st.step() ? st.int64(0) : 0;
}

bool must_build(const std::optional<GroupState>& group) {
  // Dead entries only cost scanning time; past a quarter it pays to start over.
  return !group || group->format != kFormat || group->stale * 4 > group->entries;
}

// Packed rows being written: entries are appended until the row is full.
struct ChunkBuffer {
  std::int64_t chunk_no = 0;
  std::int64_t entries = 0;
  std::string meta;
  std::string codes;
};

template <class T>
void append_raw(std::string& out, T value) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  out.append(bytes, sizeof value);
}

template <class T>
T read_raw(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

void append_entry(ChunkBuffer& buffer, std::int64_t rowid, const PackedVector& v) {
  append_raw(buffer.meta, rowid);
  append_raw(buffer.meta, v.weight);
  append_raw(buffer.meta, v.usable ? v.error : std::numeric_limits<double>::infinity());
  buffer.codes.append(reinterpret_cast<const char*>(v.codes.data()), v.codes.size());
  ++buffer.entries;
}

void write_chunk(sqlite::Connection& db, std::int64_t group_id, const ChunkBuffer& buffer) {
  sqlite::Statement st = db.prepare(
      "INSERT OR REPLACE INTO fact_vector_chunks (group_id, chunk_no, entries, meta, codes) "
      "VALUES (?, ?, ?, ?, ?)");
  st.bind_all(group_id, buffer.chunk_no, buffer.entries, sqlite::Blob{buffer.meta},
              sqlite::Blob{buffer.codes});
  st.run();
}

// Appends packed vectors to the group's rows, filling the last row first.
class ChunkAppender {
 public:
  ChunkAppender(sqlite::Connection& db, std::int64_t group_id, ChunkBuffer start)
      : db_(db), group_id_(group_id), buffer_(std::move(start)) {}

  void add(std::int64_t rowid, const PackedVector& v) {
    if (buffer_.entries == static_cast<std::int64_t>(kChunkEntries)) {
      write_chunk(db_, group_id_, buffer_);
      buffer_ = ChunkBuffer{buffer_.chunk_no + 1, 0, {}, {}};
    }
    append_entry(buffer_, rowid, v);
    dirty_ = true;
  }
  void finish() {
    if (dirty_) write_chunk(db_, group_id_, buffer_);
  }

 private:
  sqlite::Connection& db_;
  std::int64_t group_id_;
  ChunkBuffer buffer_;
  bool dirty_ = false;
};

std::int64_t ensure_group_row(sqlite::Connection& db, const GroupKey& key) {
  db.run(
      "INSERT INTO fact_vector_groups (project_key, model, dimensions, format, entries, stale) "
      "VALUES (?, ?, ?, ?, 0, 0) ON CONFLICT (project_key, model, dimensions) DO UPDATE SET "
      "format = excluded.format, entries = 0, stale = 0",
      key.project_key, key.model, key.dimensions, kFormat);
  return read_group(db, key).value().id;
}

void forget_changes(sqlite::Connection& db, const GroupKey& key) {
  db.run("DELETE FROM fact_vector_changes WHERE project_key = ? AND model = ? AND dimensions = ?",
         key.project_key, key.model, key.dimensions);
}

// Every stored embedding of the group, packed anew; inside a write transaction.
void build_group(sqlite::Connection& db, const GroupKey& key) {
  std::int64_t group_id = ensure_group_row(db, key);
  db.run("DELETE FROM fact_vector_chunks WHERE group_id = ?", group_id);
  forget_changes(db, key);
  // Superseded facts are packed too: a fact becomes live again when the fact
  // that superseded it is removed, and the exact ranking filters them anyway.
  sqlite::Statement st = db.prepare(
      "SELECT e.rowid, e.embedding FROM facts f JOIN fact_embeddings e ON e.fact_id = f.fact_id "
      "WHERE f.project_key = ? AND e.model = ? AND e.dimensions = ?");
  st.bind_all(key.project_key, key.model, key.dimensions);
  ChunkAppender out(db, group_id, ChunkBuffer{});
  std::int64_t entries = 0;
  while (st.step()) {
    out.add(st.int64(0), pack_vector(st.blob_view(1), static_cast<std::size_t>(key.dimensions)));
    ++entries;
  }
  out.finish();
  db.run("UPDATE fact_vector_groups SET entries = ?, stale = 0 WHERE group_id = ?", entries,
         group_id);
}

// The group's last row to append to, or none when it is not well formed.
std::optional<ChunkBuffer> last_chunk(sqlite::Connection& db, std::int64_t group_id,
                                      std::size_t dimensions) {
  sqlite::Statement st = db.prepare(
      "SELECT chunk_no, entries, meta, codes FROM fact_vector_chunks WHERE group_id = ? "
      "ORDER BY chunk_no DESC LIMIT 1");
  st.bind_all(group_id);
  if (!st.step()) return ChunkBuffer{};
  ChunkBuffer buffer{st.int64(0), st.int64(1), st.blob(2).bytes, st.blob(3).bytes};
  std::size_t entries = static_cast<std::size_t>(std::max<std::int64_t>(buffer.entries, 0));
  if (buffer.entries < 0 || entries > kChunkEntries || buffer.meta.size() != entries * kMetaBytes ||
      buffer.codes.size() != entries * dimensions) {
    return std::nullopt;
  }
  if (entries == kChunkEntries) return ChunkBuffer{buffer.chunk_no + 1, 0, {}, {}};
  return buffer;
}

// Folds the logged changes into the group's rows; false when its rows are not
// well formed (the caller builds the group anew).
bool fold_changes(sqlite::Connection& db, const GroupKey& key, const GroupState& group) {
  auto dimensions = static_cast<std::size_t>(key.dimensions);
  std::optional<ChunkBuffer> start = last_chunk(db, group.id, dimensions);
  if (!start) return false;
  std::vector<std::optional<std::int64_t>> changes;
  {
    sqlite::Statement st = db.prepare(
        "SELECT embedding_rowid FROM fact_vector_changes "
        "WHERE project_key = ? AND model = ? AND dimensions = ? ORDER BY change_id");
    st.bind_all(key.project_key, key.model, key.dimensions);
    while (st.step()) changes.push_back(st.opt_int64(0));
  }
  sqlite::Statement stored = db.prepare(
      "SELECT e.embedding FROM fact_embeddings e JOIN facts f ON f.fact_id = e.fact_id "
      "WHERE e.rowid = ? AND f.project_key = ? AND e.model = ? AND e.dimensions = ?");
  ChunkAppender out(db, group.id, std::move(*start));
  std::int64_t added = 0;
  std::int64_t removed = 0;
  for (const std::optional<std::int64_t>& rowid : changes) {
    if (!rowid) {
      ++removed;
      continue;
    }
    stored.reset();
    stored.bind_all(*rowid, key.project_key, key.model, key.dimensions);
    // A row changed again or removed since is logged again; nothing to add now.
    if (!stored.step()) continue;
    out.add(*rowid, pack_vector(stored.blob_view(0), dimensions));
    ++added;
  }
  out.finish();
  forget_changes(db, key);
  db.run(
      "UPDATE fact_vector_groups SET entries = entries + ?, stale = stale + ? WHERE group_id = ?",
      added, removed, group.id);
  return true;
}

// Brings the group's packed rows up to date when they are missing, hold too
// many dead entries or too long a log of changes.
void maintain_group(sqlite::Connection& db, const GroupKey& key) {
  std::optional<GroupState> group = read_group(db, key);
  if (!must_build(group) && pending_changes(db, key) <= kFoldAt) return;
  sqlite::transaction(db, [&] {
    group = read_group(db, key);
    if (must_build(group) || !fold_changes(db, key, *group)) build_group(db, key);
  });
}

// One packed entry's bounds on the similarity the SQL function gives it.
struct Bounds {
  double upper = 0;
  double lower = 0;
  std::int64_t rowid = 0;
};

struct Scan {
  std::vector<Bounds> bounded;
  std::vector<std::int64_t> always;  // rowids only the exact ranking can place
};

// Reads every packed row of the group; none when one is not well formed.
// The query as the pass uses it: 16-bit codes, the factor that turns a code
// dot product into a cosine (with the vector's weight), its coding error.
struct CodedQuery {
  std::vector<std::int16_t> codes;
  double weight = 0;
  double error = 0;
};

std::optional<CodedQuery> code_query(const Vector& query) {
  // The floats the query blob holds: both distance functions see only them.
  std::vector<double> y(query.size());
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<float>(query[i]);
  CodedQuery coded;
  coded.codes.resize(y.size());
  std::optional<Coding> coding = code_elements(y, max_query_code(y.size()), coded.codes.data());
  if (!coding) return std::nullopt;
  coded.weight = coding->weight;
  coded.error = coding->error;
  return coded;
}

std::optional<Scan> scan_group(sqlite::Connection& db, const GroupKey& key, std::int64_t group_id,
                               const CodedQuery& query) {
  auto dimensions = static_cast<std::size_t>(key.dimensions);
  Scan scan;
  {
    // Changes not folded in yet: their rows are ranked exactly.
    sqlite::Statement st = db.prepare(
        "SELECT embedding_rowid FROM fact_vector_changes WHERE project_key = ? AND model = ? "
        "AND dimensions = ? AND embedding_rowid IS NOT NULL");
    st.bind_all(key.project_key, key.model, key.dimensions);
    while (st.step()) scan.always.push_back(st.int64(0));
  }
  sqlite::Statement st = db.prepare(
      "SELECT entries, meta, codes FROM fact_vector_chunks WHERE group_id = ? ORDER BY chunk_no");
  st.bind_all(group_id);
  std::vector<std::int32_t> dots;
  while (st.step()) {
    std::int64_t stored_entries = st.int64(0);
    std::string_view meta = st.blob_view(1);
    std::string_view codes = st.blob_view(2);
    auto entries = static_cast<std::size_t>(std::max<std::int64_t>(stored_entries, 0));
    if (stored_entries < 0 || entries > kChunkEntries || meta.size() != entries * kMetaBytes ||
        codes.size() != entries * dimensions) {
      return std::nullopt;
    }
    dots.resize(entries);
    code_dot_products(reinterpret_cast<const std::int8_t*>(codes.data()), entries, dimensions,
                      query.codes.data(), dots.data());
    for (std::size_t j = 0; j < entries; ++j) {
      const char* m = meta.data() + j * kMetaBytes;
      auto rowid = read_raw<std::int64_t>(m);
      auto weight = read_raw<double>(m + 8);
      auto error = read_raw<double>(m + 16);
      double similarity = static_cast<double>(dots[j]) * weight * query.weight;
      if (!(error <= 1.0) || !std::isfinite(similarity)) {
        scan.always.push_back(rowid);
        continue;
      }
      double margin = similarity_margin(error, query.error, dimensions);
      scan.bounded.push_back(Bounds{similarity + margin, similarity - margin, rowid});
    }
  }
  return scan;
}

// The `k`-th largest of `values` (1-based); `values` is reordered.
double kth_largest(std::vector<double>& values, std::size_t k) {
  auto nth = values.begin() + static_cast<std::ptrdiff_t>(k - 1);
  std::nth_element(values.begin(), nth, values.end(), std::greater<>());
  return *nth;
}

std::string rowid_list(std::vector<std::int64_t> rowids) {
  std::sort(rowids.begin(), rowids.end());
  rowids.erase(std::unique(rowids.begin(), rowids.end()), rowids.end());
  std::string out = "[";
  for (std::size_t i = 0; i < rowids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(rowids[i]);
  }
  return out + "]";
}

// The upper bounds of the bounded entries, highest first, sorted on first need.
class UpperBounds {
 public:
  explicit UpperBounds(const std::vector<Bounds>& bounded) : bounded_(bounded) {}

  std::size_t size() const { return bounded_.size(); }
  // The `k`-th highest upper bound (1-based, at most `size()`).
  double kth(std::size_t k) {
    if (sorted_.empty()) {
      sorted_.reserve(bounded_.size());
      for (const Bounds& b : bounded_) sorted_.push_back(b.upper);
      std::sort(sorted_.begin(), sorted_.end(), std::greater<>());
    }
    return sorted_[k - 1];
  }

 private:
  const std::vector<Bounds>& bounded_;
  std::vector<double> sorted_;
};

// Ranks growing candidate sets exactly until no entry left out can reach the
// answer: with `limit` rows, every other entry's upper bound lies below the
// last row's similarity (so it could not even tie); with fewer, below
// `min_similarity`. The set grows by upper bound to at least twice its
// bounded entries each round, never straight to everything above the last
// row: entries the exact ranking drops (dead or superseded facts) can take
// every top place, while an entry the pass cannot bound enters each answer
// with a similarity of its own that may be low.
std::optional<std::vector<SimilarityRow>> rank_candidates(const Scan& scan, std::size_t limit,
                                                          double min_similarity,
                                                          const RestrictedRanking& rank) {
  double threshold = min_similarity;
  if (scan.bounded.size() >= limit) {
    std::vector<double> lowers;
    lowers.reserve(scan.bounded.size());
    for (const Bounds& b : scan.bounded) lowers.push_back(b.lower);
    threshold = std::max(threshold, kth_largest(lowers, limit));
  }
  UpperBounds uppers(scan.bounded);
  for (;;) {
    std::vector<std::int64_t> candidates = scan.always;
    double outside = -std::numeric_limits<double>::infinity();
    std::size_t taken = 0;
    for (const Bounds& b : scan.bounded) {
      if (b.upper >= threshold) {
        candidates.push_back(b.rowid);
        ++taken;
      } else {
        outside = std::max(outside, b.upper);
      }
    }
    if (candidates.size() > kMaxCandidates) return std::nullopt;
    std::vector<SimilarityRow> rows = rank(rowid_list(std::move(candidates)));
    // Below this no entry left out can enter the answer.
    const double floor = rows.size() >= limit ? rows.back().similarity : min_similarity;
    if (taken == scan.bounded.size() || outside < floor) return rows;
    const std::size_t wanted = 2 * taken + limit;
    threshold = wanted >= uppers.size() ? floor : std::max(floor, uppers.kth(wanted));
  }
}

}  // namespace

PackedVector pack_vector(std::string_view blob, std::size_t dimensions) {
  PackedVector v;
  v.codes.assign(dimensions, 0);
  if (dimensions == 0 || blob.size() != dimensions * 4) return v;
  std::vector<double> x(dimensions);
  for (std::size_t i = 0; i < dimensions; ++i) x[i] = read_float_le(blob.data() + 4 * i);
  std::optional<Coding> coding = code_elements(x, 127.0, v.codes.data());
  if (!coding || !(coding->error <= 1.0)) {
    v.codes.assign(dimensions, 0);
    return v;
  }
  v.weight = coding->weight;
  v.error = coding->error;
  v.usable = true;
  return v;
}

double similarity_margin(double error, double query_error, std::size_t dimensions) {
  // The coded dot product is exact; against the true one it errs by at most
  // |x - x'| |y| + |x'| |y - y'|, which is error + (1 + error) * query_error
  // once divided by the norms. Float sums of n terms err by at most
  // gamma = n*u/(1-n*u) of the sum of the terms' sizes, in any order:
  // sqlite-vec's float dot product and norms put its similarity within
  // 2 * gamma of the true one, and the float it rounds its distance to adds
  // 2^-23 at most. The built-in's double sums are far inside that.
  const double u = std::ldexp(1.0, -24);
  double n = static_cast<double>(dimensions);
  double gamma = n * u / (1.0 - n * u);
  return (error + (1.0 + error) * query_error) * (1.0 + 1e-9) + 2.0 * gamma + std::ldexp(1.0, -21) +
         std::ldexp(1.0, -40);
}

std::optional<std::vector<SimilarityRow>> packed_ranking(
    sqlite::Connection& db, const std::string& project_key, const std::string& model,
    const Vector& query, std::int64_t limit, double min_similarity, const RestrictedRanking& rank) {
  if (!packed_on.load() || limit < 1 || query.empty() || db.in_transaction()) return std::nullopt;
  std::optional<CodedQuery> coded = code_query(query);
  if (!coded) return std::nullopt;
  GroupKey key{project_key, model, static_cast<std::int64_t>(query.size())};
  maintain_group(db, key);

  // One read transaction: the packed rows, the log and the exact ranking all
  // see the same state of the database.
  sqlite::TransactionGuard read(db, sqlite::TransactionMode::Deferred);
  std::optional<GroupState> group = read_group(db, key);
  if (!group || group->format != kFormat) return std::nullopt;
  std::optional<Scan> scan = scan_group(db, key, group->id, *coded);
  if (!scan) {
    // Damaged rows: packed anew for the next recall; this one ranks in full.
    read.commit();
    sqlite::transaction(db, [&] { build_group(db, key); });
    return std::nullopt;
  }
  std::optional<std::vector<SimilarityRow>> rows =
      rank_candidates(*scan, static_cast<std::size_t>(limit), min_similarity, rank);
  read.commit();
  return rows;
}

void set_packed_ranking(bool on) noexcept {
  packed_on.store(on);
}

}  // namespace kestrova::memory::detail
