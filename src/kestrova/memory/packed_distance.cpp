#include "kestrova/memory/packed_distance.hpp"

namespace kestrova::memory::detail {

// The clones are chosen by a resolver that runs while the loader relocates
// the program, before ThreadSanitizer's runtime is up; under it the one
// default build serves.
#if defined(__SANITIZE_THREAD__)
#define KESTROVA_VECTOR_CLONES
#else
#define KESTROVA_VECTOR_CLONES __attribute__((target_clones("default", "avx2", "arch=x86-64-v4")))
#endif

// Integer sums are exact in any order, so the compiler may split them over
// the vector lanes (multiply-add of 16-bit pairs) as it likes.
KESTROVA_VECTOR_CLONES void code_dot_products(const std::int8_t* codes, std::size_t count,
                                              std::size_t dimensions, const std::int16_t* query,
                                              std::int32_t* out) noexcept {
  for (std::size_t j = 0; j < count; ++j) {
    const std::int8_t* c = codes + j * dimensions;
    std::int32_t sum = 0;
    for (std::size_t i = 0; i < dimensions; ++i) {
      sum += static_cast<std::int16_t>(c[i]) * query[i];
    }
    out[j] = sum;
  }
}

}  // namespace kestrova::memory::detail
