// The services the management command line reaches in other faces, as this
// build holds them.
#pragma once

#include "kestrova/manage/services.hpp"

namespace kestrova::app {

// The filled table; slots of services this build lacks stay empty.
manage::Services manage_services();

// Hands the management command line's update notice to the faces that show it.
void install_update_notice();

}  // namespace kestrova::app
