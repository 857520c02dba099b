// The checks of a claimed job's execution metadata and the worker's
// allow-list test of its repository path.
#include <cmath>
#include <filesystem>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/bridge/remote_queue.hpp"
#include "kestrova/policy/orchestration.hpp"

namespace kestrova::bridge {

using json::Json;

namespace {

Json member_or(const Json& job, const char* key, Json fallback) {
  auto it = job.find(key);
  return it == job.end() ? fallback : *it;
}

std::vector<std::string> components(const std::string& path, bool windows) {
  std::vector<std::string> out;
  std::string piece;
  for (char c : path) {
    if (c == '/' || (windows && c == '\\')) {
      if (!piece.empty()) out.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) out.push_back(piece);
  if (windows) {
    for (std::string& p : out) p = text::lower(p);
  }
  return out;
}

}  // namespace

JobMetadata validate_remote_job_metadata(const Json& job) {
  if (!job.is_object()) throw InvalidArgument("payload must be a JSON object");
  if (text::truthy(member_or(job, "__invalid_payload__", false))) {
    throw InvalidArgument("payload must be a JSON object");
  }
  JobMetadata m;
  m.execution_mode = policy::validate_execution_mode(member_or(job, "execution_mode", "worker"));
  m.delegation_depth =
      validate_remote_dispatch_depth(member_or(job, "delegation_depth", kRemoteDispatchDepth));
  m.timeout_seconds =
      validate_timeout_seconds(member_or(job, "timeout_seconds", kDefaultJobTimeoutSeconds));
  m.commit = validate_commit_requested(member_or(job, "commit", false));
  return m;
}

long long validate_remote_dispatch_depth(const Json& value) {
  if (value.is_number_integer() && value.get<long long>() == kRemoteDispatchDepth) {
    return kRemoteDispatchDepth;
  }
  throw InvalidArgument("delegation_depth must be 0 for a remote root job");
}

double validate_timeout_seconds(const Json& value) {
  if (value.is_number() && !value.is_boolean()) {
    double v = value.get<double>();
    if (std::isfinite(v) && v > 0 && v <= kMaxJobTimeoutSeconds) return v;
  }
  throw InvalidArgument("timeout_seconds must be greater than 0 and at most 3600");
}

bool validate_commit_requested(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  throw InvalidArgument("commit must be a boolean");
}

bool path_within(const std::string& candidate, const std::string& root, bool windows) {
  std::vector<std::string> c = components(candidate, windows);
  std::vector<std::string> r = components(root, windows);
  if (r.size() > c.size()) return false;
  return std::equal(r.begin(), r.end(), c.begin());
}

bool validate_repo_path(const Json& repo_path, const std::vector<std::string>& allowed_roots) {
  if (!repo_path.is_string() || repo_path.get<std::string>().empty() || allowed_roots.empty()) {
    return false;
  }
  std::optional<std::filesystem::path> candidate = fs::resolved(repo_path.get<std::string>());
  if (!candidate) return false;
  for (const std::string& entry : allowed_roots) {
    std::string stripped = text::strip(entry);
    if (stripped.empty()) continue;
    std::optional<std::filesystem::path> root = fs::resolved(stripped);
    if (root && path_within(candidate->string(), root->string(), false)) return true;
  }
  return false;
}

}  // namespace kestrova::bridge
