// Named points where a test makes this program die at once, to show that
// whatever it was writing is safe however far it got, and the bounds a test
// may lengthen. Inert unless a test variable is set, and always inert outside
// the test trees: a shipped build compiles kill_point_inert.cpp in place of
// kill_point.cpp.
#pragma once

#include <optional>
#include <string_view>

namespace kestrova::kill_point {

// The variable a test sets to "<point>" or "<point>:<n>": the process then
// raises SIGKILL on itself the n-th time (the first unless given) it passes
// `reached(<point>)`. Read once per process.
inline constexpr const char* kVariable = "KESTROVA_TEST_KILL_AT";

// Dies here when the variable names `point` and this is its n-th passage;
// otherwise returns at once (a normal run pays one relaxed load).
void reached(std::string_view point) noexcept;

// The seconds a test gives in place of a fixed bound of the program, from the
// variable `variable` (a number above 0); none when it is unset or not such a
// number, and always none in a shipped build, whose bounds are fixed.
std::optional<double> test_seconds(const char* variable) noexcept;

}  // namespace kestrova::kill_point
