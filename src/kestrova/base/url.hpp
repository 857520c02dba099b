// URL splitting with the rules of Python's urllib.parse.urlsplit, including
// its refusals of malformed authorities.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::url {

// The five parts of a URL; absent parts are empty.
struct SplitResult {
  std::string scheme;  // lower-cased
  std::string netloc;  // user information, host and port
  std::string path;
  std::string query;
  std::string fragment;
};

// urlsplit(`url`): scheme before the first ":" (when it is a valid scheme), the
// authority after "//" up to "/", "?" or "#", then path, query and fragment.
// Fails with InvalidArgument where urlsplit raises ValueError: unbalanced
// brackets, text before "[" or between "]" and the port, a bracketed host that
// is neither IPv6 nor "v<hex>.<more>" (a bracketed IPv4 address included), and
// non-ASCII characters that NFKC turns into "/", "?", "#", "@" or ":".
SplitResult split(std::string_view url);

// The `.hostname` of a split URL: the host without user information and
// brackets, lower-cased (an IPv6 zone keeps its case); none when empty.
std::optional<std::string> hostname(const SplitResult& parts);

// The `.port`: none when absent or empty; InvalidArgument when it is not made of
// ASCII digits or lies above 65535.
std::optional<std::uint32_t> port(const SplitResult& parts);

// Whether `text` is an IPv4 address in dotted decimal, or an IPv6 address (with
// an optional "%zone"), as Python's ipaddress reads them.
bool is_ipv4_address(std::string_view text);
bool is_ipv6_address(std::string_view text);

}  // namespace kestrova::url
