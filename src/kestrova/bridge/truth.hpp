// Asking the remote store to consolidate, and copying its compiled truth over
// the local one.
#pragma once

#include "kestrova/bridge/remote.hpp"

namespace kestrova::bridge {

// Runs the remote consolidation script from the remote root in one SSH call
// (120 s). Remote trouble comes back as a failed result with a redacted error.
WriteResult consolidate_remote();

// Copies the remote compiled-truth directory with scp into a staging directory
// of the home and publishes its Markdown files as the local compiled truth;
// the staging directory is gone afterwards. A root or truth directory that
// the remote shell could reinterpret is refused before scp starts.
WriteResult pull_compiled_truth();

}  // namespace kestrova::bridge
