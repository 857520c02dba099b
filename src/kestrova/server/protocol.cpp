#include "kestrova/server/protocol.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <system_error>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/bridge/remote.hpp"
#include "kestrova/server/request_id.hpp"
#include "kestrova/server/schema.hpp"
#include "kestrova/version.hpp"

namespace kestrova::server {

namespace {

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
constexpr int kUnsupportedVersion = -32022;

constexpr std::string_view kMetaVersion = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kMetaCapabilities = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kMetaClientInfo = "io.modelcontextprotocol/clientInfo";
constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";
constexpr std::string_view kMetaSubscriptionId = "io.modelcontextprotocol/subscriptionId";
constexpr std::string_view kBatchVersion = "2025-03-26";

constexpr std::array<std::string_view, 4> kLegacyVersions = {"2024-11-05", "2025-03-26",
                                                             "2025-06-18", "2025-11-25"};

// How long a client may keep the stateless discovery and tool list: they are
// fixed for the life of this process, but a new process may differ.
constexpr int kCacheTtlMs = 300000;

Json server_info() {
  return Json{{"name", kServerName}, {"version", kVersion}};
}

bool valid_id(const Json& id) {
  return id.is_string() || id.is_number_integer();
}

std::string id_key(const Json& id) {
  return json::dump(id, json::compact());
}

// The object text of a tool result: two-blank indent, non-ASCII kept.
std::string indented(const Json& value) {
  return json::dump(value, json::pretty(2, false));
}

Json text_item(std::string text) {
  return Json{{"type", "text"}, {"text", std::move(text)}};
}

Json error_result(const std::string& message) {
  Json r = Json::object();
  r["content"] = Json::array({text_item(message)});
  r["isError"] = true;
  return r;
}

// The result of a tool's answer `value`; `take` moves the answer in rather
// than copying it (a large answer is not copied once more to be sent).
Json success_result(ResultKind kind, const Json& value, Json* take = nullptr) {
  const auto structured = [&]() -> Json { return take ? std::move(*take) : value; };
  Json r = Json::object();
  r["content"] = Json::array();
  if (value.is_string()) {
    r["content"].push_back(text_item(value.get<std::string>()));
    r["structuredContent"] = Json{{"result", structured()}};
  } else if (value.is_array()) {
    for (const Json& item : value) r["content"].push_back(text_item(indented(item)));
    r["structuredContent"] = Json{{"result", structured()}};
  } else if (kind == ResultKind::object) {
    r["content"].push_back(text_item(indented(value)));
    r["structuredContent"] = structured();
  } else {
    r["content"].push_back(text_item(indented(value)));
    r["structuredContent"] = Json{{"result", structured()}};
  }
  r["isError"] = false;
  return r;
}

void mark_modern(Json& result) {
  Json meta =
      result.contains("_meta") && result["_meta"].is_object() ? result["_meta"] : Json::object();
  meta[kMetaServerInfo] = server_info();
  Json shaped = Json::object();
  shaped["resultType"] = "complete";
  for (auto& [k, v] : result.items()) {
    if (k != "_meta" && k != "resultType") shaped[k] = std::move(v);
  }
  shaped["_meta"] = std::move(meta);
  result = std::move(shaped);
}

// A name as an error text may show it: a tool name the client made up may be
// as long as its line.
std::string shown_name(const std::string& name) {
  constexpr std::size_t kMaxShownName = 128;
  if (text::length(name) <= kMaxShownName) return name;
  return text::prefix(name, kMaxShownName) + "\u2026";
}

bool is_response(const Json& message) {
  return message.is_object() && message.contains("id") && !message.contains("method");
}

// What stands in for an answer of `bytes` bytes that cannot go out (`why`
// names the bound it passes, `advice` what to do instead): the answer to a
// call of `tool` becomes a tool error naming it (the call ran, only its answer
// is lost), any other answer an internal error.
Json stand_in(const Json& answer, const std::string& tool, bool modern, std::size_t bytes,
              const std::string& why, const std::string& advice) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = answer["id"];
  const std::string size =
      std::to_string(bytes) + " bytes " + why + ", so it was not sent" + advice + ".";
  if (!tool.empty()) {
    Json result =
        error_result("Error executing tool " + shown_name(tool) + ": its answer of " + size);
    if (modern) mark_modern(result);
    out["result"] = std::move(result);
  } else {
    out["error"] =
        Json{{"code", kInternalError}, {"message", "Internal error: the answer of " + size}};
  }
  return out;
}

// An error without an id: what goes out when not even a stand-in fits (an id
// as long as the bound, a batch of more answers than fit as stand-ins).
Json unanswerable(const std::string& message) {
  return Json{{"jsonrpc", "2.0"},
              {"id", nullptr},
              {"error", Json{{"code", kInternalError}, {"message", "Internal error: " + message}}}};
}

std::string bound_text() {
  return std::to_string(kMaxAnswerBytes) + " bytes";
}

json::DumpOptions wire_form() {
  // The peer's JSON parser takes only standard JSON, so a NaN that reached a
  // result (a payload an agent stored, say) travels as null.
  json::DumpOptions wire = json::compact();
  wire.finite_only = true;
  wire.takes_fragments = true;
  return wire;
}

}  // namespace

