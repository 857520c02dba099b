#include "kestrova/base/url.hpp"

#include <arpa/inet.h>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/regex.hpp"
#include "kestrova/base/text.hpp"

namespace kestrova::url {

namespace {

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Text before, and after, the first (or last) `sep`; `found` tells whether it was there.
struct Parted {
  std::string_view before, after;
  bool found = false;
};
Parted partition(std::string_view s, char sep) {
  const std::size_t at = s.find(sep);
  if (at == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, at), s.substr(at + 1), true};
}
Parted rpartition(std::string_view s, char sep) {
  const std::size_t at = s.rfind(sep);
  if (at == std::string_view::npos) return {{}, s, false};
  return {s.substr(0, at), s.substr(at + 1), true};
}

// Host and port text as `.hostname` and `.port` find them.
struct HostInfo {
  std::string_view host, port;
};
HostInfo host_info(std::string_view netloc) {
  const std::string_view info = rpartition(netloc, '@').after;
  const Parted bracket = partition(info, '[');
  if (bracket.found) {
    const Parted closed = partition(bracket.after, ']');
    return {closed.before, partition(closed.after, ':').after};
  }
  const Parted colon = partition(info, ':');
  return {colon.before, colon.after};
}

void check_bracketed_host(std::string_view host) {
  if (text::starts_with(host, "v")) {
    if (!regex::cached("v[a-fA-F0-9]+\\..+").full_match(host)) {
      throw InvalidArgument("IPvFuture address is invalid");
    }
    return;
  }
  if (is_ipv4_address(host)) throw InvalidArgument("An IPv4 address cannot be in brackets");
  if (!is_ipv6_address(host)) {
    throw InvalidArgument(text::repr(host) + " does not appear to be an IPv4 or IPv6 address");
  }
}

void check_bracketed_netloc(std::string_view netloc) {
  const std::string_view info = rpartition(netloc, '@').after;
  const Parted bracket = partition(info, '[');
  std::string_view host;
  if (bracket.found) {
    if (!bracket.before.empty()) throw InvalidArgument("Invalid IPv6 URL");
    const Parted closed = partition(bracket.after, ']');
    if (!closed.after.empty() && closed.after.front() != ':') {
      throw InvalidArgument("Invalid IPv6 URL");
    }
    host = closed.before;
  } else {
    host = partition(info, ':').before;
  }
  check_bracketed_host(host);
}

// Characters like U+2100 expand to "a/c" under NFKC, which IDNA applies, so such
// an authority would name another host than it shows.
void check_netloc(std::string_view netloc) {
  if (netloc.empty() || is_ascii(netloc)) return;
  std::string n(netloc);
  for (const char* c : {"@", ":", "#", "?"}) n = text::replace_all(n, c, "");
  const std::string normal = text::nfkc(n);
  if (normal == n) return;
  for (char c : std::string_view("/?#@:")) {
    if (normal.find(c) != std::string::npos) {
      throw InvalidArgument("netloc '" + std::string(netloc) +
                            "' contains invalid characters under NFKC normalization");
    }
  }
}

}  // namespace

SplitResult split(std::string_view url) {
  SplitResult out;
  // Tabs and line breaks are dropped anywhere, C0 controls and blanks in front.
  std::string cleaned;
  for (char c : url) {
    if (c != '\t' && c != '\r' && c != '\n') cleaned.push_back(c);
  }
  std::size_t lead = 0;
  while (lead < cleaned.size() && static_cast<unsigned char>(cleaned[lead]) <= 0x20) ++lead;
  std::string_view rest = std::string_view(cleaned).substr(lead);
  const std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) {
    bool valid = true;
    for (char c : rest.substr(0, colon)) valid = valid && is_scheme_char(c);
    if (valid) {
      out.scheme = text::ascii_lower(rest.substr(0, colon));
      rest = rest.substr(colon + 1);
    }
  }
  if (rest.substr(0, 2) == "//") {
    const std::size_t end = rest.find_first_of("/?#", 2);
    out.netloc = std::string(rest.substr(2, end == std::string_view::npos ? end : end - 2));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    const bool open = out.netloc.find('[') != std::string::npos;
    const bool close = out.netloc.find(']') != std::string::npos;
    if (open != close) throw InvalidArgument("Invalid IPv6 URL");
    if (open) check_bracketed_netloc(out.netloc);
  }
  const Parted fragment = partition(rest, '#');
  if (fragment.found) out.fragment = std::string(fragment.after);
  const Parted query = partition(fragment.before, '?');
  if (query.found) out.query = std::string(query.after);
  out.path = std::string(query.before);
  check_netloc(out.netloc);
  return out;
}

std::optional<std::string> hostname(const SplitResult& parts) {
  const std::string_view host = host_info(parts.netloc).host;
  if (host.empty()) return std::nullopt;
  const Parted zone = partition(host, '%');
  return text::lower(zone.before) + (zone.found ? "%" + std::string(zone.after) : "");
}

std::optional<std::uint32_t> port(const SplitResult& parts) {
  const std::string_view text = host_info(parts.netloc).port;
  if (text.empty()) return std::nullopt;
  if (!text::is_ascii_digits(text)) {
    throw InvalidArgument("Port could not be cast to integer value as " + text::repr(text));
  }
  std::uint64_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 65535) throw InvalidArgument("Port out of range 0-65535");
  }
  return static_cast<std::uint32_t>(value);
}

bool is_ipv4_address(std::string_view text) {
  if (text.empty() || text.size() > 15) return false;
  // inet_pton refuses leading zeros and anything but four decimal octets, as
  // ipaddress does.
  in_addr addr{};
  return ::inet_pton(AF_INET, std::string(text).c_str(), &addr) == 1;
}

bool is_ipv6_address(std::string_view text) {
  const Parted zone = partition(text, '%');
  if (zone.found && (zone.after.empty() || zone.after.find('%') != std::string_view::npos)) {
    return false;
  }
  if (zone.before.empty() || zone.before.size() > 45) return false;
  in6_addr addr{};
  return ::inet_pton(AF_INET6, std::string(zone.before).c_str(), &addr) == 1;
}

}  // namespace kestrova::url
