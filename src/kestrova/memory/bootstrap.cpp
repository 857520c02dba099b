#include "kestrova/memory/bootstrap.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/memory/db.hpp"
#include "kestrova/memory/validate.hpp"

namespace kestrova::memory {

namespace {

constexpr int kFactsBudgetDivisor = 4;
constexpr int kMaxProjectFacts = 50;
constexpr std::size_t kMaxSessionsPerClass = 200;
constexpr int kMaxFactCheckpointsPerSession = 10;
constexpr std::size_t kMaxMergedDurableFacts = 20;
constexpr int kMaxImportantCheckpoints = 3;
// The serialised length of {"session_id": "", "agent": ""}.
constexpr std::int64_t kSmallestEntryLen = 31;

// Whether stored structured column `col` carries a payload (not NULL, "",
// "[]" or "null"). Written out as comparisons: an IN list of three constants
// makes the engine build a temporary table on every run of the statement, and
// these statements run once per candidate.
std::string payload_sql(const std::string& col) {
  return "(" + col + " IS NOT NULL AND " + col + " <> '' AND " + col + " <> '[]' AND " + col +
         " <> 'null')";
}

// Session `s` has durable facts in some checkpoint (served by the partial index
// idx_checkpoints_session_durable, whose condition reads the same).
const std::string& durable_exists_sql() {
  static const std::string sql =
      "EXISTS (SELECT 1 FROM checkpoints df WHERE df.session_id = s.session_id AND " +
      payload_sql("df.durable_facts") + ")";
  return sql;
}

// The priority class of session `s` with its latest checkpoint `c`: 0 for
// durable facts in any checkpoint, 1 for unresolved blockers or pending items
// in the latest one, 2 for the rest. The classes partition the sessions.
std::string class_expression() {
  return "CASE WHEN " + durable_exists_sql() + " THEN 0 WHEN " + payload_sql("c.blockers") +
         " OR " + payload_sql("c.pending") + " THEN 1 ELSE 2 END";
}

const std::string& important_checkpoint_filter_sql() {
  static const std::string sql =
      " FROM checkpoints WHERE session_id = ? AND (? IS NULL OR checkpoint_id != ?)"
      " AND (status = 'failed' OR status = 'timed_out' OR status = 'cancelled' OR " +
      payload_sql("blockers") + ") ORDER BY timestamp DESC, rowid DESC LIMIT ?";
  return sql;
}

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

// A session by its rowid (one lookup instead of two through its id) and id.
struct SessionRef {
  std::int64_t rowid;
  std::string id;
};

// One session as a bootstrap candidate, with its class.
const std::string& candidate_sql() {
  static const std::string sql =
      "SELECT s.session_id, s.agent, s.workspace, s.branch, s.status AS session_status, "
      "s.started_at, s.ended_at, c.checkpoint_id, c.timestamp AS checkpoint_time, "
      "COALESCE(length(s.goal), 0) AS goal_len, "
      "CASE WHEN c.durable_facts = '' OR c.durable_facts = '[]' OR c.durable_facts = 'null' "
      "THEN c.durable_facts END "
      "AS base_durable_facts, " +
      detail::size_probe_sql(detail::kBootstrapSizedColumns, "c.") + " " +
      detail::latest_checkpoint_join() + " WHERE s.rowid = ? AND s.session_id = ?";
  return sql;
}

// The priority class of one session, without the sizes a candidate needs;
// found by its rowid (one lookup fewer than by its id), which the walk knows.
const std::string& class_sql() {
  static const std::string sql = "SELECT " + class_expression() + " " +
                                 detail::latest_checkpoint_join() +
                                 " WHERE s.rowid = ? AND s.session_id = ?";
  return sql;
}

// With the statement of class_sql(), held for a whole walk.
std::optional<int> session_class(sqlite::Statement& st, std::int64_t rowid,
                                 const std::string& session_id) {
  st.reset();
  st.bind_all(rowid, session_id);
  if (!st.step()) return std::nullopt;
  return static_cast<int>(st.int64(0));
}

// What the fitting needs of a candidate row, read once when it is classified.
struct Candidate {
  std::string session_id;
  std::string agent;
  std::optional<std::string> workspace, branch, session_status, started_at, ended_at;
  std::optional<std::string> checkpoint_id, checkpoint_time, base_durable_facts;
  std::int64_t min_entry_len = 0;
};

// With the statement of candidate_sql(), held for a whole bootstrap.
std::optional<Candidate> read_candidate(sqlite::Statement& r, const SessionRef& session) {
  r.reset();
  r.bind_all(session.rowid, session.id);
  if (!r.step()) return std::nullopt;
  // By position: this runs for every candidate, and the columns come in the
  // order of candidate_sql().
  Candidate c;
  c.session_id = r.text(0);
  c.agent = r.text(1);
  c.workspace = r.opt_text(2);
  c.branch = r.opt_text(3);
  c.session_status = r.opt_text(4);
  c.started_at = r.opt_text(5);
  c.ended_at = r.opt_text(6);
  c.checkpoint_id = r.opt_text(7);
  c.checkpoint_time = r.opt_text(8);
  c.min_entry_len = r.int64(9);  // goal_len
  c.base_durable_facts = r.opt_text(10);
  constexpr int kFirstProbe = 11;
  constexpr auto kSized = static_cast<int>(std::size(detail::kBootstrapSizedColumns));
  for (int i = 0; i < kSized; ++i) {
    const int at = kFirstProbe + 3 * i;
    c.min_entry_len += detail::min_serialized_len(r.int64(at), r.int64(at + 1), r.int64(at + 2));
  }
  return c;
}

// The project's sessions, most recently active first (the greatest of the
// latest checkpoint time, the end and the start, compared as text), ties
// later-inserted first. Two ordered index scans are merged: the sessions by
// their own two times, and every checkpoint by time. The first time a session
// turns up in the merge is at its greatest time, so the order is exact and
// reading stops as soon as the caller has enough.
class ActivityOrder {
 public:
  ActivityOrder(sqlite::Connection& db, const std::string& project_key)
      : db_(db),
        sessions_(db.cached(
            "SELECT max(COALESCE(ended_at, ''), COALESCE(started_at, '')) AS t, rowid, "
            "session_id FROM sessions WHERE project_key = ? ORDER BY t DESC, rowid DESC")),
        checkpoints_(db.cached("SELECT timestamp, session_id FROM checkpoints "
                               "ORDER BY timestamp DESC")),
        project_key_(project_key) {
    sessions_->bind(1, project_key);
    sessions_done_ = !sessions_->step();
    checkpoints_done_ = !checkpoints_->step();
  }