Json rendered_result(ResultKind kind, const Json& value) {
  Json r = success_result(kind, value);
  for (const char* part : {"content", "structuredContent"}) {
    r[part] = json::fragment(json::dump(r[part], wire_form()));
  }
  return r;
}

std::size_t result_wire_bytes(ResultKind kind, const Json& value) {
  return json::dump(success_result(kind, value), wire_form()).size();
}

// What an accepted call is charged against the backlog besides its line: the
// parsed request, its job and its answer while it waits for its turn.
constexpr std::size_t kCallShare = 4096;

// One accepted tool call: its id and whether (and why) its request ended
// before the answer.
struct Protocol::Call {
  using Clock = std::chrono::steady_clock;
  Json id;
  std::string tool;
  bool modern = false;
  bool waits = false;
  std::string lane;        // not empty: the call waits on the remote store
  bool apart = false;      // ... on a thread of its own, not in its tool's turn
  std::size_t charge = 0;  // backlog bytes given back once it has answered
  std::atomic<bool> cancelled{false};
  std::stop_source stop;
  std::mutex reason_mu;
  std::string reason;
  // Progress: the client's token (null: none asked for), and, under
  // `answer_mu`, whether the answer went out and how many notes preceded it.
  Json progress_token = nullptr;
  bool progress_message = true;  // 2024-11-05 has no message in a progress note
  Clock::time_point started = Clock::now();
  Clock::time_point next_progress;  // under the protocol's progress_mu_
  std::mutex answer_mu;
  bool answered = false;
  long long progress = 0;
  std::atomic<bool> finished{false};

  // The first reason stands: a cancelled call that then loses its connection
  // was still cancelled by its client.
  void cancel(const std::string& why) {
    keep_reason(why);
    cancelled = true;
    stop.request_stop();
  }
  // Stops what the call does outside the process without taking its answer.
  void stop_work(const std::string& why) {
    keep_reason(why);
    stop.request_stop();
  }
  void keep_reason(const std::string& why) {
    std::lock_guard<std::mutex> hold(reason_mu);
    if (reason.empty()) reason = why;
  }
  std::string stop_reason() {
    std::lock_guard<std::mutex> hold(reason_mu);
    return reason;
  }
};

// One 2025-03-26 batch: answered as one array once its synchronous part has
// run on the executor and each of its waiting calls has finished.
struct Protocol::Batch {
  Answers answers;
  int outstanding = 1;  // the executor's part, plus one per waiting call
  std::size_t charge = 0;
};

Protocol::Protocol(std::vector<const ToolSpec*> tools, std::string instructions, LineSink sink,
                   std::chrono::milliseconds progress_every)
    : tools_(std::move(tools)),
      instructions_(std::move(instructions)),
      sink_(std::move(sink)),
      progress_every_(progress_every) {}

Protocol::~Protocol() {
  {
    std::lock_guard<std::mutex> hold(progress_mu_);
    progress_stopping_ = true;
  }
  progress_cv_.notify_all();
  if (progress_thread_.joinable()) progress_thread_.join();
  {
    std::lock_guard<std::mutex> hold(exec_mu_);
    stopping_ = true;
  }
  exec_cv_.notify_all();
  if (executor_.joinable()) executor_.join();
  for (Waiter& w : waiters_) {
    if (w.thread.joinable()) w.thread.join();
  }
}

