#include "kestrova/manage/updates.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova/base/json.hpp"
#include "kestrova/base/process.hpp"
#include "manage_fixture.hpp"
#include "support/binary.hpp"
#include "support/file_mode.hpp"
#include "support/loopback_server.hpp"
#include "support/mount_namespace.hpp"

namespace kestrova::manage {
namespace {

using json::Json;
namespace stdfs = std::filesystem;
using kestrova::testing::LoopbackServer;

class UpdateTest : public testing::ManageTest {
 protected:
  UpdateTest() {
    env.set("KESTROVA_HOME", cache_home().string());
    env.set("KESTROVA_DOWNLOAD_BASE", server.url() + "/kestrova/download/");
    env.unset("KESTROVA_NO_UPDATE_CHECK");
    detail::set_update_clock([this] { return now; });
    detail::reset_remembered_check();
  }
  ~UpdateTest() override {
    detail::set_update_clock({});
    detail::reset_remembered_check();
  }

  stdfs::path cache_home() { return home().root() / "fresh-home"; }
  stdfs::path cache() { return cache_home() / "update-check.json"; }
  void publish(const std::string& body, int status = 200) {
    server.reply("GET", "/kestrova/download/latest.json", status, body);
  }
  void write_cache(const std::string& text) { kestrova::testing::write_text(cache(), text); }
  std::size_t requests() { return server.requests().size(); }