  // The next session's rowid and id, none at the end.
  std::optional<std::pair<std::int64_t, std::string>> next() {
    while (ready_.empty()) {
      if (!fill_group()) return std::nullopt;
    }
    std::pair<std::int64_t, std::string> session = std::move(ready_.back());
    ready_.pop_back();
    return session;
  }

 private:
  // Takes every event at the greatest remaining time; false when none is left.
  bool fill_group() {
    if (sessions_done_ && checkpoints_done_) return false;
    std::string t;
    if (sessions_done_) {
      t = checkpoints_->text_view(0);
    } else if (checkpoints_done_) {
      t = sessions_->text_view(0);
    } else {
      t = std::max(sessions_->text_view(0), checkpoints_->text_view(0));
    }
    while (!sessions_done_ && sessions_->text_view(0) == t) {
      std::string id = sessions_->text(2);
      if (seen_.insert(id).second) ready_.emplace_back(sessions_->int64(1), std::move(id));
      sessions_done_ = !sessions_->step();
    }
    while (!checkpoints_done_ && checkpoints_->text_view(0) == t) {
      // A session's later checkpoints come after its latest: most ids are
      // known already and need no copy.
      std::string_view id = checkpoints_->text_view(1);
      if (!seen_.contains(id) && !foreign_.contains(id)) {
        std::string owned(id);
        if (std::optional<std::int64_t> rowid = project_rowid(owned)) {
          seen_.insert(owned);
          ready_.emplace_back(*rowid, std::move(owned));
        } else {
          foreign_.insert(std::move(owned));
        }
      }
      checkpoints_done_ = !checkpoints_->step();
    }
    // Handed out from the back: ascending rowid here is descending rowid out.
    std::sort(ready_.begin(), ready_.end());
    return true;
  }

  // The rowid of a session of this project, none for another project's or a
  // checkpoint whose session is gone.
  std::optional<std::int64_t> project_rowid(const std::string& session_id) {
    sqlite::CachedStatement st =
        db_.cached("SELECT rowid FROM sessions WHERE session_id = ? AND project_key = ?");
    st->bind_all(session_id, project_key_);
    if (!st->step()) return std::nullopt;
    return st->int64(0);
  }

  sqlite::Connection& db_;
  sqlite::CachedStatement sessions_;
  sqlite::CachedStatement checkpoints_;
  const std::string& project_key_;
  bool sessions_done_ = true;
  bool checkpoints_done_ = true;
  // Looked up by the views of column texts, without a copy.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using IdSet = std::unordered_set<std::string, Hash, std::equal_to<>>;

