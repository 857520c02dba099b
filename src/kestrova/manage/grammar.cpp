// The parser is written here rather than taken from a library: long-option
// prefixes, a negative number taken as a value and status 2 for every usage
// error are part of what scripts rely on.
#include "kestrova/manage/grammar.hpp"

#include <cmath>
#include <map>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/numbers.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/version.hpp"

namespace kestrova::manage {

namespace {

using Kind = Option::Kind;

Option flag(std::string name, std::string help = {}) {
  Option o;
  o.names = {name};
  o.dest = text::replace_all(name.substr(2), "-", "_");
  o.kind = Kind::flag;
  o.default_value = false;
  o.help = std::move(help);
  return o;
}

Option value(std::string name, std::string help = {}, Json default_value = nullptr,
             ValueType type = ValueType::text) {
  Option o;
  o.names = {name};
  o.dest = text::replace_all(name.substr(2), "-", "_");
  o.type = type;
  o.default_value = std::move(default_value);
  o.help = std::move(help);
  return o;
}

Option required(Option o) {
  o.required = true;
  return o;
}

Option named(Option o, std::string dest) {
  o.dest = std::move(dest);
  return o;
}

Option with_metavar(Option o, std::string metavar) {
  o.metavar = std::move(metavar);
  return o;
}

Option choices(Option o, std::vector<std::string> values) {
  o.choices = std::move(values);
  return o;
}

Option repeat(Option o) {
  o.kind = Kind::repeat;
  return o;
}

Command command(std::string name, std::string help, std::vector<Option> options,
                std::vector<Operand> operands = {}) {
  Command c;
  c.name = std::move(name);
  c.help = std::move(help);
  c.options = std::move(options);
  c.operands = std::move(operands);
  return c;
}

Option limit_option(Json default_value, std::string help = {}) {
  return value("--limit", std::move(help), std::move(default_value), ValueType::positive_int);
}

// The fleet's bound, in its snapshot and on its page.
constexpr const char* kFleetLimitHelp = "Most entries per section, 1 to 200 (default: 50)";

Command memory_command() {
  Command m = command("memory", "Inspect or maintain local session memory", {});
  m.sub_dest = "memory_command";
  m.sub_required = true;
  Option json_flag = flag("--json");
  m.subcommands = {
      command("stats", "Session/checkpoint totals, projects, and database size", {json_flag}),
      command("list", "List sessions, most recently active first",
              {value("--project", "Filter by project key"), limit_option(50), json_flag}),
      command("show", "Show one session with all of its checkpoints", {json_flag},
              {{"session_id", true, "32-character session identifier"}}),
      command("prune", "Delete old ended sessions (dry-run by default)",
              {value("--project", "Limit pruning to one project key"),
               value("--older-than-days", "Only consider sessions that ended more than N days ago",
                     nullptr, ValueType::positive_int),
               value("--keep-last",
                     "Always keep the most recent N ended sessions per project (default: 0)", 0,
                     ValueType::non_negative_int),
               flag("--yes", "Actually delete; without this flag the command is a dry run"),
               json_flag}),
      command(
          "recall", "Recall project facts related to a cue using local embeddings",
          {required(value("--project", "Project key")), required(value("--query", "Recall cue")),
           limit_option(5), value("--min-similarity", {}, 0.0, ValueType::number),
           value("--model", "Override local embedding model")}),
      command("consolidate", "Create a reviewable consolidation proposal (does not apply it)",
              {required(value("--project", "Project key")), limit_option(5),
               value("--min-similarity", {}, 0.45, ValueType::number),
               value("--embedding-model", "Override local embedding model"),
               value("--model", "Override local consolidation model")}),
      command("apply", "Apply a reviewed consolidation proposal", {}, {{"proposal_id", true, {}}}),
      command("undo", "Undo one generated consolidation fact", {}, {{"fact_id", true, {}}}),
      command("proposals", "List consolidation proposals for review or audit",
              {value("--project", "Filter by project key"),
               choices(value("--status"), {"pending", "applied", "superseded", "undone"}),
               limit_option(50)}),
  };
  return m;
}

std::vector<Command> commands() {
  const std::vector<std::string> hosts = {"agy",  "claude",   "codex", "cursor",
                                          "grok", "opencode", "gemini"};
  Option submit_mode =
      choices(value("--execution-mode",
                    "Execution boundary; orchestrator requires --agent or --role (default: worker)",
                    "worker"),
              {"worker", "orchestrator"});
  submit_mode.names.push_back("--mode");
  return {
      command("update", "Install the latest Kestrova release (checksum-verified, keeps your data)",
              {flag("--check", "Only say whether a newer version exists"),
               flag("--force", "Reinstall even if this is already the latest version")}),
      command("setup",
              "Detect installed CLIs, register MCP hosts, and add PATH agent CLIs to the roster",
              {choices(value("--mode", "Orchestration mode saved in the policy (default: auto)"),
                       {"auto", "suggest", "off"}),
               repeat(choices(value("--cli",
                                    "Set up only this host CLI (repeatable; default: "
                                    "every host, then the agent CLIs on PATH)"),
                              hosts)),
               flag("--dry-run", "Show what setup would change, without writing anything"),
               flag("--force",
                    "Register Kestrova again where it is already configured (your own keys in "
                    "the entries are kept)"),
               flag("--no-hooks",
                    "Skip the hook registration of Codex (standalone memory) and Claude Code"),
               flag("--no-discover", "Do not scan PATH for extra coding-agent CLIs")}),
      command("doctor", "Diagnose policy, CLI registration, workers, and memory",
              {flag("--json"),
               flag("--no-probe",
                    "Skip probing host CLIs for MCP registration (does not start any CLI; MCP "
                    "columns report 'not probed'). Use on a machine running a bound chat "
                    "channel.")}),
      command("register",
              "Add an agent to the user dispatch roster and install MCP when the CLI allows it",
              {required(value("--name", "Roster name, e.g. halvik")),
               required(named(value("--bin", "Executable on PATH"), "bin_name")),
               repeat(named(value("--capability",
                                  "Known capability tag (repeatable). Heavy tags need --confirm"),
                            "capabilities")),
               flag("--confirm", "Allow security, large-context, or multimodal capability tags"),
               value("--display-name"), value("--family"),
               value("--priority", {}, 40, ValueType::integer), flag("--dry-run"), flag("--force"),
               flag("--json")}),
      command("agents",
              "Show whether each roster agent is binary-present, MCP-installed, and routable",
              {flag("--json"),
               flag("--check-mcp",
                    "Also probe each host CLI for Kestrova MCP registration (starts the CLI; may "
                    "disrupt a running host such as a bound chat channel)")}),
      command(
          "import-parlowen",
          "Copy (never move) data from a Parlowen home such as ~/.parlowen into the Kestrova home",
          {with_metavar(named(value("--from", "Parlowen home to copy from (default: ~/.parlowen)"),
                              "source"),
                        "PATH"),
           flag("--force",
                "Copy even though the Kestrova home already has data; same-path files are "
                "replaced")}),
      command("config", "Read or change orchestration policy",
              {with_metavar(value("--project",
                                  "Apply to one repository instead of every project "
                                  "(onComplete only)"),
                            "PATH")},
              {{"key", false, {}}, {"value", false, {}}}),
      command("worker", "Poll or process remote queue jobs",
              {flag("--once", "Process at most one job and exit"),
               value("--poll-secs", "Poll interval in seconds", nullptr, ValueType::positive_int),
               value("--stale-secs", "Stale claim threshold in seconds", nullptr,
                     ValueType::positive_int),
               value("--worker-id", "Worker identifier"),
               flag("--allow-orchestrator",
                    "Allow explicitly submitted orchestrator jobs for this worker process")}),
      command(
          "submit", "Submit a job to the remote queue",
          {required(value("--repo", "Path to target repository")),
           value("--task-file", "Path to task file containing prompt"),
           value("--prompt", "Prompt text for the job"),
           value("--agent",
                 "Configured agent (required for orchestrator mode unless --role is used)"),
           value("--role",
                 "Configured role (required for orchestrator mode unless --agent is used)"),
           value("--branch", "Target git branch"),
           value("--timeout-seconds",
                 "Agent execution timeout in seconds (greater than 0, at most 3600; default: 900)",
                 900.0, ValueType::job_timeout),
           flag("--commit",
                "After a successful run, stage and commit the worker checkout (never "
                "push)"),
           submit_mode}),
      command("status", "Get status of a remote job or list remote jobs", {},
              {{"job_id", false, "Job ID to query"}}),
      command("fleet", "Print the bounded local fleet snapshot as JSON",
              {value("--owner",
                     "Orchestrator owner whose jobs, inbox, and holds to project (default: "
                     "dispatch)",
                     "dispatch"),
               limit_option(50, kFleetLimitHelp)}),
      command("dashboard", "Serve the local read-only fleet dashboard on loopback",
              {value("--owner",
                     "Orchestrator owner whose jobs, inbox, and holds to show (default: "
                     "dispatch)",
                     "dispatch"),
               limit_option(50, kFleetLimitHelp),
               value("--port", "Port on 127.0.0.1 to serve on (default: 0, a free one)", 0,
                     ValueType::non_negative_int),
               flag("--no-open",
                    "Serve without opening a browser (the address is printed either way)")}),
      command("resume", "Continue a task on another agent after a seat reached its usage reserve",
              {value("--to", "Start this agent without asking"),
               value("--cwd", "Working directory of the paused task (default: here)"),
               named(flag("--print", "Only print the handoff prompt, to paste into any agent"),
                     "print_prompt")}),
      memory_command(),
  };
}

// A usage error found while reading the line.
struct UsageError {
  std::string message;
};

std::string metavar_of(const Option& o) {
  if (!o.metavar.empty()) return o.metavar;
  if (!o.choices.empty()) return "{" + text::join(o.choices, ",") + "}";
  return text::upper(o.dest);
}

std::string option_usage(const Option& o) {
  std::string s = o.names.front();
  if (o.kind != Kind::flag) s += " " + metavar_of(o);
  return o.required ? s : "[" + s + "]";
}

std::vector<std::string> sub_names(const Command& level) {
  std::vector<std::string> names;
  for (const Command& c : level.subcommands) names.push_back(c.name);
  return names;
}

std::string usage_line(const Command& level, const std::string& prog) {
  std::string line = "usage: " + prog + " [-h]";
  if (level.sub_dest == "command") line += " [--version]";
  for (const Option& o : level.options) line += " " + option_usage(o);
  for (const Operand& a : level.operands) line += a.required ? " " + a.dest : " [" + a.dest + "]";
  if (!level.subcommands.empty()) line += " {" + text::join(sub_names(level), ",") + "} ...";
  return line + "\n";
}

void help_row(std::string& out, const std::string& label, const std::string& help) {
  out += "  " + label;
  if (help.empty()) {
    out += "\n";
    return;
  }
  if (label.size() + 2 < 24) {
    out += std::string(24 - 2 - label.size(), ' ') + help + "\n";
  } else {
    out += "\n" + std::string(24, ' ') + help + "\n";
  }
}

bool looks_like_negative_number(const std::string& w) {
  if (w.size() < 2 || w[0] != '-') return false;
  std::size_t i = 1;
  bool digits = false;
  while (i < w.size() && w[i] >= '0' && w[i] <= '9') {
    ++i;
    digits = true;
  }
  if (i == w.size()) return digits;
  if (w[i] != '.') return false;
  ++i;
  bool fraction = false;
  while (i < w.size() && w[i] >= '0' && w[i] <= '9') {
    ++i;
    fraction = true;
  }
  return fraction && i == w.size();
}

bool looks_like_option(const std::string& w) {
  return w.size() > 1 && w[0] == '-' && !looks_like_negative_number(w);
}

std::string quoted_choices(const std::vector<std::string>& values) {
  std::vector<std::string> quoted;
  for (const std::string& v : values) quoted.push_back(text::repr(v));
  return text::join(quoted, ", ");
}

Json convert(const Option& o, const std::string& raw) {
  const std::string arg = "argument " + text::join(o.names, "/") + ": ";
  Json result;
  try {
    switch (o.type) {
      case ValueType::text:
        result = raw;
        break;
      case ValueType::integer: {
        auto v = numbers::try_parse_int(raw);
        if (!v) throw UsageError{arg + "invalid int value: " + text::repr(raw)};
        result = *v;
        break;
      }
      case ValueType::positive_int:
        result = positive_int(raw);
        break;
      case ValueType::non_negative_int:
        result = non_negative_int(raw);
        break;
      case ValueType::number: {
        auto v = numbers::try_parse_float(raw);
        if (!v) throw UsageError{arg + "invalid float value: " + text::repr(raw)};
        result = *v;
        break;
      }
      case ValueType::job_timeout:
        result = job_timeout_seconds(raw);
        break;
    }
  } catch (const InvalidArgument& e) {
    throw UsageError{arg + e.what()};
  }
  if (!o.choices.empty()) {
    bool found = false;
    for (const std::string& c : o.choices) found = found || c == raw;
    if (!found) {
      throw UsageError{arg + "invalid choice: " + text::repr(raw) + " (choose from " +
                       quoted_choices(o.choices) + ")"};
    }
  }
  return result;
}

// The option a long word names: an exact name, else the one option that the
// word is a prefix of. `extra` holds the level's built-in options.
const Option* match_long(const Command& level, const std::vector<Option>& extra,
                         const std::string& name) {
  std::vector<const Option*> all;
  for (const Option& o : level.options) all.push_back(&o);
  for (const Option& o : extra) all.push_back(&o);
  for (const Option* o : all) {
    for (const std::string& n : o->names) {
      if (n == name) return o;
    }
  }
  std::vector<const Option*> hits;
  std::vector<std::string> hit_names;
  for (const Option* o : all) {
    for (const std::string& n : o->names) {
      if (text::starts_with(n, name)) {
        if (hits.empty() || hits.back() != o) hits.push_back(o);
        hit_names.push_back(n);
      }
    }
  }
  if (hits.size() > 1) {
    throw UsageError{"ambiguous option: " + name + " could match " + text::join(hit_names, ", ")};
  }
  return hits.empty() ? nullptr : hits.front();
}

struct Exit {
  int status;
};

class Parser {
 public:
  Parser(const std::vector<std::string>& words, Io& io) : words_(words), io_(io) {}

