// In-process figure for the approval inspection: checkpoint_approval_status
// over the six hosts on realistic files (a 20 KB settings.json, a 200-line
// config.toml), as every status and doctor call runs it.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "kestrova/base/fs.hpp"
#include "kestrova/config.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/hosts/approval.hpp"
#include "kestrova/hosts/onboarding.hpp"
#include "kestrova/hosts/roster.hpp"

namespace {

namespace stdfs = std::filesystem;

class HostsHome {
 public:
  HostsHome() : dir_("kestrova-hosts-bench-") {
    const stdfs::path home = dir_.path();
    std::string allow;
    for (int i = 0; i < 400; ++i)
      allow += "      \"Bash(tool-" + std::to_string(i) + " --flag:*)\",\n";
    const std::string settings =
        "{\n  \"model\": \"opus\",\n  \"permissions\": {\n    \"deny\": [\"Bash(rm:*)\"],\n"
        "    \"allow\": [\n" +
        allow + "      \"mcp__kestrova__session\"\n    ]\n  }\n}\n";
    std::string toml = "model = \"gpt-5\"\n";
    for (int i = 0; i < 48; ++i)
      toml += "\n[mcp_servers.s" + std::to_string(i) + "]\ncommand = \"server-" +
              std::to_string(i) + "\"\nargs = [\"--port\", \"" + std::to_string(9000 + i) +
              "\"] # local\n";
    toml +=
        "\n[mcp_servers.kestrova]\ncommand = \"kestrova\"\n[mcp_servers.kestrova.tools.session]\n"
        "approval_mode = \"approve\"\n[permission]\nrules = [{ action = \"allow\", tool = "
        "\"MCPTool\", pattern = "
        "\"kestrova__session\" }]\n";
    write(home / ".claude/settings.json", settings);
    write(home / ".cursor/cli-config.json", settings);
    write(home / ".gemini/antigravity-cli/settings.json", settings);
    write(home / ".config/opencode/opencode.json",
          "{\"permission\": {\"kestrova_session\": \"allow\"}}");
    write(home / ".codex/config.toml", toml);
    write(home / ".grok/config.toml", toml);
  }
  const stdfs::path& path() const { return dir_.path(); }

 private:
  static void write(const stdfs::path& path, const std::string& text) {
    stdfs::create_directories(path.parent_path());
    kestrova::fs::atomic_write(path, text);
  }
  kestrova::fs::TempDir dir_;
};

void BM_CheckpointApprovalStatusSixHosts(benchmark::State& state) {
  static HostsHome home;
  for (auto _ : state)
    for (const std::string& host : kestrova::hosts::checkpoint_approval_hosts())
      benchmark::DoNotOptimize(kestrova::hosts::checkpoint_approval_status(host, home.path()));
}
BENCHMARK(BM_CheckpointApprovalStatusSixHosts)->Unit(benchmark::kMicrosecond);

// Doctor's own work without starting any CLI, and against six fake hosts that
// answer at once (their listings overlap four at a time).
class DoctorHome {
 public:
  DoctorHome() : dir_("kestrova-doctor-bench-") {
    const stdfs::path root = dir_.path();
    stdfs::create_directories(root / "bin");
    for (const char* bin : {"codex", "claude", "agy", "grok", "cursor-agent", "opencode"})
      kestrova::fs::atomic_write(root / "bin" / bin, "#!/bin/sh\necho 'kestrova: k'\n", {}, 0755);
    kestrova::config::EnvMap env{{"KESTROVA_HOME", (root / "home").string()},
                                 {"AGENT_DISPATCH_HOME", (root / "dispatch").string()},
                                 {"HOME", (root / "user").string()},
                                 {"KESTROVA_NO_UPDATE_CHECK", "1"},
                                 {"PATH", (root / "bin").string()}};
    kestrova::config::install_settings(kestrova::config::Settings::from_env(env));
    kestrova::dispatch::detail::set_presets_dir(stdfs::path(KESTROVA_BENCH_PRESETS));
    options_.user_home = root / "user";
    options_.cwd = root;
    options_.resolver = [bin =
                             root / "bin"](const std::string& name) -> std::optional<std::string> {
      if (stdfs::exists(bin / name)) return (bin / name).string();
      return std::nullopt;
    };
  }
  const stdfs::path& root() const { return dir_.path(); }
  kestrova::hosts::DoctorOptions options(bool probe) const {
    kestrova::hosts::DoctorOptions o = options_;
    o.probe_hosts = probe;
    return o;
  }

 private:
  kestrova::fs::TempDir dir_;
  kestrova::hosts::DoctorOptions options_;
};

void BM_DoctorNoProbe(benchmark::State& state) {
  static DoctorHome home;
  for (auto _ : state) benchmark::DoNotOptimize(kestrova::hosts::doctor(home.options(false)));
}
BENCHMARK(BM_DoctorNoProbe)->Unit(benchmark::kMillisecond);

void BM_DoctorSixFakeHosts(benchmark::State& state) {
  static DoctorHome home;
  for (auto _ : state) benchmark::DoNotOptimize(kestrova::hosts::doctor(home.options(true)));
}
BENCHMARK(BM_DoctorSixFakeHosts)->Unit(benchmark::kMillisecond);

// Ten user entries over the presets in `root`'s dispatch home; half of their
// programs are on its PATH.
void add_user_roster(const stdfs::path& root) {
  std::string agents;
  for (int i = 0; i < 10; ++i) {
    const std::string name = "user-agent-" + std::to_string(i);
    agents += std::string(i ? ",\n" : "") + "    {\"name\": \"" + name + "\", \"bin\": \"" + name +
              "\", \"capabilities\": [\"general\", \"coding\"], " +
              "\"capabilityWeights\": {\"coding\": 80}, \"routingPriority\": 40}";
    if (i % 2 == 0)
      kestrova::fs::atomic_write(root / "bin" / name, "#!/bin/sh\nexit 0\n", {}, 0755);
  }
  stdfs::create_directories(root / "dispatch");
  kestrova::fs::atomic_write(root / "dispatch" / "agents.json",
                             "{\n  \"agents\": [\n" + agents + "\n  ]\n}\n");
}

// The roster rows as the MCP agent list and `kestrova-dispatch agents` ask
// for them on every call: probing off, the six presets and ten user entries.
// That path starts no process (one PATH lookup per adapter); target <= 1 ms.
void BM_DescribeAgentsNoProbe(benchmark::State& state) {
  static DoctorHome home;
  static const bool seeded = (add_user_roster(home.root()), true);
  benchmark::DoNotOptimize(seeded);
  for (auto _ : state)
    benchmark::DoNotOptimize(kestrova::hosts::describe_agents({.probe_hosts = false}));
}
BENCHMARK(BM_DescribeAgentsNoProbe)->Unit(benchmark::kMicrosecond);

}  // namespace