void Protocol::handle_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (text::strip_view(line).empty()) return;
  line_bytes_ = line.size();
  // Whatever this line started counts from now on; the next line is read only
  // once the backlog is below its bound.
  struct AfterLine {
    Protocol& p;
    ~AfterLine() { p.wait_for_backlog(); }
  } after{*this};
  std::optional<Json> msg;
  try {
    msg = json::parse(line, json::ParseOptions{.max_values = kMaxMessageValues});
  } catch (const json::TooManyValues&) {
    // The id is read from the text up to where the bound stopped the parse,
    // so that the client can match the answer to its request.
    send_error(find_request_id(line), kInvalidRequest,
               "Invalid Request: the message holds more than " + std::to_string(kMaxMessageValues) +
                   " JSON values, more than one message may hold; send less at once",
               nullptr);
    return;
  } catch (const std::exception&) {
    // Not JSON, or bytes that are not UTF-8.
    send_error(find_request_id(line), kParseError, "Parse error", nullptr);
    return;
  }
  if (msg->is_array()) {
    handle_batch(std::move(*msg));
    return;
  }
  handle_message(*msg, nullptr);
}

void Protocol::handle_batch(Json batch) {
  bool allowed;
  {
    std::lock_guard<std::mutex> hold(state_mu_);
    allowed = legacy_version_ == kBatchVersion;
  }
  if (!allowed || batch.empty()) {
    send_error(nullptr, kInvalidRequest, "Invalid Request", nullptr);
    return;
  }
  // A batch is answered as one array. Its synchronous part runs as one job of
  // the executor; its waiting calls run on threads of their own, so a long
  // wait inside a batch holds up no other call.
  auto state = std::make_shared<Batch>();
  state->charge = line_bytes_ + kCallShare * batch.size();
  charge(state->charge);
  // The batch moves into the job: a large one is held once, not twice.
  post([this, batch = std::move(batch), state] {
    current_batch_ = state;
    for (const Json& item : batch) {
      if (item.is_object() && item.value("method", Json()) == "initialize") {
        send_error(item.value("id", Json()), kInvalidRequest,
                   "initialize must not be part of a batch", &state->answers);
        continue;
      }
      handle_message(item, &state->answers);
    }
    current_batch_.reset();
    batch_part_done(state);
  });
}

void Protocol::batch_part_done(const std::shared_ptr<Batch>& batch) {
  Answers answers;
  {
    std::lock_guard<std::mutex> hold(batch_mu_);
    if (--batch->outstanding > 0) return;
    answers = std::move(batch->answers);
  }
  if (!answers.empty()) write_batch(answers);
  discharge(batch->charge);
}

void Protocol::handle_message(const Json& msg, Answers* batch_out) {
  if (!msg.is_object()) {
    send_error(nullptr, kInvalidRequest, "Invalid Request", batch_out);
    return;
  }
  bool has_method = msg.contains("method");
  if (!has_method && (msg.contains("result") || msg.contains("error"))) return;  // a response
  bool has_id = msg.contains("id");
  if (!has_id) {
    handle_notification(msg);
    return;
  }
  const Json& id = msg["id"];
  if (!valid_id(id)) {
    send_error(nullptr, kInvalidRequest, "Invalid Request: id must be a string or an integer",
               batch_out);
    return;
  }
  if (msg.value("jsonrpc", Json()) != "2.0") {
    send_error(id, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"", batch_out);
    return;
  }
  if (!has_method || !msg["method"].is_string()) {
    send_error(id, kInvalidRequest, "Invalid Request: method must be a string", batch_out);
    return;
  }
  handle_request(msg, batch_out);
}

void Protocol::handle_notification(const Json& msg) {
  // Notifications never get an answer, whatever they hold.
  if (msg.value("method", Json()) != "notifications/cancelled") return;
  const Json params = msg.value("params", Json());
  if (!params.is_object() || !params.contains("requestId")) return;
  std::lock_guard<std::mutex> hold(state_mu_);
  auto it = in_flight_.find(id_key(params["requestId"]));
  if (it != in_flight_.end()) it->second->cancel("the client cancelled the request");
}

