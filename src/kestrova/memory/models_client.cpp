#include "kestrova/memory/models_client.hpp"

#include <arpa/inet.h>

#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>

#include "kestrova/base/http.hpp"
#include "kestrova/base/numbers.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/config.hpp"

namespace kestrova::memory {

namespace {

constexpr std::string_view kSystemText =
    "Generalize only the supplied facts. Combine meaning supported by at least two distinct "
    "facts into one concise paraphrase. Do not copy any source text verbatim. Do not infer, "
    "predict, or add details. Return the exact IDs that support the paraphrase.";

// Request bodies: no blanks between tokens, non-ASCII written as itself.
json::DumpOptions body_format() {
  json::DumpOptions o;
  o.item_separator = ",";
  o.key_separator = ":";
  o.ensure_ascii = false;
  return o;
}

// Throws a MemoryModelError with `message`, nesting the error being handled
// (when there is one) as its cause.
[[noreturn]] void model_failure(const std::string& message) {
  if (std::current_exception()) std::throw_with_nested(MemoryModelError(message));
  throw MemoryModelError(message);
}

// --- base URL ----------------------------------------------------------------

struct UrlParts {
  std::string scheme;  // lower case
  std::string netloc;  // as written
  std::string path;
  std::string query;
  std::string fragment;
  bool has_netloc = false;
};

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Splits the way a generic URL splitter does: scheme, "//" network location,
// path, "?" query, "#" fragment.
UrlParts split_url(std::string url) {
  // Tabs and line breaks inside a URL are dropped rather than sent.
  std::string cleaned;
  for (char c : url) {
    if (c != '\t' && c != '\r' && c != '\n') cleaned += c;
  }
  url = std::move(cleaned);
  UrlParts parts;
  std::size_t colon = url.find(':');
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]))) {
    bool valid = true;
    for (std::size_t i = 0; i < colon; ++i) valid = valid && is_scheme_char(url[i]);
    if (valid) {
      parts.scheme = text::ascii_lower(url.substr(0, colon));
      url = url.substr(colon + 1);
    }
  }
  if (url.rfind("//", 0) == 0) {
    std::size_t end = url.find_first_of("/?#", 2);
    parts.netloc = url.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    parts.has_netloc = true;
    url = end == std::string::npos ? std::string() : url.substr(end);
  }
  std::size_t hash = url.find('#');
  if (hash != std::string::npos) {
    parts.fragment = url.substr(hash + 1);
    url.resize(hash);
  }
  std::size_t question = url.find('?');
  if (question != std::string::npos) {
    parts.query = url.substr(question + 1);
    url.resize(question);
  }
  parts.path = url;
  return parts;
}

struct HostPort {
  std::string host;  // lower case, without brackets
  std::string port;  // as written, after the host's ':'
  std::string user;
  std::string password;
};

HostPort split_netloc(const std::string& netloc) {
  HostPort hp;
  std::size_t at = netloc.rfind('@');
  std::string hostinfo = at == std::string::npos ? netloc : netloc.substr(at + 1);
  if (at != std::string::npos) {
    std::string userinfo = netloc.substr(0, at);
    std::size_t colon = userinfo.find(':');
    hp.user = userinfo.substr(0, colon);
    if (colon != std::string::npos) hp.password = userinfo.substr(colon + 1);
  }
  std::size_t open = hostinfo.find('[');
  std::size_t close = hostinfo.find(']');
  if (open != std::string::npos || close != std::string::npos) {
    if (open != 0 || close == std::string::npos) {
      throw InvalidArgument("Memory model URL has an invalid IPv6 address");
    }
    hp.host = hostinfo.substr(1, close - 1);
    // Brackets hold an IPv6 address only; "[127.0.0.1]" is not a loopback
    // address written another way but a malformed URL.
    if (hp.host.find(':') == std::string::npos && hp.host.rfind('v', 0) != 0) {
      throw InvalidArgument("Memory model URL has an invalid IPv6 address");
    }
    std::string rest = hostinfo.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') throw InvalidArgument("Memory model URL has an invalid port");
      hp.port = rest.substr(1);
    }
  } else {
    std::size_t colon = hostinfo.find(':');
    hp.host = hostinfo.substr(0, colon);
    if (colon != std::string::npos) hp.port = hostinfo.substr(colon + 1);
  }
  hp.host = text::ascii_lower(hp.host);
  return hp;
}

