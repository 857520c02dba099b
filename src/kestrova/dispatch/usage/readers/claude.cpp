// Claude Code's login, its renewal and the OAuth usage windows.
#include "kestrova/dispatch/usage/readers/claude.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <thread>

#include "kestrova/base/file_stamp.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/config.hpp"
#include "kestrova/storage/atomic_write.hpp"

namespace kestrova::dispatch::usage::readers {

namespace {

constexpr Identity kId{"claude", claude::PROVIDER, claude::READER_NAME};
constexpr std::string_view kUserAgent = "claude-cli/2.1.246 (external, cli)";
constexpr std::int64_t kDefaultLifetimeSeconds = 28800;

// An exclusive advisory lock on the credentials file itself, so that two of
// our readers never renew one login at once. The file is replaced by rename,
// so a lock won on a file that is no longer at the path is dropped and taken
// again on the new one.
std::optional<fs::Fd> lock_credentials(const stdfs::path& path, double wait_seconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration<double>(wait_seconds);
  for (;;) {
    // A FIFO in the file's place fails here instead of holding the open.
    fs::Fd fd = fs::open_regular(path, O_RDONLY);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) throw_os_error(errno, path.string());
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::optional<fs::FileStamp> current = fs::stamp_path(path);
    if (!current) throw_os_error(ENOENT, path.string());
    if (fs::stamp_fd(fd.get()).same_file(*current)) return fd;
  }
}

// The refined text of a failed request: "claude provider request failed
// (HTTP 500)" and the like.
std::string provider_reason(const ProviderFailure& failure) {
  if (failure.reason.rfind("provider", 0) == 0) return "claude " + failure.reason;
  return "claude provider request failed";
}

Headers usage_headers(const std::string& access) {
  return {{"Authorization", "Bearer " + access},
          {"Accept", "application/json"},
          {"anthropic-beta", "oauth-2025-04-20"},
          {"anthropic-version", "2023-06-01"},
          {"x-app", "cli"},
          {"User-Agent", std::string(kUserAgent)}};
}

// `percent` of an item, or its `utilization` when it has no `percent` (a
// member holding null counts as present); `first` and `second` name the order.
std::optional<double> percent_of(const Json& item, std::string_view first,
                                 std::string_view second) {
  return coerce_percent(has_member(item, first) ? member(item, first) : member(item, second));
}

// A whole number of seconds from the token answer's `expires_in`. A boolean is
// no lifetime (JSON true is not the integer 1), nor is a real number.
std::int64_t lifetime_seconds(const Json& answer) {
  const Json& value = member(answer, "expires_in");
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto big = value.get<std::uint64_t>();
    if (big > static_cast<std::uint64_t>(INT64_MAX)) throw InvalidArgument("expires_in too large");
    return static_cast<std::int64_t>(big);
  }
  return kDefaultLifetimeSeconds;
}

}  // namespace

std::optional<std::string> read_macos_keychain(Keychain& keychain) {
  std::optional<std::string> found = keychain.find_generic_password(claude::KEYCHAIN_SERVICE);
  if (!found) return std::nullopt;
  std::string stripped = text::strip(*found);
  if (stripped.empty()) return std::nullopt;
  return stripped;
}

UsageReadResult ClaudeOAuthUsageReader::read() {
  return guarded(
      kId, [this] { return scope(); }, [this] { return read_unguarded(); }, provider_reason);
}

std::string ClaudeOAuthUsageReader::scope() const {
  return scope_or(options_.account_scope, "anthropic:default");
}

stdfs::path ClaudeOAuthUsageReader::resolve_home() const {
  if (options_.claude_home) return expand_home(*options_.claude_home);
  std::string configured = text::strip(environment_variable("CLAUDE_CONFIG_DIR").value_or(""));
  if (!configured.empty()) return expand_home(configured);
  return user_home() / ".claude";
}

UsageReadResult ClaudeOAuthUsageReader::read_unguarded() {
  const stdfs::path cred_path = resolve_home() / ".credentials.json";
  bool from_keychain = false;
  Json document;
  if (regular_file_at(cred_path)) {
    document = read_json_file(cred_path);
  } else {
    std::optional<std::string> answer =
        options_.keychain_fn ? options_.keychain_fn() : std::optional<std::string>();
    if (!answer) return unavailable(kId, scope(), "auth source missing");
    document = json::parse(*answer);
    from_keychain = true;
  }
  const Json& oauth = member(document, "claudeAiOauth");
  if (!oauth.is_object()) return unavailable(kId, scope(), "credentials unavailable");
  const Json& access = member(oauth, "accessToken");
  if (!access.is_string() && !member(oauth, "refreshToken").is_string())
    return unavailable(kId, scope(), "credentials unavailable");

  std::string token;
  if (!access.is_string() || detail::claude_token_expired(member(oauth, "expiresAt"))) {
    if (from_keychain) return unavailable(kId, scope(), "keychain token expired");
    std::optional<std::string> renewed = renew_under_lock(cred_path);
    if (!renewed) return unavailable(kId, scope(), "credentials unavailable (refresh deferred)");
    token = *renewed;
  } else {
    token = access.get<std::string>();
  }

  Json payload = fetch(claude::USAGE_URL, usage_headers(token), "GET", std::nullopt);
  std::vector<UsageWindow> windows = detail::claude_windows(payload);
  if (windows.empty()) return unavailable(kId, scope(), "usage data malformed");
  return UsageReadResult::available(std::string(claude::PROVIDER), scope(),
                                    std::string(claude::READER_NAME), "claude-oauth-usage",
                                    std::move(windows));
}

