#include "kestrova/hooks/changed_files.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "kestrova/base/process.hpp"
#include "kestrova/base/text.hpp"

namespace kestrova::hooks {

namespace {

// Variables that would point git at another repository than the one `cwd` is in.
constexpr std::string_view kAmbientRepoEnv[] = {"GIT_DIR", "GIT_COMMON_DIR", "GIT_WORK_TREE"};

}  // namespace

std::optional<std::string> run_git(const std::string& cwd, const std::vector<std::string>& args,
                                   std::optional<double> timeout_seconds) {
  const double limit =
      std::clamp(timeout_seconds.value_or(kGitTimeoutSeconds), 0.0, kGitTimeoutSeconds);
  // With nothing left of the budget the run fails at once instead of starting.
  if (limit <= 0) return std::nullopt;
  process::Environment env = process::current_environment();
  for (std::string_view name : kAmbientRepoEnv) env.erase(std::string(name));
  std::vector<std::string> argv = {"git", "--no-optional-locks", "-C", cwd};
  argv.insert(argv.end(), args.begin(), args.end());
  process::RunOptions options;
  options.env = std::move(env);
  options.timeout = std::chrono::milliseconds(static_cast<long long>(limit * 1000.0));
  // git's whole process group is killed at the time-out; a short drain keeps a
  // stray descriptor from holding the hook past its budget.
  options.drain = std::chrono::milliseconds(50);
  options.max_output = 4 * 1024 * 1024;
  try {
    process::RunResult r = process::run(argv, options);
    if (r.timed_out || r.exit_code != 0) return std::nullopt;
    return text::decode_utf8_replace(r.out);
  } catch (const std::exception&) {
    return std::nullopt;  // no git, or an argument git cannot be given
  }
}

std::optional<std::string> acceptable_path(std::string_view candidate) {
  std::string path = text::strip(candidate);
  if (path.empty() || text::length(path) > kMaxPathChars) return std::nullopt;
  if (path.front() == '/' || path.front() == '\\') return std::nullopt;
  const std::string slashed = text::replace_all(path, "\\", "/");
  for (const std::string& part : text::split(slashed, "/")) {
    if (part == "..") return std::nullopt;
  }
  return path;
}

std::vector<std::string> parse_porcelain_z(std::string_view output) {
  const std::vector<std::string> fields = text::split(output, std::string_view("\0", 1));
  std::vector<std::string> paths;
  std::size_t i = 0;
  while (i < fields.size() && paths.size() < kMaxFiles) {
    const std::string& field = fields[i++];
    if (field.size() < 4 || field[2] != ' ') continue;
    const std::string_view status(field.data(), 2);
    // A rename or copy carries its earlier path in the next field.
    if (status.find_first_of("RC") != std::string_view::npos) ++i;
    std::optional<std::string> path = acceptable_path(std::string_view(field).substr(3));
    if (path && std::find(paths.begin(), paths.end(), *path) == paths.end()) {
      paths.push_back(std::move(*path));
    }
  }
  return paths;
}

std::optional<std::vector<std::string>> changed_files(const std::optional<std::string>& cwd,
                                                      Warnings& warnings, Deadline deadline) {
  if (!cwd || cwd->empty()) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_directory(*cwd, ec) || ec) return std::nullopt;
  std::optional<std::string> inside = run_git(*cwd, {"rev-parse", "--is-inside-work-tree"},
                                              remaining_seconds(deadline, kGitTimeoutSeconds));
  if (!inside || text::strip(*inside) != "true") return std::nullopt;
  std::optional<std::string> status =
      run_git(*cwd, {"status", "--porcelain", "-z", "--untracked-files=normal"},
              remaining_seconds(deadline, kGitTimeoutSeconds));
  if (!status) {
    warnings.push_back("changed-file detection degraded: git status failed");
    return std::nullopt;
  }
  std::vector<std::string> paths = parse_porcelain_z(*status);
  if (paths.empty()) return std::nullopt;
  return paths;
}

}  // namespace kestrova::hooks
