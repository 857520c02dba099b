// Codex's login, its usage endpoint and the two rate-limit windows.
#include "kestrova/dispatch/usage/readers/codex.hpp"

#include <toml++/toml.h>
#include <cmath>

#include "kestrova/base/fs.hpp"
#include "kestrova/base/http.hpp"
#include "kestrova/base/numbers.hpp"
#include "kestrova/base/text.hpp"

namespace kestrova::dispatch::usage::readers {

namespace {

constexpr Identity kId{"codex", codex::PROVIDER, codex::READER_NAME};
constexpr std::string_view kChatGptHost = "chatgpt.com";

// The reader's own two failures; they never leave read().
class CodexAuthRequired : public Error {
 public:
  CodexAuthRequired() : Error("") {}
};
class CodexProviderFailure : public Error {
 public:
  explicit CodexProviderFailure(const std::string& why) : Error(why), reason(why) {}
  std::string reason;
};

std::string strip_trailing_slashes(std::string value) {
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

bool has_scheme(const std::string& value) {
  std::size_t colon = value.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return std::isalpha(static_cast<unsigned char>(value[0])) != 0;
}

// Whole seconds since the epoch; a number is truncated, digit text read as is.
std::optional<TimePoint> codex_reset_at(const Json& value) {
  if (value.is_boolean() || value.is_null()) return std::nullopt;
  double seconds;
  if (value.is_number()) {
    seconds = std::trunc(value.get<double>());
  } else if (value.is_string()) {
    std::string s = text::strip(value.get_ref<const std::string&>());
    if (s.empty() || !text::is_ascii_digits(s)) return std::nullopt;
    seconds = numbers::parse_float(s);
  } else {
    return std::nullopt;
  }
  // A count that is no 64-bit number of seconds is no time at all; one that
  // is (milliseconds by mistake, say) but lies past the year 9999 is bad data.
  if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e18)
    throw RuntimeError("timestamp out of range for platform time_t");
  return epoch_to_utc(seconds);
}

std::optional<UsageWindow> codex_window(const Json& window, const char* id, const char* label) {
  if (!window.is_object()) return std::nullopt;
  const Json& used = member(window, "used_percent");
  std::optional<double> percent =
      coerce_percent(used.is_null() ? member(window, "usage_percent") : used);
  if (!percent) return std::nullopt;
  return UsageWindow::make(id, label, *percent, codex_reset_at(member(window, "reset_at")));
}

Json checked_object(Json answer) {
  if (!answer.is_object()) throw CodexProviderFailure("codex provider response malformed");
  return answer;
}

}  // namespace

UsageReadResult CodexOAuthUsageReader::read() {
  try {
    return read_unguarded();
  } catch (const CodexAuthRequired&) {
    return unavailable(kId, fallback_scope(), "credentials unauthenticated");
  } catch (const CodexProviderFailure& e) {
    return UsageReadResult::unavailable(std::string(codex::PROVIDER), fallback_scope(), e.reason,
                                        std::string(codex::READER_NAME));
  } catch (const OsError&) {
    return unavailable(kId, fallback_scope(), "usage data malformed");
  } catch (const InvalidArgument&) {
    return unavailable(kId, fallback_scope(), "usage data malformed");
  } catch (const NotFound&) {
    return unavailable(kId, fallback_scope(), "usage data malformed");
  } catch (const Json::exception&) {
    return unavailable(kId, fallback_scope(), "usage data malformed");
  }
}

UsageReadResult CodexOAuthUsageReader::read_unguarded() {
  const stdfs::path codex_dir = resolve_codex_dir();
  const stdfs::path auth_path = codex_dir / "auth.json";
  if (!regular_file_at(auth_path)) return unavailable(kId, fallback_scope(), "auth source missing");
  std::optional<Credentials> credentials = load_credentials(auth_path);
  if (!credentials) return unavailable(kId, fallback_scope(), "credentials unavailable");
  const std::string scope = resolve_account_scope(*credentials);
  const std::string base_url = resolve_base_url(codex_dir);
  Json payload = fetch_usage(base_url, *credentials);
  std::vector<UsageWindow> windows = detail::codex_windows(payload);
  if (windows.empty()) return unavailable(kId, scope, "usage data malformed");
  return UsageReadResult::available(std::string(codex::PROVIDER), scope,
                                    std::string(codex::READER_NAME), "codex-oauth-wham-usage",
                                    std::move(windows));
}

stdfs::path CodexOAuthUsageReader::resolve_codex_dir() const {
  if (options_.codex_home) return expand_home(*options_.codex_home);
  std::string configured = text::strip(environment_variable("CODEX_HOME").value_or(""));
  if (!configured.empty()) return expand_home(configured);
  return user_home() / ".codex";
}

std::string CodexOAuthUsageReader::fallback_scope() const {
  return scope_or(options_.account_scope, "openai:default");
}

std::string CodexOAuthUsageReader::resolve_account_scope(const Credentials& credentials) const {
  if (options_.account_scope && !options_.account_scope->empty()) return *options_.account_scope;
  if (credentials.account_id) return "openai:" + *credentials.account_id;
  return "openai:default";
}

std::optional<CodexOAuthUsageReader::Credentials> CodexOAuthUsageReader::load_credentials(
    const stdfs::path& auth_path) {
  Json document = read_json_file(auth_path);
  const Json& tokens = member(document, "tokens");
  std::optional<std::string> access = stripped_text(member(tokens, "access_token"));
  if (!tokens.is_object() || !access) return std::nullopt;
  Credentials credentials{*access, std::nullopt};
  const Json& account = member(tokens, "account_id");
  if (stripped_text(account)) credentials.account_id = account.get<std::string>();
  return credentials;
}

std::string CodexOAuthUsageReader::resolve_base_url(const stdfs::path& codex_dir) const {
  const stdfs::path config_path = codex_dir / "config.toml";
  if (!regular_file_at(config_path)) return std::string(codex::DEFAULT_BASE_URL);
  std::string configured;
  try {
    std::string content = fs::read_file(config_path);
    if (!text::is_valid_utf8(content)) return std::string(codex::DEFAULT_BASE_URL);
    toml::table table = toml::parse(content);
    std::optional<std::string> value = table["chatgpt_base_url"].value<std::string>();
    if (!table["chatgpt_base_url"].is_string() || !value)
      return std::string(codex::DEFAULT_BASE_URL);
    configured = text::strip(*value);
  } catch (const OsError&) {
    return std::string(codex::DEFAULT_BASE_URL);
  } catch (const toml::parse_error&) {
    return std::string(codex::DEFAULT_BASE_URL);
  }
  if (configured.empty()) return std::string(codex::DEFAULT_BASE_URL);
  std::optional<std::string> accepted = detail::codex_normalize_base_url(configured);
  return accepted ? *accepted : std::string(codex::DEFAULT_BASE_URL);
}

Json CodexOAuthUsageReader::fetch_usage(const std::string& base_url,
                                        const Credentials& credentials) {
  const std::string url = strip_trailing_slashes(base_url) + std::string(codex::USAGE_PATH);
  Headers headers = {{"Authorization", "Bearer " + credentials.access_token},
                     {"Accept", "application/json"},
                     {"User-Agent", "Kestrova-usage-reader/1.0"}};
  if (credentials.account_id && !credentials.account_id->empty())
    headers.emplace_back("ChatGPT-Account-Id", *credentials.account_id);
  check_header_values(headers);
  if (options_.fetch_fn) {
    try {
      return checked_object(options_.fetch_fn(url, headers, "GET", std::nullopt));
    } catch (const HttpError& e) {
      if (e.status == 401 || e.status == 403) throw CodexAuthRequired();
      throw CodexProviderFailure("codex provider request failed");
    } catch (const OsError&) {
      throw CodexProviderFailure("codex provider request failed");
    }
  }
  HttpJsonOptions request;
  request.timeout = request_timeout(options_.request_timeout_seconds);
  try {
    return http_json(endpoint(url, options_), headers, request);
  } catch (const AuthRequired&) {
    throw CodexAuthRequired();
  } catch (const ProviderFailure& e) {
    if (e.reason == "provider response too large")
      throw CodexProviderFailure("codex provider response too large");
    if (e.reason == "provider response malformed")
      throw CodexProviderFailure("codex provider response malformed");
    throw CodexProviderFailure("codex provider request failed");
  }
}

namespace detail {

std::optional<std::string> codex_normalize_base_url(const std::string& value) {
  std::string trimmed = strip_trailing_slashes(value);
  if (!has_scheme(trimmed)) return std::nullopt;
  http::UrlParts parts = http::parse_url(trimmed);
  std::string scheme = text::ascii_lower(parts.scheme);
  std::string host = text::ascii_lower(parts.host);
  if (host.empty()) return std::nullopt;
  bool accepted = (scheme == "https" && (host == kChatGptHost || host == "www.chatgpt.com")) ||
                  (scheme == "http" && (host == "localhost" || host == "127.0.0.1"));
  if (!accepted) return std::nullopt;
  return trimmed;
}

std::vector<UsageWindow> codex_windows(const Json& payload) {
  const Json& rate_limit = member(payload, "rate_limit");
  if (!rate_limit.is_object()) return {};
  std::optional<UsageWindow> primary =
      codex_window(member(rate_limit, "primary_window"), "primary", "Primary");
  if (!primary && has_member(rate_limit, "primary_window")) return {};
  std::optional<UsageWindow> secondary =
      codex_window(member(rate_limit, "secondary_window"), "weekly", "Weekly");
  if (!primary && secondary) {
    secondary->id = "primary";
    secondary->label = "Primary";
    return {*secondary};
  }
  std::vector<UsageWindow> windows;
  if (primary) windows.push_back(*primary);
  if (primary && secondary) windows.push_back(*secondary);
  return windows;
}

}  // namespace detail

}  // namespace kestrova::dispatch::usage::readers