  double now = 1767225600.25;
  LoopbackServer server;
  kestrova::testing::ScopedEnv env;
};

TEST_F(UpdateTest, PublishedDocuments) {
  server.on("GET", "/kestrova/download/latest.json", [](const auto& req, auto& res) {
    res.set_redirect("/moved.json");
    (void)req;
  });
  server.reply("GET", "/moved.json", 200, R"({"version": "1.1.7"})");
  EXPECT_EQ(fetch_latest(), std::optional<std::string>("1.1.7")) << "a redirect is followed";
  const std::vector<std::pair<std::string, std::optional<std::string>>> bodies = {
      {R"({"version": "1.2.0", "notes": "x"})", "1.2.0"},
      {R"({"version": "1.1.5"})", "1.1.5"},
      {R"({"version": "v1.1.6"})", "v1.1.6"},
      {R"({"version": 2})", "2"},
      {R"({"version": ""})", std::nullopt},
      {R"({"version": null})", std::nullopt},
      {R"(["1.2.0"])", std::nullopt},
      {R"({"version": "1.2.0<script>"})", std::nullopt},
      {R"({"version": "1.2.0 beta"})", std::nullopt},
      {"{\"version\": \"" + std::string(40, '1') + "\"}", std::nullopt},
      {"{\"version\": \"1.2.0\", \"pad\": \"" + std::string(70000, 'x') + "\"}", std::nullopt},
      {"\xff\xfe", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [body, expected] : bodies) {
    publish(body);
    EXPECT_EQ(fetch_latest(), expected) << body.substr(0, 60);
  }
  publish(R"({"version": "1.2.0"})", 500);
  EXPECT_EQ(fetch_latest(), std::nullopt);
  const auto last = server.requests().back();
  EXPECT_EQ(last.header("User-Agent"), "kestrova/1.1.5");
  EXPECT_EQ(last.target, "/kestrova/download/latest.json?t=1767225600");
}

TEST_F(UpdateTest, StallsAndBasesThatAreNotUsed) {
  server.on("GET", "/kestrova/download/latest.json", [](const auto&, auto& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content(R"({"version": "9.0"})", "application/json");
  });
  EXPECT_EQ(fetch_latest(0.2), std::nullopt);
  server.clear_log();
  for (const std::string base :
       {"127.0.0.1:1/x", "http://example.invalid/kestrova/download", "ftp://127.0.0.1/x"}) {
    env.set("KESTROVA_DOWNLOAD_BASE", base);
    EXPECT_EQ(fetch_latest(), std::nullopt) << base;
  }
  env.set("KESTROVA_DOWNLOAD_BASE", "");
  EXPECT_EQ(download_base(), kDefaultDownloadBase);
  EXPECT_EQ(download_base().rfind("https://", 0), 0u);
  EXPECT_EQ(download_host(), download_host().substr(0, download_host().find('/')));
  env.set("KESTROVA_DOWNLOAD_BASE", "http://127.0.0.1:9/a///");
  EXPECT_EQ(download_base(), "http://127.0.0.1:9/a");
  EXPECT_EQ(download_host(), "127.0.0.1");
}

// A reply that keeps trickling never stalls a single wait, yet the check's
// bound is its whole time.
TEST_F(UpdateTest, TheBoundCoversTheWholeCheck) {
  server.on("GET", "/kestrova/download/latest.json", [](const auto&, auto& res) {
    res.set_chunked_content_provider("application/json", [](std::size_t offset, auto& sink) {
      const std::string head = R"({"version": "9.0")";
      if (offset == 0) return sink.write(head.data(), head.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (offset < head.size() + 60) return sink.write(" ", 1);
      sink.write("}", 1);
      sink.done();
      return true;
    });
  });
  EXPECT_EQ(fetch_latest(10.0), std::optional<std::string>("9.0")) << "the reply itself is good";
  EXPECT_EQ(fetch_latest(0.5), std::nullopt);
}

// A name server on loopback that takes every query and never answers.
class SilentNameServer {
 public:
  SilentNameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::random_device random;
    for (int i = 0; i < 50 && address_.empty(); ++i) {
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(53);
      const std::string host =
          "127.53." + std::to_string(random() % 250 + 1) + "." + std::to_string(random() % 250 + 1);
      ::inet_pton(AF_INET, host.c_str(), &at.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) address_ = host;
    }
  }
  ~SilentNameServer() { ::close(fd_); }
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  const std::string& address() const { return address_; }
  // Whether a query has come in (it is taken and dropped).
  bool asked() {
    char buffer[512];
    return ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0;
  }

 private:
  int fd_ = -1;
  std::string address_;
};

// The update check of doctor, against a download site whose name the system
// resolver can never look up: its resolver waits 30 s per query here, the
// check only its own bound, and doctor ends without a notice.
TEST_F(UpdateTest, ANameServerThatNeverAnswersDoesNotHoldDoctor) {
  if (!kestrova::testing::can_unshare_mounts())
    GTEST_SKIP() << kestrova::testing::kNoMountNamespace;
  SilentNameServer dns;
  ASSERT_FALSE(dns.address().empty());
  const auto resolv = kestrova::testing::write_text(
      home().root() / "resolv.conf",
      "nameserver " + dns.address() + "\noptions timeout:30 attempts:1\n");
  process::RunOptions options;
  options.env = home().env_with(
      {{"KESTROVA_DOWNLOAD_BASE", "https://updates.kestrova-check.example/kestrova/download"}});
  options.cwd = home().root().string();
  // Well below the resolver's 30 s: without its own bound, doctor waits for it.
  options.timeout = std::chrono::seconds(20);
  const auto r = kestrova::testing::run_in_mount_namespace(
      "mount --bind '" + resolv.string() + "' /etc/resolv.conf",
      {kestrova::testing::kestrova_binary().string(), "doctor", "--no-probe", "--json"}, options);
  EXPECT_FALSE(r.timed_out) << "doctor waited for the name server";
  ASSERT_FALSE(r.out.empty()) << r.err;
  const Json report = json::parse(r.out);
  EXPECT_TRUE(report["update_notice"].is_null()) << r.out;
  EXPECT_TRUE(dns.asked()) << "the check never looked the name up";
}

TEST_F(UpdateTest, VersionsCompareByValue) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"1.2.0", "1.2", true},
      {"1.10", "1.9", true},
      {"v1.1.6", "1.1.5", true},
      {"1.1.5", "1.1.5", false},
      {"1.2.beta", "1.2.0", false},
      {"1.2.0", "1.2.beta", false},
      {"1.3rc1", "1.30", true},
      {"007", "7", false},
      {"vv1.2", "1.1", true},
      {"1..2", "1.0.1", true},
      {"1.99999999999999999999", "1.99999999999999999998", true},
      {"V2", "1", true}};
  for (const auto& [a, b, newer] : cases) EXPECT_EQ(is_newer(a, b), newer) << a << " vs " << b;
  EXPECT_TRUE(is_newer("1.1.6"));
}

