#include "support/mount_namespace.hpp"

#include <chrono>

namespace kestrova::testing {

namespace {

std::vector<std::string> wrapped(const std::string& setup, const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"/usr/bin/unshare",
                                   "--mount",
                                   "--propagation",
                                   "private",
                                   "/bin/sh",
                                   "-c",
                                   "set -e\n" + setup + "\nexec \"$@\"",
                                   "sh"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

}  // namespace

bool can_unshare_mounts() {
  static const bool allowed = [] {
    try {
      process::RunOptions options;
      options.env = process::Environment{{"PATH", "/usr/bin:/bin"}};
      options.timeout = std::chrono::seconds(30);
      const auto r = process::run(wrapped("mount -t tmpfs none /mnt", {"/bin/true"}), options);
      return r.exit_code == 0 && !r.timed_out;
    } catch (const std::exception&) {
      return false;
    }
  }();
  return allowed;
}

process::RunResult run_in_mount_namespace(const std::string& setup,
                                          const std::vector<std::string>& argv,
                                          const process::RunOptions& options) {
  return process::run(wrapped(setup, argv), options);
}

process::RunResult run_with_read_only_dir(const std::string& dir,
                                          const std::vector<std::string>& argv,
                                          const process::RunOptions& options) {
  return run_in_mount_namespace(
      "mount --bind '" + dir + "' '" + dir + "'\nmount -o remount,bind,ro '" + dir + "'", argv,
      options);
}

}  // namespace kestrova::testing
