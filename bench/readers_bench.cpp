// In-process figures for the usage readers: one read of each built-in reader
// against a loopback provider that answers at once, and a usage-aware routing
// decision over the six shipped presets with every reader's reading cached.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "kestrova/base/fs.hpp"
#include "kestrova/base/sqlite.hpp"
#include "kestrova/config.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/dispatch/agents/routing.hpp"
#include "kestrova/dispatch/usage/readers/antigravity.hpp"
#include "kestrova/dispatch/usage/readers/claude.hpp"
#include "kestrova/dispatch/usage/readers/codex.hpp"
#include "kestrova/dispatch/usage/readers/cursor.hpp"
#include "kestrova/dispatch/usage/readers/grok.hpp"
#include "kestrova/dispatch/usage/readers/opencode_go.hpp"
#include "kestrova/dispatch/usage/registry.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace readers = kestrova::dispatch::usage::readers;
namespace usage = kestrova::dispatch::usage;

// A scratch home holding every CLI's login, and a provider on 127.0.0.1.
class ReadersHome {
 public:
  // Everything a reader needs is in place before the constructor returns: login files, settings,
  // presets, routes, then a server already accepting connections. Only this process's installed
  // settings point at the scratch home, as the process environment is left unchanged.
  ReadersHome() : dir_("kestrova-readers-bench-") {
    const stdfs::path home = dir_.path();
    stdfs::create_directories(home / "bin");
    for (const char* bin : {"claude", "codex", "cursor-agent", "grok", "agy", "opencode"})
      kestrova::fs::atomic_write(home / "bin" / bin, "#!/bin/sh\nexit 0\n", {}, 0755);
    write(
        home / ".claude/.credentials.json",
        R"({"claudeAiOauth": {"accessToken": "t", "refreshToken": "r", "expiresAt": 4102444800000}})");
    write(home / ".codex/auth.json", R"({"tokens": {"access_token": "t", "account_id": "a"}})");
    write(home / ".gemini/oauth_creds.json",
          R"({"access_token": "t", "refresh_token": "r", "expiry_date": 4102444800000})");
    write(home / ".grok/auth.json", R"({"a": {"key": "t", "user_id": "u"}})");
    write(home / ".local/share/opencode/auth.json", R"({"opencode-go": {"key": "t"}})");
    // This login lives in an SQLite database rather than a JSON file, so the fixture creates the
    // one table and row itself. SQLite does not create missing directories, hence the step before
    // the open, and the connection is closed before any reader runs.
    const stdfs::path db = home / ".config/Cursor/User/globalStorage/state.vscdb";
    stdfs::create_directories(db.parent_path());
    kestrova::sqlite::Connection c(db);
    c.exec("CREATE TABLE ItemTable (key TEXT, value BLOB)");
    c.run("INSERT INTO ItemTable VALUES ('cursorAuth/accessToken', 't')");
    c.close();

    // PATH holds the stub directory alone, so a lookup through these settings cannot pick up a
    // tool installed on the machine.
    kestrova::config::EnvMap env{{"KESTROVA_HOME", (home / "home").string()},
                                 {"AGENT_DISPATCH_HOME", (home / "dispatch").string()},
                                 {"HOME", home.string()},
                                 {"PATH", (home / "bin").string()}};
    kestrova::config::install_settings(kestrova::config::Settings::from_env(env));
    kestrova::dispatch::detail::set_presets_dir(stdfs::path(KESTROVA_BENCH_PRESETS));

    // Builds a handler that sends the same JSON body whatever the request carries. The body is
    // captured by value because the handler outlives this call: the server keeps it and runs it
    // later on another thread.
    auto answer = [](std::string body) {
      return [body](const httplib::Request&, httplib::Response& r) {
        r.set_content(body, "application/json");
      };
    };
    server_.Get("/api/oauth/usage", answer(R"({"five_hour": {"utilization": 20}})"));
    server_.Get("/backend-api/wham/usage",
                answer(R"({"rate_limit": {"primary_window": {"used_percent": 30}}})"));
    server_.Post("/v1internal:loadCodeAssist", answer(R"({"cloudaicompanionProject": "p"})"));
    // Unlike the bodies that give a percentage used, this one gives the share left, as a fraction:
    // 0.6 remaining corresponds to 40 percent used.
    server_.Post(
        "/v1internal:retrieveUserQuotaSummary",
        answer(R"({"groups": [{"buckets": [{"remainingFraction": 0.6, "window": "5h"}]}]})"));
    server_.Post("/aiserver.v1.DashboardService/GetCurrentPeriodUsage",
                 answer(R"({"planUsage": {"autoPercentUsed": 10, "totalPercentUsed": 20}})"));
    server_.Get("/v1/billing", answer(R"({"config": {"creditUsagePercent": 50}})"));
    server_.Get("/zen/go/v1/usage", answer(R"({"usage": {"rolling": {"percent": 60}}})"));
    // Binding comes before the thread starts, so the port the system picked is already stored when
    // origin() is first called. A free port also lets several runs share one machine.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind() blocks until the server is stopped, so it gets a thread of its own. The
    // constructor then yields until the server reports that it is running, which keeps start-up
    // out of the first read.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  // The order matters: stop() makes the listening call return, and only then can join() finish.
  // Without the join, destroying a thread that is still joinable would end the program through
  // std::terminate.
  ~ReadersHome() {
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Options of reader `Options` pointed at the loopback provider.
  template <class Options>
  Options options() const {
    // Starts from the reader's defaults and changes just what the benchmark needs, so each options
    // type used here must have a loopback_origin member.
    Options o;
    o.loopback_origin = origin();
    // With if constexpr the assignment is dropped for the other types, which therefore compile
    // even without an enabled member.
    if constexpr (std::is_same_v<Options, readers::CursorOptions>) o.enabled = true;
    return o;
  }

 private:
  static void write(const stdfs::path& path, const std::string& text) {
    stdfs::create_directories(path.parent_path());
    kestrova::fs::atomic_write(path, text);
  }
  // Members are destroyed in reverse order, so the directory goes last, after the server and its
  // thread object.
  kestrova::fs::TempDir dir_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// Built on the first call and shared by the benchmarks below, so one server and one set of login
// files serve them all until the program exits.
ReadersHome& readers_home() {
  static ReadersHome home;
  return home;
}

template <class Reader, class Options>
void BM_ReaderRead(benchmark::State& state) {
  // Fetched before the loop, so building the home on first use is not timed.
  ReadersHome& home = readers_home();
  for (auto _ : state) {
    // A new reader is made in each iteration, so the figure covers building the options and the
    // reader as well as the request over loopback.
    auto result = Reader(home.options<Options>()).read();
    // A read that fails early could look fast, so any other status is reported as an error in
    // place of a time, with "?" when the reader gave no reason.
    if (result.status != "available") state.SkipWithError(result.reason.value_or("?").c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ReaderRead<readers::AntigravityOAuthUsageReader, readers::AntigravityOptions>)
    ->Name("usage read: antigravity")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderRead<readers::ClaudeOAuthUsageReader, readers::ClaudeOptions>)
    ->Name("usage read: claude")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderRead<readers::CodexOAuthUsageReader, readers::CodexOptions>)
    ->Name("usage read: codex")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderRead<readers::CursorOAuthUsageReader, readers::CursorOptions>)
    ->Name("usage read: cursor")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderRead<readers::GrokOAuthUsageReader, readers::GrokOptions>)
    ->Name("usage read: grok")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderRead<readers::OpenCodeGoUsageReader, readers::OpenCodeGoOptions>)
    ->Name("usage read: opencode")
    ->Unit(benchmark::kMillisecond);

