// Whole-process figures of the MCP server for `make bench`: process start to
// the initialize answer, start to the tools/list answer, and the round trip of
// simple tool calls (events poll, memory_bootstrap on a small database), each
// including the fsync'd audit line the server writes; and the latency of
// publishes while N servers (default 16) each publish M events (default 200)
// at full speed on one home, with the number of failed publishes and of events
// lost or numbered twice, beside the floor a blocking flock gives the same
// number of writers appending to one log (five rounds of each, taken in turn),
// and the same for one server alone beside one appender; and the latency of
// decision-hold writes, sync contexts and fleet snapshots while N servers
// (default 32) mix them, beside the same writes serialised by a blocking flock the bench takes
// around each (the floor the holds lock is measured against); and the latency
// of get_sync_context when N servers (default 200) on one home call it at
// once, beside one lone call in a server of that home.
//
//   kestrova_mcp_bench [--starts N] [--calls N] [--racers N] [--publishes M]
//                      [--holders N] [--hold-rounds M] [--crowd N] [--only FIGURES]
//                      [--tsv] -- kestrova-binary
//   kestrova_mcp_bench --warm-call TOOL ARGUMENTS LABEL [--calls N] [--tsv] -- kestrova-binary
//
// --only takes a comma-separated list of starts, calls, race, holds and crowd
// (default: all of them).
//
// The second form times only the round trip of one tool call, repeated in one
// running server after a first call that is not counted (a warm server, as an
// agent's session meets it): the figure of a call on a history the caller's
// home already holds, apart from the server's start.
//
// The server runs with this process's environment, so the caller points
// KESTROVA_HOME at a throw-away home. One row per figure: label, median and
// 90th percentile in milliseconds, sample count, and a note (the racing
// publishes' p99, maximum and failures).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "kestrova_mcp_bench: %s\n", message.c_str());
  std::exit(2);
}

