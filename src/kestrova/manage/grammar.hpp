// The whole command-line grammar of `kestrova`: every command, option, type,
// default and help text, and the parser that turns words into one flat record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/manage/io.hpp"

namespace kestrova::manage {

using json::Json;

// How an option's text becomes its value.
enum class ValueType { text, integer, positive_int, non_negative_int, number, job_timeout };

struct Option {
  std::vector<std::string> names;  // long forms, the first one shown in help
  std::string dest;                // the value name in the parsed record
  enum class Kind { flag, value, repeat } kind = Kind::value;
  ValueType type = ValueType::text;
  std::vector<std::string> choices;  // compared exactly; empty: any value
  bool required = false;
  Json default_value = nullptr;
  std::string metavar;  // shown for the value in help; empty: from the dest or choices
  std::string help;
};

struct Operand {
  std::string dest;
  bool required = false;
  std::string help;
};

// One level of the grammar: the program, a command or a `memory` sub-command.
struct Command {
  std::string name;
  std::string help;
  std::vector<Option> options;
  std::vector<Operand> operands;
  std::vector<Command> subcommands;
  std::string sub_dest;  // where the chosen sub-command's name goes
  bool sub_required = false;
};

// A new parser for the whole grammar on every call.
Command build_parser();

// What parsing a line gave: the record of named values, or the exit status of
// a line that ended while it was read (help and version: 0, usage errors: 2).
struct ParseOutcome {
  std::optional<Json> args;
  int status = 0;
};

// Parses `words` (without the program name) with `root`. Help and the version
// line go to `io.out`; a usage error writes the usage line of the level
// concerned and "<prog>: error: <message>" to `io.err`.
ParseOutcome parse_args(const Command& root, const std::vector<std::string>& words, Io& io);

// The full help screen of the top level (usage, options, every command).
std::string format_help(const Command& level, const std::string& prog);

// Argument types; each fails with InvalidArgument carrying the message the
// usage error shows ("must be at least 1", "must be a number", ...).
std::int64_t positive_int(const std::string& raw);
std::int64_t non_negative_int(const std::string& raw);
double job_timeout_seconds(const std::string& raw);

}  // namespace kestrova::manage
