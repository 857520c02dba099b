#include "kestrova/storage/state.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/storage/jsonl.hpp"
#include "support/file_mode.hpp"
#include "support/forked.hpp"
#include "support/temp_home.hpp"
#include "support/unprivileged.hpp"

namespace kestrova::storage {
namespace {

namespace stdfs = std::filesystem;
using json::Json;
using kestrova::testing::read_text;
using kestrova::testing::write_text;

using kestrova::testing::mode_of;

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

class StateTest : public kestrova::testing::HomeTest {
 protected:
  const stdfs::path& state_file() { return home().settings().state_file; }
};

TEST_F(StateTest, AMissingFileGivesANewStateThatIsSaved) {
  Json state = load_state();
  EXPECT_EQ(keys_of(state),
            (std::vector<std::string>{"active_project", "active_branch", "last_updated_by",
                                      "timestamp", "custom_names", "agents_focus"}));
  EXPECT_EQ(state["active_project"], "unknown");
  EXPECT_TRUE(state["last_updated_by"].is_null());
  std::string text = read_text(state_file());
  EXPECT_EQ(text, state_text(state));
  EXPECT_EQ(text.substr(0, 31), "{\n  \"active_project\": \"unknown\"");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(mode_of(state_file()), 0600u);
}

// Readers of this process share one state while the file keeps its bytes;
// any change, here or in another process, gives the next reader a new one.
TEST_F(StateTest, ASharedReadIsOneStateWhileTheFileKeepsItsBytes) {
  locked_state([](Json& s) { s["current_focus"] = "one"; });
  const std::shared_ptr<const Json> first = read_state_shared();
  EXPECT_EQ(read_state_shared(), first);
  EXPECT_EQ(*first, read_state());
  kestrova::testing::Forked writer([] {
    locked_state([](Json& s) { s["current_focus"] = "two"; });
    return 0;
  });
  ASSERT_EQ(writer.wait(), 0);
  const std::shared_ptr<const Json> second = read_state_shared();
  EXPECT_NE(second, first);
  EXPECT_EQ((*second)["current_focus"], "two");
  EXPECT_EQ((*first)["current_focus"], "one");
  EXPECT_EQ(*second, read_state());
  // A file not in the state's own form is still brought to it by a read.
  write_text(state_file(), "{\"current_focus\": \"three\"}");
  const std::shared_ptr<const Json> third = read_state_shared();
  EXPECT_EQ((*third)["current_focus"], "three");
  EXPECT_EQ(read_text(state_file()), state_text(*third));
  EXPECT_EQ(*read_state_shared(), *third);
}

TEST_F(StateTest, ContentThatIsNoStateGivesANewOneAndIsReplacedOnlyByAScope) {
  for (const char* damaged : {"[1, 2]", "not json", "\xEF\xBB\xBF{}", "\"text\"", "null"}) {
    write_text(state_file(), damaged);
    EXPECT_EQ(load_state()["active_project"], "unknown") << damaged;
    EXPECT_EQ(read_text(state_file()), damaged);
    locked_state([](Json& s) { s["current_focus"] = "x"; });
    Json saved = json::parse(read_text(state_file()));
    EXPECT_EQ(saved["active_project"], "unknown");
    EXPECT_EQ(saved["current_focus"], "x");
  }
}

TEST_F(StateTest, MissingMapsAreAppendedAndNothingElseIsAdded) {
  write_text(state_file(), "{\"active_project\": \"p\", \"extra\": [1]}");
  Json state = load_state();
  EXPECT_EQ(keys_of(state),
            (std::vector<std::string>{"active_project", "extra", "agents_focus", "custom_names"}));
}

TEST_F(StateTest, AReadErrorFailsTheScopeAndNeverReplacesTheState) {
  // A directory (EISDIR) or a link loop (ELOOP) in place of the file: a read
  // that fails must not hand out a blank state that the scope would then save.
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> make;
  };
  for (const Case& c :
       {Case{"directory", [](const stdfs::path& p) { stdfs::create_directory(p); }},
        Case{"link loop", [](const stdfs::path& p) { stdfs::create_symlink(p, p); }}}) {
    stdfs::remove_all(state_file());
    c.make(state_file());
    bool ran = false;
    EXPECT_THROW(locked_state([&](Json&) { ran = true; }), OsError) << c.name;
    EXPECT_FALSE(ran) << c.name;
    EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(state_file())) ||
                stdfs::is_symlink(stdfs::symlink_status(state_file())))
        << c.name;
    EXPECT_NO_THROW(file_lock(kStateLock, 0.1)) << c.name;  // the lock is free again
  }
}

