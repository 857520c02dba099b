#include "support/install.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "kestrova/base/fs.hpp"

namespace kestrova::testing {

namespace {

namespace stdfs = std::filesystem;

// An exclusive lock on a file in the build folder, held for its lifetime.
class BuildInstallLock {
 public:
  BuildInstallLock() {
    const std::string path = (stdfs::path(KESTROVA_BUILD_DIR) / ".test-install.lock").string();
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::runtime_error("cannot open the install lock " + path);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) throw std::runtime_error("cannot take the install lock " + path);
    }
  }
  ~BuildInstallLock() { ::close(fd_); }
  BuildInstallLock(const BuildInstallLock&) = delete;
  BuildInstallLock& operator=(const BuildInstallLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

InstallResult install_build(const stdfs::path& prefix, const InstallOptions& options) {
  std::vector<std::string> argv = {KESTROVA_CMAKE_COMMAND, "--install", KESTROVA_BUILD_DIR,
                                   "--prefix", prefix.string()};
  if (options.strip) argv.push_back("--strip");
  process::RunOptions run_options;
  run_options.timeout = options.timeout;
  run_options.env = options.env;
  const BuildInstallLock lock;
  InstallResult result;
  result.run = process::run(argv, run_options);
  result.manifest =
      fs::read_file_if_exists(stdfs::path(KESTROVA_BUILD_DIR) / "install_manifest.txt")
          .value_or("");
  return result;
}

}  // namespace kestrova::testing