// Four dotted decimal parts, each 0-255 without leading zeros.
std::optional<std::uint32_t> parse_ipv4(const std::string& host) {
  std::vector<std::string> parts = text::split(host, ".");
  if (parts.size() != 4) return std::nullopt;
  std::uint32_t address = 0;
  for (const std::string& part : parts) {
    if (part.empty() || part.size() > 3 || !text::is_ascii_digits(part)) return std::nullopt;
    if (part.size() > 1 && part[0] == '0') return std::nullopt;
    int value = std::stoi(part);
    if (value > 255) return std::nullopt;
    address = (address << 8) | static_cast<std::uint32_t>(value);
  }
  return address;
}

bool is_loopback_ip(const std::string& host) {
  if (auto v4 = parse_ipv4(host)) return (*v4 >> 24) == 127;
  if (host.find(':') == std::string::npos) return false;
  in6_addr address{};
  if (inet_pton(AF_INET6, host.c_str(), &address) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&address);
}

void check_port(const std::string& port) {
  if (port.empty()) return;
  if (!text::is_ascii_digits(port) || port.size() > 5 || std::stoi(port) > 65535) {
    throw InvalidArgument("Memory model URL has an invalid port");
  }
}

// --- reply decoding ------------------------------------------------------------

bool starts_with_bytes(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

void append_checked(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    throw DecodeError("reply is not valid UTF-32");
  }
  text::append_utf8(out, cp);
}

std::string decode_utf16(std::string_view b, bool big_endian) {
  if (b.size() % 2 != 0) throw DecodeError("truncated UTF-16 data");
  auto unit = [&](std::size_t i) -> char32_t {
    auto hi = static_cast<unsigned char>(b[big_endian ? i : i + 1]);
    auto lo = static_cast<unsigned char>(b[big_endian ? i + 1 : i]);
    return static_cast<char32_t>((hi << 8) | lo);
  };
  std::string out;
  for (std::size_t i = 0; i < b.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 >= b.size()) throw DecodeError("unpaired UTF-16 surrogate");
      char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) throw DecodeError("unpaired UTF-16 surrogate");
      text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      throw DecodeError("unpaired UTF-16 surrogate");
    } else {
      text::append_utf8(out, u);
    }
  }
  return out;
}

std::string decode_utf32(std::string_view b, bool big_endian) {
  if (b.size() % 4 != 0) throw DecodeError("truncated UTF-32 data");
  std::string out;
  for (std::size_t i = 0; i < b.size(); i += 4) {
    char32_t cp = 0;
    for (int k = 0; k < 4; ++k) {
      auto byte = static_cast<unsigned char>(b[big_endian ? i + k : i + 3 - k]);
      cp = (cp << 8) | byte;
    }
    append_checked(out, cp);
  }
  return out;
}

// A reply element as a double: numbers directly, booleans as 1 or 0, strings
// that spell a number; none for anything else.
std::optional<double> element_value(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number_integer() || v.is_number_unsigned() || v.is_number_float()) {
    return v.get<double>();
  }
  if (v.is_string()) return numbers::try_parse_float(v.get<std::string>());
  return std::nullopt;
}

Vector convert_vector(const Json& raw) {
  if (!raw.is_array() || raw.empty())
    model_failure("Local embedding model returned an empty vector");
  Vector values;
  values.reserve(raw.size());
  for (const Json& element : raw) {
    std::optional<double> v = element_value(element);
    if (!v) model_failure("Local embedding model returned a non-numeric vector");
    values.push_back(*v);
  }
  for (double v : values) {
    if (!std::isfinite(v)) model_failure("Local embedding model returned a non-finite vector");
  }
  for (double v : values) {
    if (std::fabs(v) > kModelFloat32Max) {
      model_failure("Local embedding model returned values outside float32 range");
    }
  }
  return values;
}

