// The README's undo steps, followed as written on a fresh home where the
// program was installed, set up with every host, and ran a job that kept its
// worktree: afterwards nothing of Kestrova is left in the home, in the
// repository or in the hosts.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hosts/fake_agents.hpp"
#include "kestrova/base/process.hpp"
#include "kestrova/base/text.hpp"
#include "readme/readme_text.hpp"
#include "support/harness.hpp"

namespace kestrova::testing {
namespace {

const char* const kUndoSection = "What `kestrova setup` does, and how to undo it";

// The lines of the undo section's code block that holds `marker`, in order.
std::vector<std::string> undo_block(const std::string& marker) {
  const std::vector<CodeLine> lines = code_lines(readme_text());
  int block = 0;
  for (const CodeLine& line : lines)
    if (line.section == kUndoSection && line.text.find(marker) != std::string::npos)
      block = line.block;
  std::vector<std::string> out;
  for (const CodeLine& line : lines)
    if (line.block == block && block != 0) out.push_back(line.text);
  EXPECT_FALSE(out.empty()) << "no code block with " << marker << " under " << kUndoSection;
  return out;
}

// Every path below `dir`, relative to it, except inside `skip` (relative too).
std::set<std::string> tree(const stdfs::path& dir, const std::string& skip) {
  std::set<std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::end(it); ++it) {
    const std::string rel = stdfs::relative(it->path(), dir).string();
    if (rel == skip) {
      it.disable_recursion_pending();
      continue;
    }
    out.insert(rel);
  }
  return out;
}

bool names_kestrova(std::string_view s) {
  return text::lower(s).find("kestrova") != std::string::npos;
}

class UndoSetup : public HomeTest {
 protected:
  // A user's own environment: no home moved, ~/.local/bin on PATH after the
  // host CLIs' folder.
  UndoSetup()
      : HomeTest(TempHomeOptions{{{"KESTROVA_HOME", std::nullopt},
                                  {"AGENT_DISPATCH_HOME", std::nullopt},
                                  {"KESTROVA_NO_UPDATE_CHECK", "1"}}}) {
    home().set_env("PATH",
                   home().bin_dir().string() + ":" + local_bin().string() + ":/usr/bin:/bin");
  }

  stdfs::path user() { return home().user_home(); }
  stdfs::path local_bin() { return home().user_home() / ".local/bin"; }

  // Runs `line` with /bin/sh as the user would type it, in `cwd`.
  BinaryResult sh(const std::string& line, const stdfs::path& cwd) {
    BinaryOptions options;
    options.env = env();
    options.cwd = cwd;
    return run_as("/bin/sh", "sh", {"-c", line}, options);
  }

  // The host CLIs with an `mcp` command; each remembers its entry beside its
  // script until `mcp remove`. The Codex one also does a job's work.
  void add_hosts() {
    for (const char* name : {"claude", "agy", "grok", "gemini"}) add_agent_cli(fakes_, name);
    fakes_.write("codex",
                 "case \"$1 $2\" in\n"
                 "  'mcp list') [ -f \"$0.added\" ] && echo '[{\"name\": \"kestrova\"}]' || "
                 "echo '[]'; exit 0;;\n"
                 "  'mcp add') touch \"$0.added\"; exit 0;;\n"
                 "  'mcp remove') rm -f \"$0.added\"; exit 0;;\n"
                 "  'mcp --help') exit 0;;\n"
                 "  'exec --skip-git-repo-check') cat >/dev/null; echo test > parser_test.txt; "
                 "echo 'Added a test'; exit 0;;\n"
                 "esac\n"
                 "[ \"$1\" = --version ] && { echo 'codex-cli 1.0.0'; exit 0; }\n"
                 "exit 1\n");
    // The two hosts whose entry lives in a file of their own.
    fakes_.write("cursor-agent", "exit 0\n");
    fakes_.write("opencode", "exit 0\n");
  }

