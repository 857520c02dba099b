// The one place where the commands of later layers are bound to their entry
// names; each layer adds its `main` here when it becomes part of the build.
#include "kestrova/commands.hpp"

#include <string>

#include "kestrova/console.hpp"

namespace kestrova::commands {

const Table& built_in() {
  static const Table table = [] {
    Table t;
    // Not yet part of this build: the management command line, the MCP
    // server, the dispatch command line and the two hook programs, and the
    // self-test's vector extension, presets and adapter table.
    return t;
  }();
  return table;
}

}  // namespace kestrova::commands

namespace kestrova::commands {

int invoke(Main main, std::string_view entry_name) {
  if (main == nullptr) {
    // Say so plainly rather than pretend: the command's layer is not linked in.
    console::write_err(std::string(entry_name) + ": not available in this build\n");
    return 1;
  }
  return main();
}

}  // namespace kestrova::commands
