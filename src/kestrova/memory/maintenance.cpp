#include "kestrova/memory/maintenance.hpp"

#include <sys/stat.h>

#include <chrono>
#include <map>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/config.hpp"
#include "kestrova/memory/bootstrap.hpp"
#include "kestrova/memory/db.hpp"
#include "kestrova/memory/validate.hpp"

namespace kestrova::memory {

namespace {

constexpr const char* kPayloadColumns[] = {"decisions", "files_changed", "tests",
                                           "pending",   "blockers",      "durable_facts"};

// SQL NULL becomes JSON null; integers, reals and texts keep their kind.
Json column_json(const sqlite::Statement& st, int i) {
  sqlite::Value v = st.value(i);
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<sqlite::Blob>(&v)) return b->bytes;
  return nullptr;
}

std::optional<std::string> optional_project_key(const Json& project_key) {
  if (project_key.is_null()) return std::nullopt;
  return detail::validate_identifier(project_key, "project_key", kProjectKeyMax);
}

Json checkpoint_map(const sqlite::Statement& st) {
  Json cp = Json::object();
  for (const char* key : {"checkpoint_id", "timestamp", "status"}) {
    Json v = column_json(st, st.column_index(key));
    if (!v.is_null()) cp[key] = std::move(v);
  }
  for (const char* key : kPayloadColumns) {
    Json v = detail::decode_structured(st.opt_text(key));
    if (!v.is_null()) cp[key] = std::move(v);
  }
  return cp;
}

std::int64_t file_size_or_zero(const stdfs::path& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return 0;
  return static_cast<std::int64_t>(sb.st_size);
}

// "older_than_days" days of 24 hours before now, as stored timestamps read.
// A span reaching before the first day of year 1 cannot be written as a
// timestamp, so it is refused like any other unusable day count.
std::optional<std::string> prune_cutoff(const std::optional<std::int64_t>& older_than_days) {
  if (!older_than_days) return std::nullopt;
  using std::chrono::microseconds;
  constexpr std::int64_t kYearOneMicros = -62135596800LL * 1000000LL;
  constexpr std::int64_t kDayMicros = 86400LL * 1000000LL;
  const time::TimePoint now = time::now();
  const std::int64_t span = now.time_since_epoch().count() - kYearOneMicros;
  if (*older_than_days > span / kDayMicros) {
    throw InvalidArgument("older_than_days must be a positive integer");
  }
  return time::iso_utc(now - microseconds(*older_than_days * kDayMicros));
}

Json prune_result(bool dry_run, const detail::PrunePlan& plan,
                  std::optional<std::int64_t> deleted) {
  Json ids = Json::array();
  for (std::size_t i = 0; i < plan.targets.size() && i < kMaxPruneSample; ++i) {
    ids.push_back(plan.targets[i]);
  }
  Json out = Json::object();
  out["dry_run"] = dry_run;
  out["candidates"] = plan.targets.size();
  out["deleted"] = deleted ? Json(*deleted) : Json(nullptr);
  out["protected_durable"] = plan.protected_durable;
  out["kept_by_keep_last"] = plan.kept_by_keep_last;
  out["session_ids"] = std::move(ids);
  return out;
}

}  // namespace

