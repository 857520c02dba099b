// The slots of the commands the one executable can run, and the self-test's
// services. The entry runs what `app/` fills in at start-up; the layers here
// and below know the slots but never the commands behind them.
#pragma once

#include <string_view>

#include "kestrova/selftest.hpp"

namespace kestrova::commands {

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

// Runs `main`, or reports "<entry_name>: not available in this build" on
// standard error and returns 1 when the slot is empty.
int invoke(Main main, std::string_view entry_name);

// The table the entry runs this process with (empty until the entry starts),
// for a command that hands over to another one.
const Table& running();
void set_running(const Table& table);

}  // namespace kestrova::commands
