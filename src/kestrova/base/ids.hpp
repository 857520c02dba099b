// Random identifiers.
#pragma once

#include <cstddef>
#include <string>

namespace kestrova::ids {

// `n` random bytes from the kernel (getrandom).
std::string random_bytes(std::size_t n);
// `digits` lowercase random hex digits: up to 32, the start of `uuid4_hex()`
// (so 32 gives a random UUID without dashes); beyond 32, plain random digits.
std::string random_hex(std::size_t digits = 32);
// A version-4 UUID without dashes: 32 lowercase hex digits.
std::string uuid4_hex();

}  // namespace kestrova::ids
