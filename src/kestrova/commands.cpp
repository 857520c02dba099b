#include "kestrova/commands.hpp"

#include <string>

#include "kestrova/console.hpp"

namespace kestrova::commands {

namespace {

Table& running_table() {
  static Table table;
  return table;
}

}  // namespace

int invoke(Main main, std::string_view entry_name) {
  if (main == nullptr) {
    // Say so plainly rather than pretend: the command's layer is not linked in.
    console::write_err(std::string(entry_name) + ": not available in this build\n");
    return 1;
  }
  return main();
}

const Table& running() {
  return running_table();
}

void set_running(const Table& table) {
  running_table() = table;
}

}  // namespace kestrova::commands
