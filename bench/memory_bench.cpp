// In-process figures for session memory: a session's write path (start, three
// checkpoints, end) and a bootstrap with the default budget, on databases of
// 1 000 to 1 000 000 sessions of one project with 10 checkpoints each. Beside
// the 1 000 000 sit two more projects, whose bootstraps must not pay for the
// big one: 10 000 sessions without durable facts, and 20 sessions. A home of
// its own holds one project of 1 000 000 sessions of which only 150 have
// durable facts: a class that never fills.
//
// The projects past 20 000 sessions, with histories written through the
// memory API as the hooks write them (start, two checkpoints, end; durable
// facts in a few sessions, so that class never fills): "old", 25 000 sessions
// older than a big active project of 1 000 to 1 000 000 sessions; and beside
// the 1 000 000 one, "cliff", 20 001 sessions newer than all of them. With
// KESTROVA_BENCH_HOOK_REPO naming a git repository, "cliff" takes the key the
// Codex hook gives that repository, so a hook started there meets it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "kestrova/base/fs.hpp"
#include "kestrova/base/sqlite.hpp"
#include "kestrova/config.hpp"
#include "kestrova/dispatch/runner/memory_lifecycle.hpp"
#include "kestrova/memory/bootstrap.hpp"
#include "kestrova/memory/db.hpp"
#include "kestrova/memory/sessions.hpp"

namespace {

namespace memory = kestrova::memory;
using kestrova::json::Json;

std::string hex_id(long a, long b) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016lx%016lx", a, b);
  return buf;
}

// A scratch home whose memory database holds `sessions` sessions, built once.
class MemoryHome {
 public:
  enum class Shape { kMain, kRareDurableFacts, kOlderThanActive };

