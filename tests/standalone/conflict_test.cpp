// Focus conflicts between local agents, as tables of cases.
#include "kestrova/standalone/conflict.hpp"

#include <gtest/gtest.h>

#include "kestrova/base/errors.hpp"

namespace kestrova::standalone {
namespace {

const time::TimePoint kNow = time::parse_iso("2024-05-01T12:00:00+00:00").instant;

Json entry(const std::string& project, const std::string& focus, Json paths = Json::array(),
           const std::string& stamp = "2024-05-01T11:00:00+00:00") {
  Json e = Json::object();
  if (!project.empty()) e["project"] = project;
  e["branch"] = "main";
  e["focus"] = focus;
  e["paths"] = std::move(paths);
  e["timestamp"] = stamp;
  return e;
}

TEST(FocusTokens, TokenRuleAndStopWords) {
  struct Case {
    std::string focus;
    std::set<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"Fix login redirect", {"login", "redirect"}},
      {"fix the UI bug, add db", {}},
      {"Login.", {"login."}},
      {"k8 2fa docs/setup.md", {"2fa", "docs/setup.md"}},
      {"_cache_dir", {"cache_dir"}},
      {"\u212Aey rotation", {"key", "rotation"}},  // KELVIN SIGN lower-cases to k
      {"\u0130stanbul", {"stanbul"}},              // U+0130 lower-cases to i + combining dot
  };
  for (const Case& c : cases) EXPECT_EQ(tokenize_focus(c.focus), c.tokens) << c.focus;
}

TEST(FocusConflicts, PathsFocusProjectsAndFreshness) {
  struct Case {
    const char* name;
    Json other;
    std::vector<std::string> paths;
    std::string focus;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"shared token",
       entry("web", "OAuth login page"),
       {},
       "Fix login redirect",
       {"CONFLICT WARNING: Agent 'beta' is active in project 'web' (branch 'main') focusing on "
        "'OAuth login page'. Your focus 'Fix login redirect' may overlap on: login."}},
      {"same file",
       entry("web", "x", {"src/auth"}),
       {"SRC\\Auth\\"},
       "y",
       {"CONFLICT WARNING: Agent 'beta' claims paths: src/auth"}},
      {"same directory",
       entry("web", "x", {"src/auth/login.html", "docs"}),
       {"src/auth"},
       "y",
       {"CONFLICT WARNING: Agent 'beta' claims paths: src/auth/login.html"}},
      {"prefix is not a directory", entry("web", "x", {"src/application"}), {"src/app"}, "y", {}},
      {"path wins over focus",
       entry("web", "login page", {"a"}),
       {"a"},
       "login",
       {"CONFLICT WARNING: Agent 'beta' claims paths: a"}},
      {"other project", entry("api", "login page", {"a"}), {"a"}, "login", {}},
      {"project case differs", entry("Web", "login page"), {}, "login", {}},
      {"no project counts as ours",
       entry("", "login page"),
       {},
       "login",
       {"CONFLICT WARNING: Agent 'beta' is active in project 'web' (branch 'main') focusing on "
        "'login page'. Your focus 'login' may overlap on: login."}},
      {"stale at 7200.5 s",
       entry("web", "login", {}, "2024-05-01T09:59:59.500000+00:00"),
       {},
       "login",
       {}},
      {"fresh at exactly 7200 s",
       entry("web", "login", {}, "2024-05-01T10:00:00+00:00"),
       {},
       "login",
       {"CONFLICT WARNING: Agent 'beta' is active in project 'web' (branch 'main') focusing on "
        "'login'. Your focus 'login' may overlap on: login."}},
      {"future", entry("web", "login", {}, "2024-05-01T12:00:01+00:00"), {}, "login", {}},
      {"naive is UTC",
       entry("web", "login", {}, "2024-05-01T10:00:00"),
       {},
       "login",
       {"CONFLICT WARNING: Agent 'beta' is active in project 'web' (branch 'main') focusing on "
        "'login'. Your focus 'login' may overlap on: login."}},
      {"unreadable stamp", entry("web", "login", {}, "yesterday"), {}, "login", {}},
      {"only stop words", entry("web", "fix the code"), {}, "fix the code", {}},
  };
  for (const Case& c : cases) {
    Json focus_map = Json::object();
    focus_map["alpha"] = entry("web", c.focus, Json::array({"a"}));  // the caller's own entry
    focus_map["beta"] = c.other;
    EXPECT_EQ(
        detect_focus_conflicts("alpha", "web", "dev", c.focus, focus_map, c.paths, 7200, kNow),
        c.warnings)
        << c.name;
  }
}

TEST(FocusConflicts, BranchShowsAQuestionMarkAndWarningsFollowMapOrder) {
  Json focus_map = Json::object();
  Json zed = entry("web", "search index");
  zed.erase("branch");
  focus_map["zed"] = zed;
  focus_map["amy"] = entry("web", "index page", {"x"});
  EXPECT_EQ(detect_focus_conflicts("me", "web", "b", "index", focus_map, {"x/y", "x"}, 7200, kNow),
            (std::vector<std::string>{
                "CONFLICT WARNING: Agent 'zed' is active in project 'web' (branch '?') focusing on "
                "'search index'. Your focus 'index' may overlap on: index.",
                "CONFLICT WARNING: Agent 'amy' claims paths: x"}));
  EXPECT_EQ(list_active_agents(focus_map, 7200, kNow), (std::vector<std::string>{"amy", "zed"}));
  focus_map["bad"] = Json{{"timestamp", 5}};
  EXPECT_THROW(list_active_agents(focus_map, 7200, kNow), InvalidArgument);
  EXPECT_TRUE(list_active_agents(Json::object(), 7200, kNow).empty());
}

}  // namespace
}  // namespace kestrova::standalone