// One server process on a pair of pipes, spoken to one line at a time.
class Server {
 public:
  explicit Server(const char* binary) {
    int in[2], out[2];
    // Close-on-exec: servers started from other threads must not inherit
    // these ends, or this server would never see the end of its input.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) fail("fork failed");
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
      const char* argv[] = {binary, "-m", "kestrova.server", nullptr};
      ::execv(binary, const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Server() {
    if (to_ >= 0) ::close(to_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    if (from_ >= 0) ::close(from_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void send(const std::string& line) {
    std::string data = line + "\n";
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(to_, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("the server stopped reading");
      off += static_cast<std::size_t>(n);
    }
  }
  std::string read_line() {
    for (;;) {
      std::size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("the server closed its output");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Sends a request and reads its answer (the server writes nothing else).
  std::string ask(const std::string& line) {
    send(line);
    return read_line();
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

const char* kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
const char* kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

std::string call(int id, const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + arguments +
         "}}";
}

double millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Figure {
  std::string label;
  std::vector<double> samples;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

void start_figures(const char* binary, int starts, Figure& init, Figure& list) {
  for (int i = 0; i < starts; ++i) {
    Clock::time_point t0 = Clock::now();
    Server server(binary);
    server.ask(kInitialize);
    init.samples.push_back(millis(Clock::now() - t0));
    server.send(kInitialized);
    server.ask(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    list.samples.push_back(millis(Clock::now() - t0));
  }
}

void call_figures(const char* binary, int calls, Figure& poll, Figure& bootstrap) {
  Server server(binary);
  server.ask(kInitialize);
  server.send(kInitialized);
  // A small database: one session with a checkpoint and a few durable facts.
  std::string started = server.ask(
      call(1, "session", R"({"action":"start","agent_name":"bench","project_key":"bench"})"));
  std::size_t at = started.find("\\\"session_id\\\": \\\"");
  if (at == std::string::npos) fail("session start failed: " + started);
  std::string session = started.substr(at + 18, 32);
  server.ask(
      call(2, "session",
           R"({"action":"checkpoint","agent_name":"bench","session_id":")" + session +
               R"(","status":"working","decisions":["use ninja"],)"
               R"("durable_facts":["builds use ninja","tests use gtest","ci runs make test"]})"));
  int id = 10;
  for (int i = 0; i < calls; ++i) {
    std::string line = call(id++, "events", R"({"action":"poll","agent_name":"bench"})");
    Clock::time_point t0 = Clock::now();
    server.ask(line);
    poll.samples.push_back(millis(Clock::now() - t0));
  }
  for (int i = 0; i < calls; ++i) {
    std::string line =
        call(id++, "memory_bootstrap", R"({"agent_name":"bench","project_key":"bench"})");
    Clock::time_point t0 = Clock::now();
    server.ask(line);
    bootstrap.samples.push_back(millis(Clock::now() - t0));
  }
}

// `calls` timed round trips of one call in a server that answered it once.
void warm_call_figure(const char* binary, int calls, const std::string& tool,
                      const std::string& arguments, Figure& figure) {
  Server server(binary);
  server.ask(kInitialize);
  server.send(kInitialized);
  std::string first = server.ask(call(1, tool, arguments));
  if (first.find("\"result\"") == std::string::npos ||
      first.find("\"isError\":true") != std::string::npos)
    fail(tool + " failed: " + first.substr(0, 300));
  for (int i = 0; i < calls; ++i) {
    std::string line = call(10 + i, tool, arguments);
    Clock::time_point t0 = Clock::now();
    server.ask(line);
    figure.samples.push_back(millis(Clock::now() - t0));
  }
}

// Servers publishing at full speed on one home: every publish is timed, and
// an error answer counts as a failure (the lock must never time out).
void race_figure(const char* binary, int racers, int publishes, Figure& publish, int& failures) {
  std::vector<std::vector<double>> samples(static_cast<std::size_t>(racers));
  std::vector<int> failed(static_cast<std::size_t>(racers), 0);
  std::vector<std::thread> threads;
  for (int r = 0; r < racers; ++r) {
    threads.emplace_back([&, r] {
      Server server(binary);
      server.ask(kInitialize);
      server.send(kInitialized);
      std::string args = R"({"action":"publish","agent_name":"racer-)" + std::to_string(r) +
                         R"(","event_type":"bench.race","payload":{"n":1}})";
      for (int i = 0; i < publishes; ++i) {
        std::string line = call(10 + i, "events", args);
        Clock::time_point t0 = Clock::now();
        std::string answer = server.ask(line);
        samples[r].push_back(millis(Clock::now() - t0));
        if (answer.find("\"isError\":false") == std::string::npos ||
            answer.find("\"ok\":true") == std::string::npos) {
          ++failed[r];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int r = 0; r < racers; ++r) {
    publish.samples.insert(publish.samples.end(), samples[r].begin(), samples[r].end());
    failures += failed[r];
  }
}

// Reads the home's event log after the race: how many of the `expected` race
// events are missing, and how many numbers were handed out more than once.
void check_race_log(int expected, int& lost, int& doubled) {
  const char* home = std::getenv("KESTROVA_HOME");
  std::ifstream log(std::string(home ? home : ".") + "/events.jsonl");
  std::set<long long> seqs;
  int seen = 0;
  doubled = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find("\"bench.race\"") == std::string::npos) continue;
    ++seen;
    std::size_t at = line.find("\"seq\": ");
    if (at == std::string::npos) continue;
    if (!seqs.insert(std::atoll(line.c_str() + at + 7)).second) ++doubled;
  }
  lost = std::max(0, expected - seen);
}

// The floor of the race: `racers` writers, each on its own open file
// description, append one event-sized line under a blocking flock and sync
// the log after letting go, as often as the servers publish.
void flock_floor(int racers, int rounds, Figure& floor) {
  const char* home = std::getenv("KESTROVA_HOME");
  const std::string dir = std::string(home ? home : ".");
  const std::string lock_path = dir + "/bench-floor.lock", log_path = dir + "/bench-floor.jsonl";
  const std::string line(200, 'x');
  std::vector<std::vector<double>> samples(static_cast<std::size_t>(racers));
  std::vector<std::thread> threads;
  for (int r = 0; r < racers; ++r) {
    threads.emplace_back([&, r] {
      int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (lock < 0 || log < 0) fail("cannot open the floor's files");
      for (int i = 0; i < rounds; ++i) {
        Clock::time_point t0 = Clock::now();
        if (::flock(lock, LOCK_EX) != 0) fail("flock failed");
        if (::write(log, (line + "\n").data(), line.size() + 1) < 0) fail("write failed");
        ::flock(lock, LOCK_UN);
        ::fdatasync(log);
        samples[static_cast<std::size_t>(r)].push_back(millis(Clock::now() - t0));
      }
      ::close(lock);
      ::close(log);
    });
  }
  for (std::thread& t : threads) t.join();
  for (auto& s : samples) floor.samples.insert(floor.samples.end(), s.begin(), s.end());
}

// Decision-hold figures: `holders` servers each run `rounds` rounds of a hold
// created, listed through get_sync_context, resolved or cancelled, and a fleet
// snapshot. With `serialised`, the bench holds a blocking flock around each
// hold write, so the servers' own lock never has a waiter: the floor.
struct HoldFigures {
  Figure writes, sync, snapshot;
  int failures = 0;
};

std::string json_member(const std::string& answer, const std::string& key) {
  std::size_t at = answer.find("\\\"" + key + "\\\": ");
  if (at == std::string::npos) return {};
  at += key.size() + 6;
  if (answer.compare(at, 2, "\\\"") == 0) {
    at += 2;
    return answer.substr(at, answer.find("\\\"", at) - at);
  }
  std::size_t end = answer.find_first_of(",}", at);
  return answer.substr(at, end - at);
}

void hold_figures(const char* binary, int holders, int rounds, bool serialised, HoldFigures& out) {
  const char* home = std::getenv("KESTROVA_HOME");
  const std::string lock_path = std::string(home ? home : ".") + "/bench-holds.lock";
  struct Local {
    std::vector<double> writes, sync, snapshot;
    int failures = 0;
  };
  std::vector<Local> local(static_cast<std::size_t>(holders));
  std::vector<std::thread> threads;
  const std::string tag = serialised ? "floor" : "live";
  for (int h = 0; h < holders; ++h) {
    threads.emplace_back([&, h] {
      Local& mine = local[static_cast<std::size_t>(h)];
      int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (lock < 0) fail("cannot open the holds floor lock");
      Server server(binary);
      server.ask(kInitialize);
      server.send(kInitialized);
      const std::string agent = "orch-" + tag + "-" + std::to_string(h);
      int id = 10;
      auto timed = [&](std::vector<double>& into, const std::string& tool, const std::string& args,
                       bool locked) {
        std::string line = call(id++, tool, args);
        Clock::time_point t0 = Clock::now();
        if (locked && serialised) ::flock(lock, LOCK_EX);
        std::string answer = server.ask(line);
        if (locked && serialised) ::flock(lock, LOCK_UN);
        into.push_back(millis(Clock::now() - t0));
        // A sync context has no "ok" member; a refused change says false.
        if (answer.find("\"isError\":false") == std::string::npos ||
            answer.find("\\\"ok\\\": false") != std::string::npos) {
          ++mine.failures;
        }
        return answer;
      };
      for (int i = 0; i < rounds; ++i) {
        std::string created =
            timed(mine.writes, "decision_hold",
                  R"({"action":"create","agent_name":")" + agent + R"(","request_id":"req-)" +
                      std::to_string(i) + R"(","reason_code":"scope","subject":"bench-)" +
                      std::to_string(i) + R"(","options":["go","stop"]})",
                  true);
        const std::string hold_id = json_member(created, "hold_id");
        timed(mine.sync, "get_sync_context", R"({"agent_name":")" + agent + R"("})", false);
        timed(mine.writes, "decision_hold",
              R"({"action":")" + std::string(i % 2 ? "cancel" : "resolve") + R"(","agent_name":")" +
                  agent + R"(","hold_id":")" + hold_id + R"(","expected_version":1)" +
                  (i % 2 ? "" : R"(,"selection":"go")") + "}",
              true);
        timed(mine.snapshot, "fleet_snapshot", R"({"agent_name":")" + agent + R"("})", false);
      }
      ::close(lock);
    });
  }
  for (std::thread& t : threads) t.join();
  for (Local& l : local) {
    out.writes.samples.insert(out.writes.samples.end(), l.writes.begin(), l.writes.end());
    out.sync.samples.insert(out.sync.samples.end(), l.sync.begin(), l.sync.end());
    out.snapshot.samples.insert(out.snapshot.samples.end(), l.snapshot.begin(), l.snapshot.end());
    out.failures += l.failures;
  }
}

// `servers` servers on one home, each with its agent's focus stored, call
// get_sync_context at the same moment, `rounds` times (every call timed); and
// `lone` calls of one server alone on that home, for the anchor. Started and
// warmed up (one call each) before anything is timed. Then `rounds` more
// rounds into `changed`, each just after another agent changed its focus:
// every server's call then reads and answers the new state afresh.
void crowd_figure(const char* binary, int servers, int rounds, int lone_calls, Figure& crowd,
                  Figure& lone, Figure& changed, int& failures) {
  std::vector<std::unique_ptr<Server>> crowd_servers;
  auto sync_args = [](int s) { return R"({"agent_name":"crowd-)" + std::to_string(s) + R"("})"; };
  auto focus_args = [](int s, const std::string& focus) {
    return R"({"agent_name":"crowd-)" + std::to_string(s) +
           R"(","project":"bench","branch":"main","focus":")" + focus + R"(","paths":["src/part)" +
           std::to_string(s) + R"("]})";
  };
  for (int s = 0; s < servers; ++s) {
    crowd_servers.push_back(std::make_unique<Server>(binary));
    Server& server = *crowd_servers.back();
    server.ask(kInitialize);
    server.send(kInitialized);
    server.ask(call(1, "update_focus", focus_args(s, "crowd " + std::to_string(s))));
  }
  // The agent whose focus changes between the rounds after a change.
  Server changer(binary);
  changer.ask(kInitialize);
  changer.send(kInitialized);
  // Warmed up on the state every timed call reads: each server's first call
  // after a change of the state reads and answers it afresh.
  for (int s = 0; s < servers; ++s) {
    crowd_servers[static_cast<std::size_t>(s)]->ask(call(2, "get_sync_context", sync_args(s)));
  }
  {
    Server& server = *crowd_servers.front();
    for (int i = 0; i < lone_calls; ++i) {
      std::string line = call(100 + i, "get_sync_context", sync_args(0));
      Clock::time_point t0 = Clock::now();
      server.ask(line);
      lone.samples.push_back(millis(Clock::now() - t0));
    }
  }
  const int all_rounds = 2 * rounds;
  std::mutex m;
  std::condition_variable cv;
  int round_started = -1, ready = 0;
  std::vector<std::vector<double>> samples(static_cast<std::size_t>(all_rounds));
  std::vector<int> failed(static_cast<std::size_t>(servers), 0);
  std::vector<std::thread> threads;
  for (int s = 0; s < servers; ++s) {
    threads.emplace_back([&, s] {
      Server& server = *crowd_servers[static_cast<std::size_t>(s)];
      for (int r = 0; r < all_rounds; ++r) {
        std::string line = call(1000 + r, "get_sync_context", sync_args(s));
        {
          std::unique_lock lk(m);
          ++ready;
          cv.notify_all();
          cv.wait(lk, [&] { return round_started >= r; });
        }
        Clock::time_point t0 = Clock::now();
        std::string answer = server.ask(line);
        const double ms = millis(Clock::now() - t0);
        {
          std::lock_guard lk(m);
          samples[static_cast<std::size_t>(r)].push_back(ms);
        }
        if (answer.find("\"isError\":false") == std::string::npos)
          ++failed[static_cast<std::size_t>(s)];
      }
    });
  }
  for (int r = 0; r < all_rounds; ++r) {
    std::unique_lock lk(m);
    // Every server has answered the round before and stands ready.
    cv.wait(lk, [&] { return ready == servers * (r + 1); });
    if (r >= rounds) {
      changer.ask(call(10 + r, "update_focus", focus_args(servers, "change " + std::to_string(r))));
    }
    round_started = r;
    cv.notify_all();
  }
  for (std::thread& t : threads) t.join();
  for (int r = 0; r < all_rounds; ++r) {
    Figure& into = r < rounds ? crowd : changed;
    into.samples.insert(into.samples.end(), samples[static_cast<std::size_t>(r)].begin(),
                        samples[static_cast<std::size_t>(r)].end());
  }
  for (int s = 0; s < servers; ++s) failures += failed[static_cast<std::size_t>(s)];
}