// None when the caller's budget is too short or the lock is not won in time:
// the renewal is left to a read with time for it.
std::optional<std::string> ClaudeOAuthUsageReader::renew_under_lock(const stdfs::path& cred_path) {
  if (options_.budget_seconds && !(*options_.budget_seconds >= claude::MIN_REFRESH_BUDGET_SECONDS))
    return std::nullopt;
  std::optional<fs::Fd> lock =
      lock_credentials(cred_path, request_timeout(options_.request_timeout_seconds));
  if (!lock) return std::nullopt;
  // Another reader may have renewed the login while this one waited.
  Json packed = read_json_file(cred_path);
  const Json& oauth = member(packed, "claudeAiOauth");
  if (!oauth.is_object()) throw InvalidArgument("claudeAiOauth is not an object");
  const Json& access = member(oauth, "accessToken");
  if (access.is_string() && !detail::claude_token_expired(member(oauth, "expiresAt")))
    return access.get<std::string>();
  return refresh(cred_path, packed);
}

std::string ClaudeOAuthUsageReader::refresh(const stdfs::path& cred_path, Json& packed) {
  Json& oauth = packed["claudeAiOauth"];
  const Json& stored = member(oauth, "refreshToken");
  if (!stripped_text(stored)) throw AuthRequired();
  std::string body = form_encode({{"grant_type", "refresh_token"},
                                  {"refresh_token", stored.get<std::string>()},
                                  {"client_id", config::settings().claude_oauth_client_id}});
  Headers headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Accept", "application/json"},
                     {"User-Agent", std::string(kUserAgent)}};
  Json answer = fetch(claude::TOKEN_URL, headers, "POST", body);
  const Json& received = member(answer, "access_token");
  if (!stripped_text(received)) throw AuthRequired();
  std::string token = received.get<std::string>();
  // A token that cannot travel in a header is refused before it is stored.
  check_header_values({{"Authorization", "Bearer " + token}});

  auto now_ms = static_cast<std::int64_t>(std::trunc(time::epoch_seconds(time::now()) * 1000.0));
  std::int64_t lifetime_ms = 0;
  std::int64_t expires_at = 0;
  if (__builtin_mul_overflow(lifetime_seconds(answer), std::int64_t{1000}, &lifetime_ms) ||
      __builtin_add_overflow(now_ms, lifetime_ms, &expires_at))
    throw InvalidArgument("expires_in too large");

  oauth["accessToken"] = token;
  const Json& renewed_refresh = member(answer, "refresh_token");
  if (renewed_refresh.is_string()) oauth["refreshToken"] = renewed_refresh;
  oauth["expiresAt"] = expires_at;
  storage::atomic_private_write(cred_path, json::dump(packed, json::pretty(2, true)) + "\n");
  return token;
}

Json ClaudeOAuthUsageReader::fetch(std::string_view url, const Headers& headers,
                                   const std::string& method,
                                   const std::optional<std::string>& body) {
  Json answer = send(options_, endpoint(url, options_), headers, method, body, [](long status) {
    return "provider request failed (HTTP " + std::to_string(status) + ")";
  });
  if (!answer.is_object()) throw InvalidArgument("the answer is not a JSON object");
  return answer;
}

namespace detail {

bool claude_token_expired(const Json& expires_at, double skew_seconds) {
  if (!expires_at.is_number()) return false;
  double value = expires_at.get<double>();
  if (value > 1e12) value /= 1000.0;
  return value <= time::epoch_seconds(time::now()) + skew_seconds;
}

std::vector<UsageWindow> claude_windows(const Json& payload) {
  std::optional<double> session, weekly;
  std::optional<TimePoint> session_reset, weekly_reset;
  const Json& limits = member(payload, "limits");
  if (limits.is_array()) {
    for (const Json& item : limits) {
      if (!item.is_object()) continue;
      std::optional<double> percent = percent_of(item, "percent", "utilization");
      if (!percent) continue;
      const Json& kind = member(item, "kind");
      if (kind == "session") {
        session = percent;
        session_reset = parse_reset_at(member(item, "resets_at"));
      } else if (kind == "weekly_all") {
        weekly = percent;
        weekly_reset = parse_reset_at(member(item, "resets_at"));
      }
    }
  }
  if (const Json& five_hour = member(payload, "five_hour"); !session && five_hour.is_object()) {
    session = percent_of(five_hour, "utilization", "percent");
    session_reset = parse_reset_at(member(five_hour, "resets_at"));
  }
  if (const Json& seven_day = member(payload, "seven_day"); !weekly && seven_day.is_object()) {
    weekly = percent_of(seven_day, "utilization", "percent");
    weekly_reset = parse_reset_at(member(seven_day, "resets_at"));
  }
  return session_weekly_windows(session, session_reset, weekly, weekly_reset);
}

}  // namespace detail

}  // namespace kestrova::dispatch::usage::readers