void Protocol::handle_request(const Json& msg, Answers* batch_out) {
  const Json& id = msg["id"];
  const std::string method = msg["method"].get<std::string>();
  Json params = msg.value("params", Json());
  if (!params.is_null() && !params.is_object()) {
    send_error(id, kInvalidParams, "Invalid params: params must be an object", batch_out);
    return;
  }
  if (params.is_null()) params = Json::object();
  bool modern = false;
  if (method != "initialize") {
    auto meta = params.find("_meta");
    modern = meta != params.end() && meta->is_object() && meta->contains(kMetaVersion);
    // Discovery exists only in the stateless revision; without its _meta the
    // request misses what that revision requires.
    if (!modern && method == "server/discover") {
      send_error(id, kInvalidParams,
                 "Invalid params: _meta." + std::string(kMetaVersion) + " is required", batch_out);
      return;
    }
  }
  if (modern) {
    handle_modern(id, method, params, batch_out);
  } else {
    handle_legacy(id, method, params, batch_out);
  }
}

void Protocol::handle_legacy(const Json& id, const std::string& method, const Json& params,
                             Answers* batch_out) {
  if (method == "initialize") {
    auto version = params.find("protocolVersion");
    if (version == params.end() || !version->is_string()) {
      send_error(id, kInvalidParams, "Invalid params: protocolVersion must be a string", batch_out);
      return;
    }
    send_result(id, initialize_result(params), batch_out);
    return;
  }
  if (method == "ping") {
    send_result(id, Json::object(), batch_out);
    return;
  }
  bool initialized;
  Json init_params;
  {
    std::lock_guard<std::mutex> hold(state_mu_);
    initialized = legacy_version_.has_value();
    init_params = init_params_;
  }
  if (method != "tools/list" && method != "tools/call") {
    send_error(id, kMethodNotFound, "Method not found: " + method, batch_out);
    return;
  }
  if (!initialized) {
    send_error(id, kInvalidRequest, "Invalid Request: the session is not initialized", batch_out);
    return;
  }
  if (method == "tools/list") {
    if (params.contains("cursor") && !params["cursor"].is_null()) {
      send_error(id, kInvalidParams, "Invalid params: unknown cursor", batch_out);
      return;
    }
    send_result(id, tools_list_result(false), batch_out);
    return;
  }
  start_call(id, params, false, policy::RequestContext{init_params}, batch_out);
}

void Protocol::handle_modern(const Json& id, const std::string& method, const Json& params,
                             Answers* batch_out) {
  const Json& meta = params["_meta"];
  const Json& version = meta[kMetaVersion];
  if (!version.is_string()) {
    send_error(id, kInvalidParams,
               "Invalid params: _meta." + std::string(kMetaVersion) + " must be a string",
               batch_out);
    return;
  }
  if (version != kModernVersion) {
    Json data = Json::object();
    data["supported"] = Json::array({kModernVersion});
    data["requested"] = version;
    send_error(id, kUnsupportedVersion, "Unsupported protocol version", batch_out, data);
    return;
  }
  auto caps = meta.find(kMetaCapabilities);
  if (caps == meta.end() || !caps->is_object()) {
    send_error(id, kInvalidParams,
               "Invalid params: _meta." + std::string(kMetaCapabilities) + " must be an object",
               batch_out);
    return;
  }
  if (method == "server/discover") {
    Json r = discover_result();
    mark_modern(r);
    send_result(id, std::move(r), batch_out);
  } else if (method == "tools/list") {
    if (params.contains("cursor") && !params["cursor"].is_null()) {
      send_error(id, kInvalidParams, "Invalid params: unknown cursor", batch_out);
      return;
    }
    Json r = tools_list_result(true);
    mark_modern(r);
    send_result(id, std::move(r), batch_out);
  } else if (method == "tools/call") {
    policy::RequestContext ctx;
    auto info = meta.find(kMetaClientInfo);
    if (info != meta.end() && info->is_object()) ctx.client_params = Json{{"clientInfo", *info}};
    start_call(id, params, true, std::move(ctx), batch_out);
  } else if (method == "subscriptions/listen") {
    // Nothing is ever announced; acknowledge and hold the stream open.
    Json note = Json::object();
    note["jsonrpc"] = "2.0";
    note["method"] = "notifications/subscriptions/acknowledged";
    note["params"] =
        Json{{"notifications", Json::object()}, {"_meta", Json{{kMetaSubscriptionId, id}}}};
    send(note, batch_out);
  } else {
    send_error(id, kMethodNotFound, "Method not found: " + method, batch_out);
  }
}

