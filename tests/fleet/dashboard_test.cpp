/*
 * Runs a real dashboard server on a loopback port and checks what it answers on the wire and what
 * a browser makes of its page. The fixture starts the server in a thread of its own. Each test
 * writes raw request bytes through a socket, reads until the server closes, and splits the answer
 * into status, headers and body. The presets folder, the update notice and the quota services are
 * process-wide settings, so the fixture's destructor puts them back after the serving thread has
 * ended. Job records, holds and agents are plain files in a temporary home, written before the
 * request that should show them.
 */
#include "kestrova/fleet/dashboard.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/process.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/fleet/fleet.hpp"
#include "support/temp_home.hpp"

namespace kestrova::fleet {
namespace {

namespace stdfs = std::filesystem;

// A connected raw socket to the server, for requests no HTTP library would send.
class RawClient {
 public:
  // A failed connect does not throw; it leaves connected_ false, and later reads then return an
  // empty string, which parse() turns into status 0.
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // With MSG_NOSIGNAL a send to a connection the server has already closed returns an error
  // instead of raising SIGPIPE, which would end the whole test process.
  void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Everything the server writes until it closes the connection.
  std::string receive() {
    std::string out;
    char buf[8192];
    // recv gives 0 once the peer has closed and -1 on an error, and both end the loop. The call
    // therefore relies on the server closing after its answer: on a connection kept open it would
    // block.
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The default status 0 stands for an answer without a complete head, so a status check then fails
// with a plain number. header_names keeps the order on the wire, which one test compares.
struct Response {
  int status = 0;
  std::vector<std::string> header_names;
  std::string headers;
  std::string body;
};

Response parse(const std::string& raw) {
  Response r;
  const std::size_t end = raw.find("\r\n\r\n");
  // An empty or cut-off answer has no blank line. Returning here keeps the fixed offsets below
  // from being applied to text that is too short for them.
  if (end == std::string::npos) return r;
  r.headers = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  const auto lines = text::split(r.headers, "\r\n");
  // In "HTTP/1.0 200 OK" the version and its space take nine characters, so the three from offset
  // 9 are "200".
  r.status = std::stoi(lines[0].substr(9, 3));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    r.header_names.push_back(lines[i].substr(0, lines[i].find(':')));
  }
  return r;
}

// Each test gets its own server, port and home. Requests are handled while the test body runs, so
// files and hooks have to be in place before the request that depends on them.
class Dashboard : public testing::HomeTest {
 protected:
  Dashboard() {
    dispatch::detail::set_presets_dir(home().root() / "presets");
    stdfs::create_directories(home().root() / "presets");
    home().write("dispatch/agents.json", "{\"agents\": []}");
    ServerOptions options;
    // The timeout is long because one test leaves a request unfinished while other clients are
    // served, and still expects that request to be answered afterwards.
    options.request_timeout_seconds = 60;
    options.access_log = [](const std::string&) {};
    // Port 0 lets the system choose a free port, so test runs in parallel do not collide; the
    // number chosen is read back on the next line.
    server_ = create_server("dispatch", 0, 50, options);
    port_ = server_->server_port();
    // The thread starts last because it uses server_ at once.
    serving_ = std::thread([this] { server_->serve_forever(); });
  }
  ~Dashboard() override {
    // The order matters: shutdown() makes serve_forever() return, join() waits for that, and only
    // then is the server destroyed. A std::thread destroyed while still joinable would terminate
    // the process.
    server_->shutdown();
    serving_.join();
    server_.reset();
    // These are reset after the server is gone, so no request can be reading them, and the next
    // test in this process does not inherit this one's notice or quotas.
    set_update_notice({});
    set_quota_services({});
    dispatch::detail::set_presets_dir(std::nullopt);
  }
  // Takes the bytes exactly as given and uses a new connection for each call, so malformed
  // requests reach the server unaltered and no state carries over between requests.
  Response request(const std::string& raw) {
    RawClient client(port_);
    client.send(raw);
    return parse(client.receive());
  }
  Response get(const std::string& host, const std::string& path = "/") {
    return request("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  }
  // Builds the Host value the server accepts: with port 43127, local("localhost") is
  // "localhost:43127".
  std::string local(const char* name) const { return name + (":" + std::to_string(port_)); }

  std::unique_ptr<DashboardServer> server_;
  int port_ = 0;
  std::thread serving_;
};

TEST_F(Dashboard, AnswersOnlyGetOfTheRootForItsOwnLoopbackHost) {
  for (const char* name : {"127.0.0.1", "localhost"}) {
    const Response ok = get(local(name));
    ASSERT_EQ(ok.status, 200) << name;
    // Comparing the whole list pins the order too, so an added, dropped or moved header fails
    // here.
    EXPECT_EQ(ok.header_names,
              (std::vector<std::string>{"Server", "Date", "Connection", "Content-Type",
                                        "Content-Length", "Cache-Control", "X-Content-Type-Options",
                                        "Referrer-Policy", "Content-Security-Policy"}));
    // The expected text starts with a line break and joins the headers without gaps, so it matches
    // only whole, adjacent header lines. Content-Length is computed from the body received, which
    // ties the announced length to the bytes sent.
    EXPECT_NE(ok.headers.find("\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                              std::to_string(ok.body.size()) +
                              "\r\nCache-Control: no-store\r\nX-Content-Type-Options: "
                              "nosniff\r\nReferrer-Policy: no-referrer\r\nContent-Security-Policy: "
                              "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors "
                              "'none'; base-uri 'none'; form-action 'none'"),
              std::string::npos);
    // A page with no multi-byte character would have equal byte and character counts, and the
    // length check above could not tell one from the other.
    EXPECT_GT(ok.body.size(), text::length(ok.body));  // bytes, not characters
    EXPECT_EQ(ok.body.rfind("<!doctype html>\n", 0), 0u);
  }
  const std::string port = std::to_string(port_);
  // The Host has to match exactly. In order, these have no port, another letter case, a
  // neighbouring port, the IPv6 loopback address, a foreign name with the right port, and the
  // right value as a mere prefix.
  for (const std::string& host :
       {std::string("localhost"), "LOCALHOST:" + port, "localhost:" + std::to_string(port_ + 1),
        "[::1]:" + port, "evil.example:" + port, "127.0.0.1:" + port + ".evil.example"}) {
    EXPECT_EQ(get(host).status, 404) << host;
  }
  EXPECT_EQ(request("GET / HTTP/1.1\r\n\r\n").status, 404);
  // The target is compared whole, so even a query string on the root path is refused.
  for (const char* path : {"/?x=1", "/index.html", "//"}) {
    EXPECT_EQ(get(local("127.0.0.1"), path).status, 404) << path;
  }
  const Response head = request("HEAD / HTTP/1.1\r\nHost: " + local("localhost") + "\r\n\r\n");
  EXPECT_EQ(head.status, 501);
  EXPECT_EQ(head.body, "");
  // The refusal has to arrive although the client also sent 20000 body bytes. Closing a TCP socket
  // with unread input can reset the connection and lose an answer already written.
  const Response post = request("POST / HTTP/1.1\r\nHost: " + local("localhost") +
                                "\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'x'));
  EXPECT_EQ(post.status, 501);
  const Response odd = request("<b>x</b> / HTTP/1.1\r\nHost: " + local("localhost") + "\r\n\r\n");
  EXPECT_EQ(odd.status, 501);
  // The unknown method is itself markup, so an error page that repeated it unescaped would contain
  // the tag.
  EXPECT_EQ(odd.body.find("<b>"), std::string::npos);
  EXPECT_EQ(request("garbage\r\n\r\n").status, 400);
  // A mangled protocol version is no request, whatever else the line says.
  for (const char* version : {"HTTP/1^1", "HTTP/1", "HTTP/1.1.1", "HTTP/a.b", "HTTP/1.", "HTTP/.1",
                              "HTTP/+1.1", "HTTP/12345678901.1", "HTTP/1.1<i>"}) {
    // The method, path and Host are all valid here, so a 400 can only come from the version.
    const Response bad =
        request(std::string("GET / ") + version + "\r\nHost: " + local("localhost") + "\r\n\r\n");
    EXPECT_EQ(bad.status, 400) << version;
    EXPECT_NE(bad.body.find("Bad request version"), std::string::npos) << bad.body;
    // The last version in the list ends in a tag, which must not come back as markup in the error
    // page.
    EXPECT_EQ(bad.body.find("<i>"), std::string::npos) << bad.body;
  }
  EXPECT_EQ(request("GET / HTTP/1.0\r\nHost: " + local("localhost") + "\r\n\r\n").status, 200);
}

TEST_F(Dashboard, ASlowClientBlocksNobody) {
  RawClient slow(port_);
  ASSERT_TRUE(slow.connected());
  // The blank line that ends the headers is held back, so the server has to keep waiting on this
  // connection while the others are served.
  slow.send("GET / HTTP/1.1\r\nHost: " + local("localhost"));
  std::vector<std::thread> others;
  // The vector has its full size before the threads start and each thread writes its own element,
  // so no lock is needed. The values are read only after all four joins.
  std::vector<int> statuses(4);
  for (int i = 0; i < 4; ++i) {
    others.emplace_back([&, i] { statuses[i] = get(local("127.0.0.1")).status; });
  }
  for (auto& t : others) t.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 200}));
  // Completing the request shows that the waiting connection was kept alive and still gets a
  // normal answer.
  slow.send("\r\n\r\n");
  EXPECT_EQ(parse(slow.receive()).status, 200);
}

TEST_F(Dashboard, FailuresAnswer503AndAFailingNoticeIsNoNotice) {
  set_update_notice([] { return std::optional<std::string>("Kestrova 9.9.9 is out <now>"); });
  EXPECT_NE(get(local("localhost"))
                .body.find("<div class=\"notice\">Kestrova 9.9.9 is out "
                           "&lt;now&gt;</div>"),
            std::string::npos);
  // The return type has to be written out, since a lambda that only throws would be deduced to
  // return void and would not fit the hook.
  set_update_notice([]() -> std::optional<std::string> { throw RuntimeError("offline"); });
  const Response quiet = get(local("localhost"));
  EXPECT_EQ(quiet.status, 200);
  EXPECT_EQ(quiet.body.find("<div class=\"notice\">"), std::string::npos);
  // Holds that cannot be read leave the rest of the page, which names them.
  const stdfs::path holds = home().write("home/decision-holds.json", "{broken");
  const Response broken = get(local("localhost"));
  EXPECT_EQ(broken.status, 200);
  // The error text passes through HTML escaping, so the quotes around the path appear as &#x27;.
  EXPECT_NE(broken.body.find("<div class=\"notice\">Decision holds unavailable: decision hold "
                             "state is unreadable: &#x27;" +
                             holds.string() + "&#x27;"),
            std::string::npos)
      << broken.body;
  EXPECT_NE(broken.body.find("Active jobs"), std::string::npos);
  stdfs::remove(holds);
  // The server was not restarted in between, so this also shows that a failed read of the holds is
  // not remembered.
  EXPECT_EQ(get(local("localhost")).body.find("Decision holds unavailable"), std::string::npos);
  // A snapshot that fails as a whole is answered 503, its cause kept off the page.
  stdfs::remove_all(home().home() / ".locks");
  // A plain file now stands where the .locks folder was, so nothing can be created beneath that
  // path and the snapshot cannot be built.
  testing::write_text(home().home() / ".locks", "not a folder");
  const Response failed = get(local("localhost"));
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.headers.rfind("HTTP/1.0 503 Fleet snapshot unavailable\r\n", 0), 0u);
}

// A kept worktree the user merged and removed since: the record says kept,
// the page says its folder is gone.
TEST_F(Dashboard, AKeptWorktreeWhoseFolderIsGoneSaysSo) {
  const std::string started = time::now_iso();
  const std::vector<std::pair<std::string, stdfs::path>> jobs = {
      {"20261219120000-aaaaa1", home().root() / "repo/.kestrova-wt/20261219120000-aaaaa1"},
      {"20261219120000-aaaaa2", home().root() / "repo/.kestrova-wt/20261219120000-aaaaa2"}};
  for (const auto& [id, worktree] : jobs) {
    home().write("dispatch/jobs/" + id + "/meta.json",
                 R"({"id": ")" + id + R"(", "status": "done", "agent": "codex", "startedAt": ")" +
                     started + R"(", "endedAt": ")" + started + R"(", "worktreePath": ")" +
                     worktree.string() + R"(", "branch": "agent/)" + id +
                     R"(", "worktreeKept": true})");
  }
  // Both records are alike apart from id and path. Only the first gets a folder, so the second is
  // the one the page must report as gone.
  stdfs::create_directories(jobs[0].second);
  const std::string body = get(local("127.0.0.1")).body;
  const std::size_t gone = body.find("Yes, folder gone");
  ASSERT_NE(gone, std::string::npos) << body;
  // A second search from just past the first hit shows that the text occurs exactly once, so the
  // job whose folder exists is not marked.
  EXPECT_EQ(body.find("Yes, folder gone", gone + 1), std::string::npos) << body;
  // The row of the gone one: its cell, then its job's id.
  const std::size_t row_end = body.find("</tr>", gone);
  EXPECT_NE(body.substr(gone, row_end - gone).find(jobs[1].first), std::string::npos) << body;
  // The snapshot itself keeps the records' field.
  const Json snapshot = build_fleet_snapshot("dispatch");
  for (const Json& item : snapshot["worktrees"]["items"]) {
    EXPECT_EQ(item["kept"], Json(true));
  }
}