bool blank_model(const Json& model) {
  return !model.is_string() || text::strip(model.get<std::string>()).empty();
}

}  // namespace

std::string loopback_base_url(std::string_view base_url) {
  std::string raw = base_url.empty() ? config::settings().memory_model_url : std::string(base_url);
  std::string trimmed = text::strip(raw);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  UrlParts parts = split_url(trimmed);
  HostPort hp = parts.has_netloc ? split_netloc(parts.netloc) : HostPort{};
  if ((parts.scheme != "http" && parts.scheme != "https") || hp.host.empty()) {
    throw InvalidArgument("Memory model URL must be an HTTP(S) loopback URL");
  }
  if (!hp.user.empty() || !hp.password.empty() || !parts.query.empty() || !parts.fragment.empty()) {
    throw InvalidArgument("Memory model URL must not contain credentials, query, or fragment");
  }
  if (!is_loopback_ip(hp.host)) {
    throw InvalidArgument("Memory model URL must resolve explicitly to loopback");
  }
  check_port(hp.port);
  std::string path = parts.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return parts.scheme + "://" + parts.netloc + path;
}

Json post_json(std::string_view endpoint, const Json& payload, std::string_view base_url) {
  std::string base = loopback_base_url(base_url);
  while (!endpoint.empty() && endpoint.front() == '/') endpoint.remove_prefix(1);

  http::Request request = http::service_request("POST", base + "/" + std::string(endpoint),
                                                config::settings().memory_model_timeout_seconds,
                                                kMaxModelResponseBytes);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json::dump(payload, body_format());
  // Fact texts must reach only the checked loopback address, never a proxy.
  request.ignore_proxy = true;

  http::Response response;
  try {
    response = http::perform(request);
  } catch (const http::BodyTooLargeError&) {
    model_failure("Local memory model response exceeded the size limit");
  } catch (const OsError&) {
    // The address tells a model server that is not running from one that
    // listens elsewhere (KESTROVA_MEMORY_MODEL_URL moves it).
    model_failure("Local memory model is unavailable at " + base);
  }
  if (response.status < 200 || response.status > 299) {
    throw MemoryModelError("Local memory model returned HTTP " + std::to_string(response.status));
  }
  Json reply;
  try {
    reply = json::parse(detail::decode_json_bytes(response.body));
  } catch (const InvalidArgument&) {
    model_failure("Local memory model returned invalid JSON");
  }
  if (!reply.is_object()) {
    throw MemoryModelError("Local memory model returned an invalid response object");
  }
  return reply;
}

std::vector<Vector> embed_texts(const std::vector<std::string>& texts, const Json& model,
                                std::string_view base_url) {
  if (texts.empty()) return {};
  if (blank_model(model)) throw InvalidArgument("embedding model must be a non-empty string");
  Json payload = Json::object();
  payload["model"] = text::strip(model.get<std::string>());
  payload["input"] = texts;
  Json reply = post_json("/api/embed", payload, base_url);

  auto found = reply.find("embeddings");
  if (found == reply.end() || !found->is_array() || found->size() != texts.size()) {
    throw MemoryModelError("Local embedding model returned the wrong vector count");
  }
  std::vector<Vector> vectors;
  vectors.reserve(texts.size());
  for (const Json& raw : *found) {
    Vector v = convert_vector(raw);
    if (!vectors.empty() && v.size() != vectors.front().size()) {
      throw MemoryModelError("Local embedding model returned inconsistent dimensions");
    }
    if (v.size() > kMaxModelEmbeddingDimensions) {
      throw MemoryModelError("Local embedding model returned too many dimensions");
    }
    vectors.push_back(std::move(v));
  }
  return vectors;
}