  // Fills `args` with the values of `level` and of the levels below it.
  void parse_level(const Command& level, const std::string& prog, std::size_t pos, Json& args) {
    prog_ = prog;
    level_ = &level;
    for (const Option& o : level.options) {
      if (!args.contains(o.dest)) args[o.dest] = o.default_value;
    }
    for (const Operand& a : level.operands) args[a.dest] = nullptr;
    if (!level.sub_dest.empty()) args[level.sub_dest] = nullptr;

    std::vector<Option> extra = builtins(level);
    std::map<std::string, bool> given;
    std::size_t operand = 0;
    std::vector<std::string> surplus;
    bool only_operands = false;
    while (pos < words_.size()) {
      const std::string& w = words_[pos++];
      if (!only_operands && w == "--") {
        only_operands = true;
        continue;
      }
      if (!only_operands && looks_like_option(w)) {
        pos = take_option(level, extra, w, pos, args, given);
        continue;
      }
      if (!level.subcommands.empty()) {
        const Command* sub = find_sub(level, w);
        args[level.sub_dest] = sub->name;
        check_required(level, args, given, operand);
        parse_level(*sub, prog + " " + sub->name, pos, args);
        return;
      }
      if (operand < level.operands.size()) {
        args[level.operands[operand++].dest] = w;
      } else {
        surplus.push_back(w);
      }
    }
    check_required(level, args, given, operand);
    if (!surplus.empty()) fail("unrecognized arguments: " + text::join(surplus, " "));
  }

