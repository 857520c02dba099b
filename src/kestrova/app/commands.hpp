// The command table of this build: binds the faces to their entry names and
// sets the hooks through which lower layers call higher ones. Only `main.cpp`
// includes this.
#pragma once

#include "kestrova/commands.hpp"

namespace kestrova::app {

// The table of this build. Binding only takes function addresses: nothing is
// loaded until the entry runs the one command it picked.
const commands::Table& built_in();

}  // namespace kestrova::app
