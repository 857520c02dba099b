// A FIFO where one of the homes' files belongs, met by the real binary: the
// command that opens the file ends (answering, or failing with its message)
// instead of waiting for ever for a writer that never comes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrova/base/fs.hpp"
#include "support/harness.hpp"

namespace kestrova::testing {
namespace {

class PlantedFifo : public HomeTest {
 protected:
  // A short lock time-out, so that a lock that cannot be had fails quickly.
  PlantedFifo() : HomeTest(TempHomeOptions{{{"KESTROVA_LOCK_TIMEOUT", "2"}}}) {}
  void SetUp() override {
    cli_.print("fake-agent", "done\n");
    home().write("dispatch/agents.json",
                 R"({"agents": [{"name": "fake", "bin": "fake-agent", "input": "stdin"}]})");
    const BinaryResult run =
        run_binary("kestrova-dispatch", {"run", "fake", "first", "--memory-mode", "off"});
    ASSERT_TRUE(run.ok()) << run;
  }
  FakeCli cli_;
};

TEST_F(PlantedFifo, EveryCommandThatOpensTheFileEndsInsteadOfWaiting) {
  struct Case {
    const char* file;  // below the test root
    const char* program;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"home/events.jsonl", "kestrova", {"fleet"}},
      {"home/events.jsonl.outcome-index", "kestrova", {"fleet"}},
      {"home/decision-holds.json", "kestrova", {"fleet"}},
      {"home/supervision-inbox.json", "kestrova", {"fleet"}},
      {"home/orchestration.json", "kestrova", {"config"}},
      {"home/session_memory.db", "kestrova", {"memory", "stats"}},
      {"dispatch/agents.json", "kestrova-dispatch", {"agents"}},
      {"home/events.jsonl", "kestrova-dispatch", {"run", "fake", "next", "--memory-mode", "off"}},
      {"home/events.jsonl.seq",
       "kestrova-dispatch",
       {"run", "fake", "next", "--memory-mode", "off"}},
      {"home/.locks/events.lock",
       "kestrova-dispatch",
       {"run", "fake", "next", "--memory-mode", "off"}},
  };
  for (const Case& c : cases) {
    const stdfs::path path = home().root() / c.file;
    stdfs::path kept = path.string() + ".kept";
    const bool existed = fs::exists_nofollow(path);
    if (existed) stdfs::rename(path, kept);
    stdfs::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << c.file;
    BinaryOptions options;
    options.timeout = std::chrono::seconds(90);
    const BinaryResult r = run_binary(c.program, c.args, options);
    EXPECT_FALSE(r.timed_out) << c.file << ": " << r;
    EXPECT_GE(r.exit_code, 0) << c.file << ": " << r;
    // What the FIFO stood for is put back for the next case, unless the
    // command replaced it with a file of its own.
    if (!fs::is_real_file(path)) {
      stdfs::remove(path);
      if (existed) stdfs::rename(kept, path);
    } else if (existed) {
      stdfs::remove(kept);
    }
  }
}

// The page of a running dashboard at `port`, read within a minute; "" when
// nothing came.
std::string dashboard_page(int port) {
  fs::Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "";
  const std::string request = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(sock.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return "";
  std::string page;
  char buf[8192];
  for (pollfd p{sock.get(), POLLIN, 0}; ::poll(&p, 1, 60'000) == 1;) {
    const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    page.append(buf, static_cast<std::size_t>(n));
  }
  return page;
}

// The dashboard reads the outcome index for every page it serves.
TEST_F(PlantedFifo, TheDashboardServesItsPageWithAFifoInPlaceOfTheOutcomeIndex) {
  ASSERT_EQ(::mkfifo((home().home() / "events.jsonl.outcome-index").c_str(), 0600), 0);
  BinaryProcess dashboard =
      BinaryProcess::start("kestrova", {"dashboard", "--port", "0", "--no-open"});
  int port = 0;
  for (int i = 0; i < 20 && port == 0; ++i) {
    const std::optional<std::string> line = dashboard.read_line(std::chrono::seconds(3));
    if (!line) continue;
    const std::size_t at = line->find("http://127.0.0.1:");
    if (at != std::string::npos) port = std::stoi(line->substr(at + 17));
  }
  ASSERT_NE(port, 0) << "the dashboard did not say where it serves";
  EXPECT_EQ(dashboard_page(port).rfind("HTTP/1.", 0), 0u);
  // The page was made through the index, which took the FIFO's place.
  EXPECT_TRUE(fs::is_real_file(home().home() / "events.jsonl.outcome-index"));
}

}  // namespace
}  // namespace kestrova::testing
