// The Claude Code usage reader: the OAuth login in Claude Code's credentials
// file (renewed and written back when it has run out) and the session and
// weekly windows of the account's OAuth usage.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/dispatch/usage/readers/shape.hpp"
#include "kestrova/dispatch/usage/readers/stores.hpp"

namespace kestrova::dispatch::usage::readers {

namespace claude {
inline constexpr std::string_view READER_NAME = "claude-oauth";
inline constexpr std::string_view PROVIDER = "claude";
inline constexpr std::string_view TOKEN_URL = "https://platform.claude.com/v1/oauth/token";
inline constexpr std::string_view USAGE_URL = "https://api.anthropic.com/api/oauth/usage";
inline constexpr std::string_view KEYCHAIN_SERVICE = "Claude Code-credentials";
// With less time than this left, a hook does not start a token refresh.
inline constexpr double MIN_REFRESH_BUDGET_SECONDS = 2.0;
}  // namespace claude

// Answers the credentials document as text, or none.
using KeychainFn = std::function<std::optional<std::string>()>;

struct ClaudeOptions : CommonOptions {
  std::optional<stdfs::path> claude_home;  // none: CLAUDE_CONFIG_DIR, else ~/.claude
  KeychainFn keychain_fn;                  // asked when the credentials file is missing
  // The time the caller has left for the whole read, in seconds. Below
  // MIN_REFRESH_BUDGET_SECONDS an expired login is not renewed: the read answers
  // "claude credentials unavailable (refresh deferred)" so that the caller keeps
  // its cached reading. None: no limit.
  std::optional<double> budget_seconds;
};

// The Claude Code credentials item of `keychain`, without surrounding white
// space; none when there is none or nothing is left.
std::optional<std::string> read_macos_keychain(Keychain& keychain = system_keychain());

class ClaudeOAuthUsageReader : public UsageReader {
 public:
  explicit ClaudeOAuthUsageReader(ClaudeOptions options = {}) : options_(std::move(options)) {}
  std::string_view reader() const noexcept { return claude::READER_NAME; }
  // One read; every expected failure is an unavailable result.
  UsageReadResult read() override;

 private:
  UsageReadResult read_unguarded();
  stdfs::path resolve_home() const;
  std::string scope() const;
  std::optional<std::string> renew_under_lock(const stdfs::path& cred_path);
  std::string refresh(const stdfs::path& cred_path, Json& packed);
  Json fetch(std::string_view url, const Headers& headers, const std::string& method,
             const std::optional<std::string>& body);

  ClaudeOptions options_;
};

namespace detail {
// Whether a token with `expires_at` (epoch ms, or s up to 10^12) must be renewed.
bool claude_token_expired(const Json& expires_at, double skew_seconds = 60);
// The windows of one usage answer (possibly none).
std::vector<UsageWindow> claude_windows(const Json& payload);
}  // namespace detail

}  // namespace kestrova::dispatch::usage::readers
