// Digests and byte encodings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova::hash {

// SHA-256 of `data` as 64 lowercase hex digits.
std::string sha256_hex(std::string_view data);
// Raw 32-byte SHA-256.
std::string sha256_raw(std::string_view data);
// FNV-1a (64 bits) of `data`, continuing from `seed` (the standard offset
// basis starts a digest): a cheap check against damage, no defence against a
// writer who chooses the bytes.
inline constexpr std::uint64_t kFnvOffset = 14695981039346656037ULL;
std::uint64_t fnv1a64(std::string_view data, std::uint64_t seed = kFnvOffset) noexcept;
// Lowercase hex of arbitrary bytes.
std::string to_hex(std::string_view bytes);
// Standard Base64 (A-Z a-z 0-9 + /, "=" padding) on one line.
std::string base64_encode(std::string_view bytes);

}  // namespace kestrova::hash