  std::vector<std::pair<std::int64_t, std::string>> ready_;
  IdSet seen_;
  IdSet foreign_;
};

// A project with at most this many sessions is classified in one read (one
// row per session, far cheaper than a walk that skips other projects'
// checkpoints); a larger one is walked in activity order until its classes
// are full.
std::atomic<std::int64_t> bulk_classified_sessions{20000};

using ClassLists = std::array<std::vector<SessionRef>, 3>;

bool small_project(sqlite::Connection& db, const std::string& project_key) {
  sqlite::CachedStatement st =
      db.cached("SELECT count(*) FROM (SELECT 1 FROM sessions WHERE project_key = ? LIMIT ?)");
  const std::int64_t most = bulk_classified_sessions.load();
  st->bind_all(project_key, most + 1);
  st->step();
  const bool small = st->int64(0) <= most;
  st->reset();
  return small;
}

// Every session of the project with its activity time and class in one read,
// then ordered as the walk would find them.
ClassLists classify_all(sqlite::Connection& db, const std::string& project_key) {
  static const std::string sql =
      "SELECT s.rowid, s.session_id, max(COALESCE(s.ended_at, ''), COALESCE(s.started_at, ''), "
      "COALESCE(c.timestamp, '')), " +
      class_expression() + " " + detail::latest_checkpoint_join() + " WHERE s.project_key = ?";
  struct Ranked {
    std::string time;
    std::int64_t rowid;
    std::string session_id;
    int priority_class;
  };
  std::vector<Ranked> ranked;
  sqlite::CachedStatement st = db.cached(sql);
  st->bind(1, project_key);
  while (st->step()) {
    ranked.push_back({st->text(2), st->int64(0), st->text(1), static_cast<int>(st->int64(3))});
  }
  st->reset();
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return a.time != b.time ? a.time > b.time : a.rowid > b.rowid;
  });
  ClassLists classes;
  for (Ranked& r : ranked) {
    auto& list = classes[static_cast<std::size_t>(r.priority_class)];
    if (list.size() < kMaxSessionsPerClass) list.push_back({r.rowid, std::move(r.session_id)});
  }
  return classes;
}

// Project sessions that carry durable facts, found through the partial index
// on such checkpoints (in session id order, so read in steps the caller
// paces, each a bounded piece of work), then ordered as the walk would find
// them.
class DurableSessions {
 public:
  DurableSessions(sqlite::Connection& db, const std::string& project_key)
      : db_(db), scan_(db.cached(scan_sql())) {
    scan_->bind(1, project_key);
  }

  // Reads up to `rows` more checkpoints; true once every one has been read.
  bool read(int rows) {
    for (int n = 0; n < rows; ++n) {
      if (!scan_->step()) return true;
      if (scan_->int64(1) == 0) continue;  // another project's (or no) session
      std::string_view id = scan_->text_view(0);
      // A session's checkpoints are next to each other in the index.
      if (!found_.empty() && found_.back() == id) continue;
      found_.emplace_back(id);
    }
    return false;
  }

  // The first 200 in activity order, once `read` has returned true.
  std::vector<SessionRef> first_in_activity_order() {
    struct Ranked {
      std::string time;
      std::int64_t rowid;
      std::string session_id;
    };
    std::vector<Ranked> ranked;
    sqlite::CachedStatement st = db_.cached(session_sql());
    for (std::string& id : found_) {
      st->reset();
      st->bind(1, id);
      if (st->step()) ranked.push_back({st->text(1), st->int64(0), std::move(id)});
    }
    const std::size_t n = std::min(ranked.size(), kMaxSessionsPerClass);
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(n), ranked.end(),
                      [](const Ranked& a, const Ranked& b) {
                        return a.time != b.time ? a.time > b.time : a.rowid > b.rowid;
                      });
    std::vector<SessionRef> out;
    for (std::size_t i = 0; i < n; ++i)
      out.push_back({ranked[i].rowid, std::move(ranked[i].session_id)});
    return out;
  }

 private:
  // Every checkpoint with durable facts, and whether its session is the
  // project's: one step costs one index entry and one session lookup.
  static const std::string& scan_sql() {
    static const std::string sql =
        "SELECT df.session_id, COALESCE(s.project_key = ?, 0) FROM checkpoints df "
        "LEFT JOIN sessions s ON s.session_id = df.session_id WHERE " +
        payload_sql("df.durable_facts") + " ORDER BY df.session_id";
    return sql;
  }
  // A session's rowid and activity time.
  static const std::string& session_sql() {
    static const std::string sql =
        "SELECT s.rowid, max(COALESCE(s.ended_at, ''), COALESCE(s.started_at, ''), "
        "COALESCE(c.timestamp, '')) " +
        detail::latest_checkpoint_join() + " WHERE s.session_id = ?";
    return sql;
  }

  sqlite::Connection& db_;
  sqlite::CachedStatement scan_;
  std::vector<std::string> found_;
};