TEST_F(StateTest, BytesThatAreNotUtf8FailWithTheDecodingErrorAndLeaveTheFile) {
  write_text(state_file(), "{\"a\": \"\xff\"}");
  EXPECT_THROW(locked_state([](Json&) {}), DecodeError);
  EXPECT_EQ(read_text(state_file()), "{\"a\": \"\xff\"}");
  EXPECT_NO_THROW(file_lock(kStateLock, 0.1));
}

TEST_F(StateTest, AFailingHolderSavesNothingAndAnIdleOneRewritesTheSame) {
  locked_state([](Json& s) { s["active_project"] = "kept"; });
  std::string before = read_text(state_file());
  EXPECT_THROW(locked_state([](Json& s) {
                 s["active_project"] = "lost";
                 throw RuntimeError("holder failed");
               }),
               RuntimeError);
  EXPECT_EQ(read_text(state_file()), before);
  locked_state([](Json&) {});
  EXPECT_EQ(read_text(state_file()), before);
}

TEST_F(StateTest, ScopesInManyProcessesLoseNoUpdate) {
  auto statuses = testing::run_all(4, [](int) {
    for (int i = 0; i < 25; ++i) {
      locked_state([](Json& s) { s["n"] = s.value("n", 0) + 1; });
    }
    return 0;
  });
  for (int s : statuses) EXPECT_EQ(s, 0);
  EXPECT_EQ(load_state()["n"], 100);
}

// What a stat of the file shows of a write: a rename gives a new inode, and
// any write moves the ctime.
struct FileIdentity {
  ino_t inode;
  std::int64_t mtime_ns, ctime_ns;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity identity_of(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

TEST_F(StateTest, AReadWritesOnlyAFileThatIsNotYetInItsOwnForm) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
  };
  const std::string own = state_text(json::parse(
      R"({"active_project": "p", "custom_names": {}, "agents_focus": {"a": {"focus": "é"}}})"));
  for (const Case& c : {Case{"missing", std::nullopt},
                        Case{"lacking its maps", std::string(R"({"active_project": "p"})")},
                        Case{"compact", std::string(R"({"active_project":"p","custom_names":{},)"
                                                    R"("agents_focus":{}})")},
                        Case{"escaped", std::string(R"({"x": "\u00e9"})")},
                        Case{"damaged", std::string("{not json")}, Case{"own form", own}}) {
    SCOPED_TRACE(c.name);
    stdfs::remove(state_file());
    if (c.before) {
      write_text(state_file(), *c.before);
      stdfs::permissions(state_file(), stdfs::perms::owner_read | stdfs::perms::owner_write);
    }
    const bool in_own_form = c.before == own;
    std::optional<FileIdentity> was;
    if (c.before) was = identity_of(state_file());
    const Json state = read_state();
    const std::string after = read_text(state_file());
    EXPECT_EQ(after, state_text(state));
    // A write is a rename, so the inode tells whether one happened.
    if (was) {
      EXPECT_EQ(identity_of(state_file()) == *was, in_own_form);
    }
    const FileIdentity written = identity_of(state_file());
    EXPECT_EQ(read_state(), state);
    EXPECT_TRUE(identity_of(state_file()) == written);
    EXPECT_EQ(read_text(state_file()), after);
    EXPECT_TRUE(locked_state([](Json& s) { return s; }) == state);
    EXPECT_TRUE(identity_of(state_file()) == written);
    EXPECT_EQ(mode_of(state_file()), 0600u);
  }
  // A file left as it is still goes back to owner-only, as a write would.
  stdfs::permissions(state_file(), stdfs::perms::group_read | stdfs::perms::others_read,
                     stdfs::perm_options::add);
  read_state();
  EXPECT_EQ(mode_of(state_file()), 0600u);
}

