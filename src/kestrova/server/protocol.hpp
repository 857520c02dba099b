// The MCP protocol engine, independent of the transport: takes one incoming
// line at a time and writes answer lines through a sink. Serves the handshake
// revisions (initialize, ping) and the stateless revision (per-request _meta,
// server/discover) from one process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestrova/server/tool_table.hpp"

namespace kestrova::server {

inline constexpr std::string_view kServerName = "Kestrova";
inline constexpr std::string_view kModernVersion = "2026-07-28";
inline constexpr std::string_view kNewestLegacyVersion = "2025-11-25";

// Every line written (an answer, a batch of answers, a notification) stays
// below this many bytes: the official TypeScript client drops the whole
// connection at 10 MiB without a line feed.
inline constexpr std::size_t kMaxAnswerBytes = 4u * 1024u * 1024u;
// What a tool's own result may take of that; the rest is the JSON-RPC
// envelope and the stateless revision's `_meta`.
inline constexpr std::size_t kMaxResultBytes = kMaxAnswerBytes - 64u * 1024u;

// The most JSON values one incoming message may hold (a batch counts all of
// its requests'): twice what the largest event payload can hold (256 KiB of
// one-digit numbers), far more than any tool's arguments need. A value costs
// about a hundred bytes once parsed, so no message costs more than a few
// tens of megabytes beyond its line, whatever it holds.
inline constexpr std::size_t kMaxMessageValues = std::size_t{1} << 18;

// The size on the wire of the successful result of a tool of kind `kind`
// returning `value` (its text copy and its structured copy together).
std::size_t result_wire_bytes(ResultKind kind, const Json& value);
// The result a tool's answer `value` of `kind` is sent as, its parts already
// written as the answer line writes them (see ToolSpec::renders): the same
// bytes go out however often it is sent.
Json rendered_result(ResultKind kind, const Json& value);

// When the calls accepted and the answers not yet written exceed this many
// bytes, input is not read until they drain: a client that stops reading
// cannot make the server queue without end.
inline constexpr std::size_t kMaxBacklogBytes = 16u * 1024u * 1024u;
// Waiting calls (job waits, foreground delegations, and remote calls that run
// apart, such as probes) each hold a thread; more than this many at once are
// refused with an error result.
inline constexpr std::size_t kMaxWaitingCalls = 64;

// While a call that carries a progress token has not answered (queued, on
// the executor, waiting on the remote store or on a job), it gets a progress
// notification this often, so that clients which reset their request
// time-out on progress keep the call alive.
inline constexpr std::chrono::milliseconds kProgressInterval{15000};

// Writes one complete answer line (without its line feed); false once the
// reader of the output has gone away.
using LineSink = std::function<bool(const std::string& line)>;

class Protocol {
 public:
  // `tools` are served in the given order; `instructions` go into the
  // initialisation and discovery results; `progress_every` is the pause
  // between two progress notifications of one call.
  Protocol(std::vector<const ToolSpec*> tools, std::string instructions, LineSink sink,
           std::chrono::milliseconds progress_every = kProgressInterval);
  ~Protocol();
  Protocol(const Protocol&) = delete;
  Protocol& operator=(const Protocol&) = delete;

  // Handles one line (a trailing CR is dropped; blank lines are skipped).
  // Answers protocol requests at once; tool calls run later, the synchronous
  // ones one at a time in arrival order.
  void handle_line(std::string_view line);

  // Waits until every tool call accepted so far has answered or was dropped.
  void drain();

  // Marks every waiting call (a job wait, a foreground delegation) as
  // cancelled for `reason`, so it stops (a delegation cancels its job) and
  // answers nothing, and stops the remote work of every call that waits on
  // the remote store (its ssh and scp are killed, none starts again; the call
  // still answers from what it has locally). Synchronous calls already
  // accepted still run. Used at end of input and when the server is told to stop.
  void abandon_waiting(const std::string& reason);

  // True once the sink refused a line.
  bool output_gone() const noexcept { return output_gone_.load(); }

  // Bytes of accepted calls and unwritten answers (each call counts its line
  // plus a fixed share for what it holds while queued).
  std::size_t backlog_bytes() const;