Json Protocol::initialize_result(const Json& params) {
  std::string requested = params["protocolVersion"].get<std::string>();
  bool supported = false;
  for (std::string_view v : kLegacyVersions) supported = supported || v == requested;
  std::string agreed = supported ? requested : std::string(kNewestLegacyVersion);
  {
    std::lock_guard<std::mutex> hold(state_mu_);
    legacy_version_ = agreed;
    init_params_ = params;
  }
  Json r = Json::object();
  r["protocolVersion"] = agreed;
  r["capabilities"] = Json{{"tools", Json::object()}};
  r["serverInfo"] = server_info();
  r["instructions"] = instructions_;
  return r;
}

Json Protocol::discover_result() const {
  Json r = Json::object();
  r["supportedVersions"] = Json::array({kModernVersion});
  r["capabilities"] = Json{{"tools", Json::object()}};
  r["instructions"] = instructions_;
  r["ttlMs"] = kCacheTtlMs;
  r["cacheScope"] = "private";
  return r;
}

Json Protocol::tools_list_result(bool modern) const {
  Json r = Json::object();
  r["tools"] = Json::array();
  for (const ToolSpec* tool_spec : tools_) r["tools"].push_back(tool_definition(*tool_spec));
  if (modern) {
    r["ttlMs"] = kCacheTtlMs;
    r["cacheScope"] = "private";
  }
  return r;
}

void Protocol::start_call(const Json& id, const Json& params, bool modern,
                          policy::RequestContext ctx, Answers* batch_out) {
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    send_error(id, kInvalidParams, "Invalid params: name must be a string", batch_out);
    return;
  }
  auto arguments = params.find("arguments");
  if (arguments != params.end() && !arguments->is_null() && !arguments->is_object()) {
    send_error(id, kInvalidParams, "Invalid params: arguments must be an object", batch_out);
    return;
  }
  const ToolSpec* tool_spec = nullptr;
  for (const ToolSpec* t : tools_) {
    if (t->name == name->get_ref<const std::string&>()) tool_spec = t;
  }
  auto call = std::make_shared<Call>();
  call->id = id;
  call->tool = name->get<std::string>();
  call->modern = modern;
  const Json raw_arguments = arguments != params.end() ? *arguments : Json(nullptr);
  call->waits = tool_spec != nullptr && tool_spec->waits;
  if (tool_spec != nullptr && tool_spec->waits_for != nullptr) {
    call->waits = tool_spec->waits_for(raw_arguments);
  }
  if (tool_spec != nullptr && tool_spec->remote_for != nullptr && !call->waits) {
    const RemoteWait how = tool_spec->remote_for(raw_arguments);
    if (how != RemoteWait::none) call->lane = tool_spec->name;
    call->apart = how == RemoteWait::apart;
  }
  // Any call may pass a client's time-out: one queued behind a slow call, one
  // that waits on the remote store or on a job.
  auto meta = params.find("_meta");
  if (meta != params.end() && meta->is_object()) {
    auto token = meta->find("progressToken");
    if (token != meta->end() && valid_id(*token)) {
      call->progress_token = *token;
      std::lock_guard<std::mutex> hold(state_mu_);
      call->progress_message = modern || legacy_version_ != "2024-11-05";
    }
  }
  if (batch_out == nullptr) {
    call->charge = line_bytes_ + kCallShare;
    charge(call->charge);
  }
  {
    std::lock_guard<std::mutex> hold(state_mu_);
    in_flight_[id_key(id)] = call;
  }
  CallContext context;
  context.request = std::move(ctx);
  context.cancelled = [call] { return call->cancelled.load(); };
  context.stop = call->stop.get_token();
  context.stop_reason = [call] { return call->stop_reason(); };
  auto job = [this, call, tool_spec, params, context, batch_out] {
    if (call->cancelled) {
      finish_call(call, nullptr, batch_out);
      return;
    }
    finish_call(call, run_call(tool_spec, params, context), batch_out);
  };
  if (!call->progress_token.is_null()) watch_progress(call);
  if (call->waits || !call->lane.empty()) {
    std::shared_ptr<Batch> batch = batch_out != nullptr ? current_batch_ : nullptr;
    std::function<void()> run = job;
    if (batch) {
      std::lock_guard<std::mutex> hold(batch_mu_);
      ++batch->outstanding;
      run = [this, job, batch] {
        job();
        batch_part_done(batch);
      };
    }
    std::string refusal = call->waits || call->apart ? start_waiter(std::move(run))
                                                     : post_lane(call->lane, std::move(run));
    if (!refusal.empty()) {
      // Only this call fails; the server and every other call go on.
      finish_call(call, error_result(refusal), batch_out);
      if (batch) batch_part_done(batch);
    }
  } else if (batch_out != nullptr) {
    job();  // already on the executor, answering into the batch
  } else {
    post(job);
  }
}

