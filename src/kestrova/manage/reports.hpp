// The text reports of set-up, doctor, register and agents, built from the
// report maps their services return. Every line ends in "\n".
#pragma once

#include <string>

#include "kestrova/base/json.hpp"

namespace kestrova::manage {

std::string format_setup(const json::Json& result);
std::string format_doctor(const json::Json& report);
std::string format_register(const json::Json& result);
// `roster_path` is the user roster file shown after the rows.
std::string format_agents(const json::Json& rows, const std::string& roster_path);

// `s` left-aligned in a field of `width` characters (never cut).
std::string pad(const std::string& s, std::size_t width);

}  // namespace kestrova::manage
