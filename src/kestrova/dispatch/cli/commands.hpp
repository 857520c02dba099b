// The job commands of `kestrova-dispatch`: run, status, result, review,
// cancel and the detached supervisor's entry.
#pragma once

#include <string>
#include <vector>

namespace kestrova::dispatch::cli {

using Args = std::vector<std::string>;

// Each takes the words after its command word and returns the exit status;
// the services' errors pass out unchanged.
int run_job_command(const Args& rest);
int status_command(const Args& rest);
int result_command(const Args& rest);
int review_command(const Args& rest);
int cancel_command(const Args& rest);
int supervise_command(const Args& rest);

// The one line `status` shows for a job whose record it cannot render.
std::string unreadable_job_line(const std::string& job_id, const std::string& why);

}  // namespace kestrova::dispatch::cli
