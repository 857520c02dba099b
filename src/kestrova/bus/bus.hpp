// The event bus as the rest of the system uses it: the records and the
// operations of the process's shared bus.
#pragma once

#include "kestrova/bus/events.hpp"  // IWYU pragma: export
#include "kestrova/bus/models.hpp"  // IWYU pragma: export
