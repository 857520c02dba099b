// The identity of the running process: its argument list and the path of its
// own executable. Every layer may read them; only the entry sets them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::self {

namespace stdfs = std::filesystem;

// The process-wide argument list; commands read their arguments after element 0.
const std::vector<std::string>& argv();
void set_argv(std::vector<std::string> args);

// The absolute path of this program's executable (from /proc/self/exe, repaired
// by the entry before anything reads it).
const stdfs::path& executable_path();
void set_executable_path(stdfs::path path);

// What the system reports as the running executable, when it reports one.
std::optional<stdfs::path> reported_executable();

// The identity of the running program's own build, fixed for the life of the
// process: its linker build id in hex, or, for a program linked without one,
// the device, inode, size and mtime of the file it runs from (never of a file
// installed at its path since). What it wrote under one identity another build
// does not take for its own.
const std::string& build_identity();

}  // namespace kestrova::self