  MemoryHome(long sessions, Shape shape) : dir_("kestrova-memory-bench-") {
    kestrova::config::EnvMap env{{"KESTROVA_HOME", (dir_.path() / "home").string()},
                                 {"HOME", dir_.path().string()}};
    settings_ = kestrova::config::Settings::from_env(env);
    install();
    // Building 1 000 000 sessions takes minutes; with KESTROVA_BENCH_CACHE
    // set to a directory, each database is built once and copied from there.
    const char* cache_dir = std::getenv("KESTROVA_BENCH_CACHE");
    std::filesystem::path cached;
    if (cache_dir != nullptr && *cache_dir != '\0') {
      cached = std::filesystem::path(cache_dir) /
               ("memory-" + std::to_string(static_cast<int>(shape)) + "-" +
                std::to_string(sessions) + shape_suffix(shape) + "-v1.sqlite");
      if (std::filesystem::exists(cached)) {
        memory::detail::close_local_db();
        std::filesystem::create_directories(settings_.memory_db_file.parent_path());
        std::filesystem::copy_file(cached, settings_.memory_db_file);
        return;
      }
    }
    if (shape == Shape::kRareDurableFacts) {
      fill_rare_durable(sessions);
    } else if (shape == Shape::kOlderThanActive) {
      add_sessions("old", 25'000, 150);
      add_sessions("active", sessions, 10);
      if (sessions >= 1'000'000) add_sessions(cliff_key(), 20'001, 150);
    } else {
      fill(sessions);
      if (sessions >= 1'000'000) fill_beside();
    }
    if (!cached.empty()) {
      // A checkpointed copy under a temporary name, renamed once whole.
      memory::detail::get_db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
      memory::detail::close_local_db();
      std::filesystem::create_directories(cached.parent_path());
      const std::filesystem::path part = cached.string() + ".part";
      std::filesystem::copy_file(settings_.memory_db_file, part,
                                 std::filesystem::copy_options::overwrite_existing);
      std::filesystem::rename(part, cached);
    }
  }
  // The key of the project past 20 000 sessions beside the 1 000 000: the
  // one the hooks give KESTROVA_BENCH_HOOK_REPO, else a plain name.
  static std::string cliff_key() {
    const char* repo = std::getenv("KESTROVA_BENCH_HOOK_REPO");
    if (repo == nullptr || *repo == '\0') return "cliff";
    std::optional<std::string> key = kestrova::dispatch::infer_git_project_key(repo, 10.0);
    return key ? *key : "cliff";
  }
  // Makes this home the one the memory store uses, on a fresh connection.
  void install() const {
    memory::detail::close_local_db();
    kestrova::config::install_settings(settings_);
  }

 private:
  // Rows written directly: the fixture is about the size of history, not
  // about the write path, which has its own figure.
  static void fill(long sessions) {
    kestrova::sqlite::Connection& db = memory::detail::get_db();
    kestrova::sqlite::transaction(db, [&] {
      auto session = db.prepare(
          "INSERT INTO sessions VALUES (?, 'bench', 'codex', '/w', 'main', ?, 'completed', ?, ?)");
      auto checkpoint = db.prepare(
          "INSERT INTO checkpoints (checkpoint_id, session_id, timestamp, status, decisions, "
          "pending, blockers, durable_facts) VALUES (?, ?, ?, 'ok', '[\"kept the API\"]', ?, ?, "
          "?)");
      for (long i = 0; i < sessions; ++i) {
        const std::string sid = hex_id(i, 0);
        const std::string day = "2026-01-01T00:00:00." + std::to_string(100000 + i % 900000);
        session.reset();
        session.bind_all(sid, "goal " + std::to_string(i), day + "+00:00", day + "+00:00");
        session.run();
        for (long j = 1; j <= 10; ++j) {
          checkpoint.reset();
          checkpoint.bind_all(
              hex_id(i, j), sid, day + "+00:00",
              i % 7 == 0 ? std::optional<std::string>("[\"review\"]") : std::nullopt,
              std::optional<std::string>(),
              i % 10 == 0 && j == 1
                  ? std::optional<std::string>("[\"fact " + std::to_string(i % 40) + "\"]")
                  : std::nullopt);
          checkpoint.run();
        }
      }
    });
  }

  // Projects "nodurable" (10 000 sessions, one checkpoint each, every
  // seventh with a pending item, no durable facts) and "few" (20 sessions, two
  // checkpoints each, a few with durable facts); their times interleave with
  // the big project's.
  static void fill_beside() {
    kestrova::sqlite::Connection& db = memory::detail::get_db();
    kestrova::sqlite::transaction(db, [&] {
      auto session = db.prepare(
          "INSERT INTO sessions VALUES (?, ?, 'codex', '/w', 'main', ?, 'completed', ?, ?)");
      auto checkpoint = db.prepare(
          "INSERT INTO checkpoints (checkpoint_id, session_id, timestamp, status, decisions, "
          "pending, durable_facts) VALUES (?, ?, ?, 'ok', '[\"kept the API\"]', ?, ?)");
      auto add = [&](const char* project, long n, long checkpoints, long spread) {
        for (long i = 0; i < n; ++i) {
          const std::string sid = std::string(project) + "-" + hex_id(i, 0);
          const std::string day =
              "2026-01-01T00:00:00." + std::to_string(100000 + (i * spread) % 900000);
          session.reset();
          session.bind_all(sid, project, "goal " + std::to_string(i), day + "+00:00",
                           day + "+00:00");
          session.run();
          for (long j = 1; j <= checkpoints; ++j) {
            const bool durable = std::string(project) == "few" && i % 5 == 0 && j == 1;
            checkpoint.reset();
            checkpoint.bind_all(
                sid + "-" + std::to_string(j), sid, day + "+00:00",
                i % 7 == 0 ? std::optional<std::string>("[\"review\"]") : std::nullopt,
                durable ? std::optional<std::string>("[\"few fact\"]") : std::nullopt);
            checkpoint.run();
          }
        }
      };
      add("nodurable", 10'000, 1, 89);
      add("few", 20, 2, 44'987);
    });
  }

  // The cached database of the shape with the hook's project also names
  // that project, whose key follows the repository.
  static std::string shape_suffix(Shape shape) {
    return shape == Shape::kOlderThanActive ? "-" + cliff_key() : std::string();
  }

  // `n` sessions of `project` as a hook-driven agent leaves them: started,
  // a working checkpoint (every seventh with a pending item), a finishing
  // one (durable facts in one session of `durable_every`), ended.
  static void add_sessions(const std::string& project, long n, long durable_every) {
    for (long i = 0; i < n; ++i) {
      std::string sid = memory::session_start({.project_key = project,
                                               .agent = "codex",
                                               .workspace = "/w",
                                               .goal = "task " + std::to_string(i)});
      memory::memory_checkpoint({.session_id = sid,
                                 .status = "working",
                                 .decisions = Json::array({"kept the API"}),
                                 .files_changed = Json::array({"src/a.cpp"}),
                                 .pending = i % 7 == 0 ? Json::array({"review"}) : Json(nullptr)});
      const std::string fact = project.substr(0, 8) + " fact " + std::to_string(i);
      memory::memory_checkpoint(
          {.session_id = sid,
           .status = "done",
           .durable_facts = i % durable_every == 3 ? Json::array({fact}) : Json(nullptr)});
      memory::session_end(sid);
    }
  }

  // Project "rare": one checkpoint per session, every seventh with a pending
  // item, and durable facts in only 150 sessions spread over the history.
  static void fill_rare_durable(long sessions) {
    kestrova::sqlite::Connection& db = memory::detail::get_db();
    kestrova::sqlite::transaction(db, [&] {
      auto session = db.prepare(
          "INSERT INTO sessions VALUES (?, 'rare', 'codex', '/w', 'main', ?, 'completed', ?, ?)");
      auto checkpoint = db.prepare(
          "INSERT INTO checkpoints (checkpoint_id, session_id, timestamp, status, decisions, "
          "pending, durable_facts) VALUES (?, ?, ?, 'ok', '[\"kept the API\"]', ?, ?)");
      const long durable_every = sessions / 150;
      for (long i = 0; i < sessions; ++i) {
        const std::string sid = hex_id(i, 0);
        const std::string day = "2026-01-01T00:00:00." + std::to_string(100000 + i % 900000);
        session.reset();
        session.bind_all(sid, "goal " + std::to_string(i), day + "+00:00", day + "+00:00");
        session.run();
        checkpoint.reset();
        checkpoint.bind_all(
            hex_id(i, 1), sid, day + "+00:00",
            i % 7 == 0 ? std::optional<std::string>("[\"review\"]") : std::nullopt,
            i % durable_every == 3
                ? std::optional<std::string>("[\"rare fact " + std::to_string(i) + "\"]")
                : std::nullopt);
        checkpoint.run();
      }
    });
  }

  kestrova::fs::TempDir dir_;
  kestrova::config::Settings settings_;
};

MemoryHome& home_of(long sessions, MemoryHome::Shape shape = MemoryHome::Shape::kMain) {
  static std::map<std::pair<long, MemoryHome::Shape>, std::unique_ptr<MemoryHome>> homes;
  auto& slot = homes[{sessions, shape}];
  if (!slot) slot = std::make_unique<MemoryHome>(sessions, shape);
  slot->install();
  return *slot;
}

void BM_MemorySessionLifecycle(benchmark::State& state) {
  home_of(state.range(0));
  for (auto _ : state) {
    std::string sid = memory::session_start({.project_key = "bench", .agent = "codex"});
    for (int i = 0; i < 3; ++i) {
      memory::memory_checkpoint({.session_id = sid,
                                 .status = "working",
                                 .files_changed = Json::array({"src/a.cpp"}),
                                 .durable_facts = Json::array({"bench fact"})});
    }
    memory::session_end(sid);
  }
}
BENCHMARK(BM_MemorySessionLifecycle)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_MemoryBootstrap(benchmark::State& state) {
  home_of(state.range(0));
  for (auto _ : state) {
    Json result = memory::memory_bootstrap("bench");
    benchmark::DoNotOptimize(result["bootstraps"].size());
  }
}
BENCHMARK(BM_MemoryBootstrap)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);

// The two small projects beside the 1 000 000 sessions of the big one.
void bootstrap_beside(benchmark::State& state, const char* project) {
  home_of(state.range(0));
  for (auto _ : state) {
    Json result = memory::memory_bootstrap(project);
    benchmark::DoNotOptimize(result["bootstraps"].size());
  }
}
void BM_MemoryBootstrapNoDurableFacts(benchmark::State& state) {
  bootstrap_beside(state, "nodurable");
}
BENCHMARK(BM_MemoryBootstrapNoDurableFacts)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
void BM_MemoryBootstrapFewSessions(benchmark::State& state) {
  bootstrap_beside(state, "few");
}
BENCHMARK(BM_MemoryBootstrapFewSessions)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// One project of 1 000 000 sessions whose durable-fact class never fills.
void BM_MemoryBootstrapRareDurableFacts(benchmark::State& state) {
  home_of(state.range(0), MemoryHome::Shape::kRareDurableFacts);
  for (auto _ : state) {
    Json result = memory::memory_bootstrap("rare");
    benchmark::DoNotOptimize(result["bootstraps"].size());
  }
}
BENCHMARK(BM_MemoryBootstrapRareDurableFacts)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The project of 25 000 sessions older than a big active one, beside 1 000
// to 1 000 000 sessions; and the one of 20 001 beside the 1 000 000.
void BM_MemoryBootstrapOlderThanActive(benchmark::State& state) {
  home_of(state.range(0), MemoryHome::Shape::kOlderThanActive);
  memory::detail::get_db();  // an older database is brought up to date before timing
  for (auto _ : state) {
    Json result = memory::memory_bootstrap("old");
    benchmark::DoNotOptimize(result["bootstraps"].size());
  }
}
BENCHMARK(BM_MemoryBootstrapOlderThanActive)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);
void BM_MemoryBootstrapPast20000Sessions(benchmark::State& state) {
  home_of(state.range(0), MemoryHome::Shape::kOlderThanActive);
  memory::detail::get_db();
  const std::string key = MemoryHome::cliff_key();  // asks git: not part of the figure
  for (auto _ : state) {
    Json result = memory::memory_bootstrap(key);
    benchmark::DoNotOptimize(result["bootstraps"].size());
  }
}
BENCHMARK(BM_MemoryBootstrapPast20000Sessions)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// A hook's view: a fresh connection (open, settings, schema check) each time.
void BM_MemoryFreshOpen(benchmark::State& state) {
  home_of(state.range(0));
  for (auto _ : state) {
    memory::detail::close_local_db();
    benchmark::DoNotOptimize(memory::detail::get_db().id());
  }
}
BENCHMARK(BM_MemoryFreshOpen)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace
