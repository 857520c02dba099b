// The protocol engine driven in-process: a table of input lines and the exact
// lines the server answers, for both protocol eras.
#include "kestrova/server/protocol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/base/text.hpp"

namespace kestrova::server {
namespace {

using json::Json;

// Feeds JSON-RPC lines to Protocol and checks the lines it passes to a callback. Transport
// collects those lines under a mutex; its feed() waits for started calls to finish, while a bare
// handle_line() lets calls overlap. Gate and RemoteGate hold tool handlers inside a call, so that
// tests can order events by what has happened and not by guessed delays. A held call must be let
// go, by opening its gate or by a stop, before drain() is called, or drain() would not return.
const std::string kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"codex-mcp-client","version":"0.160.0"}}})";
// A bare member without outer braces, to be spliced into a params object. Its protocolVersion
// makes a request modern, so the cases that use it need no initialize first.
const std::string kMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":{"name":"claude-code","version":"2.1"}})";
// Also a bare member, spliced into the expected results of modern requests. Results in a legacy
// session are expected without it.
const std::string kServerMeta =
    R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"Kestrova","version":"1.1.5"}})";

// A tool that answers its caller's declared host, to show the request context.
ToolSpec caller_tool() {
  ToolSpec t;
  t.name = "who";
  t.description = "Who calls.";
  // agent_name is required, while n is optional with a default of 1. The case table relies on
  // both: a call without n answers 1, and one without agent_name is refused before the handler can
  // run.
  t.params = {Param{"agent_name", ParamType::text, false, true, nullptr},
              Param{"n", ParamType::integer, false, false, 1}};
  t.handler = [](const Json& args, const CallContext& ctx) {
    auto host = policy::caller_cli_from_context(&ctx.request);
    // An empty optional becomes JSON null, so the "host" key is present in either case.
    return Json{{"ok", true}, {"n", args["n"]}, {"host", host ? Json(*host) : Json(nullptr)}};
  };
  return t;
}

class Transport {
 public:
  explicit Transport(std::vector<const ToolSpec*> tools)
      : protocol_(std::move(tools), "test instructions", [this](const std::string& line) {
          // Lines can arrive from the threads that run calls while the test thread is in take(),
          // so both sides lock.
          std::lock_guard<std::mutex> hold(mu_);
          lines_.push_back(line);
          return true;
        }) {}
  // Feeds `line` and waits until the calls it started have answered.
  void feed(const std::string& line) {
    protocol_.handle_line(line);
    protocol_.drain();
  }
  // Hands over the collected lines and leaves the list empty, so the next call returns newer lines
  // alone. Tests use this to throw away the handshake's answer.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> hold(mu_);
    return std::exchange(lines_, {});
  }
  // For tests that have to go on while a call is held; feed() would block in drain() on such a
  // call.
  Protocol& protocol() { return protocol_; }

 private:
  // The order of these members matters. protocol_ comes last, so it is built after the mutex and
  // the list its callback uses, and is destroyed before them; a line sent during its shutdown
  // still finds both alive.
  std::mutex mu_;
  std::vector<std::string> lines_;
  Protocol protocol_;
};

struct Case {
  const char* name;
  // When set, kInit is fed first and its answer is discarded, so `expected` lists the replies to
  // `input` alone.
  bool initialize_first;
  std::string input;
  std::vector<std::string> expected;  // JSON texts, compared as values
};

// The rows cover both eras. A legacy request other than ping needs the handshake, and an unknown
// version in initialize is answered with a supported one. A modern request carries its version in
// _meta, and an unknown one there is an error that lists what is supported.
std::vector<Case> cases() {
  // An empty `expected` asserts silence, as for blank lines, notifications and responses. After a
  // parse error the id is still reported if it could be read before the break: the second row gets
  // back a"1, not the nested id 2. A failure to run a tool is a result with isError set, whereas
  // malformed params give a JSON-RPC error.
  return {
      {"parse_error_without_a_readable_id",
       false,
       "{not json",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"}},
      {"parse_error_after_the_id",
       false,
       R"({"jsonrpc":"2.0","id":"a\"1","method":"ping","params":{"x":[1,{"id":2},)",
       {R"({"jsonrpc":"2.0","id":"a\"1","error":{"code":-32700,"message":"Parse error"}})"}},
      {"blank_line_is_skipped", false, "   \r", {}},
      {"unknown_notification_gets_nothing",
       false,
       R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})",
       {}},
      {"response_is_ignored", true, R"({"jsonrpc":"2.0","id":7,"result":{}})", {}},
      {"unknown_method",
       true,
       R"({"jsonrpc":"2.0","id":"a","method":"prompts/list"})",
       {R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Method not found: prompts/list"}})"}},
      {"ping_before_initialize",
       false,
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       {R"({"jsonrpc":"2.0","id":1,"result":{}})"}},
      {"tools_list_before_initialize",
       false,
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request: the session is not initialized"}})"}},
      {"initialize_supported_version",
       false,
       kInit,
       {R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"Kestrova","version":"1.1.5"},"instructions":"test instructions"}})"}},
      {"initialize_unknown_version",
       false,
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2099-01-01","capabilities":{},"clientInfo":{"name":"x","version":"1"}}})",
       {R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"Kestrova","version":"1.1.5"},"instructions":"test instructions"}})"}},
      {"initialize_missing_version",
       false,
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})",
       {R"({"jsonrpc":"2.0","id":0,"error":{"code":-32602,"message":"Invalid params: protocolVersion must be a string"}})"}},
      {"null_id",
       false,
       R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be a string or an integer"}})"}},
      {"wrong_jsonrpc",
       false,
       R"({"jsonrpc":"1.0","id":2,"method":"ping"})",
       {R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""}})"}},
      {"batch_outside_2025_03_26",
       true,
       R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"}},
      {"discover_without_meta",
       false,
       R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{}})",
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params: _meta.io.modelcontextprotocol/protocolVersion is required"}})"}},
      {"discover",
       false,
       R"({"jsonrpc":"2.0","id":"server-discover-probe-1","method":"server/discover","params":{)" +
           kMeta + "}}",
       {R"({"jsonrpc":"2.0","id":"server-discover-probe-1","result":{"resultType":"complete","supportedVersions":["2026-07-28"],"capabilities":{"tools":{}},"instructions":"test instructions","ttlMs":300000,"cacheScope":"private",)" +
        kServerMeta + "}}"}},
      {"modern_unknown_version",
       false,
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2027-01-01","io.modelcontextprotocol/clientCapabilities":{}}}})",
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-07-28"],"requested":"2027-01-01"}}})"}},
      {"modern_without_capabilities",
       false,
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params: _meta.io.modelcontextprotocol/clientCapabilities must be an object"}})"}},
      {"modern_ping_is_removed",
       false,
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{)" + kMeta + "}}",
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: ping"}})"}},
      {"codex_legacy_meta_stays_legacy",
       true,
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"who","arguments":{"agent_name":"a"},"_meta":{"progressToken":0}}})",
       {R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"{\n  \"ok\": true,\n  \"n\": 1,\n  \"host\": \"codex\"\n}"}],"structuredContent":{"ok":true,"n":1,"host":"codex"},"isError":false}})"}},
      {"modern_call_reads_client_from_meta",
       false,
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"who","arguments":{"agent_name":"a","n":2.0},)" +
           kMeta + "}}",
       {R"({"jsonrpc":"2.0","id":4,"result":{"resultType":"complete","content":[{"type":"text","text":"{\n  \"ok\": true,\n  \"n\": 2,\n  \"host\": \"claude\"\n}"}],"structuredContent":{"ok":true,"n":2,"host":"claude"},"isError":false,)" +
        kServerMeta + "}}"}},
      {"unknown_tool",
       true,
       R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"nope","arguments":{}}})",
       {R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"Unknown tool: nope"}],"isError":true}})"}},
      {"arguments_not_object",
       true,
       R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"who","arguments":[1]}})",
       {R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Invalid params: arguments must be an object"}})"}},
      {"bad_argument_types",
       true,
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"who","arguments":{"n":"x"}}})",
       {R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"Error executing tool who: invalid arguments: agent_name is required; n must be an integer"}],"isError":true}})"}},
      {"bad_cursor",
       true,
       R"({"jsonrpc":"2.0","id":8,"method":"tools/list","params":{"cursor":"abc"}})",
       {R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"Invalid params: unknown cursor"}})"}},
  };
}

class ProtocolCases : public ::testing::TestWithParam<Case> {};

TEST_P(ProtocolCases, AnswersExactly) {
  const Case& c = GetParam();
  // Declared before the Transport, which keeps a pointer to it, so the tool is destroyed after the
  // protocol that uses it.
  ToolSpec who = caller_tool();
  Transport t({&who});
  if (c.initialize_first) {
    t.feed(kInit);
    t.take();
  }
  t.feed(c.input);
  std::vector<std::string> got = t.take();
  // An assertion that ends the test here, since the loop below indexes `expected` by the positions
  // of `got`.
  ASSERT_EQ(got.size(), c.expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Parsing both sides makes the comparison independent of spacing and of how characters are
    // escaped.
    EXPECT_EQ(json::parse(got[i]), json::parse(c.expected[i])) << got[i];
    // A message is one line on the wire, so a raw newline inside it would split it in two for the
    // reader. Newlines within strings have to be escaped.
    EXPECT_EQ(got[i].find('\n'), std::string::npos);
  }
}

// The row's name becomes part of the test's name, so it must be unique and hold just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Wire, ProtocolCases, ::testing::ValuesIn(cases()),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(Protocol, BatchOn20250326AnswersOneArray) {
  ToolSpec who = caller_tool();
  Transport t({&who});
  // The version agreed here is what lets the batch through; under the one in kInit the case table
  // expects a batch to be refused.
  t.feed(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"x","version":"1"}}})");
  t.take();
  t.feed(
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"who","arguments":{"agent_name":"a"}}}])");
  std::vector<std::string> got = t.take();
  ASSERT_EQ(got.size(), 1u);
  Json answers = json::parse(got[0]);
  ASSERT_TRUE(answers.is_array());
  // Three messages give two answers, because the notification in the middle gets no entry. The
  // answers are read in the order of their requests.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  EXPECT_EQ(answers[1]["result"]["structuredContent"]["n"], 1);
}

TEST(Protocol, CancelledCallGetsNoAnswerWhileReadingGoesOn) {
  // The handler uses these by reference from another thread. They are declared before the
  // Transport and so outlive its protocol.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false;
  ToolSpec slow;
  slow.name = "slow";
  slow.params = {Param{"agent_name", ParamType::text, false, true, nullptr}};
  slow.handler = [&](const Json&, const CallContext&) {
    std::unique_lock<std::mutex> hold(mu);
    started = true;
    cv.notify_all();
    cv.wait(hold, [&] { return release; });
    return Json{{"ok", true}};
  };
  Transport t({&slow});
  t.feed(kInit);
  t.take();
  // Not feed(), whose drain() would wait for a handler that is released much further down.
  t.protocol().handle_line(
      R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"slow","arguments":{"agent_name":"a"}}})");
  {
    std::unique_lock<std::mutex> hold(mu);
    // Waiting for the handler to start makes sure that the cancellation meets a running call and
    // not one still in a queue.
    cv.wait(hold, [&] { return started; });
  }
  // The reader still answers while the tool runs.
  t.protocol().handle_line(R"({"jsonrpc":"2.0","id":10,"method":"ping"})");
  // The handler does not look at its stop state, so it will still return a normal result after its
  // release. That late result is what has to be dropped.
  t.protocol().handle_line(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9,"reason":"user"}})");
  {
    // The flag changes under the mutex; otherwise the change could fall between the handler's
    // check and its sleep, and the wake-up would be lost.
    std::lock_guard<std::mutex> hold(mu);
    release = true;
  }
  cv.notify_all();
  t.protocol().drain();
  std::vector<std::string> got = t.take();
  // The ping's answer is the single line left: call 9 gives neither a result nor an error.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(json::parse(got[0]), json::parse(R"({"jsonrpc":"2.0","id":10,"result":{}})"));
}

}  // namespace
}  // namespace kestrova::server

namespace kestrova::server {
namespace {

// A waiting tool that holds its thread until the test lets all of them go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Counts handlers that have got in and does not go down when they leave, so wait_entered() can
  // compare it with a running total.
  int entered = 0;
  // Once set it stays set, so a call that enters after release() passes straight through.
  bool open = false;
  // The handler captures this Gate, so the Gate has to outlive the protocol that runs the tool.
  // The tests declare the Gate first for that reason.
  ToolSpec tool(const char* name) {
    ToolSpec t;
    t.name = name;
    // Marks the tool as one whose calls count against the cap on waiting calls. A test that wants
    // a held synchronous or remote call clears it on the returned spec.
    t.waits = true;
    t.params = {Param{"agent_name", ParamType::text, false, true, nullptr}};
    t.handler = [this](const Json&, const CallContext&) {
      std::unique_lock<std::mutex> hold(mu);
      ++entered;
      cv.notify_all();
      cv.wait(hold, [this] { return open; });
      return Json{{"ok", true}};
    };
    return t;
  }
  // There is no time limit, so n must not exceed the number of calls that can be inside at once.
  // The comparison is >= because more may have entered before this thread looks.
  void wait_entered(int n) {
    std::unique_lock<std::mutex> hold(mu);
    cv.wait(hold, [&] { return entered >= n; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> hold(mu);
      open = true;
    }
    // Several handlers may be held by the same gate, and waking just one would leave the others
    // asleep.
    cv.notify_all();
  }
};

// The tool name goes in without escaping, so it must not contain quotes or backslashes.
std::string call_line(int id, const std::string& tool) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":{"agent_name":"a"}}})";
}

TEST(Protocol, WaitingCallsBeyondTheCapGetAnErrorAndTheRestGoOn) {
  Gate gate;
  ToolSpec hold = gate.tool("hold");
  ToolSpec who = caller_tool();
  Transport t({&hold, &who});
  t.feed(kInit);
  t.take();
  const int extra = 3;
  // With a cap of 64 this sends 67 calls, ids 100 to 166. The ids start at 100 to stay clear of id
  // 1, which the synchronous call uses.
  for (int i = 0; i < static_cast<int>(kMaxWaitingCalls) + extra; ++i) {
    t.protocol().handle_line(call_line(100 + i, "hold"));
  }
  // The gate is shut, so reaching the cap here proves that this many waiting calls are inside
  // their handlers at the same time.
  gate.wait_entered(static_cast<int>(kMaxWaitingCalls));
  t.protocol().handle_line(call_line(1, "who"));  // a synchronous call still answers
  std::vector<std::string> early;
  // Four lines are due while the gate is shut: three refusals and the synchronous answer. The loop
  // polls because drain() would wait for the held calls.
  while (early.size() < extra + 1) {
    for (std::string& line : t.take()) early.push_back(std::move(line));
  }
  int refused = 0;
  for (const std::string& line : early) {
    Json answer = json::parse(line);
    // The synchronous answer may come before, between or after the refusals, so it is picked out
    // by id and not by position.
    if (answer["id"] == 1) {
      EXPECT_EQ(answer["result"]["isError"], false);
      continue;
    }
    EXPECT_EQ(answer["result"]["isError"], true);
    // The cap is written out as 64 here, so changing kMaxWaitingCalls means changing this text
    // too.
    EXPECT_NE(line.find("Too many waiting calls at once (64"), std::string::npos) << line;
    ++refused;
  }
  EXPECT_EQ(refused, extra);
  gate.release();
  t.protocol().drain();
  // Each call that was admitted answers once after the release; the refusals were already taken
  // out above.
  EXPECT_EQ(t.take().size(), kMaxWaitingCalls);
  EXPECT_EQ(t.protocol().backlog_bytes(), 0u);
}

TEST(Protocol, AWaitInsideABatchDoesNotHoldTheExecutor) {
  Gate gate;
  ToolSpec hold = gate.tool("hold");
  ToolSpec who = caller_tool();
  Transport t({&hold, &who});
  t.feed(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"x","version":"1"}}})");
  t.take();
  // Brackets around two ordinary call lines make the batch. Its first call blocks on the gate, so
  // the batch cannot be complete until the release.
  t.protocol().handle_line("[" + call_line(1, "hold") + "," + call_line(2, "who") + "]");
  gate.wait_entered(1);
  // A synchronous call after the batch answers while the batch's wait goes on.
  t.protocol().handle_line(call_line(3, "who"));
  std::vector<std::string> got;
  while (got.empty()) got = t.take();
  ASSERT_EQ(got.size(), 1u);
  // The batch goes out as one line and still lacks an answer, so the first line to appear must
  // belong to call 3.
  EXPECT_EQ(json::parse(got[0])["id"], 3);
  gate.release();
  t.protocol().drain();
  got = t.take();
  ASSERT_EQ(got.size(), 1u);
  Json batch = json::parse(got[0]);
  ASSERT_TRUE(batch.is_array());
  EXPECT_EQ(batch.size(), 2u);
}

}  // namespace
}  // namespace kestrova::server

namespace kestrova::server {
namespace {

// The lines of a transport, waited for until `enough` says they are.
template <class P>
std::vector<Json> lines_until(Transport& t, std::vector<Json>& seen, P enough) {
  // The condition is tested before anything is taken, so lines already in `seen` count. There is
  // no time limit: a line that does not come shows up as a hang and not as a failed check.
  while (!enough(seen)) {
    for (const std::string& line : t.take()) seen.push_back(json::parse(line));
    // The pause keeps this loop from holding the transport's lock almost without a break while the
    // protocol tries to add lines.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return seen;
}

// `meta` is inserted as it stands and has to be the text of a JSON object; {} gives a call that
// has no progress token.
std::string call_with_meta(int id, const std::string& tool, const std::string& meta) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":{"agent_name":"a"},"_meta":)" + meta + "}}";
}

bool is_progress(const Json& line) {
  // Answers have no "method", and the null default makes them compare unequal instead of raising
  // an error.
  return line.value("method", Json()) == "notifications/progress";
}

// Every call with a token may pass a client's time-out: one waiting on a job,
// one waiting on the remote store, one on the executor and one queued behind
// it. Each gets notes of its own until its answer, none after it; a call
// without a token gets none.
TEST(Protocol, EveryCallWithAProgressTokenGetsNotesUntilItsAnswer) {
  Gate gate;
  ToolSpec hold = gate.tool("hold");
  Gate sync_gate;
  ToolSpec sync = sync_gate.tool("sync");
  // Cleared so that the held call stays on the executor, which is what keeps call 5 queued behind
  // it.
  sync.waits = false;
  Gate remote_gate;
  ToolSpec remote = remote_gate.tool("remote");
  remote.waits = false;
  remote.remote_for = [](const Json&) { return RemoteWait::in_turn; };
  ToolSpec who = caller_tool();
  std::mutex mu;
  std::vector<std::string> lines;
  // Held in an optional so that the test can destroy the protocol before it inspects the lines,
  // while the mutex and the list live on.
  std::optional<Protocol> protocol;
  protocol.emplace(
      std::vector<const ToolSpec*>{&hold, &sync, &remote, &who}, "i",
      [&](const std::string& line) {
        std::lock_guard<std::mutex> guard(mu);
        lines.push_back(line);
        return true;
      },
      std::chrono::milliseconds(10));
  Protocol* p = &*protocol;
  p->handle_line(kInit);
  p->drain();
  p->handle_line(call_with_meta(1, "hold", R"({"progressToken":"tok-1"})"));
  // The control call: same tool as call 1 but without a token, so it must cause no notes.
  p->handle_line(call_with_meta(2, "hold", R"({})"));
  p->handle_line(call_with_meta(3, "remote", R"({"progressToken":3})"));
  p->handle_line(call_with_meta(4, "sync", R"({"progressToken":"tok-4"})"));
  p->handle_line(call_with_meta(5, "who", R"({"progressToken":5})"));  // queued behind 4
  // Calls 1 and 2 share this gate, so both have to be inside. With the remote and the synchronous
  // tool held too, the tokens below belong to calls that cannot finish yet.
  gate.wait_entered(2);
  remote_gate.wait_entered(1);
  sync_gate.wait_entered(1);
  // Strings and integers are mixed because a token has to come back with the type it was sent
  // with.
  const std::vector<Json> tokens = {"tok-1", 3, "tok-4", 5};
  auto notes_for = [&](const Json& token) {
    std::lock_guard<std::mutex> guard(mu);
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      Json line = json::parse(l);
      return is_progress(line) && line["params"]["progressToken"] == token;
    });
  };
  // Three notes for a token show that they repeat. Token 5 has to reach three as well, although
  // its handler cannot start while call 4 holds the executor.
  for (const Json& token : tokens) {
    while (notes_for(token) < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  gate.release();
  remote_gate.release();
  sync_gate.release();
  p->drain();
  // Every thread that could still send a note ends with the protocol: what
  // the lines hold then is all that was ever sent.
  protocol.reset();
  std::lock_guard<std::mutex> guard(mu);
  std::map<std::string, long long> last_progress;
  std::set<std::string> answered;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    Json line = json::parse(lines[i]);
    if (is_progress(line)) {
      const Json& params = line["params"];
      // The dumped form keeps the quotes of a string token, so the string "3" and the number 3
      // would be different keys.
      const std::string token = json::dump(params["progressToken"]);
      EXPECT_FALSE(answered.count(token)) << "a note after the answer: " << lines[i];
      // A token seen for the first time reads as 0 from the map, so the first progress value has
      // to be above 0 and later ones have to rise strictly.
      EXPECT_GT(params["progress"].get<long long>(), last_progress[token]) << lines[i];
      last_progress[token] = params["progress"].get<long long>();
      EXPECT_NE(params["message"].get<std::string>().find(" is still running ("),
                std::string::npos);
    } else {
      // Call 2 is left out because it has no token; its answer is passed over and the expected
      // count of answered tokens stays at four.
      const std::map<int, Json> token_of = {{1, "tok-1"}, {3, 3}, {4, "tok-4"}, {5, 5}};
      const int id = line["id"].get<int>();
      if (token_of.count(id)) answered.insert(json::dump(token_of.at(id)));
    }
  }
  EXPECT_EQ(answered.size(), 4u);
  EXPECT_EQ(last_progress.size(), 4u) << "no notes for the call without a token";
}

TEST(Protocol, AnAnswerOverTheBoundIsSentAsAToolErrorOfItsOwn) {
  ToolSpec big;
  big.name = "big";
  big.result = ResultKind::text;
  big.params = {Param{"agent_name", ParamType::text, false, true, nullptr}};
  big.handler = [](const Json&, const CallContext&) {
    // Half the bound is 2097152 quotes. Each takes two bytes once escaped, so a single copy of the
    // text already fills the 4194304 bytes, and the rest of the message takes it over.
    return Json(std::string(kMaxAnswerBytes / 2, '"'));  // escaped twice over
  };
  ToolSpec who = caller_tool();
  Transport t({&big, &who});
  t.feed(kInit);
  t.take();
  t.feed(call_line(1, "big"));
  t.feed(call_line(2, "who"));
  std::vector<std::string> got = t.take();
  ASSERT_EQ(got.size(), 2u);
  // The error that takes the answer's place has to obey the same bound as the answer it replaces.
  EXPECT_LE(got[0].size(), kMaxAnswerBytes);
  Json refused = json::parse(got[0]);
  EXPECT_EQ(refused["id"], 1);
  EXPECT_EQ(refused["result"]["isError"], true);
  const std::string text = refused["result"]["content"][0]["text"].get<std::string>();
  // Searching backwards from position 0 can match at the start alone, so this tests for a prefix.
  EXPECT_EQ(text.rfind("Error executing tool big: its answer of ", 0), 0u) << text;
  EXPECT_NE(text.find(" bytes is over the bound of 4194304 bytes for one answer"),
            std::string::npos)
      << text;
  EXPECT_EQ(json::parse(got[1])["result"]["isError"], false) << "the server goes on";
}

// A tool that answers a text of `bytes` bytes, which travels twice (the text
// copy and the structured copy).
ToolSpec sized_tool() {
  ToolSpec t;
  t.name = "sized";
  t.result = ResultKind::text;
  t.params = {Param{"agent_name", ParamType::text, false, true, nullptr},
              Param{"bytes", ParamType::integer, false, false, 0}};
  // The default of 0 gives an empty text. The letter x needs no escaping, so the size on the wire
  // is about twice `bytes`.
  t.handler = [](const Json& args, const CallContext&) {
    return Json(std::string(args["bytes"].get<std::size_t>(), 'x'));
  };
  return t;
}

std::string sized_line(int id, std::size_t bytes) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"sized","arguments":{"agent_name":"a","bytes":)" +
         std::to_string(bytes) + "}}}";
}

// Whatever a line would hold (answers of a batch that pass the bound only
// together, a tool name or a request id as long as the bound, more answers
// than fit even as errors), what is written stays within the bound and says
// why something is missing.
TEST(Protocol, EveryLineWrittenStaysWithinTheBound) {
  const std::string batch_init =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"x","version":"1"}}})";
  // 5242880 letters, more than the bound of 4194304, so a line that repeats this name or id in
  // full could not be sent.
  const std::string long_name(5u << 20, 'n');
  // Answers a little longer than the errors that could stand in for them.
  const std::string method(300, 'm');
  std::string unknown = "[";
  // Spread over 20000 answers, the bound leaves about 209 bytes for each. The method name of 300
  // letters, repeated in the error for an unknown method, is over that by itself.
  for (int i = 0; i < 20000; ++i) {
    unknown += (i ? "," : "") + std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(i) +
               R"(,"method":")" + method + R"("})";
  }
  unknown += "]";
  const struct {
    const char* name;
    std::string input;
    std::function<void(const Json&)> check;
  } cases[] = {
      {"batch_of_answers_that_fit_alone",
       "[" + sized_line(1, 1500000) + "," + sized_line(2, 1400000) + "," + call_line(3, "who") +
           "]",
       [](const Json& out) {
         // Travelling twice, the two texts take about 3000000 and 2800000 bytes. Each fits alone
         // but together they pass 4194304. Replacing the larger with an error is enough, so the
         // second and third answers must arrive whole.
         ASSERT_TRUE(out.is_array());
         ASSERT_EQ(out.size(), 3u);
         EXPECT_EQ(out[0]["result"]["isError"], true);
         const std::string text = out[0]["result"]["content"][0]["text"];
         // The size starts with 30 because the answer is 3000000 bytes of text plus a small
         // envelope; the exact figure is left open.
         EXPECT_EQ(text.rfind("Error executing tool sized: its answer of 30", 0), 0u) << text;
         EXPECT_TRUE(text::ends_with(text,
                                     " bytes would take its batch's answer over the bound of "
                                     "4194304 bytes for one line, so it was not sent; send the "
                                     "call outside a batch."))
             << text;
         EXPECT_EQ(out[1]["result"]["content"][0]["text"].get<std::string>().size(), 1400000u);
         EXPECT_EQ(out[2]["result"]["structuredContent"]["n"], 1);
       }},
      {"unknown_tool_of_a_long_name",
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":")" + long_name +
           R"(","arguments":{}}})",
       [](const Json& out) {
         EXPECT_EQ(out["id"], 4);
         const std::string text = out["result"]["content"][0]["text"];
         // The name in the error is itself shortened to 128 letters and an ellipsis, since
         // repeating all of it would break the bound again.
         EXPECT_EQ(
             text.rfind("Error executing tool " + std::string(128, 'n') + "\u2026: its answer of ",
                        0),
             0u)
             << text.substr(0, 300);
       }},
      {"request_id_as_long_as_the_bound",
       R"({"jsonrpc":"2.0","id":")" + long_name + R"(","method":"ping"})",
       [](const Json& out) {
         // An error carrying the original id would be too long, so the id must be present and
         // null. Its presence is tested first because `out` is const, and indexing a const object
         // by a missing key is not allowed.
         EXPECT_TRUE(out.contains("id") && out["id"].is_null()) << json::dump(out);
         EXPECT_EQ(out["error"]["code"], -32603);
         EXPECT_NE(out["error"]["message"].get<std::string>().find("its request id alone"),
                   std::string::npos);
       }},
      {"batch_of_more_answers_than_fit", unknown,
       [](const Json& out) {
         EXPECT_TRUE(out.contains("id") && out["id"].is_null()) << json::dump(out);
         EXPECT_EQ(out["error"]["message"],
                   "Internal error: the answers of a batch of 20000 messages pass the bound of "
                   "4194304 bytes for one line even with errors in place of the largest, so none "
                   "was sent; send fewer messages at once");
       }},
  };
  for (const auto& c : cases) {
    // New tools and a new Transport per case, so that a session upset by one oversized line cannot
    // affect the next.
    ToolSpec sized = sized_tool();
    ToolSpec who = caller_tool();
    Transport t({&sized, &who});
    t.feed(batch_init);
    t.take();
    t.feed(c.input);
    // An ordinary call after the oversized one shows that the session survived it.
    t.feed(call_line(9, "who"));
    std::vector<std::string> got = t.take();
    ASSERT_EQ(got.size(), 2u) << c.name;
    EXPECT_LE(got[0].size(), kMaxAnswerBytes) << c.name;
    SCOPED_TRACE(c.name);
    c.check(json::parse(got[0]));
    EXPECT_EQ(json::parse(got[1])["id"], 9) << "the server goes on";
  }
}