TEST_F(UpdateTest, DailyCache) {
  publish(R"({"version": "1.2.0"})");
  // No record and no refresh: nothing sent, nothing written.
  EXPECT_EQ(latest_version(false), std::nullopt);
  EXPECT_FALSE(stdfs::exists(cache_home()));
  // The first check creates the home owner-only and writes one line.
  EXPECT_EQ(update_notice(), std::optional<std::string>(
                                 "Kestrova 1.2.0 is out (you have 1.1.5). Update the source: git "
                                 "pull, make run, then the install command again"));
  EXPECT_EQ(kestrova::testing::mode_of(cache_home()), 0700u);
  EXPECT_EQ(kestrova::testing::read_text(cache()),
            R"({"checkedAt": 1767225600.25, "latest": "1.2.0"})");
  EXPECT_EQ(requests(), 1u);
  // Freshness: one request at a day's age, none just before; a stamp from the
  // near future is fresh, one more than a day ahead is not.
  const std::vector<std::pair<double, bool>> ages = {
      {86399, false}, {86400, true}, {-100, false}, {-86401, true}};
  for (const auto& [age, fetches] : ages) {
    write_cache(json::dump(Json{{"checkedAt", now - age}, {"latest", "1.1.9"}}));
    server.clear_log();
    EXPECT_EQ(latest_version(), std::optional<std::string>(fetches ? "1.2.0" : "1.1.9")) << age;
    EXPECT_EQ(requests(), fetches ? 1u : 0u) << age;
  }
  // Damaged records count as empty; an unreadable stamp as 0; text that is
  // no version is not shown.
  for (const std::string text : {"[1, 2]", "nope", R"({"checkedAt": "soon", "latest": "9.9"})"}) {
    write_cache(text);
    server.clear_log();
    EXPECT_EQ(latest_version(), std::optional<std::string>("1.2.0")) << text;
    EXPECT_EQ(requests(), 1u);
  }
  write_cache(json::dump(Json{{"checkedAt", std::to_string(now)}, {"latest", "<b>9</b>"}}));
  EXPECT_EQ(latest_version(), std::nullopt);
  EXPECT_EQ(update_notice(), std::nullopt);
  // An unreachable site keeps the last known version and renews the stamp.
  write_cache(json::dump(Json{{"checkedAt", now - 90000}, {"latest", "1.1.6"}}));
  publish("", 503);
  EXPECT_EQ(latest_version(), std::optional<std::string>("1.1.6"));
  EXPECT_EQ(json::parse(kestrova::testing::read_text(cache()))["checkedAt"], Json(now));
  server.clear_log();
  EXPECT_EQ(latest_version(), std::optional<std::string>("1.1.6"));
  EXPECT_EQ(requests(), 0u);
  // Equal or older versions give no notice; "1" alone switches it all off.
  write_cache(json::dump(Json{{"checkedAt", now}, {"latest", "1.1.5"}}));
  EXPECT_EQ(update_notice(), std::nullopt);
  write_cache(json::dump(Json{{"checkedAt", now}, {"latest", "1.3"}}));
  env.set("KESTROVA_NO_UPDATE_CHECK", "true");
  EXPECT_TRUE(update_notice().has_value());
  env.set("KESTROVA_NO_UPDATE_CHECK", "1");
  EXPECT_EQ(update_notice(), std::nullopt);
}

TEST_F(UpdateTest, AnUnwritableCacheIsRememberedForTheDay) {
  kestrova::testing::write_text(cache_home(), "a file where the home should be");
  publish(R"({"version": "1.2.0"})");
  EXPECT_EQ(latest_version(), std::optional<std::string>("1.2.0"));
  EXPECT_EQ(latest_version(), std::optional<std::string>("1.2.0"));
  EXPECT_EQ(requests(), 1u);
  now += 86400;
  EXPECT_EQ(latest_version(), std::optional<std::string>("1.2.0"));
  EXPECT_EQ(requests(), 2u);
}

struct UpdateRun {
  testing::Captured c;
  std::vector<std::vector<std::string>> launched;
  std::map<std::string, std::string> env;
};

