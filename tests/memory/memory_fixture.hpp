// A temporary home with the memory store's settings installed, helpers to
// build databases of older schema versions directly, and a refusal reader.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/sqlite.hpp"
#include "kestrova/memory/db.hpp"
#include "support/temp_home.hpp"

namespace kestrova::memory::testing {

// The message of the InvalidArgument `fn` raises, or "<no error>".
template <class F>
std::string error_of(F&& fn) {
  try {
    fn();
  } catch (const InvalidArgument& e) {
    return e.what();
  }
  return "<no error>";
}

class MemoryTest : public kestrova::testing::HomeTest {
 protected:
  ~MemoryTest() override { detail::close_local_db(); }

  stdfs::path db_path() const { return home_path() / "session_memory.db"; }
  stdfs::path home_path() const { return const_cast<MemoryTest*>(this)->home().home(); }

  // A separate raw connection to the memory database (no migration).
  sqlite::Connection raw(int busy_ms = 5000) const {
    stdfs::create_directories(home_path());
    sqlite::OpenOptions o;
    o.busy_timeout_ms = busy_ms;
    return sqlite::Connection(db_path(), o);
  }

  // One integer result of `sql` on a raw connection.
  std::int64_t count(const std::string& sql) const {
    sqlite::Connection c = raw();
    return sqlite::as_int64(c.scalar(sql).value()).value();
  }
};

}  // namespace kestrova::memory::testing
