// Running a program in a private mount namespace, so that a test can change
// what the program sees (/etc/resolv.conf, /proc, a read-only home) without
// touching the machine. Needs root and a kernel that allows `unshare -m`.
#pragma once

#include <string>
#include <vector>

#include "kestrova/base/process.hpp"

namespace kestrova::testing {

// Whether `unshare -m` works here (checked once per process).
bool can_unshare_mounts();
// The line a test skips with where it cannot.
inline constexpr const char* kNoMountNamespace =
    "needs a private mount namespace (root and `unshare -m`), which this machine does not allow";

// Runs `argv` in a new private mount namespace after the shell commands of
// `setup` (run by /bin/sh with `set -e`; their mounts are seen only there).
process::RunResult run_in_mount_namespace(const std::string& setup,
                                          const std::vector<std::string>& argv,
                                          const process::RunOptions& options = {});

// Runs `argv` as `run_in_mount_namespace` does, with `dir` bound read-only
// onto itself there.
process::RunResult run_with_read_only_dir(const std::string& dir,
                                          const std::vector<std::string>& argv,
                                          const process::RunOptions& options = {});

}  // namespace kestrova::testing