// Readers that each want to bring the file to its own form (the writers keep
// taking a map out of it) race writers that count: a reader's write never
// puts back a state older than a writer's.
TEST_F(StateTest, ReadersThatWriteRacingWritersLoseNoUpdate) {
  auto statuses = testing::run_all(6, [](int child) {
    for (int i = 0; i < 30; ++i) {
      if (child % 2 == 0) {
        locked_state([](Json& s) {
          s["n"] = s.value("n", 0) + 1;
          s.erase("custom_names");
        });
      } else if (!read_state().contains("custom_names")) {
        return 1;
      }
    }
    return 0;
  });
  for (int s : statuses) EXPECT_EQ(s, 0);
  EXPECT_EQ(load_state()["n"], 90);
  for (const auto& entry : stdfs::directory_iterator(home().home())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".local-state.json."))
        << entry.path();  // no temporary file is left
  }
}

TEST_F(StateTest, AppendWritesOneLineOwnerOnlyWithTextKept) {
  const stdfs::path log = home().home() / "log.jsonl";
  append_jsonl(log, Json{{"k", "é"}, {"nl", "a\nb"}});
  append_jsonl(log, Json{{"n", 1}});
  EXPECT_EQ(read_text(log), "{\"k\": \"\xC3\xA9\", \"nl\": \"a\\nb\"}\n{\"n\": 1}\n");
  EXPECT_EQ(mode_of(log), 0600u);
}

TEST_F(StateTest, AppendAfterATornLineStartsItsOwnLine) {
  const stdfs::path log = home().home() / "log.jsonl";
  write_text(log, "{\"cut\": ");
  append_jsonl(log, Json{{"whole", true}});
  EXPECT_EQ(read_text(log), "{\"cut\": \n{\"whole\": true}\n");
}

TEST_F(StateTest, AuditRecordsFromManyProcessesAreAllWholeLines) {
  auto statuses = testing::run_all(4, [](int p) {
    for (int i = 0; i < 30; ++i) log_audit("agent" + std::to_string(p), "act", std::to_string(i));
    return 0;
  });
  for (int s : statuses) EXPECT_EQ(s, 0);
  std::set<std::string> seen;
  for (const auto& line : text::split(read_text(home().settings().audit_file), "\n")) {
    if (line.empty()) continue;
    Json record = json::parse(line);
    EXPECT_EQ(keys_of(record),
              (std::vector<std::string>{"timestamp", "agent", "action", "details"}));
    seen.insert(record["agent"].get<std::string>() + "/" + record["details"].get<std::string>());
  }
  EXPECT_EQ(seen.size(), 120u);
}

// A home this user may not write (`chmod -R a-w`) holds no new audit line
// and that is said nowhere: the file is no fault of the user's. A refused
// audit file in a folder that can be written is the fault, said once.
TEST_F(StateTest, AnAuditRefusedByTheHomesModesIsNoFaultOfTheFile) {
  const stdfs::path audit = home().settings().audit_file;
  log_audit("a", "first", "");
  if (::geteuid() == 0) return kestrova::testing::rerun_as_unprivileged_user();
  ::chmod(audit.c_str(), 0400);
  ::chmod(audit.parent_path().c_str(), 0500);
  ::testing::internal::CaptureStderr();
  log_audit("a", "on a read-only home", "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::chmod(audit.parent_path().c_str(), 0700);
  ::testing::internal::CaptureStderr();
  log_audit("a", "beside a refused file", "");
  log_audit("a", "said once", "");
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("Warning: the audit log cannot be written"), std::string::npos) << said;
  EXPECT_EQ(said.find("Warning", 1), std::string::npos) << said;
  ::chmod(audit.c_str(), 0600);
  EXPECT_EQ(read_text(audit).find("read-only home"), std::string::npos);
}

TEST_F(StateTest, TimestampsAreUtcWithSixDigitsOrNone) {
  std::string t = utc_now();
  EXPECT_TRUE(text::ends_with(t, "+00:00"));
  EXPECT_TRUE(t.size() == 32 || t.size() == 25) << t;
}

}  // namespace
}  // namespace kestrova::storage
