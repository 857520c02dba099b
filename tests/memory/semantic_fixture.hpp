// A temporary home with the memory store, helpers that put facts in it
// directly, a fixed-vector embedding provider that records its calls, and a
// refusal reader.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/sqlite.hpp"
#include "kestrova/memory/db.hpp"
#include "kestrova/memory/models_client.hpp"
#include "kestrova/memory/vec.hpp"
#include "support/temp_home.hpp"

namespace kestrova::memory::testing {

// The message of the InvalidArgument `call` raises, or "(accepted)".
inline std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const InvalidArgument& e) {
    return e.what();
  }
  return "(accepted)";
}

// The real extension library, built beside the program.
inline stdfs::path vec0_library() {
  return stdfs::path(KESTROVA_BINARY_DIR) / "vec0.so";
}

// Maps texts to fixed vectors; an unknown text gets `fallback`. Records every
// call's texts.
struct FixedEmbedder {
  std::map<std::string, Vector> vectors;
  Vector fallback = {0.0, 0.0, 1.0};
  std::vector<std::vector<std::string>> calls;
  // Runs before each answer (to fail, or to change the database meanwhile).
  std::function<void(std::size_t call)> before_answer;

  Embedder provider() {
    return [this](const std::vector<std::string>& texts, const std::string&) {
      calls.push_back(texts);
      if (before_answer) before_answer(calls.size());
      std::vector<Vector> out;
      for (const std::string& t : texts) {
        auto found = vectors.find(t);
        out.push_back(found != vectors.end() ? found->second : fallback);
      }
      return out;
    };
  }
  std::size_t texts_sent() const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c.size();
    return n;
  }
};

// Which distance function the test runs with.
enum class VecPath { extension, builtin };

class SemanticTest : public kestrova::testing::HomeTest {
 protected:
  explicit SemanticTest(VecPath path = VecPath::extension) { use(path); }
  ~SemanticTest() override {
    detail::close_local_db();
    reset_sqlite_vec_library();
  }

  // The extension from its absolute path, or a library that is not there (the
  // engine refuses the load and the built-in function takes its place).
  void use(VecPath path) {
    detail::close_local_db();
    set_sqlite_vec_library(path == VecPath::extension ? vec0_library()
                                                      : home().root() / "no-such-dir" / "vec0.so");
  }

  sqlite::Connection& db() { return detail::get_db(); }

  // Inserts a live fact of `project` and returns its id.
  std::string add_fact(const std::string& text, const std::string& project = "proj",
                       std::int64_t recall_count = 0, std::int64_t source_count = 1,
                       bool generated = false) {
    std::string id = ids::uuid4_hex();
    db().run(
        "INSERT INTO facts (fact_id, project_key, text, first_seen, recall_count, "
        "source_count, is_generated) VALUES (?, ?, ?, ?, ?, ?, ?)",
        id, project, text, "2026-01-01T00:00:00+00:00", recall_count, source_count,
        static_cast<std::int64_t>(generated ? 1 : 0));
    return id;
  }

  // A session and checkpoint row for provenance links.
  std::string add_checkpoint(const std::string& project = "proj") {
    std::string session = ids::uuid4_hex();
    std::string checkpoint = ids::uuid4_hex();
    db().run(
        "INSERT INTO sessions (session_id, project_key, agent, started_at, status) "
        "VALUES (?, ?, 'codex', '2026-01-01T00:00:00+00:00', 'active')",
        session, project);
    db().run(
        "INSERT INTO checkpoints (checkpoint_id, session_id, timestamp) "
        "VALUES (?, ?, '2026-01-01T00:00:00+00:00')",
        checkpoint, session);
    return checkpoint;
  }
  void link(const std::string& fact_id, const std::string& checkpoint_id) {
    db().run("INSERT INTO fact_sources (fact_id, checkpoint_id) VALUES (?, ?)", fact_id,
             checkpoint_id);
  }

  std::int64_t count(const std::string& sql) {
    return sqlite::as_int64(db().scalar(sql).value()).value_or(-1);
  }
  std::optional<std::string> text_of(const std::string& sql, const std::string& param) {
    auto v = db().scalar(sql, param);
    if (!v) return std::nullopt;
    return sqlite::as_text(*v);
  }
};

// Runs a test body once with each distance function.
class BothVecPaths : public SemanticTest, public ::testing::WithParamInterface<VecPath> {
 protected:
  BothVecPaths() : SemanticTest(GetParam()) {}
};

inline std::string vec_path_name(const ::testing::TestParamInfo<VecPath>& info) {
  return info.param == VecPath::extension ? "sqlite_vec" : "builtin";
}

}  // namespace kestrova::memory::testing
