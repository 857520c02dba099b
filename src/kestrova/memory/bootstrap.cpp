#include "kestrova/memory/bootstrap.hpp"

#include <array>
#include <cmath>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/memory/db.hpp"
#include "kestrova/memory/validate.hpp"

namespace kestrova::memory {

namespace {

constexpr int kFactsBudgetDivisor = 4;
constexpr int kMaxProjectFacts = 50;
constexpr int kMaxSessionsPerClass = 200;
constexpr int kMaxFactCheckpointsPerSession = 10;
constexpr std::size_t kMaxMergedDurableFacts = 20;
constexpr int kMaxImportantCheckpoints = 3;

constexpr const char* kDurableExistsSql =
    "EXISTS (SELECT 1 FROM checkpoints df WHERE df.session_id = s.session_id "
    "AND COALESCE(df.durable_facts, '') NOT IN ('', '[]', 'null'))";

// One condition tail per priority class; the classes partition the sessions.
const std::array<std::string, 3>& class_filters() {
  static const std::array<std::string, 3> filters{
      std::string(" AND ") + kDurableExistsSql,
      std::string(" AND NOT ") + kDurableExistsSql +
          " AND (COALESCE(c.blockers, '') NOT IN ('', '[]', 'null')"
          " OR COALESCE(c.pending, '') NOT IN ('', '[]', 'null'))",
      std::string(" AND NOT ") + kDurableExistsSql +
          " AND COALESCE(c.blockers, '') IN ('', '[]', 'null')"
          " AND COALESCE(c.pending, '') IN ('', '[]', 'null')",
  };
  return filters;
}

constexpr const char* kImportantCheckpointFilterSql =
    " FROM checkpoints WHERE session_id = ? AND (? IS NULL OR checkpoint_id != ?)"
    " AND (status IN ('failed', 'timed_out', 'cancelled')"
    " OR COALESCE(blockers, '') NOT IN ('', '[]', 'null'))"
    " ORDER BY timestamp DESC, rowid DESC LIMIT ?";

Json opt_json(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

void put_if(Json& obj, const char* key, Json value) {
  if (!value.is_null()) obj[key] = std::move(value);
}

// Equality of decoded JSON values: numbers by value, objects regardless of
// member order, lists item by item.
bool same_value(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() != b.is_number_unsigned()) {
      const Json& s = a.is_number_unsigned() ? b : a;
      const Json& u = a.is_number_unsigned() ? a : b;
      return s.get<std::int64_t>() >= 0 &&
             static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto it = b.find(key);
      if (it == b.end() || !same_value(value, *it)) return false;
    }
    return true;
  }
  return a == b;
}

std::string candidate_sql(const std::string& extra_where) {
  return "SELECT s.session_id, s.agent, s.workspace, s.branch, s.status AS session_status, "
         "s.started_at, s.ended_at, c.checkpoint_id, c.timestamp AS checkpoint_time, "
         "COALESCE(length(s.goal), 0) AS goal_len, "
         "CASE WHEN c.durable_facts IN ('', '[]', 'null') THEN c.durable_facts END "
         "AS base_durable_facts, " +
         detail::size_probe_sql(detail::kBootstrapSizedColumns, "c.") + " " +
         detail::latest_checkpoint_join() + " WHERE s.project_key = ?" + extra_where +
         " ORDER BY max(COALESCE(c.timestamp, ''), COALESCE(s.ended_at, ''), "
         "COALESCE(s.started_at, '')) DESC, s.rowid DESC LIMIT ?";
}

struct Payload {
  std::optional<std::string> goal;
  std::array<std::optional<std::string>, 5> fields;
};

std::optional<Payload> bootstrap_payload_row(sqlite::Connection& db, const std::string& session_id,
                                             const std::optional<std::string>& checkpoint_id) {
  sqlite::Statement st = db.prepare(
      "SELECT s.goal, c.decisions, c.files_changed, c.tests, c.pending, c.blockers "
      "FROM sessions s LEFT JOIN checkpoints c "
      "ON c.checkpoint_id = ? AND c.session_id = s.session_id WHERE s.session_id = ?");
  st.bind_all(checkpoint_id, session_id);
  if (!st.step()) return std::nullopt;
  Payload p;
  p.goal = st.opt_text(0);
  for (int i = 0; i < 5; ++i) p.fields[static_cast<std::size_t>(i)] = st.opt_text(i + 1);
  return p;
}

Json build_entry(const sqlite::Statement& row, const Payload& payload) {
  Json entry = Json::object();
  entry["session_id"] = row.text("session_id");
  entry["agent"] = row.text("agent");
  put_if(entry, "workspace", opt_json(row.opt_text("workspace")));
  put_if(entry, "branch", opt_json(row.opt_text("branch")));
  put_if(entry, "goal", opt_json(payload.goal));
  put_if(entry, "session_status", opt_json(row.opt_text("session_status")));
  put_if(entry, "started_at", opt_json(row.opt_text("started_at")));
  put_if(entry, "ended_at", opt_json(row.opt_text("ended_at")));
  put_if(entry, "checkpoint_time", opt_json(row.opt_text("checkpoint_time")));
  for (std::size_t i = 0; i < 5; ++i) {
    put_if(entry, detail::kBootstrapSizedColumns[i].data(),
           detail::decode_structured(payload.fields[i]));
  }
  put_if(entry, "durable_facts", detail::decode_structured(row.opt_text("base_durable_facts")));
  return entry;
}

// Sizes, loads and completes one candidate; none when it does not fit whole.
std::optional<Json> fit_candidate(sqlite::Connection& db, const sqlite::Statement& row,
                                  std::int64_t max_entry_len) {
  if (detail::bootstrap_min_entry_len(row) > max_entry_len) return std::nullopt;
  const std::string session_id = row.text("session_id");
  const std::optional<std::string> checkpoint_id = row.opt_text("checkpoint_id");
  std::optional<Payload> payload = bootstrap_payload_row(db, session_id, checkpoint_id);
  if (!payload) return std::nullopt;

  Json entry = build_entry(row, *payload);
  auto len = static_cast<std::int64_t>(detail::serialized_len(entry));
  if (len > max_entry_len) return std::nullopt;

  std::optional<Json> merged = detail::merged_durable_facts(db, session_id, max_entry_len);
  if (!merged) return std::nullopt;
  if (!merged->empty()) entry["durable_facts"] = std::move(*merged);

  len = static_cast<std::int64_t>(detail::serialized_len(entry));
  std::optional<Json> earlier =
      detail::earlier_important_checkpoints(db, session_id, checkpoint_id, max_entry_len - len);
  if (!earlier) return std::nullopt;
  if (!earlier->empty()) entry["earlier_checkpoints"] = std::move(*earlier);

  if (static_cast<std::int64_t>(detail::serialized_len(entry)) > max_entry_len) {
    return std::nullopt;
  }
  return entry;
}

std::int64_t validated_budget(const Json& budget_chars) {
  if (!detail::is_integer(budget_chars)) throw InvalidArgument("budget_chars must be an integer");
  std::int64_t budget = detail::integer_value(budget_chars);
  if (budget < 1 || budget > kMaxBootstrapBudget) {
    throw InvalidArgument("budget_chars must be between 1 and " +
                          std::to_string(kMaxBootstrapBudget));
  }
  return budget;
}

}  // namespace

