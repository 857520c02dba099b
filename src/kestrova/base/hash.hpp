// Digests and byte encodings.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::hash {

// SHA-256 of `data` as 64 lowercase hex digits.
std::string sha256_hex(std::string_view data);
// Raw 32-byte SHA-256.
std::string sha256_raw(std::string_view data);
// Lowercase hex of arbitrary bytes.
std::string to_hex(std::string_view bytes);
// Standard Base64 (A-Z a-z 0-9 + /, "=" padding) on one line.
std::string base64_encode(std::string_view bytes);

}  // namespace kestrova::hash
