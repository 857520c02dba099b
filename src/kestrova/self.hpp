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

}  // namespace kestrova::self
