#include "kestrova/base/sqlite.hpp"

#include <sqlite3.h>

#include <atomic>
#include <climits>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>

#include "kestrova/base/text.hpp"

namespace kestrova::sqlite {

namespace {

// `path` as a file: URI that opens it immutable; every byte but the
// unreserved ones and "/" is percent-encoded, so no name is read as a query.
std::string immutable_uri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 15];
    }
  }
  return uri + "?immutable=1";
}

std::atomic<std::uint64_t> next_connection_id{1};

// For a damaged file, which file it is and what the user can do about it:
// SQLite's own message names neither.
std::string with_damaged_file(std::string message, sqlite3* db, int rc) {
  const int primary = rc & 0xff;
  const char* file = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
  if ((primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) && file != nullptr && *file != '\0') {
    message += " (" + text::repr(std::string(file)) +
               "); restore it from a backup, or move it aside to start a new one";
  }
  return message;
}

std::string message_of(sqlite3* db, int rc) {
  std::string message = sqlite3_errstr(rc);
  if (db != nullptr) {
    const char* msg = sqlite3_errmsg(db);
    if (msg != nullptr && *msg != '\0') message = msg;
  }
  return with_damaged_file(std::move(message), db, rc);
}

Value column_value(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(st, i);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
      int n = sqlite3_column_bytes(st, i);
      return Blob{p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(n))};
    }
    default:
      return std::monostate{};
  }
}

Value argument_value(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_value_int64(v));
    case SQLITE_FLOAT:
      return sqlite3_value_double(v);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      return std::string(p, static_cast<std::size_t>(sqlite3_value_bytes(v)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
      int n = sqlite3_value_bytes(v);
      return Blob{p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(n))};
    }
    default:
      return std::monostate{};
  }
}

void set_result(sqlite3_context* ctx, const Value& v) {
  struct Visitor {
    sqlite3_context* ctx;
    void operator()(std::monostate) const { sqlite3_result_null(ctx); }
    void operator()(std::int64_t i) const { sqlite3_result_int64(ctx, i); }
    void operator()(double d) const { sqlite3_result_double(ctx, d); }
    void operator()(const std::string& s) const {
      sqlite3_result_text64(ctx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    void operator()(const Blob& b) const {
      sqlite3_result_blob64(ctx, b.bytes.data(), b.bytes.size(), SQLITE_TRANSIENT);
    }
  };
  std::visit(Visitor{ctx}, v);
}

void call_scalar(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* fn = static_cast<ScalarFunction*>(sqlite3_user_data(ctx));
  std::vector<Value> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(argument_value(argv[i]));
  // An exception must not cross the engine's C frames: it becomes the
  // statement's error, which the caller then sees as an `Error`.
  try {
    set_result(ctx, (*fn)(args));
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

void destroy_scalar(void* p) {
  delete static_cast<ScalarFunction*>(p);
}

}  // namespace

// --- Error ---------------------------------------------------------------

Error::Error(const std::string& message, int code) : RuntimeError(message), code_(code) {}

bool Error::is_busy() const noexcept {
  return primary_code() == SQLITE_BUSY || primary_code() == SQLITE_LOCKED;
}

const char* Error::kind_name() const noexcept {
  switch (primary_code()) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
      return "IntegrityError";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
      return "DatabaseError";
    case SQLITE_TOOBIG:
      return "DataError";
    default:
      return "OperationalError";
  }
}

std::optional<std::int64_t> as_int64(const Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  return std::nullopt;
}

std::optional<std::string> as_text(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

// --- Statement -------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

void Statement::fail(int rc) const {
  throw Error(message_of(db_, rc), rc);
}

Statement& Statement::bind(int index, std::nullptr_t) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}

Statement& Statement::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  int rc =
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}

Statement& Statement::bind(int index, const Blob& value) {
  int rc =
      sqlite3_bind_blob64(stmt_, index, value.bytes.data(), value.bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}

Statement& Statement::bind(int index, const Value& value) {
  return std::visit(
      [&](const auto& v) -> Statement& {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return bind(index, nullptr);
        } else {
          return bind(index, v);
        }
      },
      value);
}

int Statement::parameter_index(std::string_view name) const {
  std::string n(name);
  int index = sqlite3_bind_parameter_index(stmt_, n.c_str());
  if (index == 0) throw Error("no such parameter: " + n, SQLITE_RANGE);
  return index;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(rc);
}

int Statement::run() {
  while (step()) {
  }
  return sqlite3_changes(db_);
}

void Statement::reset() {
  sqlite3_reset(stmt_);
}

void Statement::clear_bindings() {
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

std::string Statement::column_name(int index) const {
  const char* n = sqlite3_column_name(stmt_, index);
  return n == nullptr ? std::string() : std::string(n);
}

int Statement::column_index(std::string_view name) const {
  int count = sqlite3_column_count(stmt_);
  for (int i = 0; i < count; ++i) {
    const char* n = sqlite3_column_name(stmt_, i);
    if (n != nullptr && name == n) return i;
  }
  throw Error("no such column: " + std::string(name), SQLITE_RANGE);
}

bool Statement::is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

std::int64_t Statement::int64(int index) const {
  return sqlite3_column_int64(stmt_, index);
}

double Statement::real(int index) const {
  return sqlite3_column_double(stmt_, index);
}

std::string Statement::text(int index) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (p == nullptr) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

std::optional<std::string> Statement::opt_text(int index) const {
  if (is_null(index)) return std::nullopt;
  return text(index);
}

std::optional<std::int64_t> Statement::opt_int64(int index) const {
  if (is_null(index)) return std::nullopt;
  return int64(index);
}

Blob Statement::blob(int index) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  return Blob{p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(n))};
}

