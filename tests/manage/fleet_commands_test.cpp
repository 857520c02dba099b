// The fleet and dashboard commands over a stand-in dashboard server that
// binds a real loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova/base/errors.hpp"
#include "kestrova/coordination/decision_holds.hpp"
#include "manage_fixture.hpp"
#include "support/binary.hpp"
#include "support/binary_process.hpp"

namespace kestrova::manage {
namespace {

using testing::run_main;
namespace stdfs = std::filesystem;

class SocketServer : public DashboardServer {
 public:
  explicit SocketServer(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4) != 0) {
      int err = errno;
      ::close(fd_);
      throw_os_error(err);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::pipe(wake_);
  }
  ~SocketServer() override {
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  int port() const override { return port_; }
  void serve_forever() override {
    serving = true;
    pollfd p = {wake_[0], POLLIN, 0};
    ::poll(&p, 1, -1);
  }
  void shutdown() override { (void)!::write(wake_[1], "x", 1); }

  static inline std::atomic<bool> serving{false};

 private:
  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
};

// A port nobody listens on once this returns.
int free_port() {
  SocketServer probe(0);
  return probe.port();
}

class FleetCommandTest : public testing::ManageTest {
 protected:
  FleetCommandTest() {
    services.build_fleet_snapshot = [](const std::string& owner, std::int64_t limit) -> Json {
      if (limit > 200) throw InvalidArgument("limit must be an integer between 1 and 200");
      if (owner == "broken")
        throw coordination::DecisionHoldStateError("decision hold state is malformed");
      return {
          {"contract", "kestrova.fleet.snapshot"}, {"owner", owner}, {"task", "Caf\u00e9 \u2713"}};
    };
    services.create_dashboard = [this](const std::string& owner, std::int64_t port,
                                       std::int64_t limit) -> std::unique_ptr<DashboardServer> {
      services.build_fleet_snapshot(owner, limit);
      if (port > 65535) throw std::out_of_range("port must be 0-65535.");
      return std::make_unique<SocketServer>(static_cast<int>(port));
    };
  }
  Services services;
};

TEST_F(FleetCommandTest, SnapshotAsUnescapedJson) {
  auto r = run_main({"fleet"}, services);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\n  \"contract\": \"kestrova.fleet.snapshot\",\n  \"owner\": \"dispatch\",\n"
            "  \"task\": \"Caf\u00e9 \u2713\"\n}\n");
  auto over = run_main({"fleet", "--limit", "201"}, services);
  EXPECT_EQ(over.status, 2);
  EXPECT_EQ(over.err, "Fleet snapshot failed: limit must be an integer between 1 and 200\n");
  auto holds = run_main({"fleet", "--owner", "broken"}, services);
  EXPECT_EQ(holds.status, 2);
  EXPECT_EQ(holds.err, "Fleet snapshot failed: decision hold state is malformed\n");
  auto refused = run_main({"dashboard", "--owner", "broken"}, services);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "Dashboard failed: decision hold state is malformed\n");
  EXPECT_EQ(run_main({"dashboard", "--port", "70000"}, services).err,
            "Dashboard failed: port must be 0-65535.\n");
}

TEST_F(FleetCommandTest, SecondDashboardOnAPortAndCtrlC) {
  SocketServer first(0);
  auto busy =
      run_main({"dashboard", "--no-open", "--port", std::to_string(first.port())}, services);
  EXPECT_EQ(busy.status, 2);
  EXPECT_EQ(busy.out, "");
  EXPECT_EQ(busy.err, "Dashboard already running on port " + std::to_string(first.port()) +
                          ", or the port is in use. Open that address, or pass --port 0 to pick "
                          "a free port.\n");

  // Ctrl+C while serving ends the command with 0 and frees the port. The
  // signal is blocked here first, so only the command's watcher takes it.
  const int port = free_port();
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  SocketServer::serving = false;
  std::thread interrupter([] {
    while (!SocketServer::serving) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(::getpid(), SIGINT);
  });
  auto served = run_main({"dashboard", "--no-open", "--port", std::to_string(port)}, services);
  interrupter.join();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(served.status, 0) << served;
  EXPECT_EQ(served.out, "Kestrova dashboard: http://127.0.0.1:" + std::to_string(port) +
                            "/  (Ctrl+C to stop)\n");
  EXPECT_NO_THROW(SocketServer again(port)) << "the port is free again";
}

