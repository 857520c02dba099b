// The kill points of a shipped build: the calls stay where they are, but no
// variable of a user's environment can make a writer die half-way.
#include "kestrova/base/kill_point.hpp"

namespace kestrova::kill_point {

void reached(std::string_view) noexcept {}

}  // namespace kestrova::kill_point
