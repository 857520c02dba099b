#include "kestrova/hosts/codex_trust.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/numbers.hpp"
#include "kestrova/base/process.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/config.hpp"
#include "kestrova/hosts/hooks.hpp"
#include "kestrova/hosts/host_config.hpp"

namespace kestrova::hosts {

namespace {

using json::Json;

std::optional<std::string> text_at(const Json* value) {
  if (value && value->is_string() && !value->get_ref<const std::string&>().empty())
    return value->get<std::string>();
  return std::nullopt;
}

// Reads the child's output until a line answers request `id` or the deadline
// passes; standard error is read and dropped so the child never blocks on it.
std::optional<Json> await_answer(process::Child& child, int id,
                                 std::chrono::steady_clock::time_point deadline) {
  std::string pending;
  bool err_open = child.stderr_fd() >= 0;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0},
                     {err_open ? child.stderr_fd() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[8192];
    if (fds[1].revents) {
      const ssize_t n = ::read(child.stderr_fd(), buffer, sizeof buffer);
      if (n <= 0) err_open = false;
    }
    if (!fds[0].revents) continue;
    const ssize_t n = ::read(child.stdout_fd(), buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::optional<Json> message = json::try_parse(pending.substr(0, end));
      pending.erase(0, end + 1);
      if (message && message->is_object() && message->value("id", Json(nullptr)) == Json(id))
        return message;
    }
  }
}

process::Environment child_environment(const UserHome& user_home) {
  process::Environment env;
  for (const auto& [name, value] : config::environment()) env[name] = value;
  if (user_home && !user_home->empty()) env["HOME"] = user_home->string();
  return env;
}

// The events whose product hook the "hooks/list" answer does not mark trusted.
std::optional<std::vector<std::string>> untrusted_events(const Json& answer) {
  const Json* result = json_member(answer, "result");
  const Json* data = result ? json_member(*result, "data") : nullptr;
  if (!data || !data->is_array()) return std::nullopt;
  std::vector<std::string> events;
  for (const Json& folder : *data) {
    const Json* hooks = json_member(folder, "hooks");
    if (!hooks || !hooks->is_array()) continue;
    for (const Json& hook : *hooks) {
      const std::optional<std::string> command = text_at(json_member(hook, "command"));
      if (!command || !hook_command_is_kestrova(*command, CODEX_HOOK_COMMAND, CODEX_HOOK_MODULE))
        continue;
      if (text_at(json_member(hook, "trustStatus")).value_or("") == "trusted") continue;
      const std::string event = text_at(json_member(hook, "eventName")).value_or("?");
      if (std::find(events.begin(), events.end(), event) == events.end()) events.push_back(event);
    }
  }
  return events;
}

}  // namespace

struct CodexTrustQuestion::Impl {
  std::mutex lock;
  std::condition_variable settled;
  std::optional<process::Child> child;
  std::thread reader;
};

CodexTrustQuestion::CodexTrustQuestion(const std::string& resolved_codex, const UserHome& user_home,
                                       std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  process::Child::Options options;
  options.env = child_environment(user_home);
  options.cwd = home_dir(user_home).string();
  try {
    impl_->child.emplace(process::Child::start({resolved_codex, "app-server"}, options));
  } catch (const Error&) {
    state_ = State::unanswered;
    return;
  }
  impl_->reader = std::thread([this, deadline] { read_answer(deadline); });
}

CodexTrustQuestion::~CodexTrustQuestion() {
  drop();
  if (impl_->reader.joinable()) impl_->reader.join();
}

void CodexTrustQuestion::read_answer(std::chrono::steady_clock::time_point deadline) {
  process::Child& child = *impl_->child;
  const std::string requests =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"kestrova-doctor","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"hooks/list","params":{}})"
      "\n";
  std::optional<Json> answer;
  // A dropped question has ended the server: its output closes, and the
  // wait below ends at once.
  if (process::write_all_to_pipe(child.stdin_fd(), requests))
    answer = await_answer(child, 2, deadline);
  std::lock_guard<std::mutex> hold(impl_->lock);
  // The server would wait for more requests: it is ended with its group.
  // It is reaped under the lock, so that `drop` never signals a reaped group.
  try {
    process::kill_group(child.pid(), SIGKILL);
  } catch (const Error&) {
  }
  child.close_stdin();
  child.wait();
  if (state_ == State::asking) {
    events_ = answer ? untrusted_events(*answer) : std::nullopt;
    state_ = events_ ? State::answered : State::unanswered;
  }
  check_invariant();
  impl_->settled.notify_all();
}

std::optional<std::vector<std::string>> CodexTrustQuestion::answer() {
  std::unique_lock<std::mutex> hold(impl_->lock);
  impl_->settled.wait(hold, [this] { return state_ != State::asking; });
  check_invariant();
  return state_ == State::answered ? events_ : std::nullopt;
}

void CodexTrustQuestion::drop() {
  std::lock_guard<std::mutex> hold(impl_->lock);
  if (state_ != State::asking) return;
  state_ = State::dropped;
  try {
    process::kill_group(impl_->child->pid(), SIGKILL);
  } catch (const Error&) {
  }
  check_invariant();
}

void CodexTrustQuestion::check_invariant() const {
#ifndef NDEBUG
  // Only an answered question holds events; a question without a server
  // never asked.
  if ((state_ == State::answered) != events_.has_value()) std::abort();
  if (!impl_->child && state_ != State::unanswered) std::abort();
#endif
}

std::optional<std::vector<std::string>> untrusted_codex_hooks(const std::string& resolved_codex,
                                                              const UserHome& user_home,
                                                              std::chrono::milliseconds timeout) {
  CodexTrustQuestion question(resolved_codex, user_home, timeout);
  return question.answer();
}

std::string untrusted_hooks_text(const std::vector<std::string>& events) {
  return "codex: Codex has not trusted the Kestrova hooks yet (" + text::join(events, ", ") +
         "), so it skips them; start codex, run /hooks and trust the Kestrova hooks";
}

std::string unknown_trust_text(std::chrono::milliseconds timeout) {
  return "codex: whether Codex trusts the Kestrova hooks is unknown: `codex app-server` gave no "
         "answer within " +
         numbers::format_general(static_cast<double>(timeout.count()) / 1000.0) +
         " s; start codex and run /hooks to see";
}

}  // namespace kestrova::hosts
