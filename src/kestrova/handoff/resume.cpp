#include "kestrova/handoff/resume.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/coordination/action_ledger.hpp"
#include "kestrova/dispatch/agents/limits.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "kestrova/dispatch/runner/runner.hpp"
#include "kestrova/dispatch/usage/evaluate.hpp"
#include "kestrova/handoff/pending.hpp"
#include "kestrova/handoff/takeover.hpp"

namespace kestrova::handoff {

using dispatch::usage::Seat;
using dispatch::usage::ThresholdEvaluation;
using dispatch::usage::UsageConfig;
using json::Json;

namespace {

using detail::text_of;

const Json& get(const Json& map, std::string_view key) {
  return detail::member(map, key);
}

std::string here() {
  return std::filesystem::current_path().string();
}

// The live evaluations of many agents, read side by side. A read that has not
// ended by the deadline counts as unavailable and its late answer is dropped.
struct LiveReads {
  std::mutex mutex;
  std::condition_variable signal;
  std::map<std::string, ThresholdEvaluation> done;
  std::size_t outstanding = 0;
};

dispatch::usage::Evaluator live_evaluator(const UsageConfig& config, double timeout_seconds) {
  auto reads = std::make_shared<LiveReads>();
  const dispatch::AdapterSet adapters = dispatch::load_adapters();
  for (const dispatch::AdapterConfig& adapter : adapters) {
    if (!adapter.enabled) continue;
    const Seat seat = dispatch::usage_seat(adapter);
    {
      std::lock_guard<std::mutex> guard(reads->mutex);
      ++reads->outstanding;
    }
    std::thread([reads, seat, config] {
      std::optional<ThresholdEvaluation> evaluation;
      try {
        evaluation = dispatch::usage::evaluate_adapter_threshold(seat, config);
      } catch (const std::exception&) {
        evaluation.reset();
      }
      std::lock_guard<std::mutex> guard(reads->mutex);
      if (evaluation) reads->done.emplace(seat.name, std::move(*evaluation));
      --reads->outstanding;
      reads->signal.notify_all();
    }).detach();
  }
  {
    std::unique_lock<std::mutex> lock(reads->mutex);
    reads->signal.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                           [&] { return reads->outstanding == 0; });
  }
  return [reads, config](const Seat& seat, const std::optional<UsageConfig>&,
                         const std::optional<dispatch::usage::UsageReadResult>&) {
    {
      std::lock_guard<std::mutex> guard(reads->mutex);
      auto it = reads->done.find(seat.name);
      if (it != reads->done.end()) return it->second;
    }
    const auto reading = dispatch::usage::UsageReadResult::unavailable(
        seat.name, seat.scope, "usage read did not finish in time");
    return dispatch::usage::evaluate_threshold(
        reading, dispatch::usage::effective_threshold_percent(config, seat.threshold_percent));
  };
}

// The dialogue when no agent was named: the chosen agent, or none after
// printing why nothing starts.
std::optional<std::string> ask_for_agent(const ResumeArgs& args, const Json& offer) {
  const std::vector<Successor> options = choices(offer, args.live_usage_timeout_seconds);
  if (options.empty()) {
    args.out("No other installed agent can take over right now.");
    return std::nullopt;
  }
  // Asked on a terminal, the choices and the answers to them go with the
  // question, so `kestrova resume > log` shows the whole dialogue where the
  // user types; without one, the choices are the command's report.
  const OutFn& say = args.ask && args.say ? args.say : args.out;
  say("Can take over:");
  for (std::size_t i = 0; i < options.size(); ++i) {
    say("  " + std::to_string(i + 1) + ") " + options[i].label());
  }
  if (!args.ask) {
    args.out("Run: kestrova resume --to <agent>");
    return std::nullopt;
  }
  const std::string n = std::to_string(options.size());
  const std::string answer = text::strip(
      args.ask("Continue with which agent? [1-" + n + ", Enter to cancel] ").value_or(""));
  if (answer.empty()) {
    say("Cancelled.");
    return std::nullopt;
  }
  const bool digits = answer.find_first_not_of("0123456789") == std::string::npos;
  const std::size_t first = answer.find_first_not_of('0');
  const std::string value = first == std::string::npos ? "0" : answer.substr(first);
  if (digits && value.size() <= 3) {
    const std::size_t v = std::stoul(value);
    if (v >= 1 && v <= options.size()) return options[v - 1].agent;
  }
  std::string names;
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (answer == options[i].agent) return answer;
    if (i > 0) names += ", ";
    names += options[i].agent;
  }
  say("'" + answer + "' is not one of the choices. Pick 1-" + n + " or one of: " + names + ".");
  return std::nullopt;
}

}  // namespace

