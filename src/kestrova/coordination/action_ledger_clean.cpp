// The cleaning every stored ledger field passes: URLs cut to scheme, host, port
// and path, credentials and long opaque runs redacted, white space collapsed.
#include <string>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/regex.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/base/url.hpp"
#include "kestrova/coordination/action_ledger.hpp"
#include "kestrova/memory/validate.hpp"

namespace kestrova::coordination {

namespace {

const regex::Regex& pattern(std::string_view text) {
  return regex::cached(text);
}

}  // namespace

std::string safe_url(std::string_view raw) {
  try {
    const url::SplitResult parts = url::split(raw);
    std::string out = parts.scheme + "://" + url::hostname(parts).value_or("");
    const std::optional<std::uint32_t> port = url::port(parts);
    if (port && *port != 0) out += ":" + std::to_string(*port);
    return out + parts.path;
  } catch (const InvalidArgument&) {
    return "[REDACTED URL]";
  }
}

// The steps run in this order on purpose: the unquoted-secret step also eats
// what the authorization step wrote, and the opaque-run step also reaches into
// the reduced URLs.
std::string clean(const Json& value) {
  if (!value.is_string()) throw InvalidArgument("action fields must be strings");
  std::string s = value.get<std::string>();
  s = pattern(R"((?i)\b(?:https?|ssh)://[^\s]+)").replace_with(s, [](const regex::Match& m) {
    return safe_url(m.str());
  });
  s = pattern(R"((?i)\bauthorization\s*[:=]\s*[^\r\n]+)").replace_with(s, [](const regex::Match&) {
    return "Authorization: [REDACTED]";
  });
  s = pattern(R"re((?i)(?:token|password|secret|api[_-]?key)\s*[=: ]\s*(?:"[^"]*"|'[^']*'))re")
          .replace_with(s, [](const regex::Match&) { return "[REDACTED]"; });
  s = memory::redact_memory_text(Json(s));
  s = pattern(R"((?i)\bBearer\s+[^\s]+)").replace_with(s, [](const regex::Match&) {
    return "Bearer [REDACTED]";
  });
  s = pattern(R"((?i)(?:--)?(?:token|password|secret|api[_-]?key|authorization)\s*[=: ]\s*[^\s]+)")
          .replace_with(s, [](const regex::Match&) { return "[REDACTED]"; });
  s = pattern(R"(\b[A-Za-z0-9_+/=-]{32,}\b)").replace_with(s, [](const regex::Match&) {
    return "[REDACTED]";
  });
  return text::prefix(text::join(text::split_whitespace(s), " "), kMaxFieldChars);
}

}  // namespace kestrova::coordination
