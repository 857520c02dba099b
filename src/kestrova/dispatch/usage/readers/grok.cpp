// The Grok CLI's login and its billing answer.
#include "kestrova/dispatch/usage/readers/grok.hpp"

#include "kestrova/base/fs.hpp"
#include "kestrova/base/text.hpp"

namespace kestrova::dispatch::usage::readers {

namespace {

constexpr Identity kId{"grok", grok::PROVIDER, grok::READER_NAME};

}  // namespace

UsageReadResult GrokOAuthUsageReader::read() {
  return guarded(
      kId, [this] { return scope(); }, [this] { return read_unguarded(); });
}

std::string GrokOAuthUsageReader::scope() const {
  return scope_or(options_.account_scope, "xai:default");
}

stdfs::path GrokOAuthUsageReader::resolve_home() const {
  if (options_.grok_home) return expand_home(*options_.grok_home);
  std::string value = environment_variable("GROK_HOME").value_or("");
  if (value.empty()) value = environment_variable("XAI_HOME").value_or("");
  // The trim only decides whether the value counts; it is used as written.
  if (!text::strip(value).empty()) return expand_home(value);
  return user_home() / ".grok";
}

std::optional<GrokOAuthUsageReader::Session> GrokOAuthUsageReader::load_session() const {
  const stdfs::path auth_path = resolve_home() / "auth.json";
  if (!regular_file_at(auth_path)) return std::nullopt;
  Json document = read_json_file(auth_path);
  if (!document.is_object()) return std::nullopt;
  for (const auto& [name, entry] : document.items()) {
    if (!entry.is_object()) continue;
    const Json& mode = member(entry, "auth_mode");
    if (mode.is_object() || mode.is_array()) throw InvalidArgument("unhashable auth_mode");
    if (mode == "api_key" || mode == "web_login") continue;
    const Json& key = member(entry, "key");
    std::optional<std::string> token =
        stripped_text(text::truthy(key) ? key : member(entry, "access_token"));
    if (!token) continue;
    return Session{*token, stripped_text(member(entry, "user_id")).value_or("")};
  }
  return std::nullopt;
}

Json GrokOAuthUsageReader::fetch(const Session& session) const {
  std::string version = "1.0.13";
  const stdfs::path version_path = resolve_home() / ".metadata_version";
  if (regular_file_at(version_path)) {
    std::string content = fs::read_file(version_path);
    if (!text::is_valid_utf8(content)) throw DecodeError(text::utf8_error_description(content));
    if (std::string stored = text::strip(content); !stored.empty()) version = stored;
  }
  Headers headers = {
      {"Authorization", "Bearer " + session.token}, {"Accept", "application/json"},
      {"User-Agent", "grok-cli/" + version},        {"X-XAI-Token-Auth", "xai-grok-cli"},
      {"x-grok-client-version", version},           {"x-grok-client-mode", "interactive"}};
  if (!session.user_id.empty()) headers.emplace_back("x-userid", session.user_id);
  return send(options_, endpoint(grok::USAGE_URL, options_), headers, "GET", std::nullopt,
              [](long) { return std::string("grok provider request failed"); });
}

UsageReadResult GrokOAuthUsageReader::read_unguarded() {
  std::optional<Session> session = load_session();
  if (!session) {
    bool present = regular_file_at(resolve_home() / "auth.json");
    return unavailable(kId, scope(), present ? "credentials unavailable" : "auth source missing");
  }
  Json payload = fetch(*session);
  const Json& config = member(payload, "config");
  if (!config.is_object()) return unavailable(kId, scope(), "usage data malformed");
  std::optional<double> weekly = coerce_percent(member(config, "creditUsagePercent"));
  std::optional<double> session_used;
  if (const Json& products = member(config, "productUsage"); products.is_array()) {
    for (const Json& product : products) {
      if (!product.is_object()) continue;
      session_used = coerce_percent(has_member(product, "usagePercent")
                                        ? member(product, "usagePercent")
                                        : member(product, "creditUsagePercent"));
      if (session_used) break;
    }
  }
  const Json& period = member(config, "currentPeriod");
  const Json& end = member(period, "end");
  std::optional<TimePoint> weekly_reset =
      parse_reset_at(text::truthy(end) ? end : member(config, "billingPeriodEnd"));
  std::vector<UsageWindow> windows =
      session_weekly_windows(session_used, std::nullopt, weekly, weekly_reset);
  if (windows.empty()) return unavailable(kId, scope(), "usage data malformed");
  return UsageReadResult::available(std::string(grok::PROVIDER), scope(),
                                    std::string(grok::READER_NAME), "grok-oauth-billing",
                                    std::move(windows));
}

}  // namespace kestrova::dispatch::usage::readers
