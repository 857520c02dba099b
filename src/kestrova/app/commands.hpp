// The commands the one executable can run, and the self-test's services, as
// slots that the layers providing them fill in.
#pragma once

#include <string_view>

#include "kestrova/selftest.hpp"

namespace kestrova::app {

// A command's `main`: reads its arguments from the process-wide argv (after
// element 0) and returns the exit status, or ends the process itself.
using Main = int (*)();

// Every command reached by name. An empty slot is a command this build does
// not contain; the entry then reports it as not available.
struct Table {
  Main manage = nullptr;        // management command line: kestrova.manage, kestrova.cli
  Main server = nullptr;        // MCP server: kestrova.server
  Main dispatch_cli = nullptr;  // dispatch command line: kestrova.dispatch.cli, .__main__
  Main codex_hook = nullptr;    // kestrova.codex_hook
  Main claude_hook = nullptr;   // kestrova.claude_hook
  selftest::Hooks selftest;     // vector extension, presets and adapter table
};

// The table of this build. Binding only takes function addresses: nothing is
// loaded until the entry runs the one command it picked.
const Table& built_in();

}  // namespace kestrova::app

namespace kestrova::app {

// Runs `main`, or reports "<entry_name>: not available in this build" on
// standard error and returns 1 when the slot is empty.
int invoke(Main main, std::string_view entry_name);

}  // namespace kestrova::app
