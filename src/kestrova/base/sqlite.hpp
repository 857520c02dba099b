// A small RAII layer over the system SQLite: connections, prepared statements
// with bound values, transactions and user-defined scalar functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "kestrova/base/errors.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kestrova::sqlite {

namespace stdfs = std::filesystem;

// An error reported by the engine (busy, locked, constraint, I/O, SQL errors).
// The message is the engine's own text ("database is locked"); `code()` is the
// extended result code. `kind_name()` names the family the way reports show it.
class Error : public kestrova::RuntimeError {
 public:
  Error(const std::string& message, int code);
  int code() const noexcept { return code_; }
  // The primary result code (the low byte of the extended code).
  int primary_code() const noexcept { return code_ & 0xff; }
  // True for SQLITE_BUSY and SQLITE_LOCKED: another connection held a lock past the wait.
  bool is_busy() const noexcept;
  const char* kind_name() const noexcept override;

 private:
  int code_;
};

// A blob value, bytes as they are stored.
struct Blob {
  std::string bytes;
};

// One SQL value as the engine types it.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

// A scalar function: the argument values in, one value out. Throwing a
// kestrova::Error makes the calling statement fail with its message.
using ScalarFunction = std::function<Value(const std::vector<Value>& args)>;

class Connection;

// A prepared statement. Parameters are bound by 1-based index or by name
// (":name", "@name", "$name", "?NNN" as written in the SQL); columns are read
// by 0-based index or by name. Values are always bound, never spliced into SQL.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binding. Text is bound as UTF-8 text; a disengaged optional binds NULL.
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  Statement& bind(int index, const Blob& value);
  Statement& bind(int index, const Value& value);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  template <class T>
  Statement& bind(std::string_view name, const T& value) {
    return bind(parameter_index(name), value);
  }
  // Binds `values` to parameters 1, 2, ... in order.
  template <class... Ts>
  Statement& bind_all(const Ts&... values) {
    int index = 0;
    (bind(++index, values), ...);
    return *this;
  }
  // The 1-based index of a named parameter; fails when the SQL has no such name.
  int parameter_index(std::string_view name) const;

  // Runs the statement up to its next row: true when a row is ready, false when
  // the statement is done. Engine errors throw `Error`.
  bool step();
  // Steps until done and returns the rows changed by the last insert, update or delete.
  int run();
  // Makes the statement ready to run again; bindings stay unless cleared.
  void reset();
  void clear_bindings();

  // Columns of the current row.
  int column_count() const;
  std::string column_name(int index) const;
  // The 0-based index of a result column by name; fails when there is none.
  int column_index(std::string_view name) const;

  bool is_null(int index) const;
  std::int64_t int64(int index) const;
  double real(int index) const;
  std::string text(int index) const;
  std::optional<std::string> opt_text(int index) const;
  std::optional<std::int64_t> opt_int64(int index) const;
  Blob blob(int index) const;
  // The bytes of a blob (or text) column without copying them; valid until
  // the statement steps, resets or reads the column as another type.
  std::string_view blob_view(int index) const;
  // text() without the copy, valid as long as blob_view's.
  std::string_view text_view(int index) const;
  Value value(int index) const;

  bool is_null(std::string_view name) const { return is_null(column_index(name)); }
  std::int64_t int64(std::string_view name) const { return int64(column_index(name)); }
  double real(std::string_view name) const { return real(column_index(name)); }
  std::string text(std::string_view name) const { return text(column_index(name)); }
  std::optional<std::string> opt_text(std::string_view name) const {
    return opt_text(column_index(name));
  }
  std::optional<std::int64_t> opt_int64(std::string_view name) const {
    return opt_int64(column_index(name));
  }
  Blob blob(std::string_view name) const { return blob(column_index(name)); }
  Value value(std::string_view name) const { return value(column_index(name)); }

  sqlite3_stmt* handle() const noexcept { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
  [[noreturn]] void fail(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

namespace detail {
struct StatementCache;
}

// A statement lent by its connection's cache (`Connection::cached`). Use it as
// a Statement through `*` and `->`; when the lease ends the statement is
// reset, its bindings cleared, and it goes back to the cache for the next
// caller with the same SQL. A lease that outlives its connection finalises it.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept = default;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& operator*() noexcept { return stmt_; }
  const Statement& operator*() const noexcept { return stmt_; }
  Statement* operator->() noexcept { return &stmt_; }
  const Statement* operator->() const noexcept { return &stmt_; }

 private:
  friend class Connection;
  CachedStatement(std::weak_ptr<detail::StatementCache> cache, std::string sql, Statement stmt)
      : cache_(std::move(cache)), sql_(std::move(sql)), stmt_(std::move(stmt)) {}

  std::weak_ptr<detail::StatementCache> cache_;
  std::string sql_;
  Statement stmt_;
};

struct OpenOptions {
  bool create = true;  // create the file when it does not exist
  bool read_only = false;
  // Read the file as it stands (SQLite's `immutable`): no locks and no
  // journal files are made, for a database that nothing can change while it
  // is read (a medium that cannot be written). Implies `read_only`.
  bool immutable = false;
  int busy_timeout_ms = 5000;  // lock wait of the new connection
  bool no_follow = false;      // refuse a symbolic link at the database's path
};

// One open database connection. Used by one thread at a time. Every
// connection gets a process-unique `id()`, never reused after it closes.
class Connection {
 public:
  // Opens `path`; engine failures throw `Error`.
  explicit Connection(const stdfs::path& path, const OpenOptions& options = {});
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements that take no parameters (DDL, PRAGMA, BEGIN/COMMIT).
  void exec(std::string_view sql);
  // Compiles one statement.
  Statement prepare(std::string_view sql);
  // The statement for `sql`, compiled on first use and kept by this connection
  // for later calls; several leases of the same SQL may be out at once. For
  // statements run often with constant SQL text.
  CachedStatement cached(std::string_view sql);
  // prepare(sql), binds `values` in order and runs it to the end; returns changes().
  template <class... Ts>
  int run(std::string_view sql, const Ts&... values) {
    Statement st = prepare(sql);
    st.bind_all(values...);
    return st.run();
  }
  // The first column of the first row of `sql` (bound with `values`), or none without a row.
  template <class... Ts>
  std::optional<Value> scalar(std::string_view sql, const Ts&... values) {
    Statement st = prepare(sql);
    st.bind_all(values...);
    if (!st.step()) return std::nullopt;
    return st.value(0);
  }

  // Rows changed by the most recent insert, update or delete.
  int changes() const;
  // True while an explicit transaction is open.
  bool in_transaction() const;
  // Sets the engine's lock wait for this connection.
  void set_busy_timeout(int milliseconds);

  // Registers a scalar SQL function `name` of `nargs` arguments (-1: any).
  void create_function(const std::string& name, int nargs, bool deterministic, ScalarFunction fn);
  // Switches loading of extensions through the C interface on or off.
  void enable_load_extension(bool on);
  // Loads the extension at `path` with its entry point (empty: the default).
  void load_extension(const stdfs::path& path, const std::string& entry_point = {});

  // Closes the connection now; later use fails. Closing twice is harmless.
  void close() noexcept;
  bool is_open() const noexcept { return db_ != nullptr; }
  std::uint64_t id() const noexcept { return id_; }
  sqlite3* handle() const noexcept { return db_; }
  const std::string& path() const noexcept { return path_; }

 private:
  [[noreturn]] void fail(int rc) const;
  sqlite3* checked() const;

  sqlite3* db_ = nullptr;
  std::uint64_t id_ = 0;
  std::string path_;
  std::shared_ptr<detail::StatementCache> cache_;
};

enum class TransactionMode { Deferred, Immediate, Exclusive };

// An open transaction that rolls back unless committed. The destructor's
// rollback is quiet, so the error that unwinds the scope is the one reported.
class TransactionGuard {
 public:
  explicit TransactionGuard(Connection& conn, TransactionMode mode = TransactionMode::Immediate);
  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;
  ~TransactionGuard();

  void commit();
  // Rolls back now; an engine error of the rollback throws.
  void rollback();

 private:
  Connection& conn_;
  bool open_ = true;
};

// Runs `fn` inside BEGIN <mode> ... COMMIT. A failure of BEGIN propagates as is;
// any error after it rolls back first and then propagates (an error of the
// rollback itself takes its place). A transaction the engine has already
// rolled back by itself is not rolled back a second time.
template <class F>
decltype(auto) transaction(Connection& conn, F&& fn,
                           TransactionMode mode = TransactionMode::Immediate) {
  conn.exec(mode == TransactionMode::Immediate   ? "BEGIN IMMEDIATE"
            : mode == TransactionMode::Exclusive ? "BEGIN EXCLUSIVE"
                                                 : "BEGIN");
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      fn();
      conn.exec("COMMIT");
    } else {
      decltype(auto) result = fn();
      conn.exec("COMMIT");
      return result;
    }
  } catch (...) {
    // Not a swallow: the error is always rethrown after the rollback.
    if (conn.in_transaction()) conn.exec("ROLLBACK");
    throw;
  }
}

// Reads a Value as an integer (integers only), text or double, or none for NULL.
std::optional<std::int64_t> as_int64(const Value& v);
std::optional<std::string> as_text(const Value& v);

}  // namespace kestrova::sqlite
