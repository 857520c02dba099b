// The platform rules that need no system call, both platforms' forms.
#include <cerrno>
#include <set>

#include <gtest/gtest.h>

#include "kestrova/dispatch/jobs/proc.hpp"

namespace kestrova::dispatch {
namespace {

TEST(NamesMatchTest, Table) {
  const std::string twenty = "abcdefghijklmnopqrst";
  struct Case {
    std::optional<std::string> reported, spawned;
    bool match;
  } cases[] = {
      {"node-x", "node", true},
      {"node", "node-x", false},
      {"Node", "node", false},
      {"nodex", "node", false},
      {twenty.substr(0, 15), twenty, true},
      {twenty.substr(0, 14), twenty, false},
      {twenty.substr(0, 16), twenty, false},
      {twenty, twenty.substr(0, 15), false},
      {std::nullopt, "node", false},
      {"node", std::nullopt, false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names_match(c.reported, c.spawned), c.match)
        << c.reported.value_or("<none>") << " / " << c.spawned.value_or("<none>");
  }
}

// A fake Windows file system: the set of files that exist (exact text).
WinLookupEnv win_env(std::set<std::string> files, std::string path,
                     std::optional<std::string> pathext = std::nullopt) {
  WinLookupEnv env;
  env.env["Path"] = std::move(path);
  if (pathext) env.env["PATHEXT"] = *pathext;
  env.is_file = [files = std::move(files)](const std::string& p) { return files.count(p) > 0; };
  return env;
}

TEST(WindowsLookupTest, PreferenceAndPathRules) {
  struct Case {
    const char* what;
    std::string name;
    std::set<std::string> files;
    std::string path;
    std::optional<std::string> pathext;
    std::optional<std::string> want;
  } cases[] = {
      {"exe in a later dir beats cmd",
       "agent",
       {"C:\\a\\agent.CMD", "C:\\b\\agent.EXE"},
       "C:\\a;C:\\b",
       std::nullopt,
       "C:\\b\\agent.EXE"},
      {"cmd beats bat in any order",
       "agent",
       {"C:\\a\\agent.BAT", "C:\\b\\agent.CMD"},
       "C:\\a;C:\\b",
       std::nullopt,
       "C:\\b\\agent.CMD"},
      {"com only without others",
       "agent",
       {"C:\\a\\agent.COM"},
       "C:\\a",
       std::nullopt,
       "C:\\a\\agent.COM"},
      {"name with extension is looked up as is",
       "agent.cmd",
       {"C:\\a\\agent.cmd", "C:\\a\\agent.cmd.EXE"},
       "C:\\a",
       std::nullopt,
       "C:\\a\\agent.cmd"},
      {"a dot makes an extension",
       "tool-1.5",
       {"C:\\a\\tool-1.5.EXE"},
       "C:\\a",
       std::nullopt,
       "C:\\a\\tool-1.5.EXE"},
      {"empty entries skipped, separators normalised",
       "agent",
       {"C:\\x\\y\\agent.EXE"},
       ";C:/x//y/.;;",
       std::nullopt,
       "C:\\x\\y\\agent.EXE"},
      {"quoted entry is literal",
       "agent",
       {"C:\\a\\agent.EXE"},
       "\"C:\\a\"",
       std::nullopt,
       std::nullopt},
      {"empty PATHEXT entry makes the bare name a candidate",
       "agent",
       {"C:\\a\\agent"},
       "C:\\a",
       ".EXE;",
       "C:\\a\\agent"},
      {"absolute without extension is not extended",
       "C:\\Tools\\agent",
       {"C:\\Tools\\agent.exe"},
       "C:\\Tools",
       std::nullopt,
       std::nullopt},
      {"absolute file as written",
       "C:/Tools/agent.exe",
       {"C:/Tools/agent.exe"},
       "",
       std::nullopt,
       "C:/Tools/agent.exe"},
      // A shim planted in the current directory is never found implicitly.
      {"no implicit current directory",
       "codex",
       {"codex.cmd", ".\\codex.CMD", "codex.CMD"},
       "",
       std::nullopt,
       std::nullopt},
      {"explicit relative directory part",
       "tools\\agent",
       {"tools\\agent.EXE"},
       "",
       std::nullopt,
       "tools\\agent.EXE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_bin_windows(c.name, win_env(c.files, c.path, c.pathext)), c.want) << c.what;
  }
}

TEST(WindowsLookupTest, AbsoluteNames) {
  for (const char* abs :
       {"C:\\T\\a.exe", "C:/T/a.exe", "\\T\\a.exe", "/T/a.exe", "\\\\srv\\s\\a"}) {
    EXPECT_TRUE(is_absolute_name(abs, Platform::windows)) << abs;
  }
  EXPECT_FALSE(is_absolute_name("C:agent.exe", Platform::windows));
  EXPECT_TRUE(is_absolute_name("/usr/bin/x", Platform::posix));
  EXPECT_FALSE(is_absolute_name("C:\\x", Platform::posix));
}

TEST(LaunchSpecTest, ShimFormAndQuoting) {
  LaunchSpec plain = spawn_spec("/usr/bin/codex", {"exec", "-"}, Platform::posix);
  EXPECT_EQ(plain.to_json(), (json::Json{{"bin", "/usr/bin/codex"}, {"args", {"exec", "-"}}}));
  EXPECT_EQ(spawn_spec("C:\\a\\agent.CMD", {}, Platform::posix).cmdline, std::nullopt);
  EXPECT_FALSE(spawn_spec("C:\\a\\agent.cmdx", {}, Platform::windows).shell);
  EXPECT_EQ(popen_args(plain).argv, (std::vector<std::string>{"/usr/bin/codex", "exec", "-"}));

  LaunchSpec shim = spawn_spec("C:\\Users\\A B\\agent.Bat", {"x y", "", "a\"b", "c\\\\", "&^"},
                               Platform::windows, "C:\\Win dows\\cmd.exe");
  EXPECT_EQ(shim.bin, "C:\\Win dows\\cmd.exe");
  EXPECT_EQ(shim.args, (std::vector<std::string>{"/d", "/s", "/c", "C:\\Users\\A B\\agent.Bat",
                                                 "x y", "", "a\"b", "c\\\\", "&^"}));
  std::string inner = "\"C:\\Users\\A B\\agent.Bat\" \"x y\" \"\" a\\\"b c\\\\ &^";
  EXPECT_EQ(shim.shell, inner);
  EXPECT_EQ(shim.cmdline, "\"C:\\Win dows\\cmd.exe\" /d /s /c \"" + inner + "\"");
  EXPECT_EQ(popen_args(shim).cmdline, shim.cmdline);
  EXPECT_EQ(spawn_spec("a.cmd", {}, Platform::windows, "").bin, "cmd.exe");
  EXPECT_EQ(windows_cmdline({"a b\\"}), "\"a b\\\\\"");
  EXPECT_EQ(windows_cmdline({"a\\\\\"b"}), "a\\\\\\\\\\\"b");
  LaunchSpec empty_cmdline = shim;
  empty_cmdline.cmdline = "";
  EXPECT_EQ(popen_args(empty_cmdline).argv.front(), shim.bin);
}

TEST(TasklistTest, ParsingAndWindowsBranches) {
  const std::string row = "\"Node.EXE\",\"4242\",\"Console\",\"1\",\"10,000 K\"\r\n";
  EXPECT_TRUE(tasklist_alive(row, 4242));
  EXPECT_EQ(tasklist_name(row, 4242), "node.exe");
  EXPECT_EQ(tasklist_name("\",\"4242\",\"Console\"", 4242), "");
  for (int other : {424, 42420}) {
    EXPECT_FALSE(tasklist_alive(row, other));
    EXPECT_EQ(tasklist_name(row, other), std::nullopt);
  }
  for (const char* none : {"", "   ", "INFO: No tasks are running which match the criteria."}) {
    EXPECT_FALSE(tasklist_alive(none, 4242));
    EXPECT_EQ(tasklist_name(none, 4242), std::nullopt);
  }
  std::vector<std::vector<std::string>> calls;
  ToolRunner missing = [&](const std::vector<std::string>& argv, std::optional<double> t) {
    calls.push_back(argv);
    EXPECT_EQ(t, argv[0] == "taskkill" ? std::nullopt : std::optional<double>(10.0));
    return std::optional<std::string>();
  };
  EXPECT_FALSE(is_alive_windows(4242, missing));
  EXPECT_EQ(process_name_windows(4242, missing), std::nullopt);
  EXPECT_TRUE(kill_tree_windows(4242, missing));
  EXPECT_EQ(calls[0], tasklist_argv(4242));
  EXPECT_EQ(calls[2], (std::vector<std::string>{"taskkill", "/PID", "4242", "/T", "/F"}));
  calls.clear();
  for (std::optional<int> pid :
       {std::optional<int>(), std::optional<int>(0), std::optional<int>(-3)}) {
    EXPECT_FALSE(is_alive_windows(pid, missing));
    EXPECT_TRUE(kill_tree_windows(pid, missing));
  }
  EXPECT_TRUE(calls.empty());

  // Tools that cannot be started: liveness and name fail towards a gone
  // process, the tree kill lets the error reach its caller.
  ToolRunner absent = [](const std::vector<std::string>&, std::optional<double>) {
    throw_os_error(ENOENT, "tasklist");
    return std::optional<std::string>();
  };
  EXPECT_FALSE(is_alive_windows(4242, absent));
  EXPECT_EQ(process_name_windows(4242, absent), std::nullopt);
  EXPECT_THROW(kill_tree_windows(4242, absent), OsError);
}

// Records the job-object calls in order and fails the ones it is told to.
class FakeJobApi : public JobObjectApi {
 public:
  std::vector<std::string> calls;
  bool create_ok = true, set_ok = true, open_ok = true, assign_ok = true, close_ok = true;
  std::uintptr_t create_job() override {
    calls.push_back("create");
    return create_ok ? 0x7000 : 0;
  }
  bool set_kill_on_close(std::uintptr_t) override {
    calls.push_back("set");
    return set_ok;
  }
  std::uintptr_t open_process(int) override {
    calls.push_back("open");
    return open_ok ? 0x8000 : 0;
  }
  bool assign(std::uintptr_t, std::uintptr_t) override {
    calls.push_back("assign");
    return assign_ok;
  }
  bool close_handle(std::uintptr_t h) override {
    calls.push_back(h == 0x7000 ? "close job" : "close process");
    return close_ok;
  }
};

TEST(JobObjectTest, CleanUpOrderOnEveryPath) {
  struct Case {
    const char* what;
    void (*setup)(FakeJobApi&);
    bool handle;
    std::vector<std::string> calls;
  } cases[] = {
      {"success", [](FakeJobApi&) {}, true, {"create", "set", "open", "assign", "close process"}},
      {"no job", [](FakeJobApi& a) { a.create_ok = false; }, false, {"create"}},
      {"set fails",
       [](FakeJobApi& a) { a.set_ok = false; },
       false,
       {"create", "set", "open", "close process", "close job"}},
      {"no process",
       [](FakeJobApi& a) { a.open_ok = false; },
       false,
       {"create", "set", "open", "close job"}},
      {"assign fails",
       [](FakeJobApi& a) { a.assign_ok = false; },
       false,
       {"create", "set", "open", "assign", "close process", "close job"}},
  };
  for (const auto& c : cases) {
    FakeJobApi api;
    c.setup(api);
    auto handle = create_kill_on_close_job(42, Platform::windows, api);
    EXPECT_EQ(handle.has_value(), c.handle) << c.what;
    EXPECT_EQ(api.calls, c.calls) << c.what;
  }
  FakeJobApi api;
  EXPECT_EQ(create_kill_on_close_job(42, Platform::posix, api), std::nullopt);
  EXPECT_TRUE(close_job(std::nullopt, Platform::windows, api));
  EXPECT_TRUE(close_job(std::nullopt, Platform::posix, api));
  EXPECT_FALSE(close_job(0x7000, Platform::posix, api));
  EXPECT_TRUE(api.calls.empty());
  EXPECT_TRUE(close_job(0x7000, Platform::windows, api));
  api.close_ok = false;
  EXPECT_FALSE(close_job(0x1234, Platform::windows, api));
  EXPECT_TRUE(windows_tree_dead(true, true, false));
  EXPECT_FALSE(windows_tree_dead(false, std::nullopt, false));
  EXPECT_FALSE(windows_tree_dead(true, true, true));
}

}  // namespace
}  // namespace kestrova::dispatch
