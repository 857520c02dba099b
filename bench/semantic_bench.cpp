// In-process figures for semantic recall: one recall (cue embedding by a fixed
// provider, cache check of the 2000-fact window, packed pass and exact ranking
// in SQLite) over 1 000, 10 000 and 100 000 cached fact embeddings of 768
// dimensions, with the sqlite-vec extension and with the built-in cosine; and
// the first recall that packs 100 000 stored vectors.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <string>

#include "kestrova/base/fs.hpp"
#include "kestrova/base/sqlite.hpp"
#include "kestrova/config.hpp"
#include "kestrova/memory/db.hpp"
#include "kestrova/memory/embeddings.hpp"
#include "kestrova/memory/semantic.hpp"
#include "kestrova/memory/vec.hpp"
#include "kestrova/self.hpp"

namespace {

namespace memory = kestrova::memory;
namespace stdfs = std::filesystem;
using kestrova::json::Json;

constexpr std::size_t kDimensions = 768;

std::string hex_id(long a) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016lx%016lx", a, 7L);
  return buf;
}

memory::Vector random_vector(std::mt19937& rng) {
  std::normal_distribution<double> normal;
  memory::Vector v(kDimensions);
  for (double& x : v) x = normal(rng);
  return v;
}

// The extension beside the program, or beside the build's main executable.
std::optional<stdfs::path> vec_library() {
  stdfs::path exe = kestrova::self::executable_path();
  for (stdfs::path dir = exe.parent_path(); !dir.empty() && dir != dir.root_path();
       dir = dir.parent_path()) {
    if (stdfs::exists(dir / "vec0.so")) return dir / "vec0.so";
  }
  return std::nullopt;
}

// A scratch home whose memory database holds `facts` facts of one project,
// each with a current embedding, built once.
class SemanticHome {
 public:
  explicit SemanticHome(long facts) : dir_("kestrova-semantic-bench-") {
    kestrova::config::EnvMap env{{"KESTROVA_HOME", (dir_.path() / "home").string()},
                                 {"HOME", dir_.path().string()}};
    settings_ = kestrova::config::Settings::from_env(env);
    install(true);
    fill(facts);
  }
  void install(bool extension) const {
    memory::detail::close_local_db();
    kestrova::config::install_settings(settings_);
    if (extension) {
      memory::set_sqlite_vec_library(vec_library());
    } else {
      memory::set_sqlite_vec_library(dir_.path() / "absent" / "vec0.so");
    }
  }
  const memory::Vector& cue() const { return cue_; }

 private:
  void fill(long facts) {
    std::mt19937 rng(42);
    cue_ = random_vector(rng);
    kestrova::sqlite::Connection& db = memory::detail::get_db();
    kestrova::sqlite::transaction(db, [&] {
      auto fact = db.prepare(
          "INSERT INTO facts (fact_id, project_key, text, first_seen, recall_count, "
          "source_count) VALUES (?, 'bench', ?, '2026-01-01T00:00:00+00:00', 0, ?)");
      auto embedding = db.prepare(
          "INSERT INTO fact_embeddings VALUES (?, 'emb', ?, ?, ?, '2026-01-01T00:00:00+00:00')");
      for (long i = 0; i < facts; ++i) {
        std::string id = hex_id(i);
        std::string text = "fact number " + std::to_string(i) + " about the build";
        fact.reset();
        fact.bind_all(id, text, static_cast<std::int64_t>(i % 7));
        fact.run();
        embedding.reset();
        embedding.bind_all(id, static_cast<std::int64_t>(kDimensions),
                           memory::detail::embedding_blob(random_vector(rng)),
                           memory::detail::fact_text_hash(text));
        embedding.run();
      }
    });
  }

  kestrova::fs::TempDir dir_;
  kestrova::config::Settings settings_;
  memory::Vector cue_;
};

SemanticHome& home_for(long facts) {
  static std::map<long, std::unique_ptr<SemanticHome>> homes;
  auto& slot = homes[facts];
  if (!slot) slot = std::make_unique<SemanticHome>(facts);
  return *slot;
}

void recall(benchmark::State& state, bool extension) {
  SemanticHome& home = home_for(state.range(0));
  home.install(extension);
  memory::Embedder fixed = [&](const std::vector<std::string>& texts, const std::string&) {
    return std::vector<memory::Vector>(texts.size(), home.cue());
  };
  // The first recall packs the stored vectors (as on a database written
  // before the packed form existed); BM_RecallFirstNeed measures that apart.
  memory::memory_recall("bench", "how is the build configured", 5, -1.0, "emb", fixed);
  for (auto _ : state) {
    Json r = memory::memory_recall("bench", "how is the build configured", 5, -1.0, "emb", fixed);
    if (r["indexed"] != 0 || r["matches"].size() != 5) state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(r);
  }
}

void BM_RecallSqliteVec(benchmark::State& state) {
  recall(state, true);
}
void BM_RecallBuiltinCosine(benchmark::State& state) {
  recall(state, false);
}

// One recall right after the packed form is dropped: it builds the form from
// the stored rows, then ranks.
void BM_RecallFirstNeed(benchmark::State& state) {
  SemanticHome& home = home_for(state.range(0));
  home.install(true);
  memory::Embedder fixed = [&](const std::vector<std::string>& texts, const std::string&) {
    return std::vector<memory::Vector>(texts.size(), home.cue());
  };
  for (auto _ : state) {
    state.PauseTiming();
    memory::detail::get_db().exec("DELETE FROM fact_vector_groups");
    state.ResumeTiming();
    Json r = memory::memory_recall("bench", "how is the build configured", 5, -1.0, "emb", fixed);
    if (r["matches"].size() != 5) state.SkipWithError("unexpected result");
  }
}

BENCHMARK(BM_RecallSqliteVec)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecallBuiltinCosine)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecallFirstNeed)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
