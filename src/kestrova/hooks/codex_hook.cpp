#include "kestrova/hooks/codex_hook.hpp"

#include <algorithm>
#include <array>

#include "kestrova/base/text.hpp"
#include "kestrova/coordination/command_recognition.hpp"
#include "kestrova/hooks/changed_files.hpp"
#include "kestrova/hooks/codex_standalone_usage.hpp"
#include "kestrova/hooks/post_tool_gate.hpp"
#include "kestrova/standalone/context.hpp"
#include "kestrova/standalone/lifecycle.hpp"

namespace kestrova::hooks::codex {

namespace {

constexpr std::array<std::string_view, 4> kAcceptedSources = {"startup", "resume", "clear",
                                                              "compact"};
constexpr double kUsageStepCap = 0.8;

using Handler = std::string (*)(const Fields&, Warnings&, Deadline);

struct EventRow {
  std::string_view event;
  Handler handler;
};

constexpr EventRow kHandlers[] = {
    {"SessionStart", &handle_session_start},
    {"Stop", &handle_stop},
    {"PostToolUse", &handle_post_tool_use},
    {"SessionEnd", &handle_session_end},
};

Handler handler_for(const std::optional<std::string>& event) {
  for (const EventRow& row : kHandlers) {
    if (event && row.event == *event) return row.handler;
  }
  return nullptr;
}

// The mode of a step whose caller does not report a bad setting.
std::string quiet_memory_mode() {
  Warnings dropped;
  return resolve_memory_mode(dropped);
}

// A lower-case ASCII letter followed by at most 31 lower-case letters or "_".
bool source_shaped(std::string_view value) {
  if (value.empty() || value.size() > 32 || value[0] < 'a' || value[0] > 'z') return false;
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// The Stop or mid-turn checkpoint with the working tree's changed files.
// Whether the checkpoint was saved: a lifecycle warning means it was skipped
// or degraded, and the user must not be told it was written.
bool checkpoint(const Fields& fields, Warnings& warnings, Deadline deadline) {
  standalone::CheckpointContent content;
  content.status = "active";
  if (auto files = changed_files(fields.cwd, warnings, deadline)) content.files_changed = *files;
  const standalone::Warnings lifecycle = standalone::checkpoint_standalone_session(
      kAdapter, *fields.session_id, content, remaining_seconds(deadline));
  collect_warnings(lifecycle, warnings);
  return lifecycle.empty();
}

}  // namespace

std::string resolve_memory_mode(Warnings& warnings) {
  const std::string value = text::ascii_lower(memory_mode_setting());
  if (value.empty()) return "auto";
  if (value == "auto" || value == "off") return value;
  warnings.push_back(std::string(kMemoryModeEnv) +
                     " value is not one of auto, off; session memory disabled");
  return "off";
}

std::optional<std::string> resolve_source(const std::optional<std::string>& value,
                                          Warnings& warnings) {
  if (!value) return std::nullopt;
  if (source_shaped(*value) && std::find(kAcceptedSources.begin(), kAcceptedSources.end(),
                                         *value) != kAcceptedSources.end()) {
    return value;
  }
  warnings.push_back("ignored unrecognized SessionStart source");
  return std::nullopt;
}

std::optional<std::string> bounded_context(const std::optional<std::string>& context,
                                           Warnings& warnings) {
  if (!context || text::strip(*context).empty()) return std::nullopt;
  const std::size_t cap = standalone::kMaxContextChars;
  if (text::length(*context) <= cap) return context;
  warnings.push_back("session memory context truncated to fit the Codex hook limit");
  const std::size_t marker_chars = text::length(kTruncationMarker);
  std::string kept = text::prefix(*context, cap - marker_chars);
  // A cut inside the untrusted-data frame still closes it, so the agent never
  // reads what follows the context as part of that data.
  const std::string closing = "\n" + std::string(standalone::kContextEnd);
  if (context->find(standalone::kContextEnd) != std::string::npos &&
      kept.find(standalone::kContextEnd) == std::string::npos) {
    kept = text::prefix(*context, cap - marker_chars - text::length(closing));
    return kept + std::string(kTruncationMarker) + closing;
  }
  return kept + std::string(kTruncationMarker);
}

std::string handle_session_start(const Fields& fields, Warnings& warnings, Deadline deadline) {
  if (!fields.session_id) {
    warnings.push_back("SessionStart ignored: payload had no session_id");
    return "";
  }
  const std::string memory_mode = resolve_memory_mode(warnings);
  standalone::StartOptions options;
  options.memory_mode = memory_mode;
  if (auto source = resolve_source(fields.source, warnings)) options.source = *source;
  standalone::StandaloneSessionStart result;
  try {
    options.timeout_seconds = remaining_seconds(deadline);
    result =
        standalone::start_standalone_session(kAdapter, *fields.session_id, fields.cwd, options);
  } catch (const std::exception& e) {
    warnings.push_back(degraded("session memory start degraded: ", e));
    return "";
  }
  collect_warnings(result.warnings, warnings);
  std::optional<std::string> context = bounded_context(result.context, warnings);
  if (!context) return "";
  maybe_prefetch_codex_usage(memory_mode, deadline);
  Json answer = {
      {"hookSpecificOutput", {{"hookEventName", "SessionStart"}, {"additionalContext", *context}}}};
  return json::dump(answer, json::jsonl());
}

std::string handle_stop(const Fields& fields, Warnings& warnings, Deadline deadline) {
  if (!fields.session_id) {
    warnings.push_back("Stop checkpoint skipped: payload had no session_id");
    return std::string(kStopOutput);
  }
  if (quiet_memory_mode() == "off") return std::string(kStopOutput);
  bool checkpoint_saved = false;
  try {
    checkpoint_saved = checkpoint(fields, warnings, deadline);
  } catch (const std::exception& e) {
    warnings.push_back(degraded("session memory checkpoint degraded: ", e));
  }
  return maybe_ask_codex_handoff(*fields.session_id, warnings, deadline, checkpoint_saved,
                                 fields.cwd);
}

std::string handle_session_end(const Fields& fields, Warnings& warnings, Deadline deadline) {
  if (!fields.session_id) {
    warnings.push_back("SessionEnd ignored: payload had no session_id");
    return "";
  }
  if (quiet_memory_mode() == "off") return "";
  try {
    collect_warnings(standalone::end_standalone_session(kAdapter, *fields.session_id, "completed",
                                                        remaining_seconds(deadline)),
                     warnings);
  } catch (const std::exception& e) {
    warnings.push_back(degraded("session memory end degraded: ", e));
  }
  return "";
}

std::string handle_post_tool_use(const Fields& fields, Warnings& warnings, Deadline deadline) {
  if (!fields.session_id) return "";
  const std::string memory_mode = quiet_memory_mode();
  if (memory_mode == "off") return "";
  // Outside the guards below: a gate that fails unexpectedly is the run's failure.
  if (!post_tool_gate_open(kAdapter, *fields.session_id)) return "";
  std::optional<ReserveNotice> notice;
  try {
    notice = codex_usage::check_reserve_notice(*fields.session_id, memory_mode,
                                               remaining_seconds(deadline, kUsageStepCap), false,
                                               fields.cwd, kPostToolCheckIntervalSeconds);
  } catch (const std::exception& e) {
    warnings.push_back(degraded("usage check degraded: ", e));
    return "";
  }
  if (!notice) return "";
  // The core has already recorded the window as asked, so a run killed during
  // this checkpoint does not ask again in the same window.
  try {
    notice->checkpoint_saved = checkpoint(fields, warnings, deadline);
  } catch (const std::exception& e) {
    warnings.push_back(degraded("session memory checkpoint degraded: ", e));
  }
  return notice->post_tool_answer();
}

void maybe_prefetch_codex_usage(const std::string& memory_mode, Deadline deadline) {
  try {
    if (!codex_usage::usage_checks_enabled(memory_mode)) return;
    codex_usage::prefetch_usage(remaining_seconds(deadline, kUsageStepCap));
  } catch (const std::exception&) {
    // A refresh that fails leaves the next check to the cached reading.
  }
}

std::string maybe_ask_codex_handoff(const std::string& session_id, Warnings& warnings,
                                    Deadline deadline, bool checkpoint_saved,
                                    const std::optional<std::string>& cwd) {
  try {
    std::optional<ReserveNotice> notice = codex_usage::maybe_append_reserve_warning(
        session_id, warnings, quiet_memory_mode(), remaining_seconds(deadline), checkpoint_saved,
        cwd);
    if (notice) return notice->stop_block_output();
  } catch (const std::exception&) {
    // Stop must still answer its JSON; the check is simply not made this time.
  }
  return std::string(kStopOutput);
}

Outcome run(int fd, Deadline deadline) {
  Outcome out;
  std::optional<std::string> event;
  try {
    out.payload = read_payload(fd, deadline);
    const Json& payload = out.payload;
    const Fields fields = allowlisted_fields(payload);
    event = fields.hook_event_name;
    const Handler handler = handler_for(event);
    if (handler == nullptr) {
      out.warnings.push_back("ignored unsupported hook event: " + event.value_or("missing"));
      return out;
    }
    if (*event == "PostToolUse" && quiet_memory_mode() != "off") {
      coordination::record_tool_action(kAdapter, payload);
    }
    out.answer = handler(fields, out.warnings, deadline);
  } catch (const PayloadError& e) {
    out.warnings.push_back(e.what());
  } catch (const std::exception& e) {
    out.warnings.push_back(degraded("hook degraded: ", e));
    out.answer = event == "Stop" ? std::string(kStopOutput) : std::string();
  }
  return out;
}

int main() {
  const Deadline deadline = start_deadline();
  answer_and_exit(run(0, deadline), kWarningPrefix, &cut_with_marker);
}

}  // namespace kestrova::hooks::codex
