// The reader shape: options, requests, file look-ups and the guarded read.
#include "kestrova/dispatch/usage/readers/shape.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "kestrova/base/fs.hpp"
#include "kestrova/base/http.hpp"
#include "kestrova/base/numbers.hpp"
#include "kestrova/base/sqlite.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/config.hpp"

namespace kestrova::dispatch::usage::readers {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-' || c == '~';
}

void append_form_text(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : value) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
}

bool is_loopback_host(std::string host) {
  host = text::ascii_lower(host);
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// "http://127.0.0.1:8080" and the like; anything else (a path, a user part,
// another host or scheme) is no loopback origin.
bool is_loopback_origin(const std::string& origin) {
  try {
    http::UrlParts parts = http::parse_url(origin);
    return parts.scheme == "http" && is_loopback_host(parts.host) && !parts.user &&
           (parts.path.empty() || parts.path == "/");
  } catch (const Error&) {
    return false;
  }
}

}  // namespace

std::string scope_or(const std::optional<std::string>& given, std::string_view fallback) {
  return given && !given->empty() ? *given : std::string(fallback);
}

double request_timeout(const std::optional<Json>& value) {
  constexpr double kMax = DEFAULT_TIMEOUT_SECONDS;
  constexpr double kMin = 0.05;
  if (!value || value->is_null()) return kMax;
  double seconds;
  if (value->is_boolean()) {
    seconds = value->get<bool>() ? 1.0 : 0.0;  // float(True) is 1.0
  } else if (value->is_number()) {
    seconds = value->get<double>();
  } else if (value->is_string()) {
    seconds = numbers::parse_float(value->get_ref<const std::string&>());
  } else {
    throw InvalidArgument("float() argument must be a string or a real number");
  }
  if (std::isnan(seconds)) return kMin;
  return std::max(kMin, std::min(seconds, kMax));
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    append_form_text(out, name);
    out += '=';
    append_form_text(out, value);
  }
  return out;
}

void check_header_values(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      throw InvalidArgument("invalid value for HTTP header " + text::repr(name));
  }
}

std::string endpoint(std::string_view url, const CommonOptions& options) {
  if (!options.loopback_origin) return std::string(url);
  std::string origin = *options.loopback_origin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  if (!is_loopback_origin(origin)) return std::string(url);
  std::size_t scheme = url.find("://");
  std::size_t path = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  return origin + std::string(path == std::string_view::npos ? "" : url.substr(path));
}

std::optional<std::string> environment_variable(std::string_view name) {
  const auto& env = config::environment();
  auto it = env.find(std::string(name));
  if (it == env.end()) return std::nullopt;
  return it->second;
}

stdfs::path user_home() {
  return config::user_home(config::environment());
}

stdfs::path expand_home(const stdfs::path& path) {
  return config::expand_user(config::environment(), path.string());
}

bool regular_file_at(const stdfs::path& path) noexcept {
  std::error_code ec;
  return stdfs::is_regular_file(path, ec);
}

Json read_json_file(const stdfs::path& path) {
  std::string content = fs::read_file(path);
  if (!text::is_valid_utf8(content)) throw DecodeError(text::utf8_error_description(content));
  return json::parse(content);
}

const Json& member(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

bool has_member(const Json& object, std::string_view key) {
  return object.is_object() && object.contains(key);
}

const Json& first_truthy(const Json& object, std::string_view first, std::string_view second) {
  const Json& a = member(object, first);
  return text::truthy(a) ? a : member(object, second);
}

std::optional<std::string> stripped_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string s = text::strip(value.get_ref<const std::string&>());
  if (s.empty()) return std::nullopt;
  return s;
}

Json send(const CommonOptions& options, const std::string& url, const Headers& headers,
          const std::string& method, const std::optional<std::string>& body,
          const std::function<std::string(long)>& status_reason) {
  check_header_values(headers);
  if (options.fetch_fn) {
    try {
      return options.fetch_fn(url, headers, method, body);
    } catch (const HttpError& e) {
      if (e.status == 401 || e.status == 403) throw AuthRequired();
      throw ProviderFailure(status_reason(e.status));
    }
  }
  HttpJsonOptions request;
  request.method = method;
  request.body = body;
  request.timeout = request_timeout(options.request_timeout_seconds);
  return http_json(url, headers, request);
}

UsageReadResult unavailable(const Identity& id, const std::string& scope, std::string_view ending) {
  return UsageReadResult::unavailable(std::string(id.provider), scope,
                                      std::string(id.prefix) + " " + std::string(ending),
                                      std::string(id.reader));
}

UsageReadResult guarded(const Identity& id, const std::function<std::string()>& scope,
                        const std::function<UsageReadResult()>& body,
                        const std::function<std::string(const ProviderFailure&)>& provider_reason) {
  try {
    return body();
  } catch (const AuthRequired&) {
    return unavailable(id, scope(), "credentials unauthenticated");
  } catch (const ProviderFailure& e) {
    if (provider_reason)
      return UsageReadResult::unavailable(std::string(id.provider), scope(), provider_reason(e),
                                          std::string(id.reader));
    return unavailable(id, scope(), "provider request failed");
  } catch (const OsError&) {
    return unavailable(id, scope(), "usage data malformed");
  } catch (const InvalidArgument&) {
    return unavailable(id, scope(), "usage data malformed");
  } catch (const NotFound&) {
    return unavailable(id, scope(), "usage data malformed");
  } catch (const sqlite::Error&) {
    return unavailable(id, scope(), "usage data malformed");
  } catch (const Json::exception&) {
    // A value of the wrong type met where the answer's shape was assumed.
    return unavailable(id, scope(), "usage data malformed");
  }
}

CommonOptions common_from_args(const ReaderArgs& args, const std::vector<std::string_view>& known) {
  CommonOptions options;
  if (!args.is_object()) return options;
  for (const auto& [key, value] : args.items()) {
    if (key == "account_scope") {
      if (value.is_string())
        options.account_scope = value.get<std::string>();
      else if (!value.is_null())
        throw InvalidArgument("account_scope must be text");
    } else if (key == "request_timeout_seconds") {
      if (!value.is_null()) options.request_timeout_seconds = value;
    } else if (std::find(known.begin(), known.end(), key) == known.end()) {
      throw RuntimeError("got an unexpected keyword argument '" + key + "'");
    }
  }
  return options;
}

}  // namespace kestrova::dispatch::usage::readers