// A tool that waits on the remote store, held by a gate; it notes whether its
// call was stopped.
struct RemoteGate {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  // Counts handlers that left with a stop requested, whether it came while they waited or before
  // they entered.
  int stopped = 0;
  bool open = false;
  ToolSpec tool() {
    ToolSpec t;
    t.name = "remote";
    t.params = {Param{"agent_name", ParamType::text, false, true, nullptr},
                Param{"n", ParamType::integer, false, false, 0}};
    // Makes calls of this tool take turns; one test replaces it to let them run side by side.
    t.remote_for = [](const Json&) { return RemoteWait::in_turn; };
    t.handler = [this](const Json& args, const CallContext& ctx) {
      // A stop request does not wake a condition variable, so this callback does. It must be
      // registered before the lock below: if the stop was already requested, the callback runs at
      // once on this thread and would deadlock on a mutex it already held. On return the lock is
      // released first, so a callback still running elsewhere can finish.
      std::stop_callback wake(ctx.stop, [this] {
        std::lock_guard<std::mutex> hold(mu);
        cv.notify_all();
      });
      std::unique_lock<std::mutex> hold(mu);
      ++entered;
      cv.notify_all();
      // Either way out ends the wait: the test opens the gate, or the call is told to stop.
      cv.wait(hold, [&] { return open || ctx.stop.stop_requested(); });
      if (ctx.stop.stop_requested()) ++stopped;
      return Json{{"ok", true}, {"n", args["n"]}};
    };
    return t;
  }
  // Reads the counter under the lock, for checks made while handlers may still be entering.
  int count_entered() {
    std::lock_guard<std::mutex> hold(mu);
    return entered;
  }
};

