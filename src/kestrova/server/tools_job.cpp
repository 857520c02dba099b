// The job tool (status, wait, result, review, cancel) and the one-job text of
// its status action.
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/numbers.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/config.hpp"
#include "kestrova/dispatch/completion/publish_text.hpp"
#include "kestrova/dispatch/completion/review.hpp"
#include "kestrova/dispatch/jobs/job_files.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "kestrova/dispatch/runner/runner.hpp"
#include "kestrova/server/mcp_bundles.hpp"
#include "kestrova/server/protocol.hpp"
#include "kestrova/server/tools.hpp"
#include "kestrova/storage/state.hpp"

namespace kestrova::server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kDefaultWaitSeconds = 900;
constexpr double kDefaultPollSeconds = 0.5;
constexpr std::size_t kPromptExcerpt = 100;

bool counts(const Json& meta, const char* key) {
  return meta.is_object() && meta.contains(key) && text::truthy(meta[key]);
}

std::string text_of(const Json& meta, const char* key) {
  if (!meta.is_object() || !meta.contains(key)) return "None";
  return text::py_str(meta[key]);
}

// The task shown for a job. The stored prompt is private (it carries the
// memory bootstrap), so only the recorded task or what can be recovered from
// the prompt with certainty is ever shown.
std::string prompt_excerpt(const Json& m) {
  std::string prompt;
  if (counts(m, "taskPrompt")) {
    prompt = text::py_str(m["taskPrompt"]);
  } else if (counts(m, "prompt") && m["prompt"].is_string()) {
    prompt = dispatch::public_task(m["prompt"].get<std::string>()).value_or("");
  }
  if (text::length(prompt) > kPromptExcerpt)
    prompt = text::prefix(prompt, kPromptExcerpt) + "\u2026";
  return prompt;
}

std::string agent_part(const Json& m) {
  std::string agent = text_of(m, "agent");
  if (counts(m, "role")) return agent + " (role: " + text::py_str(m["role"]) + ")";
  if (counts(m, "routing")) return agent + " (auto)";
  return agent;
}

std::string exit_part(const Json& m) {
  if (!m.is_object() || !m.contains("exitCode") || m["exitCode"].is_null()) return "";
  bool timed_out = m.contains("timedOut") && m["timedOut"] == true;
  return " (exit " + text::py_str(m["exitCode"]) + (timed_out ? ", TIMED OUT" : "") + ")";
}

std::string attempts_line(const Json& m) {
  if (!counts(m, "attempts") || !m["attempts"].is_array()) return "";
  std::string out = "\n  attempts: ";
  bool first = true;
  for (const Json& row : m["attempts"]) {
    if (!first) out += " -> ";
    first = false;
    out += text_of(row, "agent") + ":" + text_of(row, "status");
  }
  return out;
}

// The reason the server records for a foreground delegation whose client
// cancelled its request.
constexpr std::string_view kClientCancelled = "the client cancelled the request";

// Why a cancelled job ended, when its record says. A foreground delegation
// ends with its request, and a host that gives up on a long call (its tool
// time-out, 60 s by default in Codex and the TypeScript SDK) cancels that
// request, so that case names the likely cause and the setting to raise.
std::string cancel_line(const Json& m) {
  if (text_of(m, "status") != "cancelled" || !counts(m, "cancelReason")) return "";
  const std::string reason = text::py_str(m["cancelReason"]);
  std::string line = "\n  cancelled: " + reason;
  if (reason == kClientCancelled) {
    line +=
        " (likely the host's tool time-out: raise it, for Codex with tool_timeout_sec in the "
        "[mcp_servers.kestrova] table of its config.toml, for other clients with their MCP "
        "request time-out; or delegate with background=true and follow the job with "
        "job(action='wait'))";
  }
  return line;
}

bool is_terminal(const std::string& status) {
  return status == "done" || status == "failed" || status == "cancelled";
}

std::string status_of(const Json& meta) {
  return text_of(meta, "status");
}

std::string review_text(const Json& meta) {
  return dispatch::format_review(meta);
}

void audit(const std::string& agent_name, const char* action, const std::string& job_id,
           const std::string& status, const char* tail = "") {
  storage::log_audit(agent_name, action, "job=" + job_id + " status=" + status + tail);
}

// A job that cannot be found, or whose folder or record is refused (a link,
// say), is a refusal of the call: the client sees an error result.
[[noreturn]] void no_such_job(const std::string& job_id) {
  throw ToolRefusal(dispatch::no_such_job(job_id));
}

std::string job_status(const std::string& job_id, const std::string& agent_name) {
  config::settings().ensure_dirs();
  std::optional<Json> meta = dispatch::get_job(job_id);
  if (!meta) no_such_job(job_id);
  Json current = dispatch::reconcile_job(*meta);
  audit(agent_name, "job_status", job_id, status_of(current));
  return fmt_dispatch_job(current);
}

