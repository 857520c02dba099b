#include "kestrova/base/stdfs.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "kestrova/base/errors.hpp"

namespace kestrova::fs {

void create_dirs(const stdfs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw_os_error(EEXIST, path.string());
  }
  // A parent that exists is left to mkdir: one that is a file then fails the
  // folder below it with "Not a directory", the true cause.
  const stdfs::path parent = path.parent_path();
  if (!parent.empty() && parent != path && ::stat(parent.c_str(), &st) != 0) create_dirs(parent);
  if (::mkdir(path.c_str(), 0777) != 0) {
    const int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw_os_error(err, path.string());
  }
}

void throw_as_os_error(const stdfs::filesystem_error& e) {
  kestrova::throw_os_error(e.code().value(), e.path1().string());
}

}  // namespace kestrova::fs