std::string Protocol::spawn_locked(std::function<void()> body) {
  reap_waiters();
  if (waiters_.size() >= kMaxWaitingCalls) {
    return "Too many waiting calls at once (" + std::to_string(kMaxWaitingCalls) +
           " are running); try again once one of them has finished.";
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([body, done] {
      body();
      *done = true;
    });
    waiters_.push_back(Waiter{std::move(thread), std::move(done)});
  } catch (const std::system_error& e) {
    return std::string("Could not start a thread for this call: ") + e.what();
  }
  return {};
}

std::string Protocol::start_waiter(std::function<void()> job) {
  std::lock_guard<std::mutex> hold(exec_mu_);
  ++pending_;
  std::string refusal = spawn_locked([this, job] {
    job();
    std::lock_guard<std::mutex> finished(exec_mu_);
    --pending_;
    exec_cv_.notify_all();
  });
  if (!refusal.empty()) --pending_;
  return refusal;
}

std::string Protocol::post_lane(const std::string& lane, std::function<void()> job) {
  std::lock_guard<std::mutex> hold(exec_mu_);
  Lane& state = lanes_[lane];
  if (!state.running) {
    // The thread looks at its lane only once this lock is let go, by when
    // the job is queued.
    std::string refusal = spawn_locked([this, lane] { lane_loop(lane); });
    if (!refusal.empty()) return refusal;
    state.running = true;
  }
  state.queue.push_back(std::move(job));
  ++pending_;
  return {};
}

void Protocol::lane_loop(const std::string& lane) {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> hold(exec_mu_);
      Lane& state = lanes_[lane];
      if (state.queue.empty()) {
        state.running = false;
        return;
      }
      job = std::move(state.queue.front());
      state.queue.pop_front();
    }
    run_posted(job);
  }
}

void Protocol::watch_progress(const std::shared_ptr<Call>& call) {
  std::lock_guard<std::mutex> hold(progress_mu_);
  call->next_progress = call->started + progress_every_;
  // A call noted now is due no sooner than any noted before, so the loop
  // needs waking only when it sleeps without a deadline (nothing was noted).
  const bool wake = progress_calls_.empty();
  progress_calls_.push_back(call);
  if (!progress_thread_.joinable()) {
    try {
      progress_thread_ = std::thread([this] { progress_loop(); });
    } catch (const std::system_error&) {
      // Progress is a courtesy: without its thread the calls still answer.
      progress_calls_.clear();
      return;
    }
  }
  if (wake) progress_cv_.notify_all();
}

void Protocol::progress_loop() {
  std::unique_lock<std::mutex> hold(progress_mu_);
  while (!progress_stopping_) {
    const auto now = Call::Clock::now();
    auto next = Call::Clock::time_point::max();
    std::vector<std::shared_ptr<Call>> due;
    std::erase_if(progress_calls_, [&](const std::weak_ptr<Call>& weak) {
      std::shared_ptr<Call> call = weak.lock();
      if (!call || call->finished) return true;
      if (call->next_progress <= now) {
        due.push_back(call);
        call->next_progress = now + progress_every_;
      }
      next = std::min(next, call->next_progress);
      return false;
    });
    if (!due.empty()) {
      hold.unlock();
      for (const std::shared_ptr<Call>& call : due) send_progress(call);
      hold.lock();
      continue;
    }
    if (progress_calls_.empty()) {
      progress_cv_.wait(hold);
    } else {
      progress_cv_.wait_until(hold, next);
    }
  }
}

void Protocol::send_progress(const std::shared_ptr<Call>& call) {
  // Under the call's answer lock: no note follows its answer or its cancellation.
  std::lock_guard<std::mutex> hold(call->answer_mu);
  if (call->answered || call->cancelled) return;
  ++call->progress;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(Call::Clock::now() - call->started);
  Json params = Json::object();
  params["progressToken"] = call->progress_token;
  params["progress"] = call->progress;
  if (call->progress_message) {
    params["message"] =
        call->tool + " is still running (" + std::to_string(seconds.count()) + " s)";
  }
  send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", params}}, nullptr);
}

