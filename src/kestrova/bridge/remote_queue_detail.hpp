// What the queue's own files share: local paths, the remote write lines and
// the reading of job files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "kestrova/base/json.hpp"
#include "kestrova/bridge/remote.hpp"
#include "kestrova/bridge/remote_queue.hpp"

namespace kestrova::bridge::queue_detail {

// <root>/queue/<state>/<id>.json of a local queue.
std::filesystem::path local_file(const RemoteQueue& q, const std::string& state,
                                 const std::string& id);
// Owner-only atomic write of `record` in the job file form.
void write_local_json(const std::filesystem::path& path, const json::Json& record);
// The script lines that replace the file named by shell variable `target_var`
// with `payload` through a temporary file beside it.
std::string shell_write_lines(const std::string& target_var, const std::string& payload);
// Runs a queue script with the queue's time-out.
ProcessResult queue_script(const std::string& script);
// `text` parsed, when it is a JSON object.
std::optional<json::Json> parse_object(const std::string& text);
// The claim lock of one job in a local queue.
std::string claim_lock_name(const std::string& job_id);

}  // namespace kestrova::bridge::queue_detail
