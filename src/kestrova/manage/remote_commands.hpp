// `kestrova worker`, `submit` and `status`: the face of the remote job queue.
#pragma once

#include <string>

#include "kestrova/base/json.hpp"

namespace kestrova::manage {

// The block `status <job_id>` prints for one job ({state, job}).
std::string format_job_status(const json::Json& found);
// The one-line-per-job listing of `status` without a job id.
std::string format_job_list(const json::Json& jobs);

}  // namespace kestrova::manage
