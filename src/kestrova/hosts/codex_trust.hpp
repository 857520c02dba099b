// Whether Codex itself trusts the product's hooks: asked of its app-server,
// the way its /hooks screen knows. Codex skips a hook until the user trusts it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/hosts/host_names.hpp"

namespace kestrova::hosts {

// How long doctor waits for `codex app-server` to answer.
inline constexpr std::chrono::seconds CODEX_TRUST_TIMEOUT{10};

// The trust question to `codex app-server` (its "hooks/list"), put while the
// caller goes on with its other probes: the app-server starts, with HOME at
// `user_home`, when the question is made, and a thread of its own reads the
// answer, so a server that never answers costs its bound once, beside the
// rest. Writes no trust: that is the user's step.
class CodexTrustQuestion {
 public:
  CodexTrustQuestion(const std::string& resolved_codex, const UserHome& user_home,
                     std::chrono::milliseconds timeout = CODEX_TRUST_TIMEOUT);
  // Drops the question when nobody waited for its answer, and joins its reader.
  ~CodexTrustQuestion();
  CodexTrustQuestion(const CodexTrustQuestion&) = delete;
  CodexTrustQuestion& operator=(const CodexTrustQuestion&) = delete;

  // Waits at most until `timeout` after the start: the Codex hook events
  // (e.g. "stop") whose product hook Codex does not trust yet; none when no
  // answer came in time, the app-server could not start, or it was dropped.
  std::optional<std::vector<std::string>> answer();
  // Ends the app-server now; a later `answer()` is none.
  void drop();

 private:
  // asking -> answered | unanswered (the reader is done) | dropped (ended
  // early, the reader still finishing). Only the reader reaps the app-server,
  // under the lock, and only while asking does `drop` signal it: a reaped
  // group is never signalled.
  enum class State { asking, answered, unanswered, dropped };
  void read_answer(std::chrono::steady_clock::time_point deadline);
  void check_invariant() const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
  State state_ = State::asking;
  std::optional<std::vector<std::string>> events_;
};

// One trust question, waited for: `CodexTrustQuestion(...).answer()`.
std::optional<std::vector<std::string>> untrusted_codex_hooks(
    const std::string& resolved_codex, const UserHome& user_home,
    std::chrono::milliseconds timeout = CODEX_TRUST_TIMEOUT);
// The issue for `events` not yet trusted, with the step that trusts them.
std::string untrusted_hooks_text(const std::vector<std::string>& events);
// The warning for an app-server that gave no answer within `timeout`.
std::string unknown_trust_text(std::chrono::milliseconds timeout);

}  // namespace kestrova::hosts
