// The kill points of a shipped build: the calls stay where they are, but no
// variable of a user's environment can make a writer die half-way or move a
// fixed bound.
#include "kestrova/base/kill_point.hpp"

namespace kestrova::kill_point {

void reached(std::string_view) noexcept {}

std::optional<double> test_seconds(const char*) noexcept {
  return std::nullopt;
}

}  // namespace kestrova::kill_point
