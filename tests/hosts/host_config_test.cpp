// Reading host files, backups, the text-level TOML edits and their re-parse
// check, and the guarded replace.
#include "kestrova/hosts/host_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hosts/host_files.hpp"
#include "kestrova/base/errors.hpp"
#include "kestrova/base/regex.hpp"
#include "kestrova/hosts/approval.hpp"
#include "support/harness.hpp"
#include "support/unprivileged.hpp"

namespace kestrova::hosts {
namespace {

using kestrova::testing::read_text;
using kestrova::testing::TempDirectory;
using kestrova::testing::write_text;

TEST(HostConfigRead, ReportsMissingDirectoryAndReadableFiles) {
  TempDirectory dir;
  const ConfigText missing = read_config_text(dir / "nope.toml");
  EXPECT_EQ(missing.text, "");
  EXPECT_FALSE(missing.exists);
  EXPECT_FALSE(missing.error);
  stdfs::create_directories(dir / "d.json");
  const ConfigText directory = read_config_text(dir / "d.json");
  EXPECT_EQ(directory.text, "");
  EXPECT_FALSE(directory.exists);
  EXPECT_TRUE(directory.blocked);
  EXPECT_EQ(read_json_object(dir / "d.json").data, Json::object());
  write_text(dir / "crlf.toml", "a = 1\r\nb = 2\rc = 3\n");
  const ConfigText crlf = read_config_text(dir / "crlf.toml");
  EXPECT_EQ(crlf.text, "a = 1\nb = 2\nc = 3\n");
  EXPECT_EQ(crlf.raw, "a = 1\r\nb = 2\rc = 3\n");
  write_text(dir / "bad.json", "{\"a\": \"\xff\"}");
  const ConfigText bad = read_config_text(dir / "bad.json");
  EXPECT_TRUE(bad.exists);
  EXPECT_FALSE(bad.text);
  EXPECT_EQ(*bad.error,
            "Unable to read " + (dir / "bad.json").string() +
                ": 'utf-8' codec can't decode byte 0xff in position 7: invalid start byte (line 1, "
                "column 8); the file is not valid UTF-8");
  write_text(dir / "bad.toml", "a = 1\nb = \"\xc3(\"\n");
  EXPECT_NE(read_config_text(dir / "bad.toml")
                .error->find("in position 11: invalid continuation "
                             "byte (line 2, column 6)"),
            std::string::npos)
      << *read_config_text(dir / "bad.toml").error;
  EXPECT_EQ(read_json_object(dir / "bad.json").error, bad.error);
}

TEST(HostConfigRead, UnreadableFileIsNeverMissing) {
  if (::geteuid() == 0) return kestrova::testing::rerun_as_unprivileged_user();
  TempDirectory dir;
  write_text(dir / "x.json", "{}");
  ::chmod((dir / "x.json").c_str(), 0);
  const ConfigText read = read_config_text(dir / "x.json");
  EXPECT_TRUE(read.exists);
  EXPECT_TRUE(text::starts_with(*read.error,
                                "Unable to read " + (dir / "x.json").string() + ": [Errno 13]"));
}

TEST(HostConfigRead, JsonObjectMessages) {
  TempDirectory dir;
  const stdfs::path p = dir / "c.json";
  struct Case {
    const char* content;
    const char* error;  // prefix; empty: an object
  } cases[] = {
      {"", "Invalid JSON at "},     {"  \n", "Invalid JSON at "},
      {"[1]", "Configuration at "}, {"{\"a\": 1,}", "Invalid JSON at "},
      {"{\"a\": 1, \"a\": 2}", ""},
  };
  for (const Case& c : cases) {
    write_text(p, c.content);
    const JsonObjectRead read = read_json_object(p);
    if (std::string(c.error).empty()) {
      EXPECT_EQ(read.data, Json::parse(R"({"a": 2})"));
      EXPECT_EQ(read.original_text, c.content);
    } else {
      ASSERT_TRUE(read.error) << c.content;
      EXPECT_TRUE(text::starts_with(*read.error, c.error + p.string())) << *read.error;
      EXPECT_FALSE(read.data);
    }
  }
}

// A UTF-8 byte-order mark, which Claude Code, OpenCode and Codex accept in
// their files: read past, and kept by every write, line ends too.
TEST(HostConfigRead, AByteOrderMarkIsReadPastAndKeptOnWrite) {
  TempDirectory dir;
  struct Case {
    const char* name;
    const char* raw;
    const char* edited;  // what a writer makes of the text after the mark
    const char* want;
  } cases[] = {
      {"c.json", "\xEF\xBB\xBF{\"a\": 2}\n", "{\"a\": 3}\n", "\xEF\xBB\xBF{\"a\": 3}\n"},
      {"c.toml",
       "\xEF\xBB\xBF"
       "a = 1\r\n",
       "a = 1\r\nb = 2\n",
       "\xEF\xBB\xBF"
       "a = 1\r\nb = 2\r\n"},
  };
  for (const Case& c : cases) {
    const stdfs::path file = write_text(dir / c.name, c.raw);
    const ConfigText read = read_config_text(file);
    EXPECT_TRUE(read.bom) << c.name;
    EXPECT_EQ(read.raw, c.raw) << c.name;
    EXPECT_FALSE(text::starts_with(*read.text, "\xEF\xBB\xBF")) << c.name;
    EXPECT_FALSE(text::starts_with(editable_text(read), "\xEF\xBB\xBF")) << c.name;
    EXPECT_EQ(commit_host_file(read, file, c.edited, false).kind, CommitOutcome::Kind::written);
    EXPECT_EQ(read_text(file), c.want) << c.name;
    forget_run_state();
  }
  write_text(dir / "c.json", "\xEF\xBB\xBF{\"a\": 2}");
  EXPECT_EQ(read_json_object(dir / "c.json").data, Json::parse(R"({"a": 2})"));
  EXPECT_TRUE(parse_toml_object(editable_text(read_config_text(dir / "c.toml"))).parsed);
}

// A folder this user may not write in: the refusal names the host file, not
// the temporary file a write makes beside it.
TEST(HostConfigCommit, AFolderWithoutWritePermissionIsSaidOfTheHostFile) {
  if (::geteuid() == 0) return kestrova::testing::rerun_as_unprivileged_user();
  TempDirectory dir;
  const stdfs::path file = write_text(dir / "host/settings.json", "{}\n");
  ::chmod((dir / "host").c_str(), 0555);
  const ConfigText before = read_config_text(file);
  const CommitOutcome out = commit_host_file(before, file, "{\"a\": 1}\n", false);
  ::chmod((dir / "host").c_str(), 0755);
  EXPECT_EQ(out.kind, CommitOutcome::Kind::refused);
  EXPECT_EQ(out.error, "cannot write " + file.string() + ": " + std::strerror(EACCES) +
                           " (setup writes it by a new file in " + (dir / "host").string() +
                           ", which must be writable for this user); " + file.string() +
                           " was not changed");
  EXPECT_EQ(read_text(file), "{}\n");
  ::chmod((dir / "host").c_str(), 0555);
  EXPECT_THROW(
      {
        try {
          begin_host_file_run({file});
          (void)back_up_host_file(file);
        } catch (const OsError& e) {
          EXPECT_EQ(std::string(e.what()).find(".tmp"), std::string::npos) << e.what();
          EXPECT_NE(std::string(e.what()).find("cannot write " + file.string()), std::string::npos)
              << e.what();
          throw;
        }
      },
      OsError);
  ::chmod((dir / "host").c_str(), 0755);
  forget_run_state();
}

TEST(HostConfigToml, ParsesStrictlyAndRefusesDefinitionsTwice) {
  EXPECT_EQ(parse_toml_object("").parsed, Json::object());
  EXPECT_EQ(parse_toml_object("a = 1\n[t]\nb = \"x\"\nd = 1979-05-27\n").parsed,
            Json::parse(R"({"a": 1, "t": {"b": "x", "d": "1979-05-27"}})"));
  // The re-parse check relies on the reader refusing every second definition.
  for (const char* doubled : {"a = 1\na = 2\n", "[t]\n[t]\n", "[t]\nx.y = 1\n[t.x]\n",
                              "t = { a = 1 }\n[t]\n", "[t]\na = 1\n[[t]]\n", "a.b = 1\na = 2\n"}) {
    const TomlObject parsed = parse_toml_object(doubled, stdfs::path("/h/c.toml"));
    ASSERT_TRUE(parsed.error) << doubled;
    EXPECT_TRUE(text::starts_with(*parsed.error, "Invalid TOML at /h/c.toml: ")) << *parsed.error;
  }
  EXPECT_TRUE(text::starts_with(*parse_toml_object("= 1").error, "Invalid TOML: "));
  EXPECT_TRUE(parse_toml_object("\xEF\xBB\xBF"
                                "a = 1")
                  .error);
}

TEST(HostConfigToml, SectionBoundsFindTheExactHeader) {
  const auto bounds = toml_section_bounds("[a]\nx = 1\n\n[b] # c\ny = 2\n[a]\n", "a");
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->start, 0u);
  EXPECT_EQ(bounds->end, 3u);  // a header with a trailing comment ends the table
  EXPECT_FALSE(toml_section_bounds("[b] # c\n", "b"));
  EXPECT_FALSE(toml_section_bounds("[ a ]\n[[a]]\n", "a"));
  const auto last = toml_section_bounds("x = 1\n[a]", "a");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->start, 1u);
  EXPECT_EQ(last->end, 2u);
  EXPECT_EQ(split_lines_keepends("a\r\nb\rc\vd\xe2\x80\xa8"
                                 "e"),
            (std::vector<std::string>{"a\r\n", "b\r", "c\v", "d\xe2\x80\xa8", "e"}));
}

