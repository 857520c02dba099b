// A keyed hash for in-memory tables whose keys come from outside the process:
// SipHash under a key drawn at random once per process, so that nobody who
// cannot read the process's memory can choose keys that collide.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrova::hash {

// The 128-bit key of SipHash, as its two little-endian halves.
struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

namespace detail {

inline std::uint64_t rotl(std::uint64_t x, int bits) noexcept {
  return (x << bits) | (x >> (64 - bits));
}

inline std::uint64_t load_le64(const unsigned char* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() noexcept {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  template <int Rounds>
  void compress(std::uint64_t m) noexcept {
    v3 ^= m;
    for (int i = 0; i < Rounds; ++i) round();
    v0 ^= m;
  }
};

}  // namespace detail

// SipHash-`C`-`D` of `data` under `key`: `C` rounds per 8-byte word and `D`
// finalisation rounds (2-4 is the reference form, 1-3 the faster one tables use).
template <int C, int D>
std::uint64_t siphash(const SipKey& key, std::string_view data) noexcept {
  detail::SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
                     key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t words = data.size() / 8;
  for (std::size_t i = 0; i < words; ++i, p += 8) s.compress<C>(detail::load_le64(p));
  // The last word: the bytes left over, and the length's low byte on top.
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xff) << 56;
  for (std::size_t i = 0; i < data.size() % 8; ++i) {
    last |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  }
  s.compress<C>(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < D; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

inline std::uint64_t siphash13(const SipKey& key, std::string_view data) noexcept {
  return siphash<1, 3>(key, data);
}

// This process's secret key, drawn with getrandom on first use (from the
// clock, the process id and addresses when the kernel cannot give one).
const SipKey& process_key() noexcept;

// A further secret key, different on each call: for a table that saw its keys
// pile up under the key it had.
SipKey fresh_key() noexcept;

}  // namespace kestrova::hash
