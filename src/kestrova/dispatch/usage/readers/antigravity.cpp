// The Gemini CLI's login, its one-read renewal and the quota summary's pools.
#include "kestrova/dispatch/usage/readers/antigravity.hpp"

#include "kestrova/base/text.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/config.hpp"
#include "kestrova/env.hpp"

namespace kestrova::dispatch::usage::readers {

namespace {

constexpr Identity kId{"antigravity", antigravity::PROVIDER, antigravity::READER_NAME};

Headers quota_headers(const std::string& token) {
  return {{"Authorization", "Bearer " + token},
          {"Content-Type", "application/json"},
          {"Accept", "application/json"},
          {"User-Agent", "Antigravity/4.3.0"}};
}

// The option when it is non-empty text, else the variable; none when blank.
std::optional<std::string> client_value(const std::optional<std::string>& option,
                                        std::string_view variable) {
  std::string value =
      option && !option->empty() ? *option : env::env_get(config::environment(), variable);
  value = text::strip(value);
  if (value.empty()) return std::nullopt;
  return value;
}

struct Pool {
  double used;
  std::optional<TimePoint> reset;
};

// The fuller bucket wins; on a tie the first one keeps its place.
void keep_fuller(std::optional<Pool>& pool, double used, const std::optional<TimePoint>& reset) {
  if (!pool || used > pool->used) pool = Pool{used, reset};
}

}  // namespace

UsageReadResult AntigravityOAuthUsageReader::read() {
  return guarded(
      kId, [this] { return scope(); }, [this] { return read_unguarded(); });
}

std::string AntigravityOAuthUsageReader::scope() const {
  return scope_or(options_.account_scope, "google:default");
}

UsageReadResult AntigravityOAuthUsageReader::read_unguarded() {
  std::optional<std::string> token = access_token();
  if (!token) return unavailable(kId, scope(), "auth source missing");
  Json loaded = fetch(antigravity::LOAD_URL, quota_headers(*token), std::string("{}"));
  Json summary_body = Json::object();
  const Json& project = member(loaded, "cloudaicompanionProject");
  if (stripped_text(project)) {
    const std::string& name = project.get_ref<const std::string&>();
    summary_body["project"] = name.rfind("projects/", 0) == 0 ? name : "projects/" + name;
  }
  Json summary = fetch(antigravity::SUMMARY_URL, quota_headers(*token), json::dump(summary_body));
  std::vector<UsageWindow> windows = detail::antigravity_windows(summary);
  if (windows.empty()) return unavailable(kId, scope(), "usage data malformed");
  return UsageReadResult::available(std::string(antigravity::PROVIDER), scope(),
                                    std::string(antigravity::READER_NAME),
                                    "antigravity-oauth-quota-summary", std::move(windows));
}

std::optional<std::string> AntigravityOAuthUsageReader::access_token() {
  std::optional<Json> credential = load_credentials();
  if (!credential) return std::nullopt;
  const Json& nested = member(*credential, "token");
  const Json& fields = nested.is_object() ? nested : *credential;
  const Json& expiry =
      has_member(fields, "expiry") ? member(fields, "expiry") : member(fields, "expiry_date");
  if (auto access = stripped_text(member(fields, "access_token"));
      access && !detail::antigravity_token_expired(expiry))
    return access;

  const Json& refresh = member(fields, "refresh_token");
  if (!stripped_text(refresh)) throw AuthRequired();
  auto [client_id, client_secret] = oauth_client();
  if (!client_id || !client_secret) throw AuthRequired();
  std::string body = form_encode({{"grant_type", "refresh_token"},
                                  {"refresh_token", refresh.get<std::string>()},
                                  {"client_id", *client_id},
                                  {"client_secret", *client_secret}});
  Json answer =
      fetch(antigravity::TOKEN_URL,
            {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
            body);
  std::optional<std::string> renewed = stripped_text(member(answer, "access_token"));
  if (!renewed) throw AuthRequired();
  return renewed;
}

std::optional<Json> AntigravityOAuthUsageReader::load_credentials() {
  if (options_.credential_loader) return options_.credential_loader();
  CredentialStore& store =
      options_.credential_store ? *options_.credential_store : system_credential_store();
  std::optional<Json> vault = read_windows_generic_credential(antigravity::VAULT_TARGET, store);
  if (vault && !vault->empty()) return vault;
  return detail::read_gemini_cli_file();
}

std::pair<std::optional<std::string>, std::optional<std::string>>
AntigravityOAuthUsageReader::oauth_client() const {
  return {client_value(options_.client_id, antigravity::CLIENT_ID_ENV),
          client_value(options_.client_secret, antigravity::CLIENT_SECRET_ENV)};
}

Json AntigravityOAuthUsageReader::fetch(std::string_view url, const Headers& headers,
                                        const std::optional<std::string>& body) {
  Json answer = send(options_, endpoint(url, options_), headers, "POST", body,
                     [](long) { return std::string("antigravity provider request failed"); });
  // Only a fetch function can hand back something else; that is a fault of
  // the caller's transport, not of the provider's data.
  if (!answer.is_object()) throw RuntimeError("fetch function answer is not a JSON object");
  return answer;
}

namespace detail {

bool antigravity_token_expired(const Json& expiry) {
  const double horizon = time::epoch_seconds(time::now()) + 60;
  if (expiry.is_number()) return expiry.get<double>() / 1000.0 <= horizon;
  if (!stripped_text(expiry)) return true;
  auto parsed = time::try_parse_iso(text::replace_all(expiry.get<std::string>(), "Z", "+00:00"));
  if (!parsed) return true;
  return time::epoch_seconds(parsed->instant) <= horizon;
}

std::vector<UsageWindow> antigravity_windows(const Json& payload) {
  std::optional<Pool> five_hour, weekly;
  const Json& groups = member(payload, "groups");
  if (groups.is_array()) {
    for (const Json& group : groups) {
      const Json& buckets = member(group, "buckets");
      if (!buckets.is_array()) continue;
      for (const Json& bucket : buckets) {
        if (!bucket.is_object()) continue;
        std::optional<double> used = remaining_to_used(member(bucket, "remainingFraction"));
        if (!used) used = coerce_percent(member(bucket, "used_percent"));
        if (!used) continue;
        const Json& named = first_truthy(bucket, "window", "bucketId");
        std::string pool = text::truthy(named) ? text::lower(text::py_str(named)) : "";
        const Json& reset_value = first_truthy(bucket, "resetTime", "resets_at");
        std::optional<TimePoint> reset =
            text::truthy(reset_value) ? parse_reset_at(reset_value) : std::nullopt;
        if (pool.find("5h") != std::string::npos) keep_fuller(five_hour, *used, reset);
        if (pool.find("weekly") != std::string::npos) keep_fuller(weekly, *used, reset);
      }
    }
  }
  return session_weekly_windows(five_hour ? std::optional<double>(five_hour->used) : std::nullopt,
                                five_hour ? five_hour->reset : std::nullopt,
                                weekly ? std::optional<double>(weekly->used) : std::nullopt,
                                weekly ? weekly->reset : std::nullopt);
}

std::optional<Json> read_gemini_cli_file() {
  // A missing, unreadable or broken file is simply no login.
  try {
    Json value = read_json_file(user_home() / ".gemini" / "oauth_creds.json");
    if (value.is_object()) return value;
    return std::nullopt;
  } catch (const OsError&) {
    return std::nullopt;
  } catch (const InvalidArgument&) {
    return std::nullopt;
  }
}

}  // namespace detail

}  // namespace kestrova::dispatch::usage::readers