TEST(HostConfigToml, UpsertCases) {
  struct Case {
    const char* text;
    const char* want;
    bool changed;
  } cases[] = {
      {"", "\n[s]\nk = \"v\"\n", true},
      {"a = 1", "a = 1\n\n[s]\nk = \"v\"\n", true},
      {"[s]\nk = \"v\"\n", "[s]\nk = \"v\"\n", false},
      {"[s]\n  k=\"old\"\n", "[s]\n  k = \"v\"\n", true},
      {"[s]\nk = \"old\" # why\n", "[s]\nk = \"v\" # why\n", true},
      {"[s]\nk = \"a # not a comment\"  # real\n", "[s]\nk = \"v\"  # real\n", true},
      {"[s]\nk = 'it''s' #c\n", "[s]\nk = \"v\" #c\n", true},
      {"[s]\nk = \"v\" # same\n", "[s]\nk = \"v\" # same\n", false},
      {"[s]\n# k = 1\nkey = 1\n\"k\" = 2\n\n[t]\n",
       "[s]\n# k = 1\nkey = 1\n\"k\" = 2\n\nk = \"v\"\n[t]\n", true},
      {"[s]\nx = 1", "[s]\nx = 1\nk = \"v\"\n", true},
      {"[s]\r\nx = 1\r\n", "[s]\r\nx = 1\r\nk = \"v\"\r\n", true},
      {"[s]\r\nk = 1\r\n", "[s]\r\nk = \"v\"\r\n", true},
  };
  for (const Case& c : cases) {
    const TomlEdit edit = upsert_toml_key(c.text, "s", "k", "v");
    EXPECT_EQ(edit.text, c.want) << c.text;
    EXPECT_EQ(edit.changed, c.changed) << c.text;
  }
}