TEST_F(FleetCommandTest, TheBrowserOpenerGetsTheAddress) {
  const auto seen = home().root() / "opened.txt";
  // The address is written whole, then put in place: the test reads it as
  // soon as the file is there.
  home().write("bin/xdg-open", "#!/bin/sh\necho \"$1\" > '" + seen.string() + ".part' && mv '" +
                                   seen.string() + ".part' '" + seen.string() + "'\nexit 3\n");
  stdfs::permissions(home().bin_dir() / "xdg-open", stdfs::perms::owner_all);
  kestrova::testing::ScopedEnv env;
  env.set("PATH", home().bin_dir().string() + ":/usr/bin:/bin");
  services.create_dashboard = [](const std::string&, std::int64_t, std::int64_t) {
    auto s = std::make_unique<SocketServer>(0);
    s->shutdown();  // serve_forever returns at once
    return std::unique_ptr<DashboardServer>(std::move(s));
  };
  auto r = run_main({"dashboard"}, services);
  EXPECT_EQ(r.status, 0);
  for (int i = 0; i < 500 && !stdfs::exists(seen); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(kestrova::testing::read_text(seen).substr(0, 17), "http://127.0.0.1:");
}

// A one-shot `kestrova fleet` ends before any refresh it starts can finish:
// its seats without a reading say what is known, never "checking…".
TEST_F(FleetCommandTest, AOneShotFleetNeverShowsAStateItCannotResolve) {
  // Codex on PATH (its shipped preset) and nobody signed in to it.
  home().write("bin/codex", "#!/bin/sh\nexit 0\n");
  stdfs::permissions(home().bin_dir() / "codex", stdfs::perms::owner_all);
  for (int run = 0; run < 2; ++run) {
    auto fleet = kestrova::testing::run_binary("kestrova", {"fleet"});
    EXPECT_EQ(fleet.exit_code, 0) << fleet;
    EXPECT_EQ(fleet.out.find("checking"), std::string::npos) << fleet.out;
    EXPECT_NE(fleet.out.find("\"usage_note\": \"not "), std::string::npos) << fleet.out;
  }
}

// The real commands of this build, through the binary.
TEST_F(FleetCommandTest, TheBinaryServesUntilCtrlC) {
  auto fleet = kestrova::testing::run_binary("kestrova", {"fleet", "--owner", " me "});
  EXPECT_EQ(fleet.exit_code, 0) << fleet;
  EXPECT_EQ(fleet.out.rfind("{\n  \"contract\": \"kestrova.fleet.snapshot\",", 0), 0u);
  EXPECT_NE(fleet.out.find("\"owner\": \"me\""), std::string::npos);
  auto over = kestrova::testing::run_binary("kestrova", {"fleet", "--limit", "201"});
  EXPECT_EQ(over.exit_code, 2);
  EXPECT_EQ(over.err, "Fleet snapshot failed: limit must be an integer between 1 and 200\n");

  const int port = free_port();
  auto first = kestrova::testing::BinaryProcess::start(
      "kestrova", {"dashboard", "--no-open", "--port", std::to_string(port)});
  auto line = first.read_line();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line,
            "Kestrova dashboard: http://127.0.0.1:" + std::to_string(port) + "/  (Ctrl+C to stop)");
  auto second = kestrova::testing::run_binary(
      "kestrova", {"dashboard", "--no-open", "--port", std::to_string(port)});
  EXPECT_EQ(second.exit_code, 2) << second;
  EXPECT_EQ(second.out, "");
  EXPECT_NE(second.err.find("Dashboard already running on port " + std::to_string(port)),
            std::string::npos);
  ::kill(first.pid(), SIGINT);
  auto done = first.finish();
  EXPECT_EQ(done.exit_code, 0) << done;
  EXPECT_NO_THROW(SocketServer again(port)) << "the port is free again";
}

// The children of `pid`, each as "<pid> (<name>) <state>".
std::vector<std::string> children_of(int pid) {
  std::vector<std::string> children;
  std::error_code ec;
  for (stdfs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "<pid> (<comm>) <state> <ppid> ...": the name may hold blanks and parentheses.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) children.push_back(stat.substr(0, close + 1) + " " + state);
  }
  return children;
}

TEST_F(FleetCommandTest, TheBinaryWaitsForTheBrowserOpener) {
  const auto opened = home().root() / "opened.txt";
  home().write("bin/xdg-open", "#!/bin/sh\necho \"$1\" > '" + opened.string() + "'\n");
  stdfs::permissions(home().bin_dir() / "xdg-open", stdfs::perms::owner_all);
  auto dashboard =
      kestrova::testing::BinaryProcess::start("kestrova", {"dashboard", "--port", "0"});
  ASSERT_TRUE(dashboard.read_line().has_value());
  std::vector<std::string> children;
  // Bounded: the opener ends at once, and its end is reaped at once; unreaped,
  // it stays a zombie (state Z) as long as the dashboard serves.
  for (int i = 0; i < 1000; ++i) {
    if (stdfs::exists(opened)) {
      children = children_of(dashboard.pid());
      if (children.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(stdfs::exists(opened));
  EXPECT_EQ(children, std::vector<std::string>{});
  ::kill(dashboard.pid(), SIGINT);
  EXPECT_EQ(dashboard.finish().exit_code, 0);
}

}  // namespace
}  // namespace kestrova::manage
