// The grammar of `kestrova-dispatch run`.
#include "kestrova/dispatch/cli/run_args.hpp"

#include <string_view>

#include "kestrova/base/text.hpp"

namespace kestrova::dispatch::cli {

namespace {

using Args = std::vector<std::string>;

std::optional<std::string>* value_flag(RunOptions& opts, std::string_view word) {
  if (word == "--role") return &opts.role;
  if (word == "--model") return &opts.model;
  if (word == "--effort") return &opts.effort;
  if (word == "--cwd") return &opts.cwd;
  if (word == "--memory-project") return &opts.memory_project;
  return nullptr;
}

// The two value flags whose keys always hold text.
std::string* text_flag(RunOptions& opts, std::string_view word) {
  if (word == "--memory-mode") return &opts.memory_mode;
  if (word == "--on-limit") return &opts.on_limit;
  return nullptr;
}

std::vector<std::string>* list_flag(RunOptions& opts, std::string_view word) {
  if (word == "--check") return &opts.checks;
  if (word == "--capability") return &opts.required_capabilities;
  if (word == "--exclude-agent") return &opts.exclude_agents;
  return nullptr;
}

bool* switch_flag(RunOptions& opts, std::string_view word) {
  if (word == "--write") return &opts.write;
  if (word == "--background") return &opts.background;
  if (word == "--worktree") return &opts.worktree;
  return nullptr;
}

[[noreturn]] void fail(const std::string& message) {
  throw ExitRequest(message.empty() ? std::string(kRunUsage) : message + "\n" + kRunUsage);
}

// Scans the words, setting options and collecting the positional words.
Args scan(const Args& argv, RunOptions& opts) {
  Args positional;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    if (word == "--") {
      positional.insert(positional.end(), argv.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        argv.end());
      break;
    }
    auto* value = value_flag(opts, word);
    auto* text = text_flag(opts, word);
    auto* list = list_flag(opts, word);
    if (value != nullptr || text != nullptr || list != nullptr) {
      if (++i >= argv.size()) fail(word + " needs a value");
      if (value != nullptr) *value = argv[i];
      if (text != nullptr) *text = argv[i];
      if (list != nullptr) list->push_back(argv[i]);
    } else if (bool* flag = switch_flag(opts, word)) {
      *flag = true;
    } else if (word.size() > 2 && text::starts_with(word, "--")) {
      fail("unknown option " + word + " (put task text that starts with -- after a bare --)");
    } else {
      positional.push_back(word);
    }
  }
  return positional;
}

}  // namespace

RunOptions parse_run_args(const std::vector<std::string>& argv) {
  RunOptions opts;
  Args rest = scan(argv, opts);
  if (opts.on_limit != "stop" && opts.on_limit != "handoff") {
    fail("--on-limit must be stop or handoff");
  }
  if (!opts.role) {
    if (rest.size() < 2) fail("");
    opts.agent = rest.front();
    rest.erase(rest.begin());
  }
  opts.prompt = text::strip(text::join(rest, " "));
  if (opts.prompt.empty()) fail("");
  return opts;
}

TaskRequest RunOptions::to_request() const {
  TaskRequest request;
  request.agent = agent;
  request.role = role;
  request.prompt = prompt;
  request.model = model;
  request.effort = effort;
  request.write = write;
  request.checks = checks;
  request.background = background;
  request.cwd = cwd;
  request.worktree = worktree;
  request.required_capabilities = required_capabilities;
  request.exclude_agents = exclude_agents;
  request.memory_project = memory_project;
  request.memory_mode = memory_mode;
  request.on_limit = on_limit;
  return request;
}

}  // namespace kestrova::dispatch::cli
