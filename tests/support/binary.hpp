// Running the built kestrova executable (or any program) under a chosen file
// name, with given input, environment and folder, and capturing what it did.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::testing {

namespace stdfs = std::filesystem;

// The folder of the built executable and its links (kestrova, kestrova-dispatch,
// kestrova-codex-hook, kestrova-claude-hook).
stdfs::path binary_dir();
// The checkout's top folder (for shipped data such as presets).
stdfs::path source_dir();
// `binary_dir() / "kestrova"`.
stdfs::path kestrova_binary();
// The folder of the tests' own `node` (pinned by scripts/install-deps in
// .deps/): the host CLIs and the MCP clients run with it, never the system's.
stdfs::path test_node_bin();

struct BinaryOptions {
  std::optional<std::string> input{};  // stdin bytes; none: the null device
  // The child's whole environment. None: TempHome::current()'s map, or, without
  // a live TempHome, just PATH=/usr/bin:/bin. The test's own environment is never
  // inherited.
  std::optional<std::map<std::string, std::string>> env{};
  // Working folder. None: TempHome::current()'s root, or the temporary folder.
  std::optional<stdfs::path> cwd{};
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  // For names that are not beside the executable: copy the program under the new
  // name instead of linking to it (the copy then finds nothing beside itself).
  bool copy = false;
};

struct BinaryResult {
  int exit_code = 0;  // the status, or -N when ended by signal N
  bool timed_out = false;
  std::string out;
  std::string err;
  std::string command;  // the command line, for messages

  bool ok() const noexcept { return exit_code == 0 && !timed_out; }
};

// For assertion messages: `EXPECT_TRUE(r.ok()) << r;` shows the command, the
// status and both outputs.
std::ostream& operator<<(std::ostream& os, const BinaryResult& result);

// Starts the built executable as `name` with `args`. The four built names run
// the files in binary_dir(); any other file name ("Kestrova-Dispatch.EXE",
// "kestrova-dispatch.old.exe") runs a link (or copy) of that name made in a
// temporary folder, so the program sees `name` as the last part of argv[0].
BinaryResult run_binary(std::string_view name, const std::vector<std::string>& args = {},
                        const BinaryOptions& options = {});

// `kestrova -m <module> <args...>`.
BinaryResult run_module(std::string_view module, const std::vector<std::string>& args = {},
                        const BinaryOptions& options = {});

// Runs `program` under the file name `name` (a link or copy in a temporary
// folder when its own file name differs); the engine behind run_binary.
BinaryResult run_as(const stdfs::path& program, std::string_view name,
                    const std::vector<std::string>& args, const BinaryOptions& options = {});

}  // namespace kestrova::testing
