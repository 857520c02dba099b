/*
 * Answers a recall by turning a text cue into a vector and returning the project's live facts
 * closest to it by cosine similarity. Arguments are validated first; then the strongest facts go
 * through the embedding step, since the ranking sees only facts with a stored embedding of the
 * same model and length. One SQL query does the exact ranking, either over candidate rowids picked
 * by the packed pass or over the whole set when that pass gives no answer. Facts that match have
 * their recall counters bumped, and those counters feed the window order and the tie-breaks of
 * later recalls.
 */
#include "kestrova/memory/semantic.hpp"

#include <cmath>
#include <map>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/numbers.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/config.hpp"
#include "kestrova/memory/bootstrap.hpp"
#include "kestrova/memory/db.hpp"
#include "kestrova/memory/packed_vectors.hpp"
#include "kestrova/memory/validate.hpp"
#include "kestrova/memory/vec.hpp"

namespace kestrova::memory {

namespace detail {

namespace {

// An unlisted kind gets a neutral phrase, so the error text built from it in validate_model still
// reads as a sentence.
std::string_view model_variable(std::string_view kind) {
  if (kind == "embedding") return "KESTROVA_MEMORY_EMBEDDING_MODEL";
  if (kind == "consolidation") return "KESTROVA_MEMORY_CONSOLIDATION_MODEL";
  return "the model";
}

// Columns are looked up by name, so a SELECT feeding this may reorder them but must keep these
// names. Only last_recalled may be NULL, for a fact that was never recalled.
FactRow read_fact_row(const sqlite::Statement& st) {
  FactRow row;
  row.fact_id = st.text("fact_id");
  row.text = st.text("text");
  row.first_seen = st.text("first_seen");
  row.last_recalled = st.opt_text("last_recalled");
  row.recall_count = st.int64("recall_count");
  row.source_count = st.int64("source_count");
  row.is_generated = st.int64("is_generated");
  return row;
}

}  // namespace

// A count of 3 gives "?,?,?". A count of 0 gives an empty string, which turns the surrounding SQL
// into "IN ()", a list that matches no row in SQLite.
std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// Both bounds are inclusive. The type check comes before the conversion, so a fraction or a string
// is refused instead of being cut down to an integer.
std::int64_t validate_limit(const Json& value, std::string_view name, std::int64_t maximum,
                            std::int64_t minimum) {
  if (!is_integer(value)) throw InvalidArgument(std::string(name) + " must be an integer");
  std::int64_t v = integer_value(value);
  if (v < minimum || v > maximum) {
    throw InvalidArgument(std::string(name) + " must be between " + std::to_string(minimum) +
                          " and " + std::to_string(maximum));
  }
  return v;
}

double validate_similarity(const Json& value) {
  if (value.is_boolean() || !value.is_number()) {
    throw InvalidArgument("min_similarity must be a number");
  }
  double v = value.get<double>();
  // Written as a negated range so that NaN is refused too: each comparison with NaN is false,
  // whereas "v < -1 || v > 1" would let it pass.
  if (!(v >= -1.0 && v <= 1.0)) throw InvalidArgument("min_similarity must be between -1 and 1");
  return v;
}

// Only a null model falls back to the configured one; an explicit empty string goes on to
// validate_identifier as it is. A configured name of nothing but whitespace counts as not set and
// gives the setup hint. Whichever name is chosen passes the same identifier check.
std::string validate_model(const Json& model, const std::string& configured, std::string_view kind,
                           std::string_view option) {
  Json selected = model;
  if (model.is_null()) {
    if (text::strip(configured).empty()) {
      throw InvalidArgument(
          "No local " + std::string(kind) +
          " model is set. This needs a local model server such as Ollama: pull a model, then "
          "set " +
          std::string(model_variable(kind)) + " to its name (or pass " + std::string(option) +
          ").");
    }
    selected = configured;
  }
  return validate_identifier(selected, std::string(kind) + "_model", 256);
}

// Returns the strongest live facts first. A fact with 3 recalls and 2 sources scores 5 and comes
// before one with 4 recalls and no source.
std::vector<FactRow> active_fact_rows(sqlite::Connection& db, const std::string& project_key,
                                      std::int64_t limit, bool exclude_generated) {
  // The generated-fact filter must sit before the LIMIT: generated facts
  // carry their sources' combined strength and would fill the window.
  std::string sql =
      "SELECT fact_id, text, first_seen, last_recalled, recall_count, source_count, "
      "is_generated FROM facts WHERE project_key = ? AND superseded_by IS NULL";
  if (exclude_generated) sql += " AND is_generated = 0";
  // A fact never recalled is dated by first_seen, so a NULL does not push it behind its equals.
  // The rowid settles what is still tied, which keeps the cut made by the LIMIT repeatable.
  sql +=
      " ORDER BY (recall_count + source_count) DESC, COALESCE(last_recalled, first_seen) DESC, "
      "rowid DESC LIMIT ?";
  sqlite::Statement st = db.prepare(sql);
  st.bind_all(project_key, limit);
  std::vector<FactRow> rows;
  while (st.step()) rows.push_back(read_fact_row(st));
  return rows;
}

namespace {

// The ranking query: every live fact of the project with an embedding of the
// model and length, or only those of `fact_ids`, or only the embedding rowids
// of the JSON array `rowids`.
std::vector<SimilarityRow> ranking_rows(sqlite::Connection& db, const std::string& project_key,
                                        const std::string& model, const sqlite::Blob& query,
                                        std::size_t dimensions, std::int64_t limit,
                                        double min_similarity,
                                        const std::optional<std::vector<std::string>>& fact_ids,
                                        const std::string* rowids) {
  // The distance is computed once per row in the inner query; its LIMIT -1
  // keeps the engine from copying the expression into the outer filter.
  std::string sql =
      "SELECT fact_id, text, source_count, recall_count, is_generated, similarity FROM ("
      "SELECT f.fact_id AS fact_id, f.text AS text, f.source_count AS source_count, "
      "f.recall_count AS recall_count, f.is_generated AS is_generated, f.rowid AS fact_rowid, "
      "1.0 - vec_distance_cosine(e.embedding, ?) AS similarity ";
  // A candidate list drives the join (the engine would otherwise walk the
  // whole project and read every embedding page); the filters stay the same.
  sql += rowids != nullptr
             ? "FROM json_each(?) AS c CROSS JOIN fact_embeddings e ON e.rowid = c.value "
               "CROSS JOIN facts f ON f.fact_id = e.fact_id "
             : "FROM facts f JOIN fact_embeddings e ON e.fact_id = f.fact_id ";
  // Vectors of different models are not comparable, and the distance needs both sides to have the
  // same length, so both conditions must hold for a row to be ranked.
  sql +=
      "WHERE f.project_key = ? AND f.superseded_by IS NULL AND e.model = ? "
      "AND e.dimensions = ?";
  if (fact_ids) sql += " AND f.fact_id IN (" + placeholders(fact_ids->size()) + ")";
  // The threshold is applied to the finished similarity, so a distance of 0.25 becomes 0.75 and
  // passes a minimum of 0.7. A NULL similarity fails the comparison and drops out. Ties go to the
  // stronger fact, then to the higher rowid.
  sql +=
      " LIMIT -1) WHERE similarity >= ? "
      "ORDER BY similarity DESC, (recall_count + source_count) DESC, fact_rowid DESC LIMIT ?";
  sqlite::Statement st = db.prepare(sql);
  // Parameters are numbered by their place in the SQL text, so the binds below must keep its
  // order, optional parts included. With two fact ids and no rowids, the query is 1, project 2,
  // model 3, dimensions 4, the ids 5 and 6, the threshold 7 and the limit 8.
  int index = 0;
  st.bind(++index, query);
  if (rowids != nullptr) st.bind(++index, std::string_view(*rowids));
  st.bind(++index, project_key);
  st.bind(++index, model);
  st.bind(++index, static_cast<std::int64_t>(dimensions));
  if (fact_ids) {
    for (const std::string& id : *fact_ids) st.bind(++index, id);
  }
  st.bind(++index, min_similarity);
  st.bind(++index, limit);
  std::vector<SimilarityRow> rows;
  while (st.step()) {
    SimilarityRow row;
    // These positions follow the column list of the outer SELECT; a change there must be made here
    // as well.
    row.fact_id = st.text(0);
    row.text = st.text(1);
    row.source_count = st.int64(2);
    row.recall_count = st.int64(3);
    row.is_generated = st.int64(4);
    row.similarity = st.real(5);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

// An absent fact_ids means the whole project, while an empty list means no facts at all and
// returns nothing. A given list skips the packed pass and is ranked directly.
std::vector<SimilarityRow> semantic_rows(sqlite::Connection& db, const std::string& project_key,
                                         const std::string& model, const Vector& query_vector,
                                         std::int64_t limit, double min_similarity,
                                         const std::optional<std::vector<std::string>>& fact_ids) {
  // Must run before the ranking query is prepared, since that query names vec_distance_cosine and
  // SQLite resolves functions at prepare time.
  load_sqlite_vec(db);
  if (fact_ids && fact_ids->empty()) return {};
  sqlite::Blob query = embedding_blob(query_vector);
  if (!fact_ids) {
    // Over a whole project the packed pass picks the few facts that can reach
    // the answer; the same query ranks them, so the rows are the same.
    std::optional<std::vector<SimilarityRow>> packed =
        packed_ranking(db, project_key, model, query_vector, limit, min_similarity,
                       [&](const std::string& rowids) {
                         // The lambda holds references to this call's arguments and to the query
                         // blob, so it must not be kept beyond the packed_ranking call.
                         return ranking_rows(db, project_key, model, query, query_vector.size(),
                                             limit, min_similarity, std::nullopt, &rowids);
                       });
    // An empty vector here is a finished answer (nothing reached the threshold). Only an absent
    // value leads on to the full ranking.
    if (packed) return std::move(*packed);
  }
  return ranking_rows(db, project_key, model, query, query_vector.size(), limit, min_similarity,
                      fact_ids, nullptr);
}

Embedder embedder_or_client(const Embedder& embedder) {
  if (embedder) return embedder;
  return [](const std::vector<std::string>& texts, const std::string& model) {
    return embed_texts(texts, Json(model));
  };
}

}  // namespace detail

namespace {

// The validated arguments of one recall. validate_recall overwrites the defaults for limit and
// min_similarity.
struct RecallArgs {
  std::string project_key;
  std::string cue;  // collapsed and redacted
  std::int64_t limit = 5;
  double min_similarity = 0;
  std::string model;
};

RecallArgs validate_recall(const Json& project_key, const Json& query, const Json& limit,
                           const Json& min_similarity, const Json& model) {
  RecallArgs args;
  args.project_key = detail::validate_identifier(project_key, "project_key", kProjectKeyMax);
  // The length is measured on the raw query, before whitespace is collapsed, so padding counts
  // towards the maximum.
  if (!query.is_string() ||
      text::length(query.get_ref<const std::string&>()) > kMaxRecallQueryChars) {
    throw InvalidArgument("query must be a string up to " + std::to_string(kMaxRecallQueryChars) +
                          " characters");
  }
  // Runs of whitespace, line breaks included, become one space, and a query of whitespace alone
  // ends up empty and is refused.
  std::string collapsed = text::join(text::split_whitespace(query.get<std::string>()), " ");
  if (collapsed.empty()) throw InvalidArgument("query must contain non-whitespace text");
  args.limit = detail::validate_limit(limit, "limit", kMaxRecallLimit);
  args.min_similarity = detail::validate_similarity(min_similarity);
  args.model =
      detail::validate_model(model, config::settings().memory_embedding_model, "embedding");
  // The redacted text is the only form of the query kept in the result, so the embedder receives
  // that and not the raw input.
  args.cue = detail::redact_text(collapsed);
  return args;
}

// An id without a row in facts is missing from the map, so callers must look it up with find and
// have a fallback.
std::map<std::string, std::int64_t> recall_counts(sqlite::Connection& db,
                                                  const std::vector<std::string>& ids) {
  sqlite::Statement st = db.prepare("SELECT fact_id, recall_count FROM facts WHERE fact_id IN (" +
                                    detail::placeholders(ids.size()) + ")");
  // SQLite parameters count from 1, hence i + 1.
  for (std::size_t i = 0; i < ids.size(); ++i) st.bind(static_cast<int>(i + 1), ids[i]);
  std::map<std::string, std::int64_t> counts;
  while (st.step()) counts[st.text(0)] = st.int64(1);
  return counts;
}

// Every return of memory_recall starts from this object, so a recall without matches has the same
// keys, with an empty array.
Json recall_result(const RecallArgs& args, std::int64_t indexed) {
  Json result = Json::object();
  result["project_key"] = args.project_key;
  result["model"] = args.model;
  result["indexed"] = indexed;
  result["matches"] = Json::array();
  return result;
}

}  // namespace

Json memory_recall(const Json& project_key, const Json& query, const Json& limit,
                   const Json& min_similarity, const Json& model, const Embedder& embedder) {
  RecallArgs args = validate_recall(project_key, query, limit, min_similarity, model);
  Embedder provider = detail::embedder_or_client(embedder);
  sqlite::Connection& db = detail::get_db();

  std::vector<FactRow> window =
      detail::active_fact_rows(db, args.project_key, kMaxRecallIndexFacts);
  // With no live facts there is nothing to compare, so the embedder is not called.
  if (window.empty()) return recall_result(args, 0);

  // The cue is embedded before the facts because the length of its vector decides which stored
  // embeddings can be used.
  std::vector<Vector> cue = provider({detail::embedding_text(args.cue)}, args.model);
  std::size_t dimensions = detail::validate_embedding_vectors(cue, 1);
  std::int64_t indexed =
      detail::ensure_fact_embeddings(db, window, args.model, provider, dimensions);

  // The window limits only which facts are handed to the embedding step above. It is not passed to
  // the ranking, so a fact outside it that already has a matching embedding can still be returned.
  std::vector<SimilarityRow> rows = detail::semantic_rows(
      db, args.project_key, args.model, cue.front(), args.limit, args.min_similarity);
  Json result = recall_result(args, indexed);
  if (rows.empty()) return result;

  std::vector<std::string> ids;
  for (const SimilarityRow& row : rows) ids.push_back(row.fact_id);
  // The counters are bumped before they are read again, so the reported recall_count comes from
  // the table after this recall and not from the ranking rows.
  detail::bump_fact_recalls(db, ids);
  std::map<std::string, std::int64_t> counts = recall_counts(db, ids);

  for (const SimilarityRow& row : rows) {
    Json match = Json::object();
    match["fact_id"] = row.fact_id;
    match["text"] = row.text;
    // Rounding happens after ranking and filtering and affects only the output. With a minimum of
    // 0.7, a similarity of 0.6999999 is already dropped although it would print as 0.7.
    match["similarity"] = numbers::round_to(row.similarity, 6);
    match["source_count"] = row.source_count;
    auto found = counts.find(row.fact_id);
    // Falls back to the count seen by the ranking if the fact's row was not found on the second
    // read.
    match["recall_count"] = found != counts.end() ? found->second : row.recall_count;
    match["generated"] = row.is_generated != 0;
    result["matches"].push_back(std::move(match));
  }
  return result;
}

}  // namespace kestrova::memory
