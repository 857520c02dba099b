// The post-tool gate over its real file, with a settable wall clock.
#include "kestrova/hooks/post_tool_gate.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "hooks/hook_fixture.hpp"
#include "kestrova/base/time.hpp"
#include "support/unprivileged.hpp"

namespace kestrova::hooks {
namespace {

using kestrova::testing::read_text;
using kestrova::testing::ScopedEnv;
using kestrova::testing::write_text;

class HookGate : public kestrova::testing::HomeTest {
 protected:
  HookGate() {
    env_.set("KESTROVA_HOME", home().home().string());
    env_.set("HOME", home().user_home().string());
    set_now(1000.0);
  }
  ~HookGate() override { time::set_clock({}); }
  void set_now(double seconds) {
    now_ = seconds;
    time::set_clock([this] { return time::from_epoch_seconds(now_); });
  }
  bool open(const std::string& session, const std::string& adapter = "codex") {
    return post_tool_gate_open(adapter, session);
  }
  std::filesystem::path file(const std::string& adapter = "codex") {
    return home().home() / (adapter + "-post-tool-checks.json");
  }
  ScopedEnv env_;
  double now_ = 0;
};

TEST_F(HookGate, OpensOncePerIntervalAndRecordsTheOpening) {
  std::filesystem::remove_all(home().home());
  EXPECT_TRUE(open("s1"));
  struct stat st {};
  ASSERT_EQ(::stat(home().home().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // a home the gate creates is private
  EXPECT_EQ(read_text(file()), "{\"s1\": 1000.0}");
  EXPECT_FALSE(open("s1"));  // same instant
  set_now(1059.9);
  EXPECT_FALSE(open("s1"));
  EXPECT_EQ(read_text(file()), "{\"s1\": 1000.0}");  // a closed gate writes nothing
  set_now(1060.0);
  EXPECT_TRUE(open("s1"));
  EXPECT_EQ(read_text(file()), "{\"s1\": 1060.0}");
  EXPECT_TRUE(open("s1", "claude"));  // each hook has its own file
  EXPECT_TRUE(std::filesystem::exists(file("claude")));
}

TEST_F(HookGate, UnusableRecordsAndFilesOpenTheGate) {
  for (std::string value : {"1030.0", "\"x\"", "null", "[]", "{}"}) {
    write_text(file(), "{\"other\": 1.5, \"s1\": " + value + "}");
    EXPECT_TRUE(open("s1")) << value;  // 1030 lies in the future
    EXPECT_EQ(read_text(file()), "{\"other\": 1.5, \"s1\": 1000.0}");
  }
  for (std::string content : {"[1]", "7", "{\"s1\": ", "\xff\xfe"}) {
    write_text(file(), content);
    EXPECT_TRUE(open("s1"));
    EXPECT_EQ(read_text(file()), "{\"s1\": 1000.0}");
  }
}

TEST_F(HookGate, KeepsTheFiftyMostRecentlyOpenedSessions) {
  for (int i = 0; i < 50; ++i) {
    set_now(1000.0 + i);
    ASSERT_TRUE(open("s" + std::to_string(i)));
  }
  set_now(2000.0);
  EXPECT_TRUE(open("s1"));   // moves to the end, no new member
  EXPECT_TRUE(open("new"));  // pushes out s0, the longest ago
  Json gate = json::parse(read_text(file()));
  EXPECT_EQ(gate.size(), 50u);
  EXPECT_FALSE(gate.contains("s0"));
  EXPECT_EQ(gate.begin().key(), "s2");
  EXPECT_EQ((--gate.end()).key(), "new");
}

TEST_F(HookGate, NonAsciiSessionIdsAreEscapedAndMatchedAgain) {
  EXPECT_TRUE(open("s\xc3\xa9"));
  EXPECT_EQ(read_text(file()), "{\"s\\u00e9\": 1000.0}");
  EXPECT_FALSE(open("s\xc3\xa9"));
}

TEST_F(HookGate, AFileThatCannotBeWrittenKeepsTheGateShut) {
  std::filesystem::create_directories(file());  // a directory in place of the file
  EXPECT_FALSE(open("s1"));
  EXPECT_FALSE(open("s1"));
  if (::geteuid() == 0) return kestrova::testing::rerun_as_unprivileged_user();
  std::filesystem::remove_all(file());
  ::chmod(home().home().c_str(), 0500);
  EXPECT_FALSE(open("s2"));
  ::chmod(home().home().c_str(), 0700);
}

TEST_F(HookGate, TheHomeComesFromTheEnvironment) {
  env_.set("KESTROVA_HOME", "~/state/kv");
  EXPECT_TRUE(open("s1"));
  EXPECT_TRUE(std::filesystem::exists(home().user_home() / "state/kv/codex-post-tool-checks.json"));
  env_.set("KESTROVA_HOME", "");
  EXPECT_TRUE(open("s1"));
  EXPECT_TRUE(
      std::filesystem::exists(home().user_home() / ".kestrova/codex-post-tool-checks.json"));
}

}  // namespace
}  // namespace kestrova::hooks
