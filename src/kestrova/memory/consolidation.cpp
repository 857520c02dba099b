// The second step of consolidation and its reversal: apply and undo, each one
// write transaction, and the listing of proposals for review.
#include "kestrova/memory/consolidation.hpp"

#include <set>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/memory/db.hpp"
#include "kestrova/memory/semantic.hpp"
#include "kestrova/memory/validate.hpp"

namespace kestrova::memory {

namespace detail {

namespace {

// The ids of a stored `source_fact_ids` list (strings only; other elements
// cannot name a fact).
std::vector<std::string> decode_ids(const std::string& stored) {
  Json value = json::parse(stored);
  std::vector<std::string> ids;
  if (!value.is_array()) return ids;
  for (const Json& id : value) {
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  return ids;
}

template <class... Leading>
sqlite::Statement prepare_with_ids(sqlite::Connection& db, const std::string& sql,
                                   const std::vector<std::string>& ids, const Leading&... leading) {
  sqlite::Statement st = db.prepare(sql);
  st.bind_all(leading...);
  int index = static_cast<int>(sizeof...(Leading));
  for (const std::string& id : ids) st.bind(++index, id);
  return st;
}

std::vector<std::string> column_texts(sqlite::Statement& st) {
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.text(0));
  return out;
}

}  // namespace

std::string validate_proposal_id(const Json& proposal_id) {
  if (!is_hex_id(proposal_id)) {
    throw InvalidArgument("proposal_id must be a 32-character lowercase hex identifier");
  }
  return proposal_id.get<std::string>();
}

std::string validate_fact_id(const Json& fact_id) {
  if (!is_hex_id(fact_id)) {
    throw InvalidArgument("fact_id must be a 32-character lowercase hex identifier");
  }
  return fact_id.get<std::string>();
}

bool all_facts_active(sqlite::Connection& db, const std::vector<std::string>& fact_ids) {
  if (fact_ids.empty()) return false;
  sqlite::Statement st =
      prepare_with_ids(db,
                       "SELECT COUNT(*) FROM facts WHERE superseded_by IS NULL AND fact_id IN (" +
                           placeholders(fact_ids.size()) + ")",
                       fact_ids);
  st.step();
  return st.int64(0) == static_cast<std::int64_t>(fact_ids.size());
}

}  // namespace detail

namespace {

struct Proposal {
  std::string project_key;
  std::string status;
  std::string proposed_text;
  std::vector<std::string> sources;
};

Proposal read_proposal(sqlite::Connection& db, const std::string& proposal_id) {
  sqlite::Statement st = db.prepare(
      "SELECT project_key, status, proposed_text, source_fact_ids FROM consolidation_proposals "
      "WHERE proposal_id = ?");
  st.bind(1, proposal_id);
  if (!st.step()) throw InvalidArgument("Unknown consolidation proposal " + proposal_id);
  Proposal p;
  p.project_key = st.text(0);
  p.status = st.text(1);
  p.proposed_text = st.text(2);
  if (p.status != "pending") throw InvalidArgument("Proposal is already " + p.status);
  p.sources = detail::decode_ids(st.text(3));
  return p;
}

void check_sources_unchanged(sqlite::Connection& db, const Proposal& p) {
  std::set<std::string> wanted(p.sources.begin(), p.sources.end());
  std::set<std::string> found;
  if (!wanted.empty()) {
    sqlite::Statement st = detail::prepare_with_ids(
        db,
        "SELECT fact_id FROM facts WHERE project_key = ? AND superseded_by IS NULL "
        "AND is_generated = 0 AND fact_id IN (" +
            detail::placeholders(p.sources.size()) + ")",
        p.sources, p.project_key);
    for (std::string& id : detail::column_texts(st)) found.insert(std::move(id));
  }
  // An empty source list can only come from a damaged row; it must not turn
  // into a generated fact with nothing behind it.
  if (wanted.empty() || found != wanted) {
    throw InvalidArgument("Proposal sources changed; create a fresh preview");
  }
}

void check_text_is_new(sqlite::Connection& db, const Proposal& p) {
  if (db.scalar("SELECT 1 FROM facts WHERE project_key = ? AND text = ? LIMIT 1", p.project_key,
                p.proposed_text)) {
    throw InvalidArgument("Proposed fact already exists in this project");
  }
}

std::string insert_generated_fact(sqlite::Connection& db, const Proposal& p) {
  const std::string in = "(" + detail::placeholders(p.sources.size()) + ")";
  std::string fact_id = ids::uuid4_hex();
  sqlite::Statement count = detail::prepare_with_ids(
      db, "SELECT COUNT(DISTINCT checkpoint_id) FROM fact_sources WHERE fact_id IN " + in,
      p.sources);
  count.step();
  std::int64_t source_count = count.int64(0);
  db.run(
      "INSERT INTO facts (fact_id, project_key, text, first_seen, source_count, is_generated) "
      "VALUES (?, ?, ?, ?, ?, 1)",
      fact_id, p.project_key, p.proposed_text, detail::utc_now(), source_count);
  detail::prepare_with_ids(db,
                           "INSERT OR IGNORE INTO fact_sources (fact_id, checkpoint_id) "
                           "SELECT ?, checkpoint_id FROM fact_sources WHERE fact_id IN " +
                               in,
                           p.sources, fact_id)
      .run();
  detail::prepare_with_ids(db, "UPDATE facts SET superseded_by = ? WHERE fact_id IN " + in,
                           p.sources, fact_id)
      .run();
  return fact_id;
}

// Marks the other pending proposals of the project that share a source as
// superseded; returns their ids.
std::vector<std::string> supersede_overlapping(sqlite::Connection& db, const Proposal& p,
                                               const std::string& proposal_id) {
  std::set<std::string> sources(p.sources.begin(), p.sources.end());
  sqlite::Statement st = db.prepare(
      "SELECT proposal_id, source_fact_ids FROM consolidation_proposals "
      "WHERE project_key = ? AND status = 'pending' AND proposal_id != ?");
  st.bind_all(p.project_key, proposal_id);
  std::vector<std::string> overlapping;
  while (st.step()) {
    for (const std::string& id : detail::decode_ids(st.text(1))) {
      if (sources.count(id) != 0) {
        overlapping.push_back(st.text(0));
        break;
      }
    }
  }
  if (!overlapping.empty()) {
    detail::prepare_with_ids(db,
                             "UPDATE consolidation_proposals SET status = 'superseded' "
                             "WHERE proposal_id IN (" +
                                 detail::placeholders(overlapping.size()) + ")",
                             overlapping)
        .run();
  }
  return overlapping;
}

// Superseded proposals of `project_key` whose sources are all active again
// return to pending.
void revive_proposals(sqlite::Connection& db, const std::string& project_key) {
  sqlite::Statement st = db.prepare(
      "SELECT proposal_id, source_fact_ids FROM consolidation_proposals "
      "WHERE project_key = ? AND status = 'superseded'");
  st.bind(1, project_key);
  std::vector<std::pair<std::string, std::vector<std::string>>> superseded;
  while (st.step()) superseded.emplace_back(st.text(0), detail::decode_ids(st.text(1)));
  std::vector<std::string> revived;
  for (const auto& [id, sources] : superseded) {
    if (detail::all_facts_active(db, sources)) revived.push_back(id);
  }
  if (revived.empty()) return;
  detail::prepare_with_ids(db,
                           "UPDATE consolidation_proposals SET status = 'pending' "
                           "WHERE proposal_id IN (" +
                               detail::placeholders(revived.size()) + ")",
                           revived)
      .run();
}

Json list_entry(const sqlite::Statement& st) {
  Json entry = Json::object();
  entry["proposal_id"] = st.text("proposal_id");
  entry["project_key"] = st.text("project_key");
  entry["model"] = st.text("model");
  entry["source_fact_ids"] = json::parse(st.text("source_fact_ids"));
  entry["proposed_text"] = st.text("proposed_text");
  entry["status"] = st.text("status");
  entry["created_at"] = st.text("created_at");
  auto optional = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  entry["applied_fact_id"] = optional(st.opt_text("applied_fact_id"));
  entry["applied_at"] = optional(st.opt_text("applied_at"));
  return entry;
}

}  // namespace

Json memory_consolidation_apply(const Json& proposal_id_arg) {
  std::string proposal_id = detail::validate_proposal_id(proposal_id_arg);
  sqlite::Connection& db = detail::get_db();
  return sqlite::transaction(db, [&] {
    Proposal p = read_proposal(db, proposal_id);
    check_sources_unchanged(db, p);
    check_text_is_new(db, p);
    std::string fact_id = insert_generated_fact(db, p);
    db.run(
        "UPDATE consolidation_proposals SET status = 'applied', applied_fact_id = ?, "
        "applied_at = ? WHERE proposal_id = ?",
        fact_id, detail::utc_now(), proposal_id);
    std::vector<std::string> superseded = supersede_overlapping(db, p, proposal_id);
    Json result = Json::object();
    result["proposal_id"] = proposal_id;
    result["status"] = "applied";
    result["fact_id"] = fact_id;
    result["source_fact_ids"] = p.sources;
    result["superseded_proposals"] = superseded;
    return result;
  });
}

Json memory_consolidation_undo(const Json& fact_id_arg) {
  std::string fact_id = detail::validate_fact_id(fact_id_arg);
  sqlite::Connection& db = detail::get_db();
  return sqlite::transaction(db, [&] {
    std::optional<sqlite::Value> generated =
        db.scalar("SELECT is_generated FROM facts WHERE fact_id = ?", fact_id);
    if (!generated) throw InvalidArgument("Unknown fact " + fact_id);
    if (sqlite::as_int64(*generated).value_or(0) == 0) {
      throw InvalidArgument("Only generated consolidation facts can be undone");
    }
    sqlite::Statement restored_st =
        db.prepare("SELECT fact_id FROM facts WHERE superseded_by = ? ORDER BY rowid ASC");
    restored_st.bind(1, fact_id);
    std::vector<std::string> restored = detail::column_texts(restored_st);
    db.run("UPDATE facts SET superseded_by = NULL WHERE superseded_by = ?", fact_id);

    std::optional<sqlite::Value> project = db.scalar(
        "SELECT project_key FROM consolidation_proposals "
        "WHERE applied_fact_id = ? AND status = 'applied' LIMIT 1",
        fact_id);
    if (project) {
      if (auto key = sqlite::as_text(*project)) revive_proposals(db, *key);
    }
    db.run(
        "UPDATE consolidation_proposals SET status = 'undone' "
        "WHERE applied_fact_id = ? AND status = 'applied'",
        fact_id);
    db.run("DELETE FROM facts WHERE fact_id = ?", fact_id);
    Json result = Json::object();
    result["fact_id"] = fact_id;
    result["status"] = "undone";
    result["restored_source_fact_ids"] = restored;
    return result;
  });
}

Json memory_consolidation_list(const Json& project_key, const Json& status, const Json& limit) {
  std::optional<std::string> key;
  if (!project_key.is_null()) {
    key = detail::validate_identifier(project_key, "project_key", kProjectKeyMax);
  }
  std::optional<std::string> wanted;
  if (!status.is_null()) {
    static const std::set<std::string> kStatuses = {"pending", "applied", "superseded", "undone"};
    if (!status.is_string() || kStatuses.count(status.get<std::string>()) == 0) {
      throw InvalidArgument("status must be pending, applied, superseded, or undone");
    }
    wanted = status.get<std::string>();
  }
  std::int64_t max_rows = detail::validate_limit(limit, "limit", kMaxProposalListLimit);

  sqlite::Connection& db = detail::get_db();
  sqlite::Statement st = db.prepare(
      "SELECT proposal_id, project_key, model, source_fact_ids, proposed_text, status, "
      "created_at, applied_fact_id, applied_at FROM consolidation_proposals "
      "WHERE (?1 IS NULL OR project_key = ?1) AND (?2 IS NULL OR status = ?2) "
      "ORDER BY created_at DESC, rowid DESC LIMIT ?3");
  st.bind(1, key);
  st.bind(2, wanted);
  st.bind(3, max_rows);
  Json entries = Json::array();
  while (st.step()) entries.push_back(list_entry(st));
  return entries;
}

}  // namespace kestrova::memory
