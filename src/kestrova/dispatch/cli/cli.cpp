// The dispatch command line's entry and command table.
#include "kestrova/dispatch/cli/cli.hpp"

#include <string>

#include "kestrova/base/errors.hpp"
#include "kestrova/console.hpp"
#include "kestrova/dispatch/runner/runner.hpp"
#include "kestrova/self.hpp"

namespace kestrova::dispatch::cli {

namespace {

using Args = std::vector<std::string>;

// The detached supervisor of one background job; its outputs are the job's
// supervisor.log.
int supervise_command(const Args& rest) {
  if (rest.empty()) {
    console::write_err("usage: dispatch _supervise <job-id>\n");
    return 1;
  }
  supervise_job(rest.front());
  return 0;
}

struct Command {
  const char* word;
  int (*run)(const Args& rest);
};

// Compared in this order; the other commands join this table with their module.
constexpr Command kCommands[] = {
    {"_supervise", supervise_command},
};

}  // namespace

int run_command(const std::vector<std::string>& argv) {
  if (!argv.empty()) {
    const Args rest(argv.begin() + 1, argv.end());
    for (const Command& command : kCommands) {
      if (argv.front() == command.word) return command.run(rest);
    }
  }
  console::write_err(std::string(kUsage) + "\n");
  return 1;
}

int main() {
  console::make_console_safe();
  const std::vector<std::string>& all = self::argv();
  const std::vector<std::string> args(all.empty() ? all.begin() : all.begin() + 1, all.end());
  try {
    const int status = run_command(args);
    console::flush_out();
    return status;
  } catch (const std::exception& e) {
    if (console::is_broken_pipe(e)) {
      console::quiet_broken_pipe();
      return 0;
    }
    if (dynamic_cast<const InvalidArgument*>(&e) || dynamic_cast<const RuntimeError*>(&e) ||
        dynamic_cast<const NotFound*>(&e)) {
      console::write_err(std::string(e.what()) + "\n");
      return 1;
    }
    throw;
  }
}

}  // namespace kestrova::dispatch::cli