Json memory_list(const Json& project_key_arg, const Json& limit_arg) {
  const std::optional<std::string> project_key = optional_project_key(project_key_arg);
  if (!detail::is_integer(limit_arg)) throw InvalidArgument("limit must be an integer");
  const std::int64_t limit = detail::integer_value(limit_arg);
  if (limit < 1 || limit > kMaxListLimit) {
    throw InvalidArgument("limit must be between 1 and " + std::to_string(kMaxListLimit));
  }

  sqlite::Connection& db = detail::get_db();
  sqlite::Statement st = db.prepare(
      "SELECT s.session_id, s.project_key, s.agent, s.workspace, s.branch, s.goal, "
      "s.status AS session_status, s.started_at, s.ended_at, "
      "(SELECT COUNT(*) FROM checkpoints c WHERE c.session_id = s.session_id) "
      "AS checkpoint_count, "
      "(SELECT MAX(c.timestamp) FROM checkpoints c WHERE c.session_id = s.session_id) "
      "AS last_checkpoint_at "
      "FROM sessions s WHERE (? IS NULL OR s.project_key = ?) "
      "ORDER BY max(COALESCE(last_checkpoint_at, ''), COALESCE(s.ended_at, ''), "
      "COALESCE(s.started_at, '')) DESC, s.rowid DESC LIMIT ?");
  st.bind_all(project_key, project_key, limit);
  Json sessions = Json::array();
  while (st.step()) {
    Json summary = Json::object();
    for (int i = 0; i < st.column_count(); ++i) {
      Json v = column_json(st, i);
      if (!v.is_null()) summary[st.column_name(i)] = std::move(v);
    }
    sessions.push_back(std::move(summary));
  }
  return sessions;
}

Json memory_show(const Json& session_id_arg) {
  const std::string session_id = detail::validate_session_id(session_id_arg);
  sqlite::Connection& db = detail::get_db();

  sqlite::Statement row = db.prepare("SELECT * FROM sessions WHERE session_id = ?");
  row.bind(1, session_id);
  if (!row.step()) throw InvalidArgument("Unknown session " + session_id);
  Json detail_map = Json::object();
  for (int i = 0; i < row.column_count(); ++i) {
    std::string name = row.column_name(i);
    detail_map[name == "status" ? "session_status" : name] = column_json(row, i);
  }

  sqlite::Statement cps = db.prepare(
      "SELECT * FROM checkpoints WHERE session_id = ? ORDER BY timestamp ASC, rowid ASC");
  cps.bind(1, session_id);
  Json checkpoints = Json::array();
  while (cps.step()) checkpoints.push_back(checkpoint_map(cps));
  detail_map["checkpoints"] = std::move(checkpoints);
  return detail_map;
}

Json memory_stats() {
  sqlite::Connection& db = detail::get_db();
  sqlite::Statement totals = db.prepare(
      "SELECT (SELECT COUNT(*) FROM sessions), "
      "(SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL), "
      "(SELECT COUNT(*) FROM checkpoints), (SELECT COUNT(*) FROM facts), "
      "(SELECT COUNT(*) FROM facts WHERE is_generated = 1), "
      "(SELECT COUNT(*) FROM consolidation_proposals WHERE status = 'pending')");
  totals.step();

  sqlite::Statement projects = db.prepare(
      "SELECT s.project_key, COUNT(*) AS sessions, "
      "SUM(CASE WHEN s.ended_at IS NULL THEN 1 ELSE 0 END) AS active_sessions, "
      "(SELECT COUNT(*) FROM facts f WHERE f.project_key = s.project_key) AS facts "
      "FROM sessions s GROUP BY s.project_key ORDER BY s.project_key ASC");
  Json rows = Json::array();
  while (projects.step()) {
    Json p = Json::object();
    p["project_key"] = projects.text(0);
    p["sessions"] = projects.int64(1);
    p["active_sessions"] = projects.opt_int64(2).value_or(0);
    p["facts"] = projects.opt_int64(3).value_or(0);
    rows.push_back(std::move(p));
  }

  const stdfs::path path = config::settings().memory_db_file;
  Json out = Json::object();
  out["db_file"] = path.string();
  out["db_size_bytes"] = file_size_or_zero(path);
  out["total_sessions"] = totals.int64(0);
  out["active_sessions"] = totals.int64(1);
  out["total_checkpoints"] = totals.int64(2);
  out["total_facts"] = totals.int64(3);
  out["generated_facts"] = totals.int64(4);
  out["pending_consolidations"] = totals.int64(5);
  out["projects"] = std::move(rows);
  return out;
}

