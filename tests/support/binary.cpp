#include "support/binary.hpp"

#include <system_error>

#include "kestrova/base/process.hpp"
#include "support/binary_launch.hpp"
#include "support/temp_home.hpp"

namespace kestrova::testing {

namespace {

std::string quote_for_message(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n'\"\\$`") == std::string::npos) return arg;
  std::string quoted = "'";
  for (char c : arg) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::map<std::string, std::string> default_env() {
  if (TempHome* home = TempHome::current()) return home->env();
  return {{"PATH", "/usr/bin:/bin"}};
}

stdfs::path default_cwd() {
  if (TempHome* home = TempHome::current()) return home->root();
  return stdfs::temp_directory_path();
}

}  // namespace

stdfs::path binary_dir() {
  return KESTROVA_BINARY_DIR;
}

stdfs::path source_dir() {
  return KESTROVA_SOURCE_DIR;
}

stdfs::path kestrova_binary() {
  return binary_dir() / "kestrova";
}

stdfs::path test_node_bin() {
  return source_dir() / ".deps" / "node" / "bin";
}

std::ostream& operator<<(std::ostream& os, const BinaryResult& result) {
  os << "command: " << result.command << "\nexit code: " << result.exit_code
     << (result.timed_out ? " (timed out)" : "") << "\n--- stdout ---\n"
     << result.out << "\n--- stderr ---\n"
     << result.err << "\n";
  return os;
}

namespace detail {

stdfs::path program_for_name(std::string_view name) {
  for (std::string_view built :
       {"kestrova", "kestrova-dispatch", "kestrova-codex-hook", "kestrova-claude-hook"}) {
    if (name == built) return binary_dir() / std::string(name);
  }
  return kestrova_binary();
}

Launch prepare_launch(const stdfs::path& program, std::string_view name,
                      const std::vector<std::string>& args, const BinaryOptions& options) {
  Launch launch;
  stdfs::path target = program;
  // A program whose own file name is not `name` gets one under that name, in a
  // folder that lives as long as the run.
  if (program.filename() != stdfs::path(name)) {
    launch.alias_dir = std::make_unique<TempDirectory>("kestrova-name-");
    target = launch.alias_dir->path() / std::string(name);
    if (options.copy) {
      stdfs::copy_file(program, target);
    } else {
      stdfs::create_symlink(stdfs::absolute(program), target);
    }
  }
  launch.argv.push_back(target.string());
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.env = options.env ? *options.env : default_env();
  launch.cwd = (options.cwd ? *options.cwd : default_cwd()).string();
  for (const auto& a : launch.argv) {
    if (!launch.command.empty()) launch.command += ' ';
    launch.command += quote_for_message(a);
  }
  return launch;
}

}  // namespace detail

BinaryResult run_as(const stdfs::path& program, std::string_view name,
                    const std::vector<std::string>& args, const BinaryOptions& options) {
  detail::Launch launch = detail::prepare_launch(program, name, args, options);
  process::RunOptions run;
  run.input = options.input;
  run.env = launch.env;
  run.cwd = launch.cwd;
  run.timeout = options.timeout;
  process::RunResult r = process::run(launch.argv, run);

  BinaryResult result;
  result.command = launch.command;
  result.exit_code = r.exit_code;
  result.timed_out = r.timed_out;
  result.out = std::move(r.out);
  result.err = std::move(r.err);
  return result;
}

BinaryResult run_binary(std::string_view name, const std::vector<std::string>& args,
                        const BinaryOptions& options) {
  return run_as(detail::program_for_name(name), name, args, options);
}

BinaryResult run_module(std::string_view module, const std::vector<std::string>& args,
                        const BinaryOptions& options) {
  std::vector<std::string> full{"-m", std::string(module)};
  full.insert(full.end(), args.begin(), args.end());
  return run_binary("kestrova", full, options);
}

}  // namespace kestrova::testing
