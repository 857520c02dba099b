#include "support/crafted_keys.hpp"

#include "kestrova/base/json.hpp"

namespace kestrova::testing {

namespace {

using u64 = std::uint64_t;

// The multiplier of libstdc++'s 64-bit byte hash, and its inverse modulo 2^64.
constexpr u64 kMul = (u64{0xc6a4a793} << 32) + 0x5bd1e995;
constexpr u64 inverse(u64 a) {
  u64 x = a;  // right in 3 bits; each step doubles them
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}
constexpr u64 kInverse = inverse(kMul);
// The seed std::hash passes.
constexpr u64 kSeed = 0xc70f6907;

// v ^ (v >> 47) undoes itself.
u64 shift_mix(u64 v) {
  return v ^ (v >> 47);
}
// How the byte hash turns one 8-byte word into what it adds to its state.
u64 mix(u64 word) {
  return shift_mix(word * kMul) * kMul;
}
u64 unmix(u64 mixed) {
  return shift_mix(mixed * kInverse) * kInverse;
}

// The bytes of `word` in memory order, as the hash loads them.
void put_word(char* out, u64 word) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(word >> (8 * i));
}

// The `n`th first word: the 8 nibbles of `n` as the letters a..p.
u64 first_word(u64 n) {
  u64 x = n & 0xffffffff;
  x = (x | (x << 16)) & 0x0000ffff0000ffffULL;
  x = (x | (x << 8)) & 0x00ff00ff00ff00ffULL;
  x = (x | (x << 4)) & 0x0f0f0f0f0f0f0f0fULL;
  return x + 0x6161616161616161ULL;
}

}  // namespace

std::vector<std::string> keys_colliding_in_std_hash(std::size_t count) {
  // State before the first word of a 16-byte key, and the state every key is
  // brought to before the second word's multiply.
  const u64 start = kSeed ^ (16 * kMul);
  const u64 target = 0x6b6573747261766fULL;
  std::vector<std::string> keys;
  keys.reserve(count);
  for (u64 n = 0; keys.size() < count; ++n) {
    const u64 first = first_word(n);
    const u64 second = unmix(((start ^ mix(first)) * kMul) ^ target);
    if ((second & 0x8080808080808080ULL) != 0) continue;  // not ASCII
    std::string key(16, '\0');
    put_word(key.data(), first);
    put_word(key.data() + 8, second);
    keys.push_back(std::move(key));
  }
  return keys;
}

std::vector<std::string> keys_piling_up(const hash::SipKey& key, std::size_t slots,
                                        std::size_t window, std::size_t count) {
  std::vector<std::string> keys;
  keys.reserve(count);
  for (u64 n = 0; keys.size() < count; ++n) {
    std::string candidate = "pile-" + std::to_string(n);
    const auto h = static_cast<std::uint32_t>(hash::siphash13(key, candidate));
    if ((h & (slots - 1)) < window) keys.push_back(std::move(candidate));
  }
  return keys;
}

std::string members_text(const std::vector<std::string>& keys, std::string_view value) {
  std::string out;
  out.reserve(keys.size() * (32 + value.size()));
  for (const std::string& k : keys) {
    if (!out.empty()) out += ", ";
    out += json::dump(json::Json(k));
    out += ": ";
    out += value;
  }
  return out;
}

std::vector<std::string> plain_keys(std::size_t count) {
  std::vector<std::string> keys;
  keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string k = "k" + std::to_string(i);
    k.resize(16, '-');
    keys.push_back(std::move(k));
  }
  return keys;
}

}  // namespace kestrova::testing