TEST_F(Dashboard, CreationChecksItsArgumentsAndTellsATakenPort) {
  // 0 and 201 lie just outside the accepted range of 1 to 200.
  for (const Json& limit : {Json(0), Json(201)}) {
    EXPECT_THROW(create_server("dispatch", 0, limit), InvalidArgument);
  }
  EXPECT_THROW(create_server(" ", 0), InvalidArgument);
  // 70000 is above 65535, the highest TCP port.
  EXPECT_THROW(create_server("dispatch", 70000), InvalidArgument);
  try {
    // The fixture's own server is listening on port_, so this bind has to fail. ADD_FAILURE covers
    // the case where it does not, and an exception of another type is not caught and fails the
    // test as well.
    create_server("dispatch", port_);
    ADD_FAILURE() << "a second server bound a taken port";
  } catch (const OsError& e) {
    EXPECT_TRUE(port_in_use(e)) << e.what();
  }
  EXPECT_FALSE(port_in_use(InvalidArgument("x")));
  // The errno value EACCES does not count as a taken port, while the two numeric codes below do.
  // An error that is no OsError never counts.
  EXPECT_FALSE(port_in_use(OsError("x", EACCES)));
  EXPECT_TRUE(port_in_use(OsError("x", 10013)));
  EXPECT_TRUE(port_in_use(OsError("x", 10048)));
}

