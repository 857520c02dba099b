#include "kestrova/env.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "kestrova/base/errors.hpp"
#include "support/temp_home.hpp"

namespace kestrova::env {
namespace {

struct LookupCase {
  EnvMap env;
  std::string name;
  std::optional<std::string> lookup;
  std::string get;  // env_get with default " d "
};

TEST(Env, LookupAndGetFollowTheFallbackRules) {
  const std::vector<LookupCase> cases = {
      {{{"PARLOWEN_X", " v "}}, "KESTROVA_X", " v ", "v"},
      {{{"KESTROVA_X", ""}, {"PARLOWEN_X", "v"}}, "KESTROVA_X", "", ""},
      {{}, "KESTROVA_X", std::nullopt, " d "},
      {{{"KESTROVA_X", "   \t"}}, "KESTROVA_X", "   \t", ""},
      {{{"KESTROVA_X", "\u3000a b\u00a0"}}, "KESTROVA_X", "\u3000a b\u00a0", "a b"},
      {{{"KESTROVA_X", "new"}, {"PARLOWEN_X", "old"}}, "KESTROVA_X", "new", "new"},
      // Names outside the prefix have no second name.
      {{{"PARLOWEN_DISPATCH_HOME", "x"}}, "AGENT_DISPATCH_HOME", std::nullopt, " d "},
      // The prefix test is case-sensitive.
      {{{"PARLOWEN_X", "v"}}, "kestrova_X", std::nullopt, " d "},
      {{{"PARLOWEN_X", "v"}}, "Kestrova_X", std::nullopt, " d "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(env_lookup(c.env, c.name), c.lookup);
    EXPECT_EQ(env_get(c.env, c.name, " d "), c.get);
  }
  EXPECT_EQ(env_get(EnvMap{}, "KESTROVA_X"), "");
}

TEST(Env, ProcessEnvironmentIsReadAtEachCall) {
  testing::ScopedEnv scoped;
  scoped.unset("KESTROVA_ENVTEST_X");
  scoped.set("PARLOWEN_ENVTEST_X", " legacy ");
  EXPECT_EQ(env_lookup("KESTROVA_ENVTEST_X"), " legacy ");
  EXPECT_EQ(env_get("KESTROVA_ENVTEST_X", "d"), "legacy");
  scoped.set("KESTROVA_ENVTEST_X", "");
  EXPECT_EQ(env_lookup("KESTROVA_ENVTEST_X"), "");
  EXPECT_EQ(env_get("KESTROVA_ENVTEST_X", "d"), "");
  scoped.unset("KESTROVA_ENVTEST_X");
  scoped.unset("PARLOWEN_ENVTEST_X");
  EXPECT_EQ(env_lookup("KESTROVA_ENVTEST_X"), std::nullopt);
  EXPECT_EQ(env_get("KESTROVA_ENVTEST_X", " d "), " d ");
}

TEST(Env, LegacyName) {
  EXPECT_EQ(legacy_name("KESTROVA_X"), "PARLOWEN_X");
  EXPECT_EQ(legacy_name("KESTROVA_"), "PARLOWEN_");
  for (const char* name : {"AGENT_DISPATCH_HOME", "HOME", "kestrova_X", "KESTROVA"}) {
    try {
      legacy_name(name);
      ADD_FAILURE() << name;
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("environment variable name must start with KESTROVA_: ") + name);
    }
  }
}

TEST(Env, DropEnvClearsBothNames) {
  EnvMap both{{"KESTROVA_WORKER", "1"}, {"PARLOWEN_WORKER", "1"}, {"PATH", "/bin"}};
  drop_env(both, "KESTROVA_WORKER");
  EXPECT_EQ(both, (EnvMap{{"PATH", "/bin"}}));

  EnvMap legacy_only{{"PARLOWEN_WORKER", "1"}};
  drop_env(legacy_only, "KESTROVA_WORKER");
  EXPECT_TRUE(legacy_only.empty());

  EnvMap neither{{"PATH", "/bin"}};
  drop_env(neither, "KESTROVA_WORKER");
  EXPECT_EQ(neither, (EnvMap{{"PATH", "/bin"}}));

  // An unprefixed name is removed, then refused.
  EnvMap plain{{"HOME", "/h"}, {"PATH", "/bin"}};
  EXPECT_THROW(drop_env(plain, "HOME"), InvalidArgument);
  EXPECT_EQ(plain, (EnvMap{{"PATH", "/bin"}}));
}

}  // namespace
}  // namespace kestrova::env