std::string_view Statement::blob_view(int index) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  return p == nullptr ? std::string_view() : std::string_view(p, static_cast<std::size_t>(n));
}

std::string_view Statement::text_view(int index) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (p == nullptr) return {};
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

Value Statement::value(int index) const {
  return column_value(stmt_, index);
}

// --- Statement cache -------------------------------------------------------

namespace detail {

// Idle compiled statements of one connection, by SQL text.
struct StatementCache {
  std::unordered_map<std::string, std::vector<Statement>> idle;
};

}  // namespace detail

CachedStatement::~CachedStatement() {
  if (stmt_.handle() == nullptr) return;
  std::shared_ptr<detail::StatementCache> cache = cache_.lock();
  if (!cache) return;  // the connection closed meanwhile; the statement finalises itself
  // The error of the last step, if any, was already reported by step().
  sqlite3_reset(stmt_.handle());
  sqlite3_clear_bindings(stmt_.handle());
  try {
    cache->idle[sql_].push_back(std::move(stmt_));
  } catch (const std::bad_alloc&) {
    // Out of memory while caching: the statement is simply finalised instead.
  }
}

CachedStatement Connection::cached(std::string_view sql) {
  checked();
  if (!cache_) cache_ = std::make_shared<detail::StatementCache>();
  std::string key(sql);
  auto it = cache_->idle.find(key);
  if (it != cache_->idle.end() && !it->second.empty()) {
    Statement st = std::move(it->second.back());
    it->second.pop_back();
    return CachedStatement(cache_, std::move(key), std::move(st));
  }
  Statement st = prepare(sql);
  return CachedStatement(cache_, std::move(key), std::move(st));
}

// --- Connection ------------------------------------------------------------

Connection::Connection(const stdfs::path& path, const OpenOptions& options) : path_(path.string()) {
  int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
  std::string name = path_;
  if (options.immutable) {
    flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
    name = immutable_uri(path_);
  }
  if (options.no_follow) flags |= SQLITE_OPEN_NOFOLLOW;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = message_of(db, rc);
    sqlite3_close_v2(db);
    throw Error(msg, rc);
  }
  db_ = db;
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, options.busy_timeout_ms);
  id_ = next_connection_id.fetch_add(1);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      id_(std::exchange(other.id_, 0)),
      path_(std::move(other.path_)),
      cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    id_ = std::exchange(other.id_, 0);
    path_ = std::move(other.path_);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() {
  close();
}

void Connection::close() noexcept {
  // Idle cached statements finalise here; leases still out see the cache gone
  // and finalise theirs when they end.
  cache_.reset();
  if (db_ != nullptr) {
    // close_v2 defers the real close until every statement is finalised, so a
    // statement that outlives its connection cannot crash the engine.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

sqlite3* Connection::checked() const {
  if (db_ == nullptr) throw Error("Cannot operate on a closed database.", SQLITE_MISUSE);
  return db_;
}

void Connection::fail(int rc) const {
  throw Error(message_of(db_, rc), rc);
}

void Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(checked(), text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err != nullptr ? with_damaged_file(err, db_, rc) : message_of(db_, rc);
    sqlite3_free(err);
    throw Error(msg, sqlite3_extended_errcode(db_));
  }
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(checked(), sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    fail(rc);
  }
  return Statement(db_, st);
}

int Connection::changes() const {
  return sqlite3_changes(checked());
}

bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(checked()) == 0;
}

void Connection::set_busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(checked(), milliseconds);
  if (rc != SQLITE_OK) fail(rc);
}

void Connection::create_function(const std::string& name, int nargs, bool deterministic,
                                 ScalarFunction fn) {
  auto holder = std::make_unique<ScalarFunction>(std::move(fn));
  int flags = SQLITE_UTF8 | (deterministic ? SQLITE_DETERMINISTIC : 0);
  // On failure the engine calls the destructor itself, so the holder is
  // released before the call either way.
  int rc = sqlite3_create_function_v2(checked(), name.c_str(), nargs, flags, holder.release(),
                                      call_scalar, nullptr, nullptr, destroy_scalar);
  if (rc != SQLITE_OK) fail(rc);
}

void Connection::enable_load_extension(bool on) {
  int rc = sqlite3_db_config(checked(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, on ? 1 : 0, nullptr);
  if (rc != SQLITE_OK) fail(rc);
}

void Connection::load_extension(const stdfs::path& path, const std::string& entry_point) {
  char* err = nullptr;
  std::string p = path.string();
  int rc = sqlite3_load_extension(checked(), p.c_str(),
                                  entry_point.empty() ? nullptr : entry_point.c_str(), &err);
  if (rc != SQLITE_OK) {
    std::string msg = err != nullptr ? std::string(err) : message_of(db_, rc);
    sqlite3_free(err);
    throw Error(msg, rc);
  }
}

// --- TransactionGuard --------------------------------------------------------

TransactionGuard::TransactionGuard(Connection& conn, TransactionMode mode) : conn_(conn) {
  conn_.exec(mode == TransactionMode::Immediate   ? "BEGIN IMMEDIATE"
             : mode == TransactionMode::Exclusive ? "BEGIN EXCLUSIVE"
                                                  : "BEGIN");
}

TransactionGuard::~TransactionGuard() {
  if (!open_ || !conn_.is_open() || !conn_.in_transaction()) return;
  // Best effort while unwinding; the error that ended the scope is reported.
  sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void TransactionGuard::commit() {
  conn_.exec("COMMIT");
  open_ = false;
}

void TransactionGuard::rollback() {
  open_ = false;
  if (conn_.in_transaction()) conn_.exec("ROLLBACK");
}

}  // namespace kestrova::sqlite