 private:
  struct Call;
  struct Batch;
  // One message on its way out, with what the line guard needs to put a
  // stand-in for an answer too large to send: the tool whose call it answers
  // (empty for other messages) and whether that call is of the stateless era.
  struct Outgoing {
    Json message;
    std::string tool;
    bool modern = false;
  };
  using Answers = std::vector<Outgoing>;
  void handle_message(const Json& msg, Answers* batch_out);
  void handle_notification(const Json& msg);
  void handle_request(const Json& msg, Answers* batch_out);
  void handle_legacy(const Json& id, const std::string& method, const Json& params,
                     Answers* batch_out);
  void handle_modern(const Json& id, const std::string& method, const Json& params,
                     Answers* batch_out);
  void handle_batch(Json batch);
  Json initialize_result(const Json& params);
  Json discover_result() const;
  Json tools_list_result(bool modern) const;
  void start_call(const Json& id, const Json& params, bool modern, policy::RequestContext ctx,
                  Answers* batch_out);
  Json run_call(const ToolSpec* tool_spec, const Json& params, const CallContext& ctx) const;
  void finish_call(const std::shared_ptr<Call>& call, Json result, Answers* batch_out);
  void post(std::function<void()> job);
  void executor_loop();
  // Runs one job taken from the executor's or a lane's queue, then counts it done.
  void run_posted(const std::function<void()>& job);
  // Runs `job` on a thread of its own. Returns the refusal (nothing started)
  // when kMaxWaitingCalls threads are busy or no thread could be made, else "".
  std::string start_waiter(std::function<void()> job);
  // Queues `job` on the lane `lane`, whose jobs run one at a time in order on
  // a thread that counts against the same bound; refusals as start_waiter's.
  std::string post_lane(const std::string& lane, std::function<void()> job);
  void lane_loop(const std::string& lane);
  std::string spawn_locked(std::function<void()> body);  // under exec_mu_
  // Progress notifications of the calls that asked for them.
  void watch_progress(const std::shared_ptr<Call>& call);
  void progress_loop();
  void send_progress(const std::shared_ptr<Call>& call);
  void batch_part_done(const std::shared_ptr<Batch>& batch);
  void charge(std::size_t bytes);
  void discharge(std::size_t bytes);
  void wait_for_backlog();

  // Sends `message` as a line of its own, or adds it to the answers of the
  // batch being worked through.
  void send(Outgoing message, Answers* batch_out);
  void send(Json message, Answers* batch_out) { send(Outgoing{std::move(message)}, batch_out); }
  // The only writers of lines: each keeps its line within kMaxAnswerBytes,
  // putting stand-ins (an error in place of an answer) for what does not fit.
  void write(const Outgoing& message);
  void write_batch(const Answers& answers);
  void write_line(const std::string& line);
  // The line to write in place of `message`, whose own line of `bytes` bytes
  // passes the bound (as part of a batch's line when `in_batch`): a stand-in
  // error; empty for a notification, which is dropped.
  static std::string over_bound_line(const Outgoing& message, std::size_t bytes, bool in_batch);
  // The line of a batch's `answers`, whose own lines are `lines`: the largest
  // answers are replaced by stand-ins until it fits, or the whole batch by one
  // error if nothing else fits.
  static std::string batch_line(const Answers& answers, std::vector<std::string> lines);
  void send_result(const Json& id, Json result, Answers* batch_out);
  void send_error(const Json& id, int code, const std::string& message, Answers* batch_out,
                  const Json& data = nullptr);

  std::vector<const ToolSpec*> tools_;
  std::string instructions_;
  LineSink sink_;
  std::mutex write_mu_;
  std::atomic<bool> output_gone_{false};

  // Handshake state: the parameters of the client's initialize, and the
  // version agreed (batches exist only in 2025-03-26).
  std::mutex state_mu_;
  Json init_params_ = nullptr;
  std::optional<std::string> legacy_version_;
  std::map<std::string, std::shared_ptr<Call>> in_flight_;  // by the id's JSON text

  // The serial executor of synchronous tools, started on the first call.
  std::mutex exec_mu_;
  std::condition_variable exec_cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t pending_ = 0;  // queued or running jobs, waiting-tool threads included
  bool stopping_ = false;
  std::thread executor_;
  // The threads of waiting calls; `done` is set once a thread has let go of
  // every lock, so that it can be joined (and its stack freed) right away.
  struct Waiter {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Waiter> waiters_;
  void reap_waiters();  // under exec_mu_
  // The lanes of the calls that wait on the remote store, by tool name.
  struct Lane {
    std::deque<std::function<void()>> queue;
    bool running = false;
  };
  std::map<std::string, Lane> lanes_;  // under exec_mu_

  // The calls with a progress token, and the thread that keeps them informed
  // (started with the first of them).
  std::chrono::milliseconds progress_every_;
  std::mutex progress_mu_;
  std::condition_variable progress_cv_;
  std::vector<std::weak_ptr<Call>> progress_calls_;
  bool progress_stopping_ = false;
  std::thread progress_thread_;

  // The batch the executor is working through (executor thread only), and
  // the guard of every batch's answer list, which waiting threads fill too.
  std::shared_ptr<Batch> current_batch_;
  std::mutex batch_mu_;

  // Back-pressure: the bytes counted by `backlog_bytes()`.
  mutable std::mutex backlog_mu_;
  std::condition_variable backlog_cv_;
  std::size_t backlog_ = 0;
  std::size_t line_bytes_ = 0;  // the line being handled (reader thread only)
};

}  // namespace kestrova::server