Json memory_bootstrap(const Json& project_key_arg, const Json& budget_chars) {
  const std::string project_key =
      detail::validate_identifier(project_key_arg, "project_key", kProjectKeyMax);
  const std::int64_t budget = validated_budget(budget_chars);

  Json result = Json::object();
  result["project_key"] = project_key;
  result["project_facts"] = Json::array();
  result["bootstraps"] = Json::array();
  const auto envelope_len = static_cast<std::int64_t>(detail::serialized_len(result));
  if (envelope_len > budget) {
    throw InvalidArgument("budget_chars is too small for the response envelope");
  }

  sqlite::Connection& db = detail::get_db();
  // The facts get a quarter of the budget, but never more than the envelope
  // leaves: the facts list replaces the envelope's "[]" (two characters).
  const std::int64_t facts_share =
      std::min<std::int64_t>(budget / kFactsBudgetDivisor, budget - envelope_len + 2);
  for (std::string& fact : detail::project_facts(db, project_key, facts_share)) {
    result["project_facts"].push_back(std::move(fact));
  }
  auto committed_len = static_cast<std::int64_t>(detail::serialized_len(result));

  Json& bootstraps = result["bootstraps"];
  for (const std::string& extra_where : class_filters()) {
    sqlite::Statement row = db.prepare(candidate_sql(extra_where));
    row.bind_all(project_key, kMaxSessionsPerClass);
    while (row.step()) {
      const std::int64_t separator_len = bootstraps.empty() ? 0 : 2;
      const std::int64_t max_entry_len = budget - committed_len - separator_len;
      std::optional<Json> entry = fit_candidate(db, row, max_entry_len);
      if (!entry) continue;
      committed_len += static_cast<std::int64_t>(detail::serialized_len(*entry)) + separator_len;
      bootstraps.push_back(std::move(*entry));
    }
  }
  return result;
}