// Returns none when the client cancelled the call (no answer is sent then).
std::optional<std::string> job_wait(const std::string& job_id, double timeout_seconds,
                                    double poll_interval_seconds, const std::string& agent_name,
                                    const CallContext& ctx) {
  config::settings().ensure_dirs();
  // Written as "inside the range" so that NaN, which compares false with
  // everything, is refused instead of waiting for ever.
  if (!(timeout_seconds > 0 && timeout_seconds <= 3600)) {
    throw ToolRefusal("timeout_seconds must be greater than 0 and at most 3600.");
  }
  if (!(poll_interval_seconds >= 0.1 && poll_interval_seconds <= 5)) {
    throw ToolRefusal("poll_interval_seconds must be between 0.1 and 5.");
  }
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout_seconds));
  const auto poll = std::chrono::duration<double>(poll_interval_seconds);
  for (;;) {
    std::optional<Json> meta = dispatch::get_job(job_id);
    if (!meta) no_such_job(job_id);
    Json current = dispatch::reconcile_job(*meta);
    const std::string status = status_of(current);
    if (is_terminal(status)) {
      audit(agent_name, "job_wait", job_id, status);
      return "Completion ping: job " + job_id + " reached terminal status '" + status + "'.\n" +
             review_text(current) + cancel_line(current);
    }
    const auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) {
      audit(agent_name, "job_wait", job_id, status, " timeout");
      return "Job " + job_id + " is still " + status + " after " +
             numbers::format_general(timeout_seconds, 6) +
             " seconds. Call job(action='wait') again to keep the completion watch active.";
    }
    // Sleep in short slices so that a cancelled call lets go of its thread.
    const auto wake =
        Clock::now() +
        std::min<Clock::duration>(std::chrono::duration_cast<Clock::duration>(poll), remaining);
    while (Clock::now() < wake) {
      if (ctx.cancelled()) return std::nullopt;
      std::this_thread::sleep_for(
          std::min<Clock::duration>(wake - Clock::now(), std::chrono::milliseconds(50)));
    }
  }
}

std::string job_review(const std::string& job_id, const std::string& agent_name) {
  config::settings().ensure_dirs();
  std::optional<Json> meta = dispatch::get_job(job_id);
  if (!meta) no_such_job(job_id);
  Json current = dispatch::reconcile_job(*meta);
  audit(agent_name, "job_review", job_id, status_of(current));
  return review_text(current);
}

std::string job_result_text(const std::string& job_id, const std::string& text) {
  std::string path;
  try {
    path = dispatch::job_paths(job_id).result.string();
  } catch (const InvalidArgument&) {
    path = "result.md";
  }
  return fit_answer_text(text, path);
}

std::string job_result(const std::string& job_id, const std::string& agent_name) {
  config::settings().ensure_dirs();
  Json out;
  try {
    out = dispatch::job_result(job_id);
  } catch (const InvalidArgument& e) {
    throw ToolRefusal(e.what());
  }
  const Json meta = out.value("meta", Json::object());
  audit(agent_name, "job_result", job_id, status_of(meta));
  const Json result = out.value("result", Json(nullptr));
  if (result.is_string() && !result.get<std::string>().empty()) {
    return job_result_text(job_id, result.get<std::string>());
  }
  return dispatch::describe_empty_result(meta);
}

std::string job_cancel(const std::string& job_id, const std::string& agent_name) {
  config::settings().ensure_dirs();
  Json meta;
  try {
    meta = dispatch::cancel_job(job_id);
  } catch (const InvalidArgument& e) {
    throw ToolRefusal(e.what());
  }
  audit(agent_name, "job_cancel", job_id, status_of(meta));
  return "Job " + text_of(meta, "id") + ": " + status_of(meta);
}

double number_or(const Json& v, double fallback) {
  return v.is_null() ? fallback : v.get<double>();
}

}  // namespace

std::string fit_answer_text(const std::string& text, const std::string& full_path) {
  std::size_t wire = result_wire_bytes(ResultKind::text, text);
  if (wire <= kMaxResultBytes) return text;
  const std::string note = "\n\n[Cut to fit the answer; the full text is in " + full_path + "]";
  // Escapes make the wire form longer than the text by a factor that depends
  // on the text, so cut in proportion and shrink until the answer fits.
  std::size_t keep = text.size();
  for (;;) {
    keep = static_cast<std::size_t>(static_cast<double>(keep) *
                                    (static_cast<double>(kMaxResultBytes) / wire) * 0.95);
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    std::string cut = text.substr(0, keep) + note;
    wire = result_wire_bytes(ResultKind::text, cut);
    if (wire <= kMaxResultBytes || keep == 0) return cut;
  }
}

std::string fmt_dispatch_job(const Json& m) {
  std::string route = counts(m, "routing") ? "\n  route: " + text_of(m["routing"], "reason") : "";
  std::string blocked = counts(m, "handoffBlocked")
                            ? "\n  handoff stopped: " + text::py_str(m["handoffBlocked"])
                            : "";
  return "[" + text_of(m, "id") + "] " + agent_part(m) + " \u2014 " + text_of(m, "status") +
         exit_part(m) + "\n  prompt: " + prompt_excerpt(m) + route + attempts_line(m) + blocked +
         cancel_line(m);
}

Json job_tool(const Json& args, const CallContext& ctx) {
  namespace b = bundles;
  const std::string action = args["action"].get<std::string>();
  Json provided = Json::object();
  for (const char* k : {"job_id", "timeout_seconds", "poll_interval_seconds"})
    provided[k] = args[k];
  std::string refusal =
      b::check_bundle("job", action, b::JOB_ACTIONS, b::JOB_FIELDS, &b::JOB_REQUIRED, provided);
  if (!refusal.empty()) throw ToolRefusal("Error: " + refusal);
  const std::string job_id = args["job_id"].get<std::string>();
  const std::string agent_name = args["agent_name"].get<std::string>();
  if (action == "status") return job_status(job_id, agent_name);
  if (action == "wait") {
    std::optional<std::string> answer =
        job_wait(job_id, number_or(args["timeout_seconds"], kDefaultWaitSeconds),
                 number_or(args["poll_interval_seconds"], kDefaultPollSeconds), agent_name, ctx);
    if (!answer) return nullptr;  // cancelled: the protocol sends nothing
    return *answer;
  }
  if (action == "result") return job_result(job_id, agent_name);
  if (action == "review") return job_review(job_id, agent_name);
  return job_cancel(job_id, agent_name);
}

}  // namespace kestrova::server
