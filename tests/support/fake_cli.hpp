// Stand-ins for agent and tool command lines: small /bin/sh scripts placed in a
// private PATH folder that print, exit, sleep and record how they were called.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::testing {

namespace stdfs = std::filesystem;

// What a generated script does, in this order: record the call, print `out`
// and `err`, sleep, run `body`, exit with `exit_code`.
struct FakeScript {
  std::string out{};  // written to stdout as is
  std::string err{};  // written to stderr as is
  int exit_code = 0;
  double sleep_seconds = 0;               // after printing (for time-outs and races)
  std::string body{};                     // extra /bin/sh lines run last
  bool record = true;                     // keep argv, stdin, cwd and `record_env` of each call
  bool read_stdin = true;                 // read stdin to its end when recording
  std::vector<std::string> record_env{};  // variables whose values each call keeps
};

// The scripts of one test. Defaults to TempHome::current(): scripts go to its
// bin folder (on its PATH) and call records under <root>/calls.
class FakeCli {
 public:
  FakeCli();
  FakeCli(stdfs::path bin_dir, stdfs::path log_dir);

  const stdfs::path& bin_dir() const noexcept { return bin_dir_; }
  const stdfs::path& log_dir() const noexcept { return log_dir_; }

  // Writes an executable script `name` whose text is "#!/bin/sh\n" + `script`;
  // returns its path.
  stdfs::path write(std::string_view name, std::string_view script) const;
  // Writes a script that behaves as `script_spec` says.
  stdfs::path add(std::string_view name, const FakeScript& script_spec) const;
  // Shorthands: print `out` and exit; sleep and exit.
  stdfs::path print(std::string_view name, std::string_view out, int exit_code = 0) const;
  stdfs::path sleeper(std::string_view name, double seconds) const;

  struct Call {
    std::vector<std::string> args;  // argv[1..]
    std::string input;              // what arrived on stdin
    std::string cwd;
    std::map<std::string, std::string> env;  // the `record_env` variables that were set
  };
  // The recorded calls of `name`, oldest first.
  std::vector<Call> calls(std::string_view name) const;

 private:
  stdfs::path bin_dir_;
  stdfs::path log_dir_;
};

}  // namespace kestrova::testing