Json Protocol::run_call(const ToolSpec* tool_spec, const Json& params,
                        const CallContext& ctx) const {
  if (tool_spec == nullptr)
    return error_result("Unknown tool: " + params["name"].get<std::string>());
  Json args;
  try {
    args = bind_arguments(*tool_spec, params.value("arguments", Json()));
  } catch (const std::exception& e) {
    return error_result("Error executing tool " + tool_spec->name + ": " + e.what());
  }
  try {
    Json answer = tool_spec->handler(args, ctx);
    if (tool_spec->renders) return answer;
    return success_result(tool_spec->result, answer, &answer);
  } catch (const ToolRefusal& e) {
    return error_result(e.what());
  } catch (const std::exception& e) {
    // An error the tool does not answer itself: report it and keep serving.
    return error_result("Error executing tool " + tool_spec->name + ": " + e.what());
  }
}

void Protocol::finish_call(const std::shared_ptr<Call>& call, Json result, Answers* batch_out) {
  {
    std::lock_guard<std::mutex> hold(state_mu_);
    in_flight_.erase(id_key(call->id));
  }
  {
    // Waits for a progress note being written, so that none follows the answer.
    std::lock_guard<std::mutex> hold(call->answer_mu);
    call->answered = true;
  }
  call->finished = true;
  // A cancelled call gets no answer of any kind.
  if (!call->cancelled && !result.is_null()) {
    if (call->modern) mark_modern(result);
    Json answer{{"jsonrpc", "2.0"}, {"id", call->id}, {"result", std::move(result)}};
    send(Outgoing{std::move(answer), call->tool, call->modern}, batch_out);
  }
  discharge(call->charge);
}

void Protocol::charge(std::size_t bytes) {
  std::lock_guard<std::mutex> hold(backlog_mu_);
  backlog_ += bytes;
}

void Protocol::discharge(std::size_t bytes) {
  if (bytes == 0) return;
  {
    std::lock_guard<std::mutex> hold(backlog_mu_);
    backlog_ -= std::min(bytes, backlog_);
  }
  backlog_cv_.notify_all();
}

std::size_t Protocol::backlog_bytes() const {
  std::lock_guard<std::mutex> hold(backlog_mu_);
  return backlog_;
}

void Protocol::wait_for_backlog() {
  std::unique_lock<std::mutex> hold(backlog_mu_);
  // A client that went away drains nothing: stop waiting and let the reader
  // notice the end.
  backlog_cv_.wait(hold, [this] { return backlog_ <= kMaxBacklogBytes || output_gone_.load(); });
}

void Protocol::reap_waiters() {
  // A server lives as long as its host session: threads of finished waits
  // must not pile up until the end.
  std::erase_if(waiters_, [](Waiter& w) {
    if (!*w.done) return false;
    w.thread.join();
    return true;
  });
}

void Protocol::post(std::function<void()> job) {
  std::lock_guard<std::mutex> hold(exec_mu_);
  if (!executor_.joinable()) executor_ = std::thread([this] { executor_loop(); });
  queue_.push_back(std::move(job));
  ++pending_;
  exec_cv_.notify_all();
}

void Protocol::run_posted(const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    // Writing the answer itself failed; the client learns nothing more.
    (void)e;
  }
  std::lock_guard<std::mutex> hold(exec_mu_);
  --pending_;
  exec_cv_.notify_all();
}

void Protocol::executor_loop() {
  // Every tool waits behind what runs here: a call routed here because the
  // remote's status was cached then never probes, even when the cache has
  // gone stale by the time it runs.
  bridge::forbid_probes_on_this_thread();
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> hold(exec_mu_);
      exec_cv_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    run_posted(job);
  }
}

void Protocol::abandon_waiting(const std::string& reason) {
  std::lock_guard<std::mutex> hold(state_mu_);
  for (auto& [key, call] : in_flight_) {
    if (call->waits) {
      call->cancel(reason);
    } else if (!call->lane.empty()) {
      call->stop_work(reason);
    }
  }
}

void Protocol::drain() {
  std::unique_lock<std::mutex> hold(exec_mu_);
  exec_cv_.wait(hold, [this] { return pending_ == 0; });
}

