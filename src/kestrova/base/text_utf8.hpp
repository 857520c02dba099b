// The strict UTF-8 step shared by the text module's sources.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrova::text::detail {

enum class Utf8Fault { kNone, kInvalidStart, kInvalidContinuation, kUnexpectedEnd };

// One decoded code point, or a fault covering the maximal invalid subpart.
struct Utf8Step {
  char32_t cp;
  std::size_t size;  // bytes taken: the sequence, or the invalid subpart
  Utf8Fault fault;
};

// Decodes the sequence that starts at byte `i` of `s` (i < s.size()).
Utf8Step next_utf8(std::string_view s, std::size_t i) noexcept;

}  // namespace kestrova::text::detail