// The candidates of each class, at most 200 per class, each in activity
// order, found as the fitting asks for them. The fitting takes the classes in
// order and stops once the budget is spent, so a large project is walked only
// as far as the answer needs. Its durable-fact class, which a walk can only
// close by reaching the end of the history when it holds fewer than 200, is
// also read through the durable-facts index, at a pace tied to the walk's:
// whichever of the two finishes first decides it, at most twice the cost of
// the cheaper.
class Candidates {
 public:
  Candidates(sqlite::Connection& db, const std::string& project_key) {
    if (small_project(db, project_key)) {
      lists_ = classify_all(db, project_key);
      walked_all_ = true;
      return;
    }
    order_.emplace(db, project_key);
    durable_.emplace(db, project_key);
    class_.emplace(db.cached(class_sql()));
  }

  // The `i`-th candidate of class `k`; none when the class holds no more.
  std::optional<SessionRef> at(std::size_t k, std::size_t i) {
    while (lists_[k].size() <= i && !complete(k)) {
      walk_one();
      if (k == 0 && !complete(0) && durable_ && durable_->read(kDurableRowsPerStep)) {
        lists_[0] = durable_->first_in_activity_order();
        durable_known_ = true;
        durable_.reset();
      }
    }
    if (i >= lists_[k].size()) return std::nullopt;
    return lists_[k][i];
  }

 private:
  // Checkpoints read through the index for each session walked.
  static constexpr int kDurableRowsPerStep = 1;

  bool complete(std::size_t k) const {
    return walked_all_ || lists_[k].size() >= kMaxSessionsPerClass || (k == 0 && durable_known_);
  }

  void walk_one() {
    std::optional<std::pair<std::int64_t, std::string>> session = order_->next();
    if (!session) {
      walked_all_ = true;
      return;
    }
    std::optional<int> priority_class = session_class(**class_, session->first, session->second);
    if (!priority_class) return;  // deleted meanwhile
    if (*priority_class == 0 && durable_known_) return;
    auto& list = lists_[static_cast<std::size_t>(*priority_class)];
    if (list.size() < kMaxSessionsPerClass)
      list.push_back({session->first, std::move(session->second)});
    if (lists_[0].size() >= kMaxSessionsPerClass) durable_.reset();
  }

  ClassLists lists_;
  std::optional<ActivityOrder> order_;
  std::optional<sqlite::CachedStatement> class_;
  std::optional<DurableSessions> durable_;
  bool walked_all_ = false;
  bool durable_known_ = false;
};

struct Payload {
  std::optional<std::string> goal;
  std::array<std::optional<std::string>, 5> fields;
};

std::optional<Payload> bootstrap_payload_row(sqlite::Connection& db, const std::string& session_id,
                                             const std::optional<std::string>& checkpoint_id) {
  sqlite::CachedStatement st = db.cached(
      "SELECT s.goal, c.decisions, c.files_changed, c.tests, c.pending, c.blockers "
      "FROM sessions s LEFT JOIN checkpoints c "
      "ON c.checkpoint_id = ? AND c.session_id = s.session_id WHERE s.session_id = ?");
  st->bind_all(checkpoint_id, session_id);
  if (!st->step()) return std::nullopt;
  Payload p;
  p.goal = st->opt_text(0);
  for (int i = 0; i < 5; ++i) p.fields[static_cast<std::size_t>(i)] = st->opt_text(i + 1);
  return p;
}

Json build_entry(const Candidate& row, const Payload& payload) {
  Json entry = Json::object();
  entry["session_id"] = row.session_id;
  entry["agent"] = row.agent;
  put_if(entry, "workspace", opt_json(row.workspace));
  put_if(entry, "branch", opt_json(row.branch));
  put_if(entry, "goal", opt_json(payload.goal));
  put_if(entry, "session_status", opt_json(row.session_status));
  put_if(entry, "started_at", opt_json(row.started_at));
  put_if(entry, "ended_at", opt_json(row.ended_at));
  put_if(entry, "checkpoint_time", opt_json(row.checkpoint_time));
  for (std::size_t i = 0; i < 5; ++i) {
    put_if(entry, detail::kBootstrapSizedColumns[i].data(),
           detail::decode_structured(payload.fields[i]));
  }
  put_if(entry, "durable_facts", detail::decode_structured(row.base_durable_facts));
  return entry;
}