Json consolidate_facts(const Json& facts, const Json& model, std::string_view base_url) {
  if (!facts.is_array() || facts.size() < 2) {
    throw InvalidArgument("consolidation requires at least two facts");
  }
  if (blank_model(model)) {
    throw InvalidArgument("consolidation model must be a non-empty string");
  }
  std::string user_text = detail::consolidation_user_text(facts);

  Json schema = Json::object();
  schema["type"] = "object";
  Json properties = Json::object();
  properties["text"] = Json{{"type", "string"}};
  Json ids = Json::object();
  ids["type"] = "array";
  ids["items"] = Json{{"type", "string"}};
  ids["minItems"] = 2;
  properties["supporting_fact_ids"] = ids;
  schema["properties"] = properties;
  schema["required"] = Json::array({"text", "supporting_fact_ids"});
  schema["additionalProperties"] = false;

  Json system = Json::object();
  system["role"] = "system";
  system["content"] = kSystemText;
  Json user = Json::object();
  user["role"] = "user";
  user["content"] = user_text;

  Json payload = Json::object();
  payload["model"] = text::strip(model.get<std::string>());
  payload["stream"] = false;
  payload["format"] = schema;
  payload["options"] = Json{{"temperature", 0}};
  payload["messages"] = Json::array({system, user});
  Json reply = post_json("/api/chat", payload, base_url);

  auto message = reply.find("message");
  if (message == reply.end() || !message->is_object()) {
    throw MemoryModelError("Local consolidation model returned no structured content");
  }
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) {
    throw MemoryModelError("Local consolidation model returned no structured content");
  }
  Json proposal;
  try {
    proposal = json::parse(content->get<std::string>());
  } catch (const InvalidArgument&) {
    model_failure("Local consolidation model returned invalid structured content");
  }
  if (!proposal.is_object()) {
    throw MemoryModelError("Local consolidation model returned an invalid proposal");
  }
  return proposal;
}

namespace detail {

std::string decode_json_bytes(std::string_view b) {
  using namespace std::string_view_literals;
  if (starts_with_bytes(b, "\x00\x00\xfe\xff"sv)) return decode_utf32(b.substr(4), true);
  if (starts_with_bytes(b, "\xff\xfe\x00\x00"sv)) return decode_utf32(b.substr(4), false);
  if (starts_with_bytes(b, "\xfe\xff"sv)) return decode_utf16(b.substr(2), true);
  if (starts_with_bytes(b, "\xff\xfe"sv)) return decode_utf16(b.substr(2), false);
  std::string_view utf8 = b;
  if (starts_with_bytes(b, "\xef\xbb\xbf"sv)) {
    utf8 = b.substr(3);
  } else if (b.size() >= 4) {
    if (b[0] == '\0') return b[1] != '\0' ? decode_utf16(b, true) : decode_utf32(b, true);
    if (b[1] == '\0') {
      return b[2] != '\0' || b[3] != '\0' ? decode_utf16(b, false) : decode_utf32(b, false);
    }
  } else if (b.size() == 2) {
    if (b[0] == '\0') return decode_utf16(b, true);
    if (b[1] == '\0') return decode_utf16(b, false);
  }
  if (!text::is_valid_utf8(utf8)) throw DecodeError(text::utf8_error_description(utf8));
  return std::string(utf8);
}

std::string consolidation_user_text(const Json& facts) {
  std::string out = "Consolidate these already-redacted JSON Lines facts:\n";
  bool first = true;
  for (const Json& fact : facts) {
    if (!fact.is_object() || !fact.contains("fact_id") || !fact.contains("text")) {
      throw InvalidArgument("each consolidation fact needs a fact_id and a text");
    }
    Json line = Json::object();
    line["fact_id"] = fact["fact_id"];
    line["text"] = fact["text"];
    if (!first) out += '\n';
    out += json::dump(line, body_format());
    first = false;
  }
  return out;
}

}  // namespace detail

}  // namespace kestrova::memory
