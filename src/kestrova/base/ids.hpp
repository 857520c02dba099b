// Random identifiers.
#pragma once

#include <cstddef>
#include <string>

namespace kestrova::ids {

// `n` random bytes from the kernel (getrandom).
std::string random_bytes(std::size_t n);
// `digits` lowercase hex digits (a random UUID without dashes for 32).
std::string random_hex(std::size_t digits = 32);
// A version-4 UUID without dashes: 32 lowercase hex digits.
std::string uuid4_hex();

}  // namespace kestrova::ids
