#include "kestrova/coordination/command_recognition.hpp"

#include <array>
#include <exception>
#include <string_view>
#include <vector>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/coordination/action_ledger.hpp"
#include "kestrova/coordination/codex_transcript.hpp"

namespace kestrova::coordination {

namespace {

using Words = std::vector<std::string>;

// How a row takes its target from the words after its prefix.
enum class Target { none, two_positional, first_positional };

struct CommandRow {
  std::vector<std::string_view> prefix;
  Target target;
};

const std::array<CommandRow, 15>& commands() {
  static const std::array<CommandRow, 15> table = {{
      {{"git", "push"}, Target::two_positional},
      {{"gh", "pr", "create"}, Target::none},
      {{"gh", "pr", "merge"}, Target::two_positional},
      {{"gh", "release", "create"}, Target::first_positional},
      {{"gh", "release", "upload"}, Target::first_positional},
      {{"gh", "release", "edit"}, Target::first_positional},
      {{"gh", "release", "delete"}, Target::first_positional},
      {{"npm", "publish"}, Target::none},
      {{"pnpm", "publish"}, Target::none},
      {{"twine", "upload"}, Target::none},
      {{"vercel", "deploy"}, Target::none},
      {{"netlify", "deploy"}, Target::none},
      {{"kubectl", "apply"}, Target::none},
      {{"terraform", "apply"}, Target::none},
      {{"docker", "push"}, Target::two_positional},
  }};
  return table;
}

bool is_disqualifying(const std::string& word) {
  static const std::array<std::string_view, 7> words = {"--dry-run", "-n",     "--help",   "-h",
                                                        "--check",   "--plan", "--preview"};
  for (std::string_view w : words) {
    if (word == w) return true;
  }
  return text::starts_with(word, "--dry-run=");
}

bool has_shell_construct(const std::string& command) {
  return command.find_first_of(";&|\n\r`<>") != std::string::npos ||
         command.find("$(") != std::string::npos;
}

bool is_successful_exit(const Json& exit_code) {
  if (!exit_code.is_number_integer()) return false;
  return exit_code.is_number_unsigned() ? exit_code.get<std::uint64_t>() == 0
                                        : exit_code.get<std::int64_t>() == 0;
}

std::optional<std::string> http_method(const Words& words) {
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "-X" || words[i] == "--request") {
      if (!words[i + 1].empty()) return words[i + 1];
      break;
    }
  }
  for (const std::string& word : words) {
    if (text::starts_with(word, "-X")) return word.substr(2);
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> match_http(const Words& words) {
  const std::optional<std::string> method = http_method(words);
  if (!method || (*method != "DELETE" && *method != "POST" && *method != "PUT")) {
    return std::nullopt;
  }
  std::string target;
  for (const std::string& word : words) {
    if (text::starts_with(word, "https://") || text::starts_with(word, "http://")) {
      target = clean(Json(word));
      break;
    }
  }
  return std::make_pair(words[0] + " " + *method, target);
}

std::string row_target(const CommandRow& row, const Words& words) {
  const std::size_t rest = row.prefix.size();
  if (row.target == Target::two_positional) {
    Words kept;
    for (std::size_t i = rest; i < words.size() && i < rest + 2; ++i) {
      if (!text::starts_with(words[i], "-")) kept.push_back(words[i]);
    }
    return text::join(kept, " ");
  }
  if (row.target == Target::first_positional && words.size() > rest &&
      !text::starts_with(words[rest], "-")) {
    return words[rest];
  }
  return {};
}

bool has_prefix(const Words& words, const CommandRow& row) {
  if (words.size() < row.prefix.size()) return false;
  for (std::size_t i = 0; i < row.prefix.size(); ++i) {
    if (words[i] != row.prefix[i]) return false;
  }
  return true;
}

bool is_false_valued(const Json& v) {
  return !text::truthy(v);
}

// The payload's member, or none when absent (a null member is present).
std::optional<Json> member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return *it;
}

Json object_or_empty(const Json& payload, const char* key) {
  const std::optional<Json> v = member(payload, key);
  return !v || is_false_valued(*v) ? Json::object() : *v;
}

// Claude Code's Bash tool reports no exit code; a finished, foreground call
// with both outputs as text is its proof of success.
bool claude_bash_succeeded(const std::string& agent, const Json& payload, const Json& response) {
  if (agent != "claude" || payload.value("tool_name", Json()) != Json("Bash")) return false;
  const std::optional<Json> interrupted = member(response, "interrupted");
  const std::optional<Json> stdout_text = member(response, "stdout");
  const std::optional<Json> stderr_text = member(response, "stderr");
  const std::optional<Json> background = member(response, "backgroundTaskId");
  return interrupted && *interrupted == Json(false) && stdout_text && stdout_text->is_string() &&
         stderr_text && stderr_text->is_string() && (!background || is_false_valued(*background));
}

// The response of a tool call as an object. A text that holds one JSON
// object stands for that object; Codex's shell response is the command's
// output text, which says nothing of success and so counts as empty.
Json response_object(const std::string& agent, const Json& response) {
  if (!response.is_string()) return response;
  std::optional<Json> document = json::try_parse(response.get_ref<const std::string&>());
  if (document && document->is_object()) return std::move(*document);
  return agent == "codex" ? Json::object() : response;
}

// Codex's proof of success for a shell call: the exit status its transcript
// records for the call (`tool_use_id`) of this command.
std::optional<Json> codex_exit_code(const Json& payload, const Json& command) {
  const Json transcript = payload.value("transcript_path", Json());
  const Json call = payload.value("tool_use_id", Json());
  if (!transcript.is_string() || !call.is_string() || !command.is_string()) return std::nullopt;
  const std::optional<std::int64_t> status = codex_shell_exit_code(
      transcript.get<std::string>(), call.get<std::string>(), command.get<std::string>());
  if (!status) return std::nullopt;
  return Json(*status);
}

bool is_shell_tool(const Json& name) {
  static const std::array<std::string_view, 6> names = {
      "Bash", "bash", "shell", "shell_command", "exec_command", "functions.exec_command"};
  if (!name.is_string()) return false;
  const std::string& s = name.get_ref<const std::string&>();
  for (std::string_view n : names) {
    if (s == n) return true;
  }
  return false;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> match_command(const Json& command,
                                                                 const Json& exit_code) {
  if (!is_successful_exit(exit_code) || !command.is_string()) return std::nullopt;
  const std::string& text = command.get_ref<const std::string&>();
  // Four bytes at most per code point: longer byte counts need no counting.
  if (text.size() > 4 * kMaxCommandChars ||
      (text.size() > kMaxCommandChars && text::length(text) > kMaxCommandChars)) {
    return std::nullopt;
  }
  if (has_shell_construct(text)) return std::nullopt;
  Words words;
  try {
    words = text::shlex_split(text);
  } catch (const InvalidArgument&) {
    return std::nullopt;
  }
  if (words.empty()) return std::nullopt;
  for (const std::string& word : words) {
    if (is_disqualifying(word)) return std::nullopt;
  }
  const CommandRow* row = nullptr;
  for (const CommandRow& candidate : commands()) {
    if (has_prefix(words, candidate)) {
      row = &candidate;
      break;
    }
  }
  if (words[0] == "curl" || words[0] == "http") return match_http(words);
  if (!row) return std::nullopt;
  std::vector<std::string> kind_words(row->prefix.begin(), row->prefix.end());
  return std::make_pair(text::join(kind_words, " "), clean(Json(row_target(*row, words))));
}

void record_tool_action(const std::string& agent, const Json& payload) noexcept {
  try {
    if (!payload.is_object()) return;
    if (payload.value("hook_event_name", Json()) != Json("PostToolUse")) return;
    if (!is_shell_tool(payload.value("tool_name", Json()))) return;
    const Json inputs = object_or_empty(payload, "tool_input");
    const Json response = response_object(agent, object_or_empty(payload, "tool_response"));
    if (!inputs.is_object() || !response.is_object()) return;
    std::optional<Json> exit_code = member(response, "exit_code");
    if (!exit_code) exit_code = member(response, "exitCode");
    if ((!exit_code || exit_code->is_null()) && claude_bash_succeeded(agent, payload, response)) {
      exit_code = Json(0);
    }
    std::optional<Json> command = member(inputs, "command");
    if (!command) command = member(inputs, "cmd");
    // A Codex response text is the command's own output, which can say anything:
    // the status its transcript records for the call wins over it.
    if (agent == "codex" && match_command(command.value_or(Json()), Json(0)))
      if (std::optional<Json> proved = codex_exit_code(payload, *command)) exit_code = proved;
    const auto match = match_command(command.value_or(Json()), exit_code.value_or(Json()));
    if (!match) return;
    const Json session = payload.value("session_id", Json());
    if (is_false_valued(session)) return;
    const std::string task = session_task(agent, text::py_str(session));
    record_action(task, agent, match->first, match->first, match->second);
  } catch (const std::exception&) {
    // A hook must never fail its agent over bookkeeping.
  }
}

}  // namespace kestrova::coordination