Json memory_prune(const PruneArgs& args) {
  if (!args.dry_run.is_boolean()) throw InvalidArgument("dry_run must be a boolean");
  const bool dry_run = args.dry_run.get<bool>();
  const std::optional<std::string> project_key = optional_project_key(args.project_key);
  std::optional<std::int64_t> older_than_days;
  if (!args.older_than_days.is_null()) {
    if (!detail::is_integer(args.older_than_days) ||
        detail::integer_value(args.older_than_days) < 1) {
      throw InvalidArgument("older_than_days must be a positive integer");
    }
    older_than_days = detail::integer_value(args.older_than_days);
  }
  if (!detail::is_integer(args.keep_last)) throw InvalidArgument("keep_last must be an integer");
  const std::int64_t keep_last = detail::integer_value(args.keep_last);
  if (keep_last < 0) throw InvalidArgument("keep_last must be at least 0");

  const std::optional<std::string> cutoff = prune_cutoff(older_than_days);
  sqlite::Connection& db = detail::get_db();
  if (dry_run) {
    return prune_result(
        true, detail::plan_prune(detail::prune_candidate_rows(db, project_key), keep_last, cutoff),
        std::nullopt);
  }

  detail::PrunePlan plan;
  std::int64_t deleted = 0;
  // Selection, planning and deletion under one write lock, so no checkpoint
  // with durable facts can join a session between its selection and deletion.
  sqlite::transaction(db, [&] {
    plan = detail::plan_prune(detail::prune_candidate_rows(db, project_key), keep_last, cutoff);
    sqlite::Statement del_checkpoints = db.prepare("DELETE FROM checkpoints WHERE session_id = ?");
    sqlite::Statement del_session =
        db.prepare("DELETE FROM sessions WHERE session_id = ? AND ended_at IS NOT NULL");
    for (const std::string& id : plan.targets) {
      del_checkpoints.reset();
      del_checkpoints.bind(1, id);
      del_checkpoints.run();
      del_session.reset();
      del_session.bind(1, id);
      deleted += del_session.run();
    }
  });
  return prune_result(false, plan, deleted);
}

namespace detail {

std::vector<PruneCandidate> prune_candidate_rows(sqlite::Connection& db,
                                                 const std::optional<std::string>& project_key) {
  sqlite::Statement st = db.prepare(
      "SELECT s.session_id, s.project_key, s.started_at, s.ended_at, "
      "EXISTS (SELECT 1 FROM checkpoints df WHERE df.session_id = s.session_id "
      "AND COALESCE(df.durable_facts, '') NOT IN ('', '[]', 'null')) AS has_durable_facts "
      "FROM sessions s WHERE s.ended_at IS NOT NULL AND (? IS NULL OR s.project_key = ?) "
      "ORDER BY s.project_key ASC, s.ended_at DESC, s.started_at DESC, s.rowid DESC");
  st.bind_all(project_key, project_key);
  std::vector<PruneCandidate> rows;
  while (st.step()) {
    rows.push_back({st.text(0), st.text(1), st.text(2), st.text(3), st.int64(4) != 0});
  }
  return rows;
}

PrunePlan plan_prune(const std::vector<PruneCandidate>& rows, std::int64_t keep_last,
                     const std::optional<std::string>& cutoff) {
  PrunePlan plan;
  std::map<std::string, std::int64_t> kept_per_project;
  for (const PruneCandidate& row : rows) {
    std::int64_t& count = kept_per_project[row.project_key];
    const bool claims_recency_slot = count < keep_last;
    if (claims_recency_slot) ++count;
    // A durable session uses up its slot: it stays either way, and handing the
    // slot to an older session would keep more than asked for.
    if (row.has_durable_facts) {
      ++plan.protected_durable;
      continue;
    }
    if (claims_recency_slot) {
      ++plan.kept_by_keep_last;
      continue;
    }
    const std::string& activity = row.ended_at.empty() ? row.started_at : row.ended_at;
    if (cutoff && activity >= *cutoff) continue;
    plan.targets.push_back(row.session_id);
  }
  return plan;
}

}  // namespace detail
}  // namespace kestrova::memory
