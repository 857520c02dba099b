#include "kestrova/memory/db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/config.hpp"
#include "kestrova/memory/activity.hpp"
#include "kestrova/memory/packed_vectors.hpp"
#include "kestrova/memory/sessions.hpp"
#include "kestrova/memory/validate.hpp"

namespace kestrova::memory {

namespace {

// What one thread remembers about its connection.
struct Local {
  std::unique_ptr<sqlite::Connection> db;
  std::optional<stdfs::path> db_path;
  std::optional<std::uint64_t> sqlite_vec_connection;
};

thread_local Local local;

constexpr const char* kVersion1Sql = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  session_id TEXT PRIMARY KEY,
  project_key TEXT NOT NULL,
  agent TEXT NOT NULL,
  workspace TEXT,
  branch TEXT,
  goal TEXT,
  status TEXT NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT
);
CREATE TABLE IF NOT EXISTS checkpoints (
  checkpoint_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  timestamp TEXT NOT NULL,
  status TEXT,
  decisions TEXT,
  files_changed TEXT,
  tests TEXT,
  pending TEXT,
  blockers TEXT,
  durable_facts TEXT,
  FOREIGN KEY(session_id) REFERENCES sessions(session_id)
);
CREATE INDEX IF NOT EXISTS idx_sessions_project ON sessions(project_key);
CREATE INDEX IF NOT EXISTS idx_checkpoints_session ON checkpoints(session_id);
)sql";

constexpr const char* kVersion2Sql = R"sql(
CREATE TABLE IF NOT EXISTS facts (
  fact_id TEXT PRIMARY KEY,
  project_key TEXT NOT NULL,
  text TEXT NOT NULL,
  first_seen TEXT NOT NULL,
  last_recalled TEXT,
  recall_count INTEGER NOT NULL DEFAULT 0,
  source_count INTEGER NOT NULL DEFAULT 0,
  is_generated INTEGER NOT NULL DEFAULT 0,
  superseded_by TEXT REFERENCES facts(fact_id) ON DELETE SET NULL
);
CREATE TABLE IF NOT EXISTS fact_sources (
  fact_id TEXT NOT NULL REFERENCES facts(fact_id) ON DELETE CASCADE,
  checkpoint_id TEXT NOT NULL REFERENCES checkpoints(checkpoint_id) ON DELETE CASCADE,
  PRIMARY KEY (fact_id, checkpoint_id)
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_facts_project_text ON facts(project_key, text);
CREATE INDEX IF NOT EXISTS idx_fact_sources_checkpoint ON fact_sources(checkpoint_id);
)sql";

constexpr const char* kVersion3Sql = R"sql(
CREATE INDEX IF NOT EXISTS idx_facts_superseded_by ON facts(superseded_by);
CREATE TABLE IF NOT EXISTS fact_embeddings (
  fact_id TEXT PRIMARY KEY REFERENCES facts(fact_id) ON DELETE CASCADE,
  model TEXT NOT NULL,
  dimensions INTEGER NOT NULL,
  embedding BLOB NOT NULL,
  text_hash TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS consolidation_proposals (
  proposal_id TEXT PRIMARY KEY,
  project_key TEXT NOT NULL,
  model TEXT NOT NULL,
  source_fact_ids TEXT NOT NULL,
  proposed_text TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL,
  applied_fact_id TEXT,
  applied_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_consolidation_project_status
  ON consolidation_proposals(project_key, status);
)sql";

// Access paths for the bootstrap's ordered reads: the sessions of a project by
// their own times, checkpoints by time overall and per session, and the
// checkpoints that carry durable facts; and recall's window, the live facts of
// a project by strength. Only indexes, so the stored format stays
// the same for any program that knows the tables; created by whichever
// connection finds them missing, at any schema version.
constexpr const char* kAccessPathSql = R"sql(
CREATE INDEX IF NOT EXISTS idx_sessions_project_activity
  ON sessions(project_key, max(COALESCE(ended_at, ''), COALESCE(started_at, '')));
CREATE INDEX IF NOT EXISTS idx_checkpoints_time ON checkpoints(timestamp, session_id);
CREATE INDEX IF NOT EXISTS idx_checkpoints_session_time ON checkpoints(session_id, timestamp);
CREATE INDEX IF NOT EXISTS idx_facts_project_strength
  ON facts(project_key, (recall_count + source_count), COALESCE(last_recalled, first_seen))
  WHERE superseded_by IS NULL;
CREATE INDEX IF NOT EXISTS idx_checkpoints_session_durable ON checkpoints(session_id)
  WHERE durable_facts IS NOT NULL AND durable_facts <> '' AND durable_facts <> '[]'
    AND durable_facts <> 'null';
)sql";