  [[noreturn]] void fail(const std::string& message) {
    io_.err(usage_line(*level_, prog_) + prog_ + ": error: " + message + "\n");
    throw Exit{2};
  }

 private:
  static std::vector<Option> builtins(const Command& level) {
    std::vector<Option> extra;
    Option help = flag("--help");
    help.dest = "help";
    extra.push_back(help);
    if (level.sub_dest == "command") extra.push_back(flag("--version"));
    return extra;
  }

  const Command* find_sub(const Command& level, const std::string& w) {
    for (const Command& c : level.subcommands) {
      if (c.name == w) return &c;
    }
    fail("argument " + level.sub_dest + ": invalid choice: " + text::repr(w) + " (choose from " +
         quoted_choices(sub_names(level)) + ")");
  }

  std::size_t take_option(const Command& level, const std::vector<Option>& extra,
                          const std::string& w, std::size_t pos, Json& args,
                          std::map<std::string, bool>& given) {
    if (w == "-h") show_help(level);
    if (!text::starts_with(w, "--")) fail("unrecognized arguments: " + w);
    std::string name = w;
    std::optional<std::string> inline_value;
    if (auto eq = w.find('='); eq != std::string::npos) {
      name = w.substr(0, eq);
      inline_value = w.substr(eq + 1);
    }
    const Option* o = nullptr;
    try {
      o = match_long(level, extra, name);
    } catch (const UsageError& e) {
      fail(e.message);
    }
    if (o == nullptr) fail("unrecognized arguments: " + w);
    if (o->dest == "help") show_help(level);
    if (o->dest == "version") {
      io_.out(std::string("Kestrova ") + kVersion + "\n");
      throw Exit{0};
    }
    const std::string arg = "argument " + text::join(o->names, "/") + ": ";
    given[o->dest] = true;
    if (o->kind == Kind::flag) {
      if (inline_value) fail(arg + "ignored explicit argument " + text::repr(*inline_value));
      args[o->dest] = true;
      return pos;
    }
    std::string raw;
    if (inline_value) {
      raw = *inline_value;
    } else {
      if (pos >= words_.size() || looks_like_option(words_[pos]))
        fail(arg + "expected one argument");
      raw = words_[pos++];
    }
    Json v;
    try {
      v = convert(*o, raw);
    } catch (const UsageError& e) {
      fail(e.message);
    }
    if (o->kind == Kind::repeat) {
      if (!args[o->dest].is_array()) args[o->dest] = Json::array();
      args[o->dest].push_back(v);
    } else {
      args[o->dest] = v;
    }
    return pos;
  }

