// Every command line the README shows for `kestrova` and `kestrova-dispatch`,
// in its code blocks and its inline code, parses with the program as built,
// in a throw-away home and without the network: a README line that no longer
// parses fails here.
//
// `kestrova` lines are parsed without acting by adding `--help`: the parser
// then checks every word up to it (commands, option names, value types and
// choices) and prints the usage of the command the line names, whose
// required options and operands the line must give too. `kestrova-dispatch`
// has no help; its lines run as written on a PATH without any agent CLI, where
// every command ends after its parse without starting anything, and a line
// that does not parse is the one answered with the usage text.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kestrova/base/text.hpp"
#include "readme/readme_text.hpp"
#include "support/harness.hpp"

namespace kestrova::testing {
namespace {

// What `kestrova <command> --help` says the command takes.
struct Usage {
  std::vector<std::string> path;  // the command words after "kestrova"
  struct Option {
    bool value = false;
    bool required = false;
  };
  std::map<std::string, Option> options;
  int operands = 0;
  int required_operands = 0;
  bool needs_subcommand = false;
};

Usage parse_help(const std::string& help) {
  Usage usage;
  const std::vector<std::string> lines = text::splitlines(help);
  std::vector<std::string> tokens = text::split_whitespace(lines.empty() ? "" : lines.front());
  std::size_t i = 2;  // after "usage:" and "kestrova"
  while (i < tokens.size() && tokens[i] != "[-h]") usage.path.push_back(tokens[i++]);
  // Every name of every option, from the options list.
  bool in_options = false;
  for (const std::string& line : lines) {
    if (line == "options:") in_options = true;
    if (!in_options || !text::starts_with(line, "  -")) continue;
    std::string label = text::strip(line);
    if (const std::size_t gap = label.find("  "); gap != std::string::npos) label.resize(gap);
    for (const std::string& form : text::split(label, ", ")) {
      const std::vector<std::string> parts = text::split_whitespace(form);
      if (text::starts_with(parts.front(), "--"))
        usage.options[parts.front()].value = parts.size() > 1;
    }
  }
  // Which options and operands are required, from the usage line.
  for (++i; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (text::starts_with(t, "[")) {
      std::vector<std::string> group = {t};
      while (!text::ends_with(group.back(), "]") && i + 1 < tokens.size())
        group.push_back(tokens[++i]);
      const std::string name = text::strip_chars(group.front(), "[]");
      if (!text::starts_with(name, "-")) ++usage.operands;
    } else if (text::starts_with(t, "--")) {
      usage.options[t].required = true;
      ++i;  // its metavar
    } else if (text::starts_with(t, "{")) {
      usage.needs_subcommand = true;
    } else if (t != "...") {
      ++usage.operands;
      ++usage.required_operands;
    }
  }
  return usage;
}

// Why the `kestrova` line `words` does not parse; empty when it does.
std::string kestrova_problem(const std::vector<std::string>& words, const EnvMap& env) {
  BinaryOptions options;
  options.env = env;
  if (words[1] == "-m") {
    // An entry name: the server, which ends at once on an empty input.
    options.input = "";
    const BinaryResult r = run_binary("kestrova", {words.begin() + 1, words.end()}, options);
    return r.ok() ? "" : "the entry does not start: " + r.err;
  }
  std::vector<std::string> args(words.begin() + 1, words.end());
  args.push_back("--help");
  const BinaryResult r = run_binary("kestrova", args, options);
  if (!r.ok() || !text::starts_with(r.out, "usage: ")) return "not accepted: " + r.err + r.out;
  const Usage usage = parse_help(r.out);
  if (usage.needs_subcommand) return "it names no command of " + text::join(usage.path, " ");
  if (usage.path.size() + 1 > words.size() ||
      !std::equal(usage.path.begin(), usage.path.end(), words.begin() + 1))
    return "the help is for " + text::join(usage.path, " ");
  std::map<std::string, bool> given;
  int operands = 0;
  for (std::size_t i = usage.path.size() + 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!text::starts_with(w, "--")) {
      ++operands;
      continue;
    }
    const std::string name = w.substr(0, w.find('='));
    const auto it = usage.options.find(name);
    if (it == usage.options.end()) return name + " is not the full name of an option";
    given[name] = true;
    if (it->second.value && name == w) ++i;
  }
  for (const auto& [name, option] : usage.options)
    if (option.required && !given.count(name)) return "it lacks the required " + name;
  if (operands < usage.required_operands) return "it lacks a required operand";
  if (operands > usage.operands) return "it gives more operands than the command takes";
  return "";
}

// Why the `kestrova-dispatch` line `words` does not parse; empty when it does.
std::string dispatch_problem(const std::vector<std::string>& words, const EnvMap& env,
                             const stdfs::path& cwd) {
  BinaryOptions options;
  options.env = env;
  options.cwd = cwd;
  const BinaryResult r = run_binary("kestrova-dispatch", {words.begin() + 1, words.end()}, options);
  if (r.timed_out) return "it did not end";
  if (r.err.find("usage: dispatch") != std::string::npos) return "not accepted: " + r.err;
  return "";
}

class ReadmeCommands : public HomeTest {
 protected:
  // No agent CLI on PATH (only the home's empty bin folder), no update check.
  ReadmeCommands()
      : HomeTest(TempHomeOptions{{{"KESTROVA_NO_UPDATE_CHECK", "1"}, {"PATH", std::nullopt}}}) {
    home().set_env("PATH", home().bin_dir().string());
  }

