// Runs a piece of this test program in a forked child, for code that ends the
// process or rewires its standard streams.
#pragma once

#include <functional>
#include <string>

namespace kestrova::testing {

struct ChildResult {
  int exit_code = -1;  // the status, or -N for a child ended by signal N
  std::string err;     // what the child wrote to standard error
};

// Forks; the child sends its standard error into a pipe, runs `body` and ends
// with `_exit` of its result (a body that ends the process sets its own status).
ChildResult run_in_child(const std::function<int()>& body);

}  // namespace kestrova::testing
