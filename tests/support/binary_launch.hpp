// How the runners turn a program, a file name and options into a command to
// start; shared by run_as and BinaryProcess.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/binary.hpp"
#include "support/temp_home.hpp"

namespace kestrova::testing::detail {

struct Launch {
  std::vector<std::string> argv;  // argv[0] is a path whose file name is the chosen name
  std::map<std::string, std::string> env;
  std::string cwd;
  std::string command;                       // printable command line
  std::unique_ptr<TempDirectory> alias_dir;  // holds the link or copy; keep while running
};

// The file to start for one of the built names, or the main executable for any
// other name (which then runs through a link).
stdfs::path program_for_name(std::string_view name);

// Resolves `options` against TempHome::current() and makes the link (or copy)
// that gives `program` the file name `name` when its own differs.
Launch prepare_launch(const stdfs::path& program, std::string_view name,
                      const std::vector<std::string>& args, const BinaryOptions& options);

}  // namespace kestrova::testing::detail