int run(const ResumeArgs& args) {
  if (args.to && text::strip(*args.to).empty()) {
    // An empty name would leave the choice to routing, never to the person.
    args.out("--to needs an agent name; run kestrova resume without --to to choose one.");
    return 1;
  }
  const std::string where = args.cwd && !args.cwd->empty() ? *args.cwd : here();
  const std::optional<Json> offer = latest_pending(where);
  if (!offer) {
    args.out("Nothing to resume: no agent has reached its usage reserve yet.");
    return 1;
  }
  const std::optional<Json> found = find_checkpoint(*offer);
  if (args.print_prompt) {
    args.out(build_prompt(*offer, found));
    return 0;
  }
  for (const std::string& line : describe(*offer, found)) args.out(line);
  std::optional<std::string> to = args.to;
  if (!to) {
    to = ask_for_agent(args, *offer);
    if (!to) return 1;
  }
  const Json& outgoing = get(*offer, "cli");
  if (!outgoing.is_null() && outgoing == Json(*to)) {
    args.out(*to + " is the seat that ran low; pick another agent.");
    return 1;
  }
  Json job;
  try {
    job = start_successor(*offer, *to, found, args.cwd);
  } catch (const std::exception& e) {
    args.out("Could not start " + *to + ": " + e.what());
    return 1;
  }
  const std::string agent = job.contains("agent") ? text::py_str(job["agent"]) : *to;
  const std::string id = text::py_str(get(job, "id"));
  const std::string job_cwd = text_of(job, "cwd");
  args.out("Started " + agent + " as job " + id + " in " + (job_cwd.empty() ? where : job_cwd) +
           ".");
  args.out("Check: kestrova-dispatch status " + id);
  return 0;
}

std::optional<Json> latest_pending(const std::optional<std::string>& cwd) {
  const std::vector<Json> offers = load_pending();
  if (offers.empty()) return std::nullopt;
  if (cwd && !cwd->empty()) {
    for (auto it = offers.rbegin(); it != offers.rend(); ++it) {
      const std::string offer_cwd = text_of(*it, "cwd");
      if (!offer_cwd.empty() && same_path(offer_cwd, *cwd)) return *it;
    }
  }
  return offers.back();
}

std::vector<Successor> choices(const Json& offer, double timeout_seconds) {
  const std::string cli = text_of(offer, "cli");
  UsageConfig config;
  double threshold = 0;
  try {
    config = dispatch::usage::load_usage_config();
    threshold = dispatch::usage::effective_reserve_percent(config);
  } catch (const InvalidArgument&) {
    return eligible_successors(cli, 90.0);
  }
  SuccessorOptions options;
  options.usage_config = config;
  options.evaluator = live_evaluator(config, timeout_seconds);
  return eligible_successors(cli, threshold, options);
}

Json start_successor(const Json& offer, const std::string& agent, const std::optional<Json>& found,
                     const std::optional<std::string>& cwd) {
  const std::string outgoing = text_of(offer, "cli");
  std::string workdir = cwd && !cwd->empty() ? *cwd : text_of(offer, "cwd");
  if (workdir.empty()) workdir = here();
  const Json& session = get(offer, "session_id");
  if (session.is_null()) throw InvalidArgument("the offer has no session_id");
  const std::string task = coordination::session_task(outgoing, text::py_str(session));

  dispatch::TaskRequest request;
  request.agent = agent;
  request.prompt = build_prompt(offer, found);
  request.task_prompt = std::string(RESUME_TASK_PROMPT);
  request.write = true;
  request.background = true;
  request.action_task_id = task;
  request.cwd = workdir;
  Json job = dispatch::run_task(request)["job"];

  Json record = Json::object();
  record["from"] = outgoing;
  record["to"] = text::truthy(get(job, "agent")) ? get(job, "agent") : Json(agent);
  record["reason"] = "usage_threshold";
  record["at"] = dispatch::utc_now();
  record["mode"] = "resume";
  record["fromSession"] = session;
  record["checkpointSession"] = found ? get(*found, "session_id") : Json(nullptr);
  if (text::truthy(get(offer, "triggerUsage"))) record["triggerUsage"] = get(offer, "triggerUsage");
  Json patch = Json::object();
  patch["handoffs"] = Json::array({record});
  try {
    job = dispatch::update_job(text::py_str(get(job, "id")), patch);
  } catch (const std::exception&) {
    // The job runs all the same; only its record lacks the handoff.
    job["handoffs"] = patch["handoffs"];
  }
  forget_pending(offer);
  return job;
}

}  // namespace kestrova::handoff
