// The memory database: one connection per thread, its settings, the owner-only
// files and the versioned schema with its migration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "kestrova/base/json.hpp"
#include "kestrova/base/sqlite.hpp"

namespace kestrova::memory {

namespace stdfs = std::filesystem;

// The schema version written and accepted.
inline constexpr int kSchemaVersion = 3;
// The largest `limit` of a listing.
inline constexpr int kMaxListLimit = 500;
// The lock wait of a connection when the caller names none.
inline constexpr int kDefaultBusyTimeoutMs = 5000;

namespace detail {

// The calling thread's connection to `settings().memory_db_file`, opened,
// configured and migrated on first use and kept for the life of the thread.
// `busy_timeout_ms` (a non-negative JSON integer, null for none) sets the lock
// wait, also on a connection already open; it stays in force afterwards.
// Fails with InvalidArgument "busy_timeout_ms must be a non-negative integer",
// RuntimeError for a schema newer than ours, OsError or sqlite::Error.
sqlite::Connection& get_db(const json::Json& busy_timeout_ms = nullptr);

// Closes the thread's connection, if any, and forgets it.
void close_local_db();

// The connection on which the vector distance function was installed on this
// thread (a connection id), none when none; cleared whenever the thread's
// connection closes or is replaced.
std::optional<std::uint64_t> sqlite_vec_connection();
void set_sqlite_vec_connection(const sqlite::Connection& conn);

// Creates `db_path` owner-only (0600) when it does not exist; fails with OsError.
void prepare_private_db_file(const stdfs::path& db_path);
// Sets 0600 on `db_path` and its "-wal" and "-shm" files where they exist.
void harden_db_files(const stdfs::path& db_path) noexcept;
// Brings the database behind `conn` to version 3 in one write transaction.
void init_schema(sqlite::Connection& conn);

}  // namespace detail

// A scope that bounds lock waits on the thread's connection to `milliseconds`
// (opening the connection if needed) and restores the previous wait when it
// ends. Fails on entry with InvalidArgument "milliseconds must be a
// non-negative integer" or whatever `get_db` raises.
class MemoryBusyTimeout {
 public:
  explicit MemoryBusyTimeout(const json::Json& milliseconds);
  ~MemoryBusyTimeout();
  MemoryBusyTimeout(const MemoryBusyTimeout&) = delete;
  MemoryBusyTimeout& operator=(const MemoryBusyTimeout&) = delete;

 private:
  std::int64_t previous_ = kDefaultBusyTimeoutMs;
  std::uint64_t connection_id_ = 0;
};

}  // namespace kestrova::memory
