#include "kestrova/memory/sessions.hpp"

#include <algorithm>
#include <array>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/config.hpp"
#include "kestrova/memory/db.hpp"
#include "kestrova/memory/validate.hpp"

namespace kestrova::memory {

namespace {

using detail::encode_structured;

// The six structured fields of a checkpoint, encoded, in column order.
struct EncodedFields {
  std::array<std::optional<std::string>, 6> values;
};

EncodedFields encode_fields(const CheckpointArgs& a) {
  EncodedFields out;
  out.values[0] = encode_structured(a.decisions, "decisions");
  out.values[1] = encode_structured(a.files_changed, "files_changed");
  out.values[2] = encode_structured(a.tests, "tests");
  out.values[3] = encode_structured(a.pending, "pending");
  out.values[4] = encode_structured(a.blockers, "blockers");
  out.values[5] = encode_structured(a.durable_facts, "durable_facts");
  return out;
}

std::string fact_json(const Json& item) {
  json::DumpOptions o = json::jsonl();
  o.sort_keys = true;
  return json::dump(item, o);
}

void harden_store() noexcept {
  detail::harden_db_files(config::settings().memory_db_file);
}

struct SessionRow {
  std::string project_key;
  bool ended;
};

std::optional<SessionRow> read_session(sqlite::Connection& db, const std::string& session_id) {
  sqlite::Statement st =
      db.prepare("SELECT project_key, ended_at FROM sessions WHERE session_id = ?");
  st.bind(1, session_id);
  if (!st.step()) return std::nullopt;
  return SessionRow{st.text(0), !st.is_null(1)};
}

void set_session_status(sqlite::Connection& db, const std::string& session_id,
                        const std::string& status) {
  db.run("UPDATE sessions SET status = ? WHERE session_id = ?", status, session_id);
}

// Outcome of the checkpoint transaction: whether the files need hardening.
enum class CheckpointOutcome { Written, RepeatedOpen, RepeatedEnded };

CheckpointOutcome write_checkpoint(sqlite::Connection& db, const std::string& session_id,
                                   const std::optional<std::string>& status,
                                   const EncodedFields& fields, const std::string& checkpoint_id,
                                   bool supplied_id) {
  std::optional<SessionRow> session = read_session(db, session_id);
  if (!session) throw InvalidArgument("Unknown session " + session_id);

  if (supplied_id) {
    sqlite::Statement st = db.prepare("SELECT session_id FROM checkpoints WHERE checkpoint_id = ?");
    st.bind(1, checkpoint_id);
    if (st.step()) {
      if (st.text(0) != session_id) {
        throw InvalidArgument("checkpoint_id " + checkpoint_id +
                              " already belongs to another session");
      }
      if (session->ended) return CheckpointOutcome::RepeatedEnded;
      if (status) set_session_status(db, session_id, *status);
      return CheckpointOutcome::RepeatedOpen;
    }
  }
  if (session->ended) throw InvalidArgument("Session " + session_id + " has already ended");

  sqlite::Statement insert = db.prepare(
      "INSERT INTO checkpoints (checkpoint_id, session_id, timestamp, status, decisions, "
      "files_changed, tests, pending, blockers, durable_facts) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  insert.bind_all(checkpoint_id, session_id, detail::utc_now(), status);
  for (std::size_t i = 0; i < fields.values.size(); ++i) {
    insert.bind(static_cast<int>(5 + i), fields.values[i]);
  }
  insert.run();
  if (status) set_session_status(db, session_id, *status);
  // The project comes from the stored session, never from the caller.
  detail::record_facts(db, session->project_key, checkpoint_id,
                       detail::decode_structured(fields.values[5]));
  return CheckpointOutcome::Written;
}

}  // namespace

std::string session_start(const SessionStartArgs& args) {
  std::string project_key =
      detail::validate_identifier(args.project_key, "project_key", kProjectKeyMax);
  std::string agent = detail::validate_identifier(args.agent, "agent", kAgentMax);
  auto workspace = detail::validate_optional_text(args.workspace, "workspace", kWorkspaceMax);
  auto branch = detail::validate_optional_text(args.branch, "branch", kBranchMax);
  auto goal = detail::validate_optional_text(args.goal, "goal", kTextMax);
  std::string session_id = ids::uuid4_hex();

  sqlite::Connection& db = detail::get_db();
  db.run(
      "INSERT INTO sessions (session_id, project_key, agent, workspace, branch, goal, status, "
      "started_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      session_id, project_key, agent, workspace, branch, goal, "active", detail::utc_now());
  harden_store();
  return session_id;
}

std::string memory_checkpoint(const CheckpointArgs& args) {
  std::string session_id = detail::validate_session_id(args.session_id);
  auto status = detail::validate_optional_text(args.status, "status", kStatusMax);
  EncodedFields fields = encode_fields(args);
  const bool supplied_id = !args.checkpoint_id.is_null();
  if (supplied_id && !detail::is_hex_id(args.checkpoint_id)) {
    throw InvalidArgument("checkpoint_id must be a 32-character lowercase hex identifier");
  }
  std::string checkpoint_id =
      supplied_id ? args.checkpoint_id.get<std::string>() : ids::uuid4_hex();

  sqlite::Connection& db = detail::get_db();
  CheckpointOutcome outcome = sqlite::transaction(db, [&] {
    return write_checkpoint(db, session_id, status, fields, checkpoint_id, supplied_id);
  });
  if (outcome != CheckpointOutcome::RepeatedEnded) harden_store();
  return checkpoint_id;
}

void session_end(const Json& session_id_arg, const Json& status_arg) {
  std::string session_id = detail::validate_session_id(session_id_arg);
  std::string status =
      detail::redact_text(detail::validate_identifier(status_arg, "status", kStatusMax));

  sqlite::Connection& db = detail::get_db();
  bool ended_now = sqlite::transaction(db, [&] {
    auto ended = db.scalar("SELECT ended_at FROM sessions WHERE session_id = ?", session_id);
    if (!ended) throw InvalidArgument("Unknown session " + session_id);
    if (!std::holds_alternative<std::monostate>(*ended)) return false;
    db.run("UPDATE sessions SET status = ?, ended_at = ? WHERE session_id = ? AND ended_at IS NULL",
           status, detail::utc_now(), session_id);
    return true;
  });
  if (ended_now) harden_store();
}

namespace detail {

std::vector<std::string> fact_texts(const Json& value) {
  std::vector<std::string> out;
  if (value.is_null()) return out;
  auto take = [&](const Json& item) {
    if (item.is_null()) return;
    std::string t =
        item.is_string() ? text::strip(item.get_ref<const std::string&>()) : fact_json(item);
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) return;
    out.push_back(std::move(t));
  };
  if (value.is_array()) {
    for (const Json& item : value) take(item);
  } else {
    take(value);
  }
  return out;
}

void record_facts(sqlite::Connection& conn, const std::string& project_key,
                  const std::string& checkpoint_id, const Json& durable_facts,
                  const std::optional<std::string>& observed_at) {
  const std::string seen = observed_at && !observed_at->empty() ? *observed_at : utc_now();
  sqlite::Statement insert_fact = conn.prepare(
      "INSERT INTO facts (fact_id, project_key, text, first_seen) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(project_key, text) DO NOTHING");
  sqlite::Statement find_fact =
      conn.prepare("SELECT fact_id, superseded_by FROM facts WHERE project_key = ? AND text = ?");
  sqlite::Statement link =
      conn.prepare("INSERT OR IGNORE INTO fact_sources (fact_id, checkpoint_id) VALUES (?, ?)");
  sqlite::Statement bump =
      conn.prepare("UPDATE facts SET source_count = source_count + 1 WHERE fact_id = ?");

  auto link_to = [&](const std::string& fact_id) {
    link.reset();
    link.bind_all(fact_id, checkpoint_id);
    // Counting only new links keeps a repeated checkpoint from inflating the count.
    if (link.run() > 0) {
      bump.reset();
      bump.bind(1, fact_id);
      bump.run();
    }
  };

  for (const std::string& text : fact_texts(durable_facts)) {
    insert_fact.reset();
    insert_fact.bind_all(ids::uuid4_hex(), project_key, text, seen);
    insert_fact.run();

    find_fact.reset();
    find_fact.bind_all(project_key, text);
    if (!find_fact.step()) continue;
    std::string fact_id = find_fact.text(0);
    std::optional<std::string> superseded_by = find_fact.opt_text(1);
    find_fact.reset();

    link_to(fact_id);
    if (superseded_by) link_to(*superseded_by);
  }
}

}  // namespace detail
}  // namespace kestrova::memory
