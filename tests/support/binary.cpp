#include "support/binary.hpp"

#include <system_error>

#include "kestrova/base/process.hpp"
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

std::ostream& operator<<(std::ostream& os, const BinaryResult& result) {
  os << "command: " << result.command << "\nexit code: " << result.exit_code
     << (result.timed_out ? " (timed out)" : "") << "\n--- stdout ---\n"
     << result.out << "\n--- stderr ---\n"
     << result.err << "\n";
  return os;
}

BinaryResult run_as(const stdfs::path& program, std::string_view name,
                    const std::vector<std::string>& args, const BinaryOptions& options) {
  // A program whose own file name is not `name` gets one under that name; the
  // folder lives only as long as the run.
  std::optional<TempDirectory> alias_dir;
  stdfs::path target = program;
  if (program.filename() != stdfs::path(name)) {
    alias_dir.emplace("kestrova-name-");
    target = alias_dir->path() / std::string(name);
    if (options.copy) {
      stdfs::copy_file(program, target);
    } else {
      stdfs::create_symlink(stdfs::absolute(program), target);
    }
  }

  std::vector<std::string> argv{target.string()};
  argv.insert(argv.end(), args.begin(), args.end());

  process::RunOptions run;
  run.input = options.input;
  run.env = options.env ? *options.env : default_env();
  run.cwd = (options.cwd ? *options.cwd : default_cwd()).string();
  run.timeout = options.timeout;

  BinaryResult result;
  for (const auto& a : argv) {
    if (!result.command.empty()) result.command += ' ';
    result.command += quote_for_message(a);
  }
  process::RunResult r = process::run(argv, run);
  result.exit_code = r.exit_code;
  result.timed_out = r.timed_out;
  result.out = std::move(r.out);
  result.err = std::move(r.err);
  return result;
}

BinaryResult run_binary(std::string_view name, const std::vector<std::string>& args,
                        const BinaryOptions& options) {
  for (std::string_view built :
       {"kestrova", "kestrova-dispatch", "kestrova-codex-hook", "kestrova-claude-hook"}) {
    if (name == built) return run_as(binary_dir() / std::string(name), name, args, options);
  }
  return run_as(kestrova_binary(), name, args, options);
}

BinaryResult run_module(std::string_view module, const std::vector<std::string>& args,
                        const BinaryOptions& options) {
  std::vector<std::string> full{"-m", std::string(module)};
  full.insert(full.end(), args.begin(), args.end());
  return run_binary("kestrova", full, options);
}

}  // namespace kestrova::testing