// Sizes, loads and completes one candidate; none when it does not fit whole.
std::optional<Json> fit_candidate(sqlite::Connection& db, const Candidate& row,
                                  std::int64_t max_entry_len) {
  if (row.min_entry_len > max_entry_len) return std::nullopt;
  const std::string& session_id = row.session_id;
  const std::optional<std::string>& checkpoint_id = row.checkpoint_id;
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
  Candidates candidates(db, project_key);
  sqlite::CachedStatement candidate_row = db.cached(candidate_sql());
  for (std::size_t k = 0; k < std::tuple_size_v<ClassLists>; ++k) {
    for (std::size_t i = 0;; ++i) {
      const std::int64_t separator_len = bootstraps.empty() ? 0 : 2;
      const std::int64_t max_entry_len = budget - committed_len - separator_len;
      // Every entry holds at least its session id and agent: once not even
      // that fits, no later candidate can.
      if (max_entry_len < kSmallestEntryLen) return result;
      std::optional<SessionRef> session = candidates.at(k, i);
      if (!session) break;
      std::optional<Candidate> row = read_candidate(*candidate_row, *session);
      if (!row) continue;  // deleted meanwhile
      std::optional<Json> entry = fit_candidate(db, *row, max_entry_len);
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

void set_bulk_classified_sessions(std::int64_t sessions) {
  bulk_classified_sessions.store(sessions);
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
  sqlite::CachedStatement st = db.cached(
      "SELECT fact_id, text FROM facts WHERE project_key = ? AND superseded_by IS NULL "
      "ORDER BY recall_count + source_count DESC, COALESCE(last_recalled, first_seen) DESC, "
      "rowid DESC LIMIT ?");
  st->bind_all(project_key, kMaxProjectFacts);
  std::vector<std::string> ids;
  std::int64_t list_len = 2;  // "[]"
  while (st->step()) {
    std::string text = st->text(1);
    // The list's length grows by the item and, after the first, its ", ".
    const auto grown =
        list_len + static_cast<std::int64_t>(serialized_len(Json(text))) + (texts.empty() ? 0 : 2);
    if (grown > max_chars) break;
    list_len = grown;
    ids.push_back(st->text(0));
    texts.push_back(std::move(text));
  }
  st->reset();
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
  static const std::string sql = "SELECT durable_facts FROM checkpoints WHERE session_id = ? AND " +
                                 payload_sql("durable_facts") +
                                 " ORDER BY timestamp DESC, rowid DESC LIMIT ?";
  sqlite::CachedStatement st = db.cached(sql);
  st->bind_all(session_id, kMaxFactCheckpointsPerSession);
  Json merged = Json::array();
  while (st->step()) {
    Json value = decode_structured(st->opt_text(0));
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
  static const std::string probe_sql =
      "SELECT " + size_probe_sql(kCheckpointPayloadColumns) + important_checkpoint_filter_sql();
  sqlite::CachedStatement probe = db.cached(probe_sql);
  probe->bind_all(session_id, latest_checkpoint_id, latest_checkpoint_id, kMaxImportantCheckpoints);
  std::int64_t minimum = 0;
  bool any = false;
  while (probe->step()) {
    any = true;
    minimum += min_row_len(*probe, kCheckpointPayloadColumns);
    if (minimum > max_chars) return std::nullopt;
  }
  Json entries = Json::array();
  if (!any) return entries;

  static const std::string payload_sql =
      "SELECT timestamp, status, decisions, files_changed, tests, pending, blockers, "
      "durable_facts" +
      important_checkpoint_filter_sql();
  sqlite::CachedStatement st = db.cached(payload_sql);
  st->bind_all(session_id, latest_checkpoint_id, latest_checkpoint_id, kMaxImportantCheckpoints);
  while (st->step()) {
    Json e = Json::object();
    put_if(e, "checkpoint_time", opt_json(st->opt_text(0)));
    put_if(e, "status", opt_json(st->opt_text(1)));
    for (int i = 0; i < 6; ++i) {
      put_if(e, kCheckpointPayloadColumns[static_cast<std::size_t>(i)].data(),
             decode_structured(st->opt_text(i + 2)));
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace detail
}  // namespace kestrova::memory
