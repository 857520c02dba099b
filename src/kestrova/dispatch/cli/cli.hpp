// The dispatch command line (`kestrova-dispatch`, `-m kestrova.dispatch.cli`),
// which also hosts the detached supervisor of every background job.
#pragma once

#include <string>
#include <vector>

namespace kestrova::dispatch::cli {

// The general usage line, written to standard error for an unknown command.
inline constexpr const char* kUsage =
    "usage: dispatch <run|status|result|review|cancel|agents|models|roles|limits|_supervise> ...";

// The entry: runs the command named by the process arguments after element 0
// and returns its exit status (0 success, 1 failure or usage error). Invalid
// argument, runtime and not-found errors print their message on standard error
// (status 1); a reader of standard output that went away ends it quietly (0).
int main();

// Carries out the command whose word comes first in `argv`; returns 0 or 1.
// Errors of the services it calls pass out unchanged, and so does the
// ExitRequest of a `run` argument error.
int run_command(const std::vector<std::string>& argv);

}  // namespace kestrova::dispatch::cli