// The registry's factories, pointed at the loopback provider.
template <class Reader, class Options>
void point_at_loopback(std::string_view name) {
  // The factory runs whenever the registry needs a reader, and takes the server's address from the
  // shared home at that moment. The account scope is set through the CommonOptions base, so one
  // template serves all six types; a missing scope becomes an empty string.
  usage::register_reader(std::string(name), [](const usage::ReaderArgs& args) {
    Options o = readers_home().options<Options>();
    static_cast<readers::CommonOptions&>(o).account_scope = args.value("account_scope", "");
    return std::make_unique<Reader>(o);
  });
}

void BM_RoutingWithSixReadersCached(benchmark::State& state) {
  // Called for its side effects: settings and presets must be installed before an agent is
  // selected.
  readers_home();
  point_at_loopback<readers::AntigravityOAuthUsageReader, readers::AntigravityOptions>(
      readers::antigravity::READER_NAME);
  point_at_loopback<readers::ClaudeOAuthUsageReader, readers::ClaudeOptions>(
      readers::claude::READER_NAME);
  point_at_loopback<readers::CodexOAuthUsageReader, readers::CodexOptions>(
      readers::codex::READER_NAME);
  point_at_loopback<readers::CursorOAuthUsageReader, readers::CursorOptions>(
      readers::cursor::READER_NAME);
  point_at_loopback<readers::GrokOAuthUsageReader, readers::GrokOptions>(
      readers::grok::READER_NAME);
  point_at_loopback<readers::OpenCodeGoUsageReader, readers::OpenCodeGoOptions>(
      readers::opencode_go::READER_NAME);
  kestrova::dispatch::SelectOptions options;
  options.usage_config = usage::UsageConfig{};
  options.usage_config->readers.cursor = true;
  // Ten minutes is far longer than the timed loop normally runs, so the readings taken by the
  // warm-up call can serve all of it.
  options.usage_config->pollingIntervalSeconds = 600;
  options.usage_aware = true;
  // Answers "ok" for every adapter, so no real login check enters the decision or its time.
  options.login_state = [](const kestrova::dispatch::AdapterConfig&, const std::string&) {
    return std::optional<std::string>("ok");
  };
  kestrova::dispatch::select_agent("Fix the failing test in the parser",
                                   options);  // fills the cache
  for (auto _ : state) {
    auto decision = kestrova::dispatch::select_agent("Fix the failing test in the parser", options);
    benchmark::DoNotOptimize(decision);
  }
  // Placed after the loop, so the clean-up is not part of the figure.
  usage::detail::reset_readers();
}
BENCHMARK(BM_RoutingWithSixReadersCached)
    ->Name("routing with six readers cached")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
