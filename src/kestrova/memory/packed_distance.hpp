// The inner loop of the packed ranking pass, in a file of its own so that it
// alone is built for vector instructions (each machine runs the widest kind
// it has).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrova::memory::detail {

// The largest query code for vectors of `dimensions` elements: with 8-bit
// vector codes up to 127 no 32-bit sum (nor pair of 16-bit products) can
// overflow.
inline constexpr int max_query_code(std::size_t dimensions) noexcept {
  std::size_t fit = 2147483647u / (127u * (dimensions == 0 ? 1 : dimensions));
  return fit < 16383u ? static_cast<int>(fit) : 16383;
}

// For each of `count` vectors of `dimensions` 8-bit codes stored one after the
// other in `codes`, the exact integer sum of code * query code into `out`.
void code_dot_products(const std::int8_t* codes, std::size_t count, std::size_t dimensions,
                       const std::int16_t* query, std::int32_t* out) noexcept;

}  // namespace kestrova::memory::detail
