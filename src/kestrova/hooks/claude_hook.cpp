#include "kestrova/hooks/claude_hook.hpp"

#include <algorithm>

#include "kestrova/base/text.hpp"
#include "kestrova/coordination/command_recognition.hpp"
#include "kestrova/hooks/handoff_services.hpp"
#include "kestrova/hooks/post_tool_gate.hpp"

namespace kestrova::hooks::claude {

namespace {

HandoffCheck check_for(const std::string& session_id, const std::string& mode, double timeout,
                       const std::optional<std::string>& cwd) {
  return {.cli = kAdapter,
          .session_id = session_id,
          .memory_mode = mode,
          .timeout_seconds = timeout,
          .checkpoint_saved = false,
          .cwd = cwd};
}

}  // namespace

std::string memory_mode() {
  const std::string value = text::ascii_lower(memory_mode_setting());
  if (value.empty() || value == "auto") return "auto";
  return "off";
}

std::string handle_stop(const std::string& session_id, Deadline deadline, Warnings& warnings,
                        const std::optional<std::string>& cwd) {
  // No minimum cache age: every Stop refreshes the usage within the budget.
  std::optional<ReserveNotice> notice = handoff_services().check_handoff(
      check_for(session_id, memory_mode(), remaining_seconds(deadline), cwd));
  if (!notice) return "";
  warnings.push_back(notice->warning_line());
  return notice->stop_block_output();
}

std::string handle_post_tool_use(const std::string& session_id, Deadline deadline,
                                 const std::optional<std::string>& cwd) {
  const std::string mode = memory_mode();
  if (mode == "off") return "";
  if (!post_tool_gate_open(kAdapter, session_id)) return "";
  HandoffCheck check =
      check_for(session_id, mode, remaining_seconds(deadline, kPostToolCheckCap), cwd);
  check.min_refresh_seconds = kPostToolCheckIntervalSeconds;
  std::optional<ReserveNotice> notice = handoff_services().check_handoff(check);
  if (!notice) return "";
  return notice->post_tool_answer();
}

Outcome run(int fd, Deadline deadline) {
  Outcome out;
  try {
    out.payload = read_payload(fd, deadline);
    const Json& payload = out.payload;
    const std::optional<std::string> event =
        bounded_member(payload, "hook_event_name", kMaxEventChars);
    const std::optional<std::string> session_id =
        bounded_member(payload, "session_id", kMaxSessionIdChars);
    const std::optional<std::string> cwd = bounded_member(payload, "cwd", kMaxCwdChars);
    if (event != "Stop" && event != "PostToolUse") {
      out.warnings.push_back("ignored unsupported hook event: " + event.value_or("missing"));
    } else if (!session_id) {
      if (*event == "Stop") out.warnings.push_back("Stop ignored: payload had no session_id");
    } else if (*event == "Stop") {
      out.answer = handle_stop(*session_id, deadline, out.warnings, cwd);
    } else {
      // The action is recorded first, whether or not a notice follows.
      if (memory_mode() != "off") coordination::record_tool_action(kAdapter, payload);
      out.answer = handle_post_tool_use(*session_id, deadline, cwd);
    }
  } catch (const PayloadError& e) {
    out.warnings.push_back(e.what());
  } catch (const std::exception& e) {
    out.warnings.push_back(degraded("hook degraded: ", e));
    out.answer.clear();
  }
  return out;
}

int main() {
  const Deadline deadline = start_deadline();
  answer_and_exit(run(0, deadline), kWarningPrefix, &cut_plain);
}

}  // namespace kestrova::hooks::claude
