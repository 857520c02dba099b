// The light entry of the `kestrova` command: management commands with
// arguments, the MCP server without.
#pragma once

#include "kestrova/commands.hpp"

namespace kestrova::launcher {

// With arguments after argv element 0: makes the console safe, runs the
// management command line, flushes standard output and ends the process with
// its status (0 after a broken pipe). Without: runs the MCP server and returns
// 0 once it has returned (1 when this build has no server).
int main(const commands::Table& table);

}  // namespace kestrova::launcher
