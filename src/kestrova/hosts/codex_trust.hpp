// Whether Codex itself trusts the product's hooks: asked of its app-server,
// the way its /hooks screen knows. Codex skips a hook until the user trusts it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/hosts/host_names.hpp"

namespace kestrova::hosts {

// How long doctor waits for `codex app-server` to answer.
inline constexpr std::chrono::seconds CODEX_TRUST_TIMEOUT{10};

// The Codex hook events (e.g. "stop") whose product hook Codex itself does not
// trust yet, asked of `codex app-server` (its "hooks/list"), which is started
// with HOME at `user_home`; none when no answer came within `timeout`. Writes
// no trust: that is the user's step.
std::optional<std::vector<std::string>> untrusted_codex_hooks(
    const std::string& resolved_codex, const UserHome& user_home,
    std::chrono::milliseconds timeout = CODEX_TRUST_TIMEOUT);
// The issue for `events` not yet trusted, with the step that trusts them.
std::string untrusted_hooks_text(const std::vector<std::string>& events);
// The warning for an app-server that gave no answer within `timeout`.
std::string unknown_trust_text(std::chrono::milliseconds timeout);

}  // namespace kestrova::hosts