std::string remote_line(int id, int n) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"remote","arguments":{"agent_name":"a","n":)" +
         std::to_string(n) + "}}}";
}

// The handshake, then two calls of the remote tool.
void start_two_remote_calls(Transport& t) {
  t.feed(kInit);
  t.take();
  // Neither call is waited for, since the first is held at the gate. Their ids and their order are
  // what the callers check afterwards.
  t.protocol().handle_line(remote_line(1, 1));
  t.protocol().handle_line(remote_line(2, 2));
}

TEST(Protocol, RemoteCallsLeaveTheExecutorAndRunOneAtATimeInOrder) {
  RemoteGate gate;
  ToolSpec remote = gate.tool();
  ToolSpec who = caller_tool();
  Transport t({&remote, &who});
  start_two_remote_calls(t);
  {
    std::unique_lock<std::mutex> hold(gate.mu);
    gate.cv.wait(hold, [&] { return gate.entered >= 1; });
  }
  // A synchronous call answers while the remote call waits.
  t.protocol().handle_line(call_line(3, "who"));
  std::vector<Json> seen;
  // Returns at the first line. The remote calls cannot answer with the gate shut, so that line has
  // to be the synchronous answer.
  lines_until(t, seen, [](const std::vector<Json>& s) { return !s.empty(); });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["id"], 3);
  // The count stays at 1 with two calls sent, because the second does not enter its handler until
  // the first has answered.
  EXPECT_EQ(gate.count_entered(), 1) << "the second call of the tool waits its turn";
  {
    std::lock_guard<std::mutex> hold(gate.mu);
    gate.open = true;
  }
  gate.cv.notify_all();
  t.protocol().drain();
  lines_until(t, seen, [](const std::vector<Json>& s) { return s.size() >= 3; });
  // `seen` still holds the synchronous answer at index 0, so the remote answers follow from index
  // 1, in the order they were sent.
  EXPECT_EQ(seen[1]["id"], 1);
  EXPECT_EQ(seen[2]["id"], 2);
  EXPECT_EQ(gate.count_entered(), 2);
}

// Calls that wait on the remote apart from each other (probes that share one
// run) do not wait for each other's turn.
TEST(Protocol, RemoteCallsApartRunSideBySide) {
  RemoteGate gate;
  ToolSpec remote = gate.tool();
  remote.remote_for = [](const Json&) { return RemoteWait::apart; };
  Transport t({&remote});
  start_two_remote_calls(t);
  {
    std::unique_lock<std::mutex> hold(gate.mu);
    // Both calls have to be inside before the gate opens. If they took turns, the second could not
    // enter and this wait would not end.
    gate.cv.wait(hold, [&] { return gate.entered >= 2; });
    gate.open = true;
  }
  gate.cv.notify_all();
  t.protocol().drain();
  EXPECT_EQ(t.take().size(), 2u);
}

TEST(Protocol, LeavingStopsTheRemoteWorkOfCallsThatStillAnswer) {
  RemoteGate gate;
  ToolSpec remote = gate.tool();
  Transport t({&remote});
  start_two_remote_calls(t);  // the second queued behind the first
  {
    std::unique_lock<std::mutex> hold(gate.mu);
    gate.cv.wait(hold, [&] { return gate.entered >= 1; });
  }
  // The gate stays shut for the whole test, so the stop that this call sets off is the one thing
  // that can let the handlers return.
  t.protocol().abandon_waiting("the client closed the connection");
  t.protocol().drain();
  std::vector<std::string> got = t.take();
  // Unlike a cancelled call, a call stopped by leaving still sends its answer, including the one
  // that had not started yet.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(json::parse(got[0])["id"], 1);
  EXPECT_EQ(json::parse(got[1])["id"], 2);
  std::lock_guard<std::mutex> hold(gate.mu);
  // The second call enters with its stop already requested: its callback fires on registration,
  // the wait ends at once and it is counted too.
  EXPECT_EQ(gate.stopped, 2) << "both ran with their stop requested";
}

}  // namespace
}  // namespace kestrova::server