void Protocol::send(Outgoing message, Answers* batch_out) {
  if (batch_out != nullptr) {
    std::lock_guard<std::mutex> hold(batch_mu_);
    batch_out->push_back(std::move(message));
    return;
  }
  write(message);
}

void Protocol::write(const Outgoing& message) {
  std::string line = json::dump(message.message, wire_form());
  if (line.size() > kMaxAnswerBytes) line = over_bound_line(message, line.size(), false);
  if (!line.empty()) write_line(line);
}

void Protocol::write_batch(const Answers& answers) {
  std::vector<std::string> lines;
  lines.reserve(answers.size());
  for (const Outgoing& a : answers) lines.push_back(json::dump(a.message, wire_form()));
  std::string line = batch_line(answers, std::move(lines));
  if (!line.empty()) write_line(line);
}

std::string Protocol::over_bound_line(const Outgoing& message, std::size_t bytes, bool in_batch) {
  if (!is_response(message.message)) return {};
  const std::string why =
      in_batch ? "would take its batch's answer over the bound of " + bound_text() + " for one line"
               : "is over the bound of " + bound_text() + " for one answer";
  std::string line = json::dump(stand_in(message.message, message.tool, message.modern, bytes, why,
                                         in_batch ? "; send the call outside a batch" : ""),
                                wire_form());
  if (line.size() <= kMaxAnswerBytes) return line;
  return json::dump(unanswerable("an answer of " + std::to_string(bytes) +
                                 " bytes could not be sent, nor an error in its place: its "
                                 "request id alone passes the bound of " +
                                 bound_text() + " for one line"),
                    wire_form());
}

std::string Protocol::batch_line(const Answers& answers, std::vector<std::string> lines) {
  // The array's brackets and the commas between its members.
  std::size_t total = answers.size() + 1;
  for (const std::string& l : lines) total += l.size();
  std::vector<std::size_t> largest(answers.size());
  for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = i;
  std::stable_sort(largest.begin(), largest.end(),
                   [&](std::size_t a, std::size_t b) { return lines[a].size() > lines[b].size(); });
  // No stand-in is shorter than this: answers up to it are kept as they are.
  constexpr std::size_t kShortestStandIn = 128;
  std::size_t kept = answers.size();
  for (const std::size_t i : largest) {
    if (total <= kMaxAnswerBytes || lines[i].size() <= kShortestStandIn) break;
    std::string replacement = over_bound_line(answers[i], lines[i].size(), true);
    if (!replacement.empty() && replacement.size() >= lines[i].size()) continue;
    total -= lines[i].size() - replacement.size();
    if (replacement.empty()) {
      --total;  // its comma
      --kept;
    }
    lines[i] = std::move(replacement);
  }
  if (kept == 0) return {};
  if (total > kMaxAnswerBytes) {
    return json::dump(unanswerable("the answers of a batch of " + std::to_string(answers.size()) +
                                   " messages pass the bound of " + bound_text() +
                                   " for one line even with errors in place of the largest, "
                                   "so none was sent; send fewer messages at once"),
                      wire_form());
  }
  std::string line = "[";
  for (const std::string& l : lines) {
    if (l.empty()) continue;
    if (line.size() > 1) line += ",";
    line += l;
  }
  line += "]";
  return line;
}

void Protocol::write_line(const std::string& line) {
  // An answer waiting for the writer counts against the backlog too.
  charge(line.size());
  {
    std::lock_guard<std::mutex> hold(write_mu_);
    if (!output_gone_ && !sink_(line)) output_gone_ = true;
  }
  if (output_gone_) backlog_cv_.notify_all();
  discharge(line.size());
}

void Protocol::send_result(const Json& id, Json result, Answers* batch_out) {
  Json msg = Json::object();
  msg["jsonrpc"] = "2.0";
  msg["id"] = id;
  msg["result"] = std::move(result);
  send(std::move(msg), batch_out);
}

void Protocol::send_error(const Json& id, int code, const std::string& message, Answers* batch_out,
                          const Json& data) {
  Json err = Json::object();
  err["code"] = code;
  err["message"] = message;
  if (!data.is_null()) err["data"] = data;
  Json msg = Json::object();
  msg["jsonrpc"] = "2.0";
  // An id that could not be read is answered as null, as JSON-RPC has it.
  msg["id"] = id;
  msg["error"] = std::move(err);
  send(std::move(msg), batch_out);
}

}  // namespace kestrova::server
