// `kestrova resume`: continues a paused task on the agent the user picks, as a
// background dispatch job with a handoff record, from the newest pending offer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/handoff/successors.hpp"

namespace kestrova::handoff {

// Shows a question and answers the typed line without its line break; none
// at the end of input.
using AskFn = std::function<std::optional<std::string>(const std::string& question)>;
// Prints one line (the line break is added by the printer).
using OutFn = std::function<void(const std::string& line)>;

// The short task a resumed job shows in place of its prompt, so that the
// memory inside the prompt is never published or displayed as the task.
inline constexpr std::string_view RESUME_TASK_PROMPT =
    "Continue a paused task handed over with kestrova resume.";
// How long the candidates' usage reads may take together.
inline constexpr double LIVE_USAGE_TIMEOUT_SECONDS = 20.0;

struct ResumeArgs {
  std::optional<std::string> to;   // --to: start this agent without asking
  std::optional<std::string> cwd;  // --cwd: the paused task's directory
  bool print_prompt = false;       // --print: only print the takeover prompt
  AskFn ask;                       // empty: no terminal to ask
  OutFn out;                       // required
  // The dialogue around the question (the choices and what an answer
  // leads to), written where the question shows; empty: `out`.
  OutFn say;
  double live_usage_timeout_seconds = LIVE_USAGE_TIMEOUT_SECONDS;
};

// Runs the command; 0 after printing the prompt or starting the successor, 1
// for every other outcome. Errors outside the start (an offers file that is
// not UTF-8, an unreadable agents.json) pass out.
int run(const ResumeArgs& args);

// The newest offer made in `cwd`, else the newest of all; none without offers.
std::optional<json::Json> latest_pending(const std::optional<std::string>& cwd = std::nullopt);

// The agents that can take over `offer`'s task, best first, their usage read
// live (all candidates at once, within `timeout_seconds` together).
std::vector<Successor> choices(const json::Json& offer,
                               double timeout_seconds = LIVE_USAGE_TIMEOUT_SECONDS);

// Starts `agent` as a background job on the offer's task (in `cwd`, else the
// offer's directory, else here), records the handoff on the job and forgets
// the offer. Errors up to the start pass out and leave the offer.
json::Json start_successor(const json::Json& offer, const std::string& agent,
                           const std::optional<json::Json>& found,
                           const std::optional<std::string>& cwd = std::nullopt);

}  // namespace kestrova::handoff