  std::string problem(const std::vector<std::string>& words) {
    if (words.size() < 2) return "no command";
    if (words[0] == "kestrova") return kestrova_problem(words, env());
    return dispatch_problem(words, env(), home().root());
  }
};

// A README line's words, or none when the line is no command of ours.
std::optional<std::vector<std::string>> ours(const std::string& line) {
  std::vector<std::string> words = command_words(line);
  if (words.size() < 2 || (words[0] != "kestrova" && words[0] != "kestrova-dispatch")) {
    return std::nullopt;
  }
  return words;
}

TEST_F(ReadmeCommands, EveryCommandLineParses) {
  const std::string readme = readme_text();
  std::vector<std::pair<std::string, std::vector<std::string>>> lines;
  for (const CodeLine& code : code_lines(readme))
    if (auto words = ours(code.text)) lines.emplace_back("under \"" + code.heading + "\"", *words);
  for (const std::string& span : inline_code(readme))
    if (auto words = ours(span)) lines.emplace_back("inline", *words);
  ASSERT_FALSE(lines.empty());
  for (const auto& [where, words] : lines) {
    const std::string why = problem(words);
    EXPECT_EQ(why, "") << "README line " << where << ": " << text::shlex_join(words);
  }
}

// The check itself: lines the README once held, or might, that do not parse.
TEST_F(ReadmeCommands, TellsALineThatNoLongerParses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"kestrova memory consolidate --project git-0", true},
      {"kestrova memory consolidate", false},  // --project is required
      {"kestrova memory proposals | apply <id> | undo <fact-id>", false},
      {"kestrova memory", false},
      {"kestrova fleet --owner", false},
      {"kestrova fleet --own claude", false},  // a prefix works, but is not written down
      {"kestrova dashboard --no-open --port 8080", true},
      {"kestrova dashboard --port eight", false},
      {"kestrova config onComplete pr --project ~/src/app", true},
      {"kestrova config onComplete pr extra", false},
      {"kestrova setup --mode sometimes", false},
      {"kestrova -m kestrova.server", true},
      {"kestrova-dispatch run auto \"add a test\" --background --worktree --write", true},
      {"kestrova-dispatch run auto \"add a test\" --on-limit later", false},
      {"kestrova-dispatch run auto --bogus \"add a test\"", false},
      {"kestrova-dispatch run --role reviewer", false},
      {"kestrova-dispatch result <job-id>", true},
      {"kestrova-dispatch results <job-id>", false},
  };
  for (const auto& [line, parses] : cases) {
    const std::string why = problem(command_words(line));
    EXPECT_EQ(why.empty(), parses) << line << ": " << why;
  }
}

}  // namespace
}  // namespace kestrova::testing
