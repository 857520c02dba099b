// Hands the completion pipeline to the task runner's end-of-job steps.
#pragma once

namespace kestrova::dispatch {

// Sets the runner's completion hooks: diff summary, review checks, pull-request
// publishing and the completion sink. Run once at start-up.
void install_completion_hooks();

}  // namespace kestrova::dispatch