namespace detail {

std::string size_probe_sql(std::span<const std::string_view> columns, std::string_view prefix) {
  std::string out;
  for (std::string_view name : columns) {
    const std::string col = std::string(prefix) + std::string(name);
    const std::string alias(name);
    if (!out.empty()) out += ", ";
    out += "COALESCE(length(" + col + "), 0) AS " + alias + "_len, ";
    out += "COALESCE(length(" + col + ") - length(replace(" + col + ", '\\', '')), 0) AS " + alias +
           "_slashes, ";
    out += "COALESCE((length(" + col + ") - length(replace(" + col + ", '\\u', ''))) / 2, 0) AS " +
           alias + "_unicode_escapes";
  }
  return out;
}

std::int64_t min_serialized_len(std::int64_t stored_len, std::int64_t slash_count,
                                std::int64_t unicode_escape_count) {
  const std::int64_t possible_shrink =
      slash_count + kMaxUnicodeEscapeExtraShrink * unicode_escape_count;
  return std::max<std::int64_t>(0, stored_len - possible_shrink);
}

std::int64_t min_row_len(const sqlite::Statement& row, std::span<const std::string_view> columns) {
  std::int64_t total = 0;
  for (std::string_view name : columns) {
    const std::string n(name);
    total += min_serialized_len(row.int64(n + "_len"), row.int64(n + "_slashes"),
                                row.int64(n + "_unicode_escapes"));
  }
  return total;
}

std::int64_t bootstrap_min_entry_len(const sqlite::Statement& row) {
  return row.int64("goal_len") + min_row_len(row, kBootstrapSizedColumns);
}

std::string latest_checkpoint_join() {
  return "FROM sessions s LEFT JOIN checkpoints c ON c.rowid = ("
         "SELECT lc.rowid FROM checkpoints lc WHERE lc.session_id = s.session_id "
         "ORDER BY lc.timestamp DESC, lc.rowid DESC LIMIT 1)";
}

std::vector<std::string> project_facts(sqlite::Connection& db, const std::string& project_key,
                                       std::int64_t max_chars) {
  std::vector<std::string> texts;
  if (max_chars <= 0) return texts;
  sqlite::Statement st = db.prepare(
      "SELECT fact_id, text FROM facts WHERE project_key = ? AND superseded_by IS NULL "
      "ORDER BY recall_count + source_count DESC, COALESCE(last_recalled, first_seen) DESC, "
      "rowid DESC LIMIT ?");
  st.bind_all(project_key, kMaxProjectFacts);
  std::vector<std::string> ids;
  std::int64_t list_len = 2;  // "[]"
  while (st.step()) {
    std::string text = st.text(1);
    // The list's length grows by the item and, after the first, its ", ".
    const auto grown =
        list_len + static_cast<std::int64_t>(serialized_len(Json(text))) + (texts.empty() ? 0 : 2);
    if (grown > max_chars) break;
    list_len = grown;
    ids.push_back(st.text(0));
    texts.push_back(std::move(text));
  }
  st.reset();
  if (!ids.empty()) bump_fact_recalls(db, ids);
  return texts;
}

void bump_fact_recalls(sqlite::Connection& db, const std::vector<std::string>& fact_ids) {
  if (fact_ids.empty()) return;
  std::string placeholders;
  for (std::size_t i = 0; i < fact_ids.size(); ++i) placeholders += i == 0 ? "?" : ",?";
  // Serving facts must never fail because of the counters: a busy or full
  // database leaves them as they were.
  try {
    sqlite::transaction(db, [&] {
      sqlite::Statement st = db.prepare(
          "UPDATE facts SET recall_count = recall_count + 1, last_recalled = ? "
          "WHERE fact_id IN (" +
          placeholders + ")");
      st.bind(1, utc_now());
      for (std::size_t i = 0; i < fact_ids.size(); ++i)
        st.bind(static_cast<int>(i + 2), fact_ids[i]);
      st.run();
    });
  } catch (const sqlite::Error&) {
    if (db.is_open() && db.in_transaction()) {
      try {
        db.exec("ROLLBACK");
      } catch (const sqlite::Error&) {
        // Ignored as well: the counters are best effort.
      }
    }
  }
}

std::optional<Json> merged_durable_facts(sqlite::Connection& db, const std::string& session_id,
                                         std::int64_t max_chars) {
  sqlite::Statement st = db.prepare(
      "SELECT durable_facts FROM checkpoints WHERE session_id = ? "
      "AND COALESCE(durable_facts, '') NOT IN ('', '[]', 'null') "
      "ORDER BY timestamp DESC, rowid DESC LIMIT ?");
  st.bind_all(session_id, kMaxFactCheckpointsPerSession);
  Json merged = Json::array();
  while (st.step()) {
    Json value = decode_structured(st.opt_text(0));
    if (!value.is_null()) {
      Json items = value.is_array() ? value : Json::array({value});
      for (const Json& item : items) {
        if (merged.size() >= kMaxMergedDurableFacts) break;
        bool seen = false;
        for (const Json& m : merged) seen = seen || same_value(m, item);
        if (!seen) merged.push_back(item);
      }
    }
    if (static_cast<std::int64_t>(serialized_len(merged)) > max_chars) return std::nullopt;
    if (merged.size() >= kMaxMergedDurableFacts) break;
  }
  return merged;
}

std::optional<Json> earlier_important_checkpoints(
    sqlite::Connection& db, const std::string& session_id,
    const std::optional<std::string>& latest_checkpoint_id, std::int64_t max_chars) {
  sqlite::Statement probe = db.prepare("SELECT " + size_probe_sql(kCheckpointPayloadColumns) +
                                       kImportantCheckpointFilterSql);
  probe.bind_all(session_id, latest_checkpoint_id, latest_checkpoint_id, kMaxImportantCheckpoints);
  std::int64_t minimum = 0;
  bool any = false;
  while (probe.step()) {
    any = true;
    minimum += min_row_len(probe, kCheckpointPayloadColumns);
    if (minimum > max_chars) return std::nullopt;
  }
  Json entries = Json::array();
  if (!any) return entries;

  sqlite::Statement st = db.prepare(
      "SELECT timestamp, status, decisions, files_changed, tests, pending, blockers, "
      "durable_facts" +
      std::string(kImportantCheckpointFilterSql));
  st.bind_all(session_id, latest_checkpoint_id, latest_checkpoint_id, kMaxImportantCheckpoints);
  while (st.step()) {
    Json e = Json::object();
    put_if(e, "checkpoint_time", opt_json(st.opt_text(0)));
    put_if(e, "status", opt_json(st.opt_text(1)));
    for (int i = 0; i < 6; ++i) {
      put_if(e, kCheckpointPayloadColumns[static_cast<std::size_t>(i)].data(),
             decode_structured(st.opt_text(i + 2)));
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace detail
}  // namespace kestrova::memory