  FakeCli fakes_;
};

TEST_F(UndoSetup, LeavesNothingOfKestrova) {
  GitRepo repo(user() / "proj");
  repo.commit("first", {{"README.md", "a project\n"}});
  const std::set<std::string> before = tree(user(), "proj/.git");
  add_hosts();

  // The install and setup, as the README's road has them.
  process::RunOptions install_options;
  install_options.timeout = std::chrono::seconds(240);
  const process::RunResult installed =
      process::run({KESTROVA_CMAKE_COMMAND, "--install", KESTROVA_BUILD_DIR, "--prefix",
                    (user() / ".local").string(), "--strip"},
                   install_options);
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  const BinaryResult setup = sh("kestrova setup", user());
  ASSERT_TRUE(setup.ok()) << setup;
  const BinaryResult job = sh(
      "kestrova-dispatch run codex \"add a test for the parser\" --worktree --write", repo.path());
  ASSERT_TRUE(job.ok()) << job;
  std::string branches = repo.git({"branch", "--list", "agent/*", "--format=%(refname:short)"});
  ASSERT_FALSE(branches.empty()) << job;
  ASSERT_TRUE(stdfs::exists(user() / ".kestrova-wt")) << job;

  // 1. The hosts' own remove commands.
  for (const std::string& line : undo_block("mcp remove")) {
    const BinaryResult r = sh(line, user());
    EXPECT_TRUE(r.ok()) << r;
  }
  // 2. The host files: those setup created go, the others come back from
  // their oldest copy (or go when that copy is setup's own), then the copies go.
  for (const std::string& line : text::splitlines(setup.out)) {
    const std::string prefix = "  created  ";
    if (!text::starts_with(line, prefix)) continue;
    const std::string path = line.substr(prefix.size(), line.find(" (") - prefix.size());
    EXPECT_TRUE(stdfs::remove(path)) << path;
  }
  std::map<std::string, std::vector<stdfs::path>> copies;
  for (const auto& entry : stdfs::recursive_directory_iterator(user())) {
    const std::string name = entry.path().filename().string();
    if (!text::ends_with(name, ".bak")) continue;
    const std::string of = name.substr(0, name.find('.', name.find('.') + 1));
    copies[(entry.path().parent_path() / of).string()].push_back(entry.path());
  }
  for (auto& [file, baks] : copies) {
    std::sort(baks.begin(), baks.end());  // the UTC time in the name orders them
    const std::string oldest = read_text(baks.front());
    if (names_kestrova(oldest)) {
      stdfs::remove(file);
    } else {
      write_text(file, oldest);
    }
    for (const stdfs::path& bak : baks) stdfs::remove(bak);
  }
  // 3. The jobs' worktrees and branches, once for each job.
  for (const std::string& line : undo_block("git worktree")) {
    if (line.find("<job-id>") == std::string::npos) {
      const BinaryResult r = sh(line, repo.path());
      EXPECT_TRUE(r.ok()) << r;
      continue;
    }
    for (const std::string& branch : text::splitlines(branches)) {
      const std::string id = branch.substr(std::string("agent/").size());
      const BinaryResult r = sh(text::replace_all(line, "<job-id>", id), repo.path());
      EXPECT_TRUE(r.ok()) << r;
    }
  }
  // 4. The program and its data.
  for (const std::string& line : undo_block("rm -r ~/.kestrova")) {
    const BinaryResult r = sh(line, user());
    EXPECT_TRUE(r.ok()) << r;
  }

  // Nothing in the home names Kestrova, by name or in a file, and no file is
  // left that was not there before (folders the hosts keep their files in
  // may stay, empty).
  for (const std::string& rel : tree(user(), "proj/.git")) {
    EXPECT_FALSE(names_kestrova(rel)) << rel;
    const stdfs::path path = user() / rel;
    if (!stdfs::is_directory(path)) {
      EXPECT_TRUE(before.count(rel)) << rel << " was not there before";
      EXPECT_FALSE(names_kestrova(read_text(path))) << rel;
    }
  }
  // The repository holds only its own work tree and branch.
  EXPECT_EQ(repo.worktrees().size(), 1u);
  EXPECT_EQ(repo.git({"for-each-ref", "--format=%(refname)"}), "refs/heads/main");
  EXPECT_FALSE(stdfs::exists(repo.path() / ".git/worktrees"));
  // The hosts hold no entry.
  for (const auto& entry : stdfs::directory_iterator(home().bin_dir()))
    EXPECT_FALSE(text::ends_with(entry.path().string(), ".added")) << entry.path();
}

}  // namespace
}  // namespace kestrova::testing
