// Named points where a test makes this program die at once, to show that
// whatever it was writing is safe however far it got. Inert unless the test
// variable names a point, and always inert outside the test trees: a shipped
// build compiles kill_point_inert.cpp in place of kill_point.cpp.
#pragma once

#include <string_view>

namespace kestrova::kill_point {

// The variable a test sets to "<point>" or "<point>:<n>": the process then
// raises SIGKILL on itself the n-th time (the first unless given) it passes
// `reached(<point>)`. Read once per process.
inline constexpr const char* kVariable = "KESTROVA_TEST_KILL_AT";

// Dies here when the variable names `point` and this is its n-th passage;
// otherwise returns at once (a normal run pays one relaxed load).
void reached(std::string_view point) noexcept;

}  // namespace kestrova::kill_point