// The engine keeps lock waits as an int; a larger request waits as long as it can.
int clamp_wait(std::int64_t ms) {
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void set_busy_pragma(sqlite::Connection& conn, std::int64_t ms) {
  conn.exec("PRAGMA busy_timeout=" + std::to_string(clamp_wait(ms)));
}

void forget_connection() {
  if (local.db && local.sqlite_vec_connection == local.db->id()) {
    local.sqlite_vec_connection.reset();
  }
  local.db.reset();
  local.db_path.reset();
}

// Switching a rollback-journal database to WAL needs the exclusive lock, and
// the engine answers "database is locked" at once instead of calling the busy
// handler when another connection is switching it at the same moment. So the
// switch itself waits, for as long as the connection's lock wait.
void set_wal_mode(sqlite::Connection& conn, std::int64_t wait) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(clamp_wait(wait));
  for (;;) {
    try {
      conn.exec("PRAGMA journal_mode=WAL");
      return;
    } catch (const sqlite::Error& e) {
      if (!e.is_busy() || std::chrono::steady_clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::unique_ptr<sqlite::Connection> open_configured(const stdfs::path& path, std::int64_t wait) {
  sqlite::OpenOptions options;
  options.busy_timeout_ms = clamp_wait(wait);
  options.no_follow = true;
  auto conn = std::make_unique<sqlite::Connection>(path, options);
  // Any failure from here on destroys `conn`, so the thread keeps nothing.
  set_busy_pragma(*conn, wait);
  conn->exec("PRAGMA foreign_keys=ON");
  set_wal_mode(*conn, wait);
  conn->exec("PRAGMA synchronous=NORMAL");
  // Recall reads the packed vectors of a whole project: mapped, the pages are
  // read in place instead of one system call each through a small cache.
  conn->exec("PRAGMA mmap_size=1073741824");
  detail::init_schema(*conn);
  return conn;
}

// Whether a write-ahead log with content stands beside the database: commits
// of a writer that ended without its last checkpoint (a killed server).
bool has_wal_content(const stdfs::path& path) {
  struct stat st {};
  const std::string wal = path.string() + "-wal";
  return ::lstat(wal.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// The database of a home that cannot be written, opened to read what is
// stored: nothing is migrated, switched or created. An immutable open reads
// the database file alone, so where a write-ahead log holds commits the
// plain read-only open, which reads them too, is tried first.
std::unique_ptr<sqlite::Connection> open_stored(const stdfs::path& path, std::int64_t wait) {
  sqlite::OpenOptions options;
  options.busy_timeout_ms = clamp_wait(wait);
  options.no_follow = true;
  std::unique_ptr<sqlite::Connection> conn;
  if (has_wal_content(path)) {
    options.read_only = true;
    try {
      conn = std::make_unique<sqlite::Connection>(path, options);
      conn->exec("SELECT count(*) FROM sqlite_master");
    } catch (const Error&) {
      conn.reset();  // its shared-memory file can be neither opened nor made
    }
    options.read_only = false;
  }
  if (!conn) {
    options.immutable = true;
    conn = std::make_unique<sqlite::Connection>(path, options);
  }
  conn->exec("PRAGMA foreign_keys=ON");
  conn->exec("PRAGMA mmap_size=1073741824");
  return conn;
}

void init_facts_schema(sqlite::Connection& conn);
void backfill_facts(sqlite::Connection& conn);
void init_tier2_schema(sqlite::Connection& conn);

void init_facts_schema(sqlite::Connection& conn) {
  conn.exec(kVersion2Sql);
  backfill_facts(conn);
}

struct BackfillRow {
  std::string checkpoint_id;
  std::string timestamp;
  std::optional<std::string> durable_facts;
  std::string project_key;
};

void backfill_facts(sqlite::Connection& conn) {
  // Read everything first: the writes below must not disturb the scan.
  std::vector<BackfillRow> rows;
  sqlite::Statement st = conn.prepare(
      "SELECT c.checkpoint_id, c.timestamp, c.durable_facts, s.project_key "
      "FROM checkpoints c JOIN sessions s ON s.session_id = c.session_id "
      "WHERE c.durable_facts IS NOT NULL AND c.durable_facts NOT IN ('', '[]', 'null') "
      "ORDER BY c.timestamp ASC, c.rowid ASC");
  while (st.step()) {
    rows.push_back({st.text(0), st.text(1), st.opt_text(2), st.text(3)});
  }
  for (const BackfillRow& row : rows) {
    detail::record_facts(conn, row.project_key, row.checkpoint_id,
                         detail::decode_structured(row.durable_facts), row.timestamp);
  }
}

void init_tier2_schema(sqlite::Connection& conn) {
  bool has_generated = false;
  bool has_superseded = false;
  sqlite::Statement info = conn.prepare("PRAGMA table_info(facts)");
  while (info.step()) {
    std::string name = info.text("name");
    has_generated = has_generated || name == "is_generated";
    has_superseded = has_superseded || name == "superseded_by";
  }
  if (!has_generated) {
    conn.exec("ALTER TABLE facts ADD COLUMN is_generated INTEGER NOT NULL DEFAULT 0");
  }
  if (!has_superseded) {
    conn.exec(
        "ALTER TABLE facts ADD COLUMN superseded_by TEXT REFERENCES facts(fact_id) "
        "ON DELETE SET NULL");
  }
  conn.exec(kVersion3Sql);
}

std::int64_t read_busy_timeout(sqlite::Connection& conn) {
  auto v = conn.scalar("PRAGMA busy_timeout");
  return v ? sqlite::as_int64(*v).value_or(kDefaultBusyTimeoutMs) : kDefaultBusyTimeoutMs;
}

}  // namespace

namespace detail {

sqlite::Connection& get_db(const json::Json& busy_timeout_ms) {
  std::optional<std::int64_t> wait;
  if (!busy_timeout_ms.is_null()) {
    if (!is_integer(busy_timeout_ms) || integer_value(busy_timeout_ms) < 0) {
      throw InvalidArgument("busy_timeout_ms must be a non-negative integer");
    }
    wait = integer_value(busy_timeout_ms);
  }
  const config::Settings& settings = config::settings();
  settings.ensure_dirs();
  const stdfs::path path = settings.memory_db_file;

  if (local.db && local.db_path != path) forget_connection();
  if (local.db) {
    if (wait) set_busy_pragma(*local.db, *wait);
    return *local.db;
  }

  try {
    prepare_private_db_file(path);
  } catch (const OsError& e) {
    if (!means_unwritable(e) || !fs::is_real_file(path)) throw;
    // A home that cannot be written is read as it stands: every read
    // answers, and a write fails in the engine.
    local.db = open_stored(path, wait.value_or(kDefaultBusyTimeoutMs));
    local.db_path = path;
    return *local.db;
  }
  local.db = open_configured(path, wait.value_or(kDefaultBusyTimeoutMs));
  local.db_path = path;
  harden_db_files(path);
  return *local.db;
}

void close_local_db() {
  if (local.db) local.db->close();
  local.db.reset();
  local.db_path.reset();
  local.sqlite_vec_connection.reset();
}

std::optional<std::uint64_t> sqlite_vec_connection() {
  return local.sqlite_vec_connection;
}

void set_sqlite_vec_connection(const sqlite::Connection& conn) {
  local.sqlite_vec_connection = conn.id();
}

void prepare_private_db_file(const stdfs::path& db_path) {
  // A link in the database's place would put the schema and every session
  // into whatever database it leads to (a dangling one would make one there).
  fs::refuse_linked_file(db_path);
  // A FIFO in the database's place would take SQLite's reads for ever.
  try {
    fs::open_regular(db_path, O_CREAT | O_RDWR | O_NOFOLLOW, 0600);
  } catch (const OsError& e) {
    // Made a link since the look above.
    if (e.code() == ELOOP) fs::refuse_linked_file(db_path);
    throw;
  }
  fs::chmod_quiet(db_path, 0600);
}

void harden_db_files(const stdfs::path& db_path) noexcept {
  const std::string base = db_path.string();
  for (const std::string& p : {base, base + "-wal", base + "-shm"}) {
    // A missing companion is normal; chmod of it simply fails and is ignored.
    fs::chmod_quiet(p, 0600);
  }
}

void init_schema(sqlite::Connection& conn) {
  sqlite::transaction(conn, [&] {
    auto stored = conn.scalar("PRAGMA user_version");
    std::int64_t version = stored ? sqlite::as_int64(*stored).value_or(0) : 0;
    if (version > kSchemaVersion) {
      throw RuntimeError("Session-memory schema " + std::to_string(version) +
                         " is newer than supported version " + std::to_string(kSchemaVersion));
    }
    if (version < 1) conn.exec(kVersion1Sql);
    if (version < 2) init_facts_schema(conn);
    if (version < 3) init_tier2_schema(conn);
    conn.exec(kAccessPathSql);
    ensure_session_activity(conn);
    conn.exec(kPackedVectorSql);
    if (version < kSchemaVersion) {
      conn.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
    }
  });
}

}  // namespace detail

MemoryBusyTimeout::MemoryBusyTimeout(const json::Json& milliseconds) {
  if (!detail::is_integer(milliseconds) || detail::integer_value(milliseconds) < 0) {
    throw InvalidArgument("milliseconds must be a non-negative integer");
  }
  if (local.db) previous_ = read_busy_timeout(*local.db);
  connection_id_ = detail::get_db(milliseconds).id();
}

MemoryBusyTimeout::~MemoryBusyTimeout() {
  // Restore only on the connection the scope set; if it was closed or replaced
  // meanwhile there is nothing left to restore.
  if (!local.db || local.db->id() != connection_id_) return;
  std::string sql = "PRAGMA busy_timeout=" + std::to_string(clamp_wait(previous_));
  try {
    local.db->exec(sql);
  } catch (const sqlite::Error&) {
    // A destructor must not throw; the wait stays as the scope left it.
  }
}

}  // namespace kestrova::memory
