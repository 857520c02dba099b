// The dispatch command line's entry and command table.
#include "kestrova/dispatch/cli/cli.hpp"

#include <optional>
#include <string>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/console.hpp"
#include "kestrova/dispatch/cli/commands.hpp"
#include "kestrova/dispatch/cli/listings.hpp"
#include "kestrova/dispatch/cli/run_args.hpp"
#include "kestrova/self.hpp"

namespace kestrova::dispatch::cli {

namespace {

struct Command {
  const char* word;
  int (*run)(const Args& rest);
};

// Compared in this order, case-sensitively.
constexpr Command kCommands[] = {
    {"run", run_job_command},          {"status", status_command}, {"result", result_command},
    {"review", review_command},        {"cancel", cancel_command}, {"agents", agents_command},
    {"limits", limits_command},        {"models", models_command}, {"roles", roles_command},
    {"_supervise", supervise_command},
};

bool is_reported_kind(const std::exception& e) {
  return dynamic_cast<const InvalidArgument*>(&e) != nullptr ||
         dynamic_cast<const RuntimeError*>(&e) != nullptr ||
         dynamic_cast<const NotFound*>(&e) != nullptr;
}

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
  } catch (const ExitRequest& e) {
    console::write_err(std::string(e.what()) + "\n");
    return 1;
  } catch (const std::exception& e) {
    if (console::is_broken_pipe(e)) {
      console::quiet_broken_pipe();
      return 0;
    }
    if (!is_reported_kind(e)) throw;
    console::write_err(std::string(e.what()) + "\n");
    return 1;
  }
}

}  // namespace kestrova::dispatch::cli