TEST_F(UpdateTest, UpdateCommand) {
  int installer_status = 0;
  bool frozen = true;
  bool script_fails = false;
  auto run = [&](bool force, bool check) {
    UpdateRun r;
    testing::Console console;
    Io io = testing::capture_io(r.c, console);
    UpdateHooks hooks = default_update_hooks();
    hooks.is_frozen = [&] { return frozen; };
    hooks.fetch_script = [&](const std::string& address, const stdfs::path& dest) {
      EXPECT_EQ(address, install_script_url(Platform::posix));
      if (script_fails) throw OsError("[Errno 111] Connection refused");
      kestrova::testing::write_text(dest, "[ \"$KESTROVA_UPDATING\" = 1 ] || exit 9\nexit " +
                                              std::to_string(installer_status) + "\n");
    };
    auto real_launch = hooks.launch;
    hooks.launch = [&, real_launch](const std::vector<std::string>& argv,
                                    const std::map<std::string, std::string>& environment) {
      r.launched.push_back(argv);
      r.env = environment;
      return real_launch(argv, environment);
    };
    r.c.status = run_update(force, check, io, hooks);
    return r;
  };
  publish(R"({"version": "1.1.5"})");
  auto latest = run(false, false);
  EXPECT_EQ(latest.c.status, 0);
  EXPECT_EQ(latest.c.out, "Kestrova 1.1.5 is the latest version.\n");
  EXPECT_TRUE(latest.launched.empty());
  auto both = run(true, true);
  EXPECT_EQ(both.c.out, "Kestrova 1.1.5 is available (you have 1.1.5).\n");
  EXPECT_TRUE(both.launched.empty());
  publish(R"({"version": "1.0"})");
  EXPECT_EQ(run(false, false).c.out, "Kestrova 1.1.5 is the latest version.\n");
  publish(R"({"version": "1.2.0"})");
  env.set("KESTROVA_NO_UPDATE_CHECK", "1");  // does not stop the update command
  auto check = run(false, true);
  EXPECT_EQ(check.c.status, 0);
  EXPECT_EQ(check.c.out, "Kestrova 1.2.0 is available (you have 1.1.5).\n");
  EXPECT_EQ(json::parse(kestrova::testing::read_text(cache()))["latest"], Json("1.2.0"));
  // The installer's own status is the command's; it sees KESTROVA_UPDATING.
  installer_status = 3;
  auto installed = run(false, false);
  EXPECT_EQ(installed.c.status, 3) << installed.c;
  ASSERT_EQ(installed.launched.size(), 1u);
  EXPECT_EQ(installed.launched[0].front(), "sh");
  EXPECT_EQ(installed.env.at("KESTROVA_UPDATING"), "1");
  EXPECT_EQ(installed.env.at("KESTROVA_HOME"), cache_home().string());
  EXPECT_FALSE(stdfs::exists(installed.launched[0].back())) << "the script is removed after";
  EXPECT_NE(installed.c.out.find("Running the official installer"), std::string::npos);
  // A download that fails is the one reason given: nothing was announced.
  script_fails = true;
  auto failed = run(false, false);
  EXPECT_EQ(failed.c.status, 1);
  EXPECT_EQ(failed.c.out, "Kestrova 1.2.0 is available (you have 1.1.5).\n");
  EXPECT_EQ(failed.c.err,
            "Could not start the installer: [Errno 111] Connection refused\n"
            "Run it yourself: " +
                manual_install_line(Platform::posix) + "\n");
  frozen = false;
  auto source = run(false, false);
  EXPECT_EQ(source.c.status, 1);
  EXPECT_NE(source.c.out.find("git pull"), std::string::npos);
  // Unreachable: the host of the base in use, and the cache unchanged.
  const std::string before = kestrova::testing::read_text(cache());
  publish("", 500);
  now += 5;
  auto down = run(false, false);
  EXPECT_EQ(down.c.status, 1);
  EXPECT_EQ(down.c.err, "Could not reach 127.0.0.1 to check for updates. Try again later.\n");
  EXPECT_EQ(kestrova::testing::read_text(cache()), before);
}

TEST(InstallCommandTest, PlatformLines) {
  const std::vector<std::string> windows = install_command(Platform::windows);
  ASSERT_EQ(windows.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(windows.begin(), windows.end() - 1),
            (std::vector<std::string>{"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass",
                                      "-Command"}));
  EXPECT_EQ(windows.back(), "irm " + install_script_url(Platform::windows) + " | iex");
  EXPECT_EQ(install_script_url(Platform::windows).rfind("https://", 0), 0u);
  EXPECT_NE(install_script_url(Platform::windows).find("/kestrova/install.ps1"), std::string::npos);
  EXPECT_EQ(install_command(Platform::posix, "/t/install.sh"),
            (std::vector<std::string>{"sh", "/t/install.sh"}));
  const std::string manual = manual_install_line(Platform::posix);
  EXPECT_EQ(manual.find("| sh"), std::string::npos) << "never piped into a shell";
  EXPECT_NE(manual.find(install_script_url(Platform::posix)), std::string::npos);
}

}  // namespace
}  // namespace kestrova::manage
