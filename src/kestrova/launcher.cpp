#include "kestrova/launcher.hpp"

#include <cstdlib>
#include <exception>

#include "kestrova/console.hpp"
#include "kestrova/self.hpp"

namespace kestrova::launcher {

namespace {

[[noreturn]] void run_management(const commands::Table& table) {
  console::make_console_safe();
  int status;
  try {
    status = commands::invoke(table.manage, "kestrova.manage");
    console::flush_out();
  } catch (const std::exception& e) {
    // A pager that quit early is no failure of the command.
    if (!console::is_broken_pipe(e)) throw;
    console::quiet_broken_pipe();
    status = 0;
  }
  std::exit(status);
}

}  // namespace

int main(const commands::Table& table) {
  if (self::argv().size() > 1) run_management(table);
  if (table.server == nullptr) return commands::invoke(nullptr, "kestrova.server");
  table.server();
  return 0;
}

}  // namespace kestrova::launcher
