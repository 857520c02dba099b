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
// A 64-bit check of `data` against damage, eight bytes at a time in four
// lanes: a change of any one 8-byte word, or of the length, always changes it.
// Cheap enough for every read of a kept file; no defence against a writer who
// chooses the bytes. Its values are stored in kept files: never change it.
std::uint64_t damage_check64(std::string_view data) noexcept;
// Lowercase hex of arbitrary bytes.
std::string to_hex(std::string_view bytes);
// Standard Base64 (A-Z a-z 0-9 + /, "=" padding) on one line.
std::string base64_encode(std::string_view bytes);

}  // namespace kestrova::hash