int count_arg(const char* text) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 1 || v > 1000000) fail("bad count");
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int starts = 30, calls = 1000, racers = 16, publishes = 200, holders = 32, hold_rounds = 10;
  int crowd_servers = 200;
  bool tsv = false;
  std::string only = "starts,calls,race,holds,crowd";
  std::string warm_tool, warm_arguments, warm_label;
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") break;
    if (arg == "--starts" && i + 1 < argc) {
      starts = count_arg(argv[++i]);
    } else if (arg == "--calls" && i + 1 < argc) {
      calls = count_arg(argv[++i]);
    } else if (arg == "--racers" && i + 1 < argc) {
      racers = count_arg(argv[++i]);
    } else if (arg == "--publishes" && i + 1 < argc) {
      publishes = count_arg(argv[++i]);
    } else if (arg == "--holders" && i + 1 < argc) {
      holders = count_arg(argv[++i]);
    } else if (arg == "--hold-rounds" && i + 1 < argc) {
      hold_rounds = count_arg(argv[++i]);
    } else if (arg == "--crowd" && i + 1 < argc) {
      // Bounded: each server is a process and two pipes.
      crowd_servers = std::min(count_arg(argv[++i]), 200);
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (arg == "--warm-call" && i + 3 < argc) {
      warm_tool = argv[++i];
      warm_arguments = argv[++i];
      warm_label = argv[++i];
    } else if (arg == "--tsv") {
      tsv = true;
    } else {
      fail(
          "usage: kestrova_mcp_bench [--starts N] [--calls N] [--racers N] [--publishes N] "
          "[--holders N] [--hold-rounds N] [--crowd N] [--only FIGURES] [--tsv] -- "
          "kestrova-binary\n"
          "       kestrova_mcp_bench --warm-call TOOL ARGUMENTS LABEL [--calls N] [--tsv] -- "
          "kestrova-binary");
    }
  }
  if (i + 1 >= argc) fail("no server binary given");
  const char* binary = argv[i + 1];

  auto print_row = [tsv](const Figure& f, const std::string& note) {
    double median = percentile(f.samples, 0.5), p90 = percentile(f.samples, 0.9);
    if (tsv) {
      std::printf("%s\t%.3f\t%.3f\t%zu\t%s\n", f.label.c_str(), median, p90, f.samples.size(),
                  note.c_str());
    } else {
      std::printf("%-40s %9.3f ms %9.3f ms  %zu samples %s\n", f.label.c_str(), median, p90,
                  f.samples.size(), note.c_str());
    }
  };
  if (!warm_tool.empty()) {
    Figure warm{warm_label, {}};
    warm_call_figure(binary, std::max(calls, 1), warm_tool, warm_arguments, warm);
    char note[80];
    std::snprintf(note, sizeof note, "p99 %.3f ms", percentile(warm.samples, 0.99));
    print_row(warm, note);
    return 0;
  }

  auto wanted = [&only](const std::string& name) {
    return ("," + only + ",").find("," + name + ",") != std::string::npos;
  };
  auto p99 = [](const Figure& f) { return percentile(f.samples, 0.99); };
  struct Row {
    Figure figure;
    std::string note;
  };
  std::vector<Row> rows;
  char text[200];
  if (wanted("starts")) {
    Figure init{"mcp: start to initialize answer", {}};
    Figure list{"mcp: start to tools/list answer", {}};
    start_figures(binary, starts, init, list);
    rows.push_back({std::move(init), ""});
    rows.push_back({std::move(list), ""});
  }
  if (wanted("calls")) {
    Figure poll{"mcp: events poll call", {}};
    Figure bootstrap{"mcp: memory_bootstrap call", {}};
    call_figures(binary, calls, poll, bootstrap);
    rows.push_back({std::move(poll), ""});
    rows.push_back({std::move(bootstrap), ""});
  }
  if (wanted("race")) {
    // Rounds of the servers and of the floor in turn, each with its own p99,
    // so that a ratio compares figures taken in one machine state; the same
    // for one server alone beside one appender.
    constexpr int kRounds = 5;
    const int per_round = std::max(1, publishes / kRounds);
    const std::string n = std::to_string(racers);
    Figure publish{"mcp: publish, " + n + " servers racing", {}};
    Figure floor{"anchor: blocking flock, " + n + " appenders", {}};
    Figure alone{"mcp: publish, one server alone", {}};
    Figure alone_floor{"anchor: blocking flock, one appender", {}};
    std::vector<double> ratios, alone_ratios;
    int failures = 0;
    for (int r = 0; r < kRounds; ++r) {
      Figure p, f, pa, fa;
      race_figure(binary, racers, per_round, p, failures);
      flock_floor(racers, per_round, f);
      race_figure(binary, 1, per_round, pa, failures);
      flock_floor(1, per_round, fa);
      ratios.push_back(p99(p) / p99(f));
      alone_ratios.push_back(p99(pa) / p99(fa));
      for (auto [from, into] : {std::pair{&p, &publish}, std::pair{&f, &floor},
                                std::pair{&pa, &alone}, std::pair{&fa, &alone_floor}}) {
        into->samples.insert(into->samples.end(), from->samples.begin(), from->samples.end());
      }
    }
    int lost = 0, doubled = 0;
    check_race_log((racers + 1) * per_round * kRounds, lost, doubled);
    auto ratio_note = [&](const Figure& f, const std::vector<double>& by_round) {
      std::snprintf(text, sizeof text,
                    "p99 %.3f ms, per-round p99 %.2fx the floor's (median of %d; %.2f-%.2f), "
                    "max %.3f ms",
                    p99(f), percentile(by_round, 0.5), kRounds,
                    *std::min_element(by_round.begin(), by_round.end()),
                    *std::max_element(by_round.begin(), by_round.end()),
                    percentile(f.samples, 1.0));
      return std::string(text);
    };
    std::snprintf(text, sizeof text, ", %d failed, %d lost, %d numbered twice", failures, lost,
                  doubled);
    const std::string tally = text;
    const std::string publish_note = ratio_note(publish, ratios) + tally;
    rows.push_back({std::move(publish), publish_note});
    std::snprintf(text, sizeof text, "p99 %.3f ms, max %.3f ms", p99(floor),
                  percentile(floor.samples, 1.0));
    rows.push_back({std::move(floor), text});
    const std::string alone_note = ratio_note(alone, alone_ratios);
    rows.push_back({std::move(alone), alone_note});
    std::snprintf(text, sizeof text, "p99 %.3f ms, max %.3f ms", p99(alone_floor),
                  percentile(alone_floor.samples, 1.0));
    rows.push_back({std::move(alone_floor), text});
  }
  if (wanted("holds")) {
    HoldFigures live, serial;
    hold_figures(binary, holders, hold_rounds, false, live);
    hold_figures(binary, holders, hold_rounds, true, serial);
    const std::string h = std::to_string(holders);
    live.writes.label = "mcp: decision_hold writes, " + h + " servers";
    live.sync.label = "mcp: get_sync_context, " + h + " mixing";
    live.snapshot.label = "mcp: fleet_snapshot, " + h + " mixing";
    serial.writes.label = "anchor: hold writes under blocking flock";
    for (Figure* f : {&live.writes, &live.sync, &live.snapshot}) {
      std::snprintf(text, sizeof text, "p99 %.3f ms (%.2fx the floor's p99), %d failed in all",
                    p99(*f), p99(*f) / p99(serial.writes), live.failures);
      rows.push_back({std::move(*f), text});
    }
    std::snprintf(text, sizeof text, "p99 %.3f ms, %d failed", p99(serial.writes), serial.failures);
    rows.push_back({std::move(serial.writes), text});
  }
  if (wanted("crowd")) {
    const std::string n = std::to_string(crowd_servers);
    Figure crowd{"mcp: get_sync_context, " + n + " servers at once", {}};
    Figure lone{"anchor: get_sync_context, one lone call", {}};
    Figure changed{"mcp: the same, just after a focus change", {}};
    int failures = 0;
    crowd_figure(binary, crowd_servers, 3, 50, crowd, lone, changed, failures);
    std::snprintf(text, sizeof text, "p99 %.3f ms (%.1fx a lone call's), max %.3f ms, %d failed",
                  p99(crowd), p99(crowd) / percentile(lone.samples, 0.5),
                  percentile(crowd.samples, 1.0), failures);
    rows.push_back({std::move(crowd), text});
    std::snprintf(text, sizeof text, "p99 %.3f ms (%.1fx a lone call's), max %.3f ms", p99(changed),
                  p99(changed) / percentile(lone.samples, 0.5), percentile(changed.samples, 1.0));
    rows.push_back({std::move(changed), text});
    std::snprintf(text, sizeof text, "p99 %.3f ms", p99(lone));
    rows.push_back({std::move(lone), text});
  }
  for (const Row& row : rows) print_row(row.figure, row.note);
  return 0;
}