// The page in a real browser: headless Chromium loads it from the server,
// the DOM it builds is checked, and a screenshot stays in the build folder.
TEST_F(Dashboard, ARealBrowserRendersThePage) {
  const char* chromium = "/usr/bin/chromium";
  if (::access(chromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  // An agent gets a row only if its program is installed, so a script that does nothing stands in
  // for the real CLI.
  const auto cli = home().write("bin/codex", "#!/bin/sh\nexit 0\n");
  stdfs::permissions(cli, stdfs::perms::owner_all);
  home().write("dispatch/agents.json",
               R"({"agents": [{"name": "codex", "bin": "codex", "displayName": "Codex"}]})");
  QuotaServices quota;
  // Reports 58 percent used, so 100 - 58 = 42 percent is free; the page is later searched for
  // "42%" both as text and as the width of the meter.
  quota.cached_evaluation = [](const dispatch::AdapterConfig&, double threshold) {
    dispatch::usage::ThresholdEvaluation e;
    e.status = "below_threshold";
    e.threshold_percent = threshold;
    e.windows = {
        dispatch::usage::UsageWindow::make("5h", "5h", 58, time::now() + std::chrono::hours(3))};
    return e;
  };
  set_quota_services(quota);
  const std::string started = time::now_iso();
  // Ten jobs, each with one requested check and one failed result, give the two counts of 10
  // expected below, and are enough rows for the list to need its "more" label.
  for (int i = 0; i < 10; ++i) {
    const std::string id = "20261219120000-a1b2c" + std::to_string(i);
    home().write("dispatch/jobs/" + id + "/meta.json",
                 R"({"id": ")" + id +
                     R"(", "status": "pending", "agent": "codex", "startedAt": ")" + started +
                     R"(", "checks": ["make test"], "checkResults": [{"passed": false}]})");
  }
  const stdfs::path artifacts = stdfs::path(KESTROVA_BINARY_DIR) / "artifacts";
  stdfs::create_directories(artifacts);
  const stdfs::path shot = artifacts / "fleet-dashboard.png";
  // Without this, a picture left by an earlier run would satisfy the file checks at the end.
  stdfs::remove(shot);
  // Chromium's profile lock is a socket in its TMPDIR, and a socket's path has
  // at most 107 bytes: under a runner's long TMPDIR the test home's would not
  // fit, so the browser's folders sit in a short one of their own.
  const testing::TempDirectory browser_tmp("kestrova-chromium-", stdfs::path("/tmp"));
  // A copy, so that the changed TMPDIR reaches the browser alone and not the test home.
  testing::EnvMap browser_env = home().env();
  browser_env["TMPDIR"] = browser_tmp.path().string();
  // Each call starts a new browser process with the shared flags, then the extra ones, then the
  // page address. Logging goes to stderr so that console messages can be checked.
  auto browse = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {chromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--enable-logging=stderr",
                                     "--user-data-dir=" + (browser_tmp / "profile").string()};
    // Chromium refuses to start as root with its sandbox on, which is how tests often run inside a
    // container.
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + "/");
    process::RunOptions options;
    options.timeout = std::chrono::milliseconds(120000);
    options.env = process::Environment(browser_env.begin(), browser_env.end());
    return process::run(argv, options);
  };
  const process::RunResult dom = browse({"--dump-dom"});
  // A normal user's Chromium sandboxes itself in a user namespace, or through
  // Debian's setuid helper where the machine allows no such namespace.
  if (dom.exit_code != 0 && dom.err.find("No usable sandbox") != std::string::npos) {
    GTEST_SKIP() << "Chromium has no usable sandbox: this user cannot make a user namespace "
                    "and the package chromium-sandbox is not installed";
  }
  ASSERT_EQ(dom.exit_code, 0) << dom.err;
  for (const char* part :
       {"<title>Kestrova · Fleet</title>", "<section class=\"agents\">",
        "<div class=\"agent\"><div class=\"agent-top\"><span class=\"agent-name\">Codex</span>",
        "<b>42%</b> free", "<span class=\"meter\"><i style=\"width:42%\"></i></span>",
        "<h2>Active jobs</h2><span class=\"count\">10</span>",
        "<label for=\"more-active-jobs\" class=\"more\">", "<h2>Checks</h2>",
        "<div class=\"stat bad\"><span>checks failing</span><b>10</b></div>"}) {
    EXPECT_NE(dom.out.find(part), std::string::npos) << part << "\n" << dom.out;
  }
  // No script runs and the policy refused nothing the page needs.
  EXPECT_EQ(dom.out.find("<script"), std::string::npos);
  // Chromium begins its content-policy complaints with "Refused to"; a style blocked by the policy
  // would show up here even though the DOM looked complete.
  EXPECT_EQ(dom.err.find("Refused to"), std::string::npos) << dom.err;
  EXPECT_EQ(dom.err.find("Uncaught"), std::string::npos) << dom.err;
  const process::RunResult picture =
      browse({"--screenshot=" + shot.string(), "--window-size=1280,1400"});
  ASSERT_EQ(picture.exit_code, 0) << picture.err;
  EXPECT_TRUE(stdfs::is_regular_file(shot));
  // A size floor rules out an empty or truncated file; what the picture shows is not compared.
  EXPECT_GT(stdfs::file_size(shot), 1000u);
}

}  // namespace
}  // namespace kestrova::fleet
