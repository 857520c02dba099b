#include "kestrova/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/numbers.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/env.hpp"

namespace kestrova::config {

namespace {

// Integer and Number settings: an empty value takes the default text, and the
// conversion's own error (no range check) stops construction.
long long int_env(const EnvMap& env, std::string_view name, std::string_view fallback) {
  std::string value = env_value(env, name);
  return numbers::parse_int(value.empty() ? fallback : std::string_view(value));
}

double float_env(const EnvMap& env, std::string_view name, std::string_view fallback) {
  std::string value = env_value(env, name);
  return numbers::parse_float(value.empty() ? fallback : std::string_view(value));
}

double model_timeout_env(const EnvMap& env) {
  constexpr std::string_view name = "KESTROVA_MEMORY_MODEL_TIMEOUT";
  std::string value = env_value(env, name);
  auto parsed = numbers::try_parse_float(value.empty() ? std::string_view("60") : value);
  if (!parsed) throw InvalidArgument(std::string(name) + " must be a number");
  // NaN fails both comparisons and so lands here too.
  if (!(*parsed > 0 && *parsed <= 300)) {
    throw InvalidArgument(std::string(name) + " must be greater than 0 and at most 300");
  }
  return *parsed;
}

std::string worker_id_env(const EnvMap& env) {
  std::string id = env_value(env, "KESTROVA_WORKER_ID");
  if (!id.empty()) return id;
  // The machine names are taken raw: set at all is enough, even empty.
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    if (auto it = env.find(name); it != env.end()) return it->second;
  }
  return "laptop-worker";
}

std::vector<std::string> allowed_repos_env(const EnvMap& env) {
  std::string raw;
  for (const char* name : {"KESTROVA_WORKER_ALLOWED_ROOTS", "KESTROVA_WORKER_ALLOWED_REPOS",
                           "KESTROVA_ALLOWED_REPOS"}) {
    raw = env_value(env, name);
    if (!raw.empty()) break;
  }
  std::vector<std::string> out;
  std::string piece;
  auto flush = [&] {
    std::string item = text::strip(piece);
    if (!item.empty()) out.push_back(std::move(item));
    piece.clear();
  };
  for (char c : raw) {
    if (c == ',' || c == ';') {
      flush();
    } else {
      piece += c;
    }
  }
  flush();
  return out;
}

struct Installed {
  std::mutex mutex;
  // Read without the mutex once set: the record never changes after install.
  std::atomic<const Settings*> current{nullptr};
  // Every record ever installed stays alive, so references handed out earlier
  // never dangle when a test installs another.
  std::vector<std::unique_ptr<Settings>> records;
};

Installed& installed() {
  static Installed state;
  return state;
}

}  // namespace

// Declared in home.cpp: forgets which homes had their full permission walk.
void reset_permission_walk();

std::string env_value(const EnvMap& env, std::string_view name, std::string_view fallback) {
  return env::env_get(env, name, fallback);
}

const std::vector<std::pair<std::string, std::string>>& remote_env_defaults() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"KESTROVA_SSH_HOST", ""},
      {"KESTROVA_REMOTE_ROOT", ""},
      {"KESTROVA_REMOTE_ENV_FILE", "config/parlowen.env"},
      {"KESTROVA_REMOTE_WRITE_SCRIPT", "tools/parlowen_fact.py"},
      {"KESTROVA_REMOTE_CONSOLIDATE_SCRIPT", "tools/parlowen_consolidate.py"},
      {"KESTROVA_REMOTE_TRUTH_SUBDIR", "compiled-truth"},
  };
  return table;
}

const std::vector<std::string>& remote_env_vars() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& [name, value] : remote_env_defaults()) out.push_back(name);
    out.emplace_back("KESTROVA_SSH_BIN");
    out.emplace_back("KESTROVA_SSH_TIMEOUT");
    return out;
  }();
  return names;
}

std::string remote_env(const EnvMap& env, std::string_view name) {
  for (const auto& [var, fallback] : remote_env_defaults()) {
    if (var == name) return env_value(env, name, fallback);
  }
  throw InvalidArgument("not a remote setting: " + std::string(name));
}

double positive_float_env(const EnvMap& env, std::string_view name, std::string_view fallback) {
  std::string value = env_value(env, name);
  auto parsed = numbers::try_parse_float(value.empty() ? fallback : std::string_view(value));
  if (!parsed) throw InvalidArgument(std::string(name) + " must be a number");
  if (!std::isfinite(*parsed) || *parsed <= 0) {
    throw InvalidArgument(std::string(name) + " must be greater than 0");
  }
  return *parsed;
}

bool env_bool(const EnvMap& env, std::string_view name, bool fallback) {
  std::string value = env_value(env, name);
  if (value.empty()) return fallback;
  // Only ASCII letters can spell the accepted words, so ASCII lower-casing
  // decides exactly as full lower-casing would.
  std::string lowered = text::ascii_lower(value);
  if (lowered == "1" || lowered == "true" || lowered == "yes" || lowered == "on") return true;
  if (lowered == "0" || lowered == "false" || lowered == "no" || lowered == "off") return false;
  throw InvalidArgument(std::string(name) + " must be true or false");
}

stdfs::path user_home(const EnvMap& env) {
  if (auto it = env.find("HOME"); it != env.end()) return it->second;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "/";
}

