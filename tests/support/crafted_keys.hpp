// Keys crafted to collide in a hash table: against libstdc++'s unseeded
// std::hash for strings (what JSON objects hashed with once), and against a
// table whose hash key is known, for tests and benches of readers that must
// not slow down whatever keys a text holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/keyed_hash.hpp"

namespace kestrova::testing {

// `count` different 16-byte ASCII keys that all have one value of
// std::hash<std::string_view>: its byte hash mixes each 8-byte word through a
// bijection, so the second word that brings any first one to a chosen state
// can be computed (about one in 256 such words is ASCII).
std::vector<std::string> keys_colliding_in_std_hash(std::size_t count);

// `count` different keys whose home slot in a table of `slots` slots (a power
// of two) lies in the first `window` slots under SipHash-1-3 with `key`.
std::vector<std::string> keys_piling_up(const hash::SipKey& key, std::size_t slots,
                                        std::size_t window, std::size_t count);

// The members `"<key>": <value>` of `keys` joined by ", ", each key written
// as the JSON writer escapes it, to go inside an object's braces.
std::string members_text(const std::vector<std::string>& keys, std::string_view value = "0");

// `count` plain keys "k0", "k1", ... of the same length as the crafted ones.
std::vector<std::string> plain_keys(std::size_t count);

}  // namespace kestrova::testing
