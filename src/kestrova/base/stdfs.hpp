// Where the kit meets std::filesystem: its throwing calls, failing with the
// kit's OsError kinds instead of the standard library's own error, so that
// every handler of operating-system errors sees them.
#pragma once

#include <filesystem>

namespace kestrova::fs {

namespace stdfs = std::filesystem;

// `mkdir -p path` (modes from the umask). Fails with the OsError kind that
// throw_os_error builds for the step that failed: the errno and path of the
// folder that could not be made ("File exists" for `path` itself standing as
// a file, "Not a directory" for a folder below a file).
void create_dirs(const stdfs::path& path);

// Rethrows a standard-library filesystem error as the kit's OsError kind for
// its code and first path.
[[noreturn]] void throw_as_os_error(const stdfs::filesystem_error& e);

}  // namespace kestrova::fs