  void check_required(const Command& level, const Json& args,
                      const std::map<std::string, bool>& given, std::size_t operands_filled) {
    std::vector<std::string> missing;
    for (const Option& o : level.options) {
      if (o.required && !given.count(o.dest)) missing.push_back(text::join(o.names, "/"));
    }
    for (std::size_t i = operands_filled; i < level.operands.size(); ++i) {
      if (level.operands[i].required) missing.push_back(level.operands[i].dest);
    }
    if (level.sub_required && args[level.sub_dest].is_null()) missing.push_back(level.sub_dest);
    if (!missing.empty()) {
      fail("the following arguments are required: " + text::join(missing, ", "));
    }
  }

  [[noreturn]] void show_help(const Command& level) {
    io_.out(format_help(level, prog_));
    throw Exit{0};
  }

  const std::vector<std::string>& words_;
  Io& io_;
  std::string prog_;
  const Command* level_ = nullptr;
};

// A whole number in decimal (sign and blanks allowed) of at least `minimum`.
std::int64_t whole_number_at_least(const std::string& raw, std::int64_t minimum) {
  auto v = numbers::try_parse_int(raw);
  if (!v) throw InvalidArgument("invalid int value: " + text::repr(raw));
  if (*v < minimum) throw InvalidArgument("must be at least " + std::to_string(minimum));
  return *v;
}

}  // namespace

Command build_parser() {
  Command root;
  root.name = "kestrova";
  root.sub_dest = "command";
  root.subcommands = commands();
  return root;
}

std::string format_help(const Command& level, const std::string& prog) {
  std::string out = usage_line(level, prog);
  if (!level.help.empty()) out += "\n" + level.help + "\n";
  if (!level.operands.empty() || !level.subcommands.empty()) {
    out += "\npositional arguments:\n";
    for (const Operand& a : level.operands) help_row(out, a.dest, a.help);
    if (!level.subcommands.empty()) {
      help_row(out, "{" + text::join(sub_names(level), ",") + "}", {});
      for (const Command& c : level.subcommands) help_row(out, "  " + c.name, c.help);
    }
  }
  out += "\noptions:\n";
  help_row(out, "-h, --help", "show this help message and exit");
  if (level.sub_dest == "command") help_row(out, "--version", "show program's version and exit");
  for (const Option& o : level.options) {
    std::string label;
    for (const std::string& n : o.names) {
      if (!label.empty()) label += ", ";
      label += n;
      if (o.kind != Kind::flag) label += " " + metavar_of(o);
    }
    help_row(out, label, o.help);
  }
  return out;
}

ParseOutcome parse_args(const Command& root, const std::vector<std::string>& words, Io& io) {
  Parser parser(words, io);
  Json args = Json::object();
  try {
    parser.parse_level(root, root.name, 0, args);
  } catch (const Exit& e) {
    return {std::nullopt, e.status};
  } catch (const UsageError& e) {
    // Types raise this outside an option context only by mistake; still a usage error.
    io.err(usage_line(root, root.name) + root.name + ": error: " + e.message + "\n");
    return {std::nullopt, 2};
  }
  return {std::move(args), 0};
}

std::int64_t positive_int(const std::string& raw) {
  return whole_number_at_least(raw, 1);
}

std::int64_t non_negative_int(const std::string& raw) {
  return whole_number_at_least(raw, 0);
}

double job_timeout_seconds(const std::string& raw) {
  auto v = numbers::try_parse_float(raw);
  if (!v) throw InvalidArgument("must be a number");
  if (!std::isfinite(*v) || *v <= 0 || *v > 3600) {
    throw InvalidArgument("must be greater than 0 and at most 3600");
  }
  return *v;
}

}  // namespace kestrova::manage
