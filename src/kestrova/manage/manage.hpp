// The management command line `kestrova`: one parse, one command, one status.
#pragma once

#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/manage/io.hpp"
#include "kestrova/manage/services.hpp"

namespace kestrova::manage {

// What a command handler works with: the parsed record, the streams and the
// services of this build.
struct Context {
  const Json& args;
  Io& io;
  const Services& services;
};

// Parses `words` (the arguments after the program name), runs the one command
// they name and returns the exit status: 2 for a usage error and for a line
// without a command (after the top-level help), 0 for help and the version.
// Errors a handler does not expect propagate to the caller.
int run(const std::vector<std::string>& words, Io& io, const Services& services);

// The entry's form: the process arguments after the program name, the console
// and the services set at start-up.
int main();

// The line "<command>: not available in this build" on standard error; 1.
int not_available(Io& io, const std::string& command);

}  // namespace kestrova::manage
