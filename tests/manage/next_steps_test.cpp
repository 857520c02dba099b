// The texts a new machine meets first, through the real binary: each names
// the step that clears it (a host CLI to install, setup to run, a file to
// remove on undo, the model address that did not answer).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrova/base/text.hpp"
#include "support/harness.hpp"
#include "support/mcp_client.hpp"

namespace kestrova::testing {
namespace {

const std::string kHosts =
    "Claude Code, Codex, the Cursor agent, Grok, Antigravity, OpenCode or Gemini CLI";

// A loopback port that refuses connections while the object lives: bound,
// never listening.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

class NextSteps : public HomeTest {
 protected:
  NextSteps() : HomeTest(TempHomeOptions{{{"KESTROVA_NO_UPDATE_CHECK", "1"}}}) {
    home().set_env("PATH", home().bin_dir().string());
  }
  // A durable fact of `project`, kept the way an agent keeps one: recall asks
  // the model only for a project that has facts.
  static void add_fact(const TempHome& home, const std::string& project) {
    McpClient client(home.env());
    client.initialize();
    const json::Json started = client.call_ok("session", {{"action", "start"},
                                                          {"agent_name", "demo"},
                                                          {"project_key", project},
                                                          {"goal", "have a fact"}});
    client.call_ok("session", {{"action", "checkpoint"},
                               {"agent_name", "demo"},
                               {"session_id", started["session_id"]},
                               {"durable_facts", {"The parser reads JSON"}}});
  }
  // The two CLIs whose host entries live in files, so neither setup nor
  // doctor needs them to answer anything.
  static void install_file_hosts(const FakeCli& fakes) {
    fakes.write("cursor-agent", "exit 0\n");
    fakes.write("opencode", "exit 0\n");
  }
};

TEST_F(NextSteps, EachTextNamesWhatToDoNext) {
  struct Case {
    const char* what;
    bool hosts;  // a Cursor agent and OpenCode on PATH
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> shown;   // whole lines of the output; {user} is the user's home
    std::vector<std::string> absent;  // texts it must not hold
  };
  RefusingPort refusing;
  const std::vector<Case> cases = {
      {"setup without any host CLI",
       false,
       {"setup"},
       {},
       {"No host CLI was found on PATH: install one first (" + kHosts +
        "), then run kestrova setup again."},
       {"Restart configured CLIs"}},
      {"a dry run of it",
       false,
       {"setup", "--dry-run"},
       {},
       {"No host CLI was found on PATH: install one first (" + kHosts +
            "), then run kestrova setup again.",
        "No policy or CLI configuration was changed."},
       {}},
      {"setup that creates the host files",
       true,
       {"setup"},
       {},
       {"  created  {user}/.cursor/mcp.json (no file was there before: to undo, remove it)",
        "  created  {user}/.config/opencode/opencode.jsonc (no file was there before: to undo, "
        "remove it)",
        "Restart configured CLIs so they load Kestrova and its orchestration instructions."},
       {"No host CLI was found"}},
      {"doctor on a machine without host or agent CLIs",
       false,
       {"doctor", "--no-probe"},
       {},
       {"  issue    No supported CLI has Kestrova configured.",
        "  next     install a host CLI (" + kHosts + "), then run kestrova setup",
        "  issue    No dispatch worker CLI is available on PATH.",
        "  next     install an agent CLI Kestrova can run (codex, claude, cursor-agent, grok, agy "
        "or opencode) on PATH, or add yours with kestrova register --name NAME --bin PROGRAM"},
       {}},
      {"doctor with host CLIs that are not set up",
       true,
       {"doctor", "--no-probe"},
       {},
       {"  issue    No supported CLI has Kestrova configured.",
        "  next     run kestrova setup, then restart your host CLIs"},
       {"No dispatch worker CLI"}},
      {"recall without a model server",
       false,
       {"memory", "recall", "--project", "git-0", "--query", "parser"},
       {{"KESTROVA_MEMORY_MODEL_URL", refusing.url()},
        {"KESTROVA_MEMORY_EMBEDDING_MODEL", "embedder"}},
       {"Error: Local memory model is unavailable at " + refusing.url()},
       {}},
      {"the dashboard's help",
       false,
       {"dashboard", "--help"},
       {},
       {"  --no-open             Serve without opening a browser (the address is printed "
        "either way)"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome fresh(TempHomeOptions{{{"KESTROVA_NO_UPDATE_CHECK", "1"}}});
    // Only the CLIs a case puts there, whatever this machine has installed.
    fresh.set_env("PATH", fresh.bin_dir().string());
    if (c.hosts) install_file_hosts(FakeCli());
    if (c.args.front() == "memory") add_fact(fresh, "git-0");
    BinaryOptions options;
    options.env = fresh.env_with(c.env);
    const BinaryResult r = run_binary("kestrova", c.args, options);
    EXPECT_FALSE(r.timed_out) << r;
    const std::string both = "\n" + r.out + r.err;
    for (std::string line : c.shown) {
      line = text::replace_all(line, "{user}", fresh.user_home().string());
      EXPECT_NE(both.find("\n" + line + "\n"), std::string::npos) << line << "\n" << r;
    }
    for (const std::string& text : c.absent)
      EXPECT_EQ(both.find(text), std::string::npos) << text << "\n" << r;
  }
}

// The created files are named by the run that created them only: a second
// run finds them there and names none.
TEST_F(NextSteps, OnlyTheRunThatCreatesAFileNamesIt) {
  install_file_hosts(FakeCli());
  const BinaryResult first = run_binary("kestrova", {"setup"});
  ASSERT_TRUE(first.ok()) << first;
  EXPECT_NE(first.out.find("  created  "), std::string::npos) << first;
  const BinaryResult again = run_binary("kestrova", {"setup", "--force"});
  ASSERT_TRUE(again.ok()) << again;
  EXPECT_EQ(again.out.find("  created  "), std::string::npos) << again;
}

}  // namespace
}  // namespace kestrova::testing