stdfs::path expand_user(const EnvMap& env, std::string_view path) {
  if (path == "~") return user_home(env);
  if (path.size() >= 2 && path[0] == '~' && path[1] == '/') {
    std::string home = user_home(env).string();
    // "~/x" under a home of "/" must not become "//x".
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (home == "/") return stdfs::path(std::string(path.substr(1)));
    return stdfs::path(home + std::string(path.substr(1)));
  }
  return stdfs::path(std::string(path));
}

stdfs::path default_home(const EnvMap& env) {
  std::string value = env_value(env, "KESTROVA_HOME");
  if (!value.empty()) return expand_user(env, value);
  return user_home(env) / ".kestrova";
}

stdfs::path default_home() {
  return default_home(env::process_environment());
}

Settings Settings::from_env(const EnvMap& env) {
  Settings s;
  s.home = default_home(env);
  s.state_file = s.home / "local-state.json";
  s.audit_file = s.home / "local-audit.jsonl";
  s.offline_queue_file = s.home / "offline_queue.jsonl";
  s.spool_dir = s.home / "spools";
  s.dead_letter_file = s.home / "dead_letter.jsonl";
  s.compiled_truth_dir = s.home / "compiled-truth";
  s.lock_dir = s.home / ".locks";
  s.events_file = s.home / "events.jsonl";
  s.subscriptions_file = s.home / "subscriptions.json";
  s.orchestration_file = s.home / "orchestration.json";
  s.memory_db_file = s.home / "session_memory.db";
  s.memory_model_url = env_value(env, "KESTROVA_MEMORY_MODEL_URL", kDefaultMemoryModelUrl);
  s.memory_embedding_model = env_value(env, "KESTROVA_MEMORY_EMBEDDING_MODEL");
  s.memory_consolidation_model = env_value(env, "KESTROVA_MEMORY_CONSOLIDATION_MODEL");
  s.memory_model_timeout_seconds = model_timeout_env(env);
  s.ssh_host = remote_env(env, "KESTROVA_SSH_HOST");
  s.remote_root = remote_env(env, "KESTROVA_REMOTE_ROOT");
  s.remote_env_file = remote_env(env, "KESTROVA_REMOTE_ENV_FILE");
  s.remote_write_script = remote_env(env, "KESTROVA_REMOTE_WRITE_SCRIPT");
  s.remote_consolidate_script = remote_env(env, "KESTROVA_REMOTE_CONSOLIDATE_SCRIPT");
  s.remote_truth_subdir = remote_env(env, "KESTROVA_REMOTE_TRUTH_SUBDIR");
  s.ssh_bin = env_value(env, "KESTROVA_SSH_BIN");
  s.ssh_connect_timeout = int_env(env, "KESTROVA_SSH_TIMEOUT", "10");
  s.focus_stale_seconds = int_env(env, "KESTROVA_FOCUS_STALE_SECS", "7200");
  s.remote_cache_ttl_seconds = float_env(env, "KESTROVA_REMOTE_CACHE_TTL", "30");
  s.lock_timeout_seconds = float_env(env, "KESTROVA_LOCK_TIMEOUT", "5");
  s.queue_lock_timeout_seconds = positive_float_env(env, "KESTROVA_QUEUE_LOCK_TIMEOUT", "30");
  s.lock_contention_backoff_base_seconds =
      positive_float_env(env, "KESTROVA_LOCK_CONTENTION_BACKOFF_BASE", "0.01");
  s.lock_contention_backoff_max_seconds =
      positive_float_env(env, "KESTROVA_LOCK_CONTENTION_BACKOFF_MAX", "0.25");
  s.lock_stale_seconds = float_env(env, "KESTROVA_LOCK_STALE_SECS", "60");
  s.worker_id = worker_id_env(env);
  s.worker_poll_seconds = int_env(env, "KESTROVA_WORKER_POLL_SECS", "30");
  s.worker_claim_stale_seconds = int_env(env, "KESTROVA_WORKER_CLAIM_STALE_SECS", "300");
  s.worker_allow_orchestrator = env_bool(env, "KESTROVA_WORKER_ALLOW_ORCHESTRATOR", false);
  if (s.worker_poll_seconds < 1 || s.worker_claim_stale_seconds < 1) {
    throw InvalidArgument("Worker poll and stale intervals must be at least 1 second.");
  }
  s.allowed_repos = allowed_repos_env(env);
  s.claude_oauth_client_id = text::strip(env_value(env, "KESTROVA_CLAUDE_OAUTH_CLIENT_ID"));
  if (s.claude_oauth_client_id.empty()) s.claude_oauth_client_id = kDefaultClaudeOAuthClientId;
  s.env = env;
  return s;
}

const Settings& settings() {
  Installed& state = installed();
  if (const Settings* current = state.current.load(std::memory_order_acquire)) return *current;
  std::lock_guard<std::mutex> guard(state.mutex);
  if (const Settings* current = state.current.load(std::memory_order_acquire)) return *current;
  state.records.push_back(
      std::make_unique<Settings>(Settings::from_env(env::process_environment())));
  state.current.store(state.records.back().get(), std::memory_order_release);
  return *state.records.back();
}

void install_settings(Settings s) {
  Installed& state = installed();
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    state.records.push_back(std::make_unique<Settings>(std::move(s)));
    state.current.store(state.records.back().get(), std::memory_order_release);
  }
  reset_permission_walk();
}

const EnvMap& environment() {
  return settings().env;
}

}  // namespace kestrova::config
