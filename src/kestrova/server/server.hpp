// The MCP server's entry: serves MCP on standard input and output, or, started
// with arguments, hands them to the management command line.
#pragma once

namespace kestrova::server {

// The entry of `-m kestrova.server` and of the launcher without arguments.
// Reads the process-wide argv; returns 0 once the client closed stdin.
int main();

// Serves MCP on the descriptors `in_fd` and `out_fd` until end of input (or
// until the output goes away): the tool set and instructions of this process,
// fixed at the call. Returns 0.
int serve(int in_fd, int out_fd);

}  // namespace kestrova::server
