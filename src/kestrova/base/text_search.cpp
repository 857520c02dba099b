#include <string.h>

#include "kestrova/base/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrova::text {

std::size_t find_bytes(std::string_view haystack, std::string_view needle) noexcept {
  const std::size_t n = haystack.size();
  const std::size_t m = needle.size();
  if (m == 0) return 0;
  if (m > n) return std::string_view::npos;
  const char* h = haystack.data();
  if (m == 1) {
    const void* hit = ::memchr(h, needle[0], n);
    return hit == nullptr ? std::string_view::npos : static_cast<const char*>(hit) - h;
  }
  std::size_t at = 0;
#if defined(__SSE2__)
  // Sixteen candidate places at a time: those where both the needle's first
  // and its last byte stand; only they are compared in full. glibc's memmem
  // looks at most bytes one by one, several times slower on a log.
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[m - 1]);
  for (; at + m - 1 + 16 <= n; at += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + at + m - 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const std::size_t place = at + static_cast<std::size_t>(__builtin_ctz(mask));
      if (::memcmp(h + place + 1, needle.data() + 1, m - 2) == 0) return place;
      mask &= mask - 1;
    }
  }
#endif
  // The rest (or everything, without SSE2), shorter than a block.
  const void* hit = ::memmem(h + at, n - at, needle.data(), m);
  return hit == nullptr ? std::string_view::npos : static_cast<const char*>(hit) - h;
}

}  // namespace kestrova::text