TEST(HostConfigToml, RemovesOneAssignmentLine) {
  struct Case {
    const char* text;
    const char* want;
    bool changed;
  } cases[] = {
      {"[s]\nk = 1\nx = 2\n", "[s]\nx = 2\n", true},
      {"[s]\r\nx = 2\r\n  k = \"a\" # old\r\n[t]\r\nk = 3\r\n", "[s]\r\nx = 2\r\n[t]\r\nk = 3\r\n",
       true},
      {"[t]\nk = 1\n", "[t]\nk = 1\n", false},
      {"[s]\nkey = 1\n", "[s]\nkey = 1\n", false},
  };
  for (const Case& c : cases) {
    const TomlEdit edit = remove_toml_key(c.text, "s", "k");
    EXPECT_EQ(edit.text, c.want) << c.text;
    EXPECT_EQ(edit.changed, c.changed) << c.text;
  }
}

// A writer's text takes the file's line ends only when every line of the
// file ends in CRLF; a file of mixed or lone-CR ends is edited as it was read.
TEST(HostConfigLineEnds, AFileWrittenWithCrlfStaysCrlf) {
  struct Case {
    const char* raw;
    const char* text;
    const char* want;
  } cases[] = {
      {"a\r\nb\r\n", "a\nb\nc\n", "a\r\nb\r\nc\r\n"},
      {"a\r\nb", "a\r\nb\nc", "a\r\nb\r\nc"},
      {"a\nb\n", "a\nb\nc\n", "a\nb\nc\n"},
      {"a\r\nb\n", "a\nb\nc\n", "a\nb\nc\n"},
      {"a\r\nb\rc\r\n", "a\nb\nc\n", "a\nb\nc\n"},
      {"", "a\n", "a\n"},
      {"{}", "{\n}\n", "{\n}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(with_line_ends_of(c.raw, c.text), c.want) << c.raw;
  TempDirectory dir;
  write_text(dir / "crlf.toml", "a = 1\r\n");
  write_text(dir / "cr.toml", "a = 1\rb = 2\n");
  EXPECT_EQ(editable_text(read_config_text(dir / "crlf.toml")), "a = 1\r\n");
  EXPECT_EQ(editable_text(read_config_text(dir / "cr.toml")), "a = 1\nb = 2\n");
  EXPECT_EQ(editable_text(read_config_text(dir / "none.toml")), "");
}

TEST(HostConfigToml, UnsafeEditMessages) {
  const stdfs::path p("/h/c.toml");
  EXPECT_FALSE(unsafe_toml_edit("a = 1\n", p, [](const Json&) { return true; }));
  EXPECT_EQ(unsafe_toml_edit("a = 1\n", p, [](const Json&) { return false; }),
            "/h/c.toml: the checkpoint rule could not be added safely");
  const auto refusal = unsafe_toml_edit("a = 1\na = 2\n", p, [](const Json&) { return true; });
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(
      text::starts_with(*refusal,
                        "/h/c.toml: the checkpoint rule could not be added safely (Invalid TOML "
                        "at /h/c.toml: "));
  EXPECT_TRUE(text::ends_with(*refusal, ")"));
}

TEST(HostConfigBackup, NamedAfterTheFileAndHoldingItsBytes) {
  TempDirectory dir;
  const stdfs::path toml = write_text(dir / "config.toml", "a\r\n");
  const std::string backup = write_backup(toml, "a\r\n");
  EXPECT_TRUE(regex::Regex(R"(^config\.\d{8}-\d{6}\.[0-9a-f]{6}\.toml\.bak\z)")
                  .search(stdfs::path(backup).filename().string()))
      << backup;
  EXPECT_EQ(read_text(backup), "a\r\n");
  EXPECT_EQ(testing::mode_of(backup), 0600u);
  const std::string plain = write_backup(dir / "hooks", "x");
  EXPECT_TRUE(regex::Regex(R"(^hooks\.\d{8}-\d{6}\.[0-9a-f]{6}\.bak\z)")
                  .search(stdfs::path(plain).filename().string()));
  const std::string dotted = write_backup(dir / ".rc", "x");
  EXPECT_TRUE(text::starts_with(stdfs::path(dotted).filename().string(), ".rc."));
}

TEST(HostConfigCommit, AFolderThatCannotBeMadeRefusesTheFileInsteadOfFailingTheRun) {
  TempDirectory dir;
  write_text(dir / "in-the-way", "a file where the host's folder should be");
  ConfigText before;
  before.text = "";
  const stdfs::path file = dir / "in-the-way/settings.json";
  const CommitOutcome out = commit_host_file(before, file, "{}", false);
  EXPECT_EQ(out.kind, CommitOutcome::Kind::refused);
  EXPECT_TRUE(text::ends_with(out.error, "; nothing was written")) << out.error;
  EXPECT_EQ(read_text(dir / "in-the-way"), "a file where the host's folder should be");
}

// The names in the folder of `file`, sorted.
std::vector<std::string> entries_beside(const stdfs::path& file) {
  std::vector<std::string> out;
  for (const auto& entry : stdfs::directory_iterator(file.parent_path()))
    out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class HostReplace : public kestrova::testing::HomeTest {
 protected:
  void TearDown() override {
    set_replace_seam({});
    forget_run_state();
  }
};

// Another writer replaces the file after the last look at it, just before
// the swap: the swap takes its file out and gives it back.
TEST_F(HostReplace, LeavesAFileThatChangedMeanwhileToTheOtherWriter) {
  const stdfs::path home = this->home().user_home();
  const stdfs::path file = write_text(home / ".claude/settings.json", "{}");
  set_replace_seam(
      {[&](const stdfs::path& target) { write_text(target, "{\"theirs\": true}"); }, 0});
  const Json result = write_checkpoint_approval("claude", {home});
  EXPECT_EQ(result["action"], "error");
  EXPECT_EQ(result["detail"], file.string() + " changed while it was being edited; run again");
  EXPECT_EQ(read_text(file), "{\"theirs\": true}");
  EXPECT_TRUE(testing::backups_of(file).empty());
  EXPECT_EQ(entries_beside(file), (std::vector<std::string>{"settings.json"}));
}

// The same, but giving the other writer's file back fails: no text is
// deleted, and the row names where each one is.
TEST_F(HostReplace, WhenTheOtherWritersFileCannotBePutBackBothTextsAreKept) {
  const stdfs::path home = this->home().user_home();
  const stdfs::path file = write_text(home / ".claude/settings.json", "{\"mine\": 1}");
  set_replace_seam(
      {[&](const stdfs::path& target) { write_text(target, "{\"theirs\": true}"); }, EIO});
  const Json result = write_checkpoint_approval("claude", {home});
  EXPECT_EQ(result["action"], "error");
  const std::string detail = result["detail"].get<std::string>();
  const std::vector<std::string> beside = entries_beside(file);
  ASSERT_EQ(beside.size(), 3u) << detail;  // the file, its backup and the other text
  const auto theirs = std::find_if(beside.begin(), beside.end(), [](const std::string& name) {
    return text::ends_with(name, ".theirs");
  });
  ASSERT_NE(theirs, beside.end());
  const stdfs::path kept = file.parent_path() / *theirs;
  EXPECT_EQ(read_text(kept), "{\"theirs\": true}");
  EXPECT_EQ(Json::parse(read_text(file))["permissions"]["allow"],
            Json::array({"mcp__kestrova__session"}));
  const auto backups = testing::backups_of(file);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_text(backups[0]), "{\"mine\": 1}");
  EXPECT_EQ(detail, file.string() +
                        " changed while it was being edited, and putting the other writer's "
                        "version back failed (" +
                        std::strerror(EIO) + "): " + file.string() +
                        " now holds setup's version and the other is kept in " + kept.string() +
                        "; the file from before setup is in " + backups[0].string() +
                        "; keep the one you want");
}

TEST_F(HostReplace, EditsALinkedFileAtItsTarget) {
  const stdfs::path home = this->home().user_home();
  const stdfs::path real = write_text(home / "dotfiles/grok.toml", "model = \"g\"\n");
  stdfs::create_directories(home / ".grok");
  stdfs::create_symlink(real, home / ".grok/config.toml");
  const Json result = write_checkpoint_approval("grok", {home});
  EXPECT_EQ(result["action"], "configured");
  EXPECT_TRUE(stdfs::is_symlink(home / ".grok/config.toml"));
  EXPECT_TRUE(text::starts_with(read_text(real), "model = \"g\"\n\n[permission]\n"));
  EXPECT_EQ(stdfs::path(result["backup"].get<std::string>()).parent_path(), real.parent_path());
  EXPECT_EQ(read_text(result["backup"].get<std::string>()), "model = \"g\"\n");
}

TEST_F(HostReplace, KeepsTheFileAsItIsInKind) {
  const stdfs::path dir = this->home().user_home() / "kinds";
  // A read-only file keeps its mode.
  const stdfs::path readonly = write_text(dir / "ro.json", "{}");
  ::chmod(readonly.c_str(), 0444);
  EXPECT_EQ(commit_host_file(read_config_text(readonly), readonly, "{\"a\": 1}\n", false).kind,
            CommitOutcome::Kind::written);
  EXPECT_EQ(read_text(readonly), "{\"a\": 1}\n");
  EXPECT_EQ(testing::mode_of(readonly), 0444u);
  // A link that points at nothing is refused, not replaced by a file.
  const stdfs::path dangling = dir / "dangling.json";
  stdfs::create_symlink(dir / "gone/settings.json", dangling);
  const ConfigText dangling_read = read_config_text(dangling);
  EXPECT_TRUE(dangling_read.dangling);
  const CommitOutcome refused = commit_host_file(dangling_read, dangling, "{}\n", false);
  EXPECT_EQ(refused.kind, CommitOutcome::Kind::refused);
  EXPECT_EQ(refused.error, dangling.string() + " is a symbolic link to " +
                               (dir / "gone/settings.json").string() +
                               ", which does not exist; nothing was written");
  EXPECT_TRUE(stdfs::is_symlink(dangling));
  EXPECT_FALSE(stdfs::exists(dir / "gone"));
  // A dry run refuses it too, instead of promising a write.
  EXPECT_EQ(commit_host_file(dangling_read, dangling, "{}\n", true).kind,
            CommitOutcome::Kind::refused);
  // A hard-linked file is refused: a replace would split it from its twin.
  const stdfs::path linked = write_text(dir / "linked.json", "{}");
  stdfs::create_hard_link(linked, dir / "twin.json");
  const CommitOutcome split =
      commit_host_file(read_config_text(linked), linked, "{\"a\": 1}", false);
  EXPECT_EQ(split.kind, CommitOutcome::Kind::refused);
  EXPECT_EQ(split.error, linked.string() +
                             " has other hard links, which a replaced file would no longer share; "
                             "nothing was written");
  EXPECT_EQ(stdfs::hard_link_count(linked), 2u);
  EXPECT_EQ(read_text(dir / "twin.json"), "{}");
  EXPECT_TRUE(testing::backups_of(linked).empty());
}

TEST_F(HostReplace, AFileThatWouldNotChangeIsNotWrittenAgain) {
  const stdfs::path file = write_text(this->home().user_home() / "same.json", "{}\n");
  const auto inode = [&] {
    struct stat st {};
    ::stat(file.c_str(), &st);
    return st.st_ino;
  };
  const auto before = inode();
  const CommitOutcome out = commit_host_file(read_config_text(file), file, "{}\n", false);
  EXPECT_EQ(out.kind, CommitOutcome::Kind::written);
  EXPECT_FALSE(out.backup);
  EXPECT_EQ(inode(), before);
  EXPECT_TRUE(testing::backups_of(file).empty());
}

TEST_F(HostReplace, BacksUpOnlyWhatTheUserHadBeforeTheRunAndOnce) {
  const stdfs::path home = this->home().user_home();
  const stdfs::path users = write_text(home / "users.json", "{\"mine\": 1}");
  const stdfs::path fresh = home / "fresh.json";
  const stdfs::path by_host = home / "by-host.json";
  begin_host_file_run({users, fresh, by_host});
  // A host's own command creates a file during the run.
  write_text(by_host, "{\"host\": 1}");
  for (int i = 0; i < 3; ++i)
    for (const stdfs::path& file : {users, fresh, by_host})
      EXPECT_EQ(commit_host_file(read_config_text(file), file,
                                 "{\"edit\": " + std::to_string(i) + "}", false)
                    .kind,
                CommitOutcome::Kind::written);
  const auto saved = testing::backups_of(users);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(read_text(saved[0]), "{\"mine\": 1}");
  EXPECT_TRUE(testing::backups_of(fresh).empty());
  EXPECT_TRUE(testing::backups_of(by_host).empty());
  // Outside a run's record, a file this process wrote itself is not saved
  // again; one that someone else changed since is.
  forget_run_state();
  const stdfs::path other = write_text(home / "other.json", "{\"o\": 1}");
  commit_host_file(read_config_text(other), other, "{\"o\": 2}", false);
  commit_host_file(read_config_text(other), other, "{\"o\": 3}", false);
  EXPECT_EQ(testing::backups_of(other).size(), 1u);
  write_text(other, "{\"o\": \"theirs\"}");
  commit_host_file(read_config_text(other), other, "{\"o\": 4}", false);
  EXPECT_EQ(testing::backups_of(other).size(), 2u);
}

}  // namespace
}  // namespace kestrova::hosts
