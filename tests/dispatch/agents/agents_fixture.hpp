// A test home whose presets directory is the shipped one (or a private one).
#pragma once

#include <gtest/gtest.h>

#include "kestrova/dispatch/agents/adapters.hpp"
#include "support/temp_home.hpp"

namespace kestrova::testing {

inline std::filesystem::path shipped_presets() {
  return std::filesystem::path(KESTROVA_SOURCE_DIR) / "src/kestrova/dispatch/agents/presets";
}

class AgentsTest : public HomeTest {
 protected:
  AgentsTest() { dispatch::detail::set_presets_dir(shipped_presets()); }
  ~AgentsTest() override { dispatch::detail::set_presets_dir(std::nullopt); }
  std::filesystem::path agents_json() const { return home_path() / "dispatch/agents.json"; }
  std::filesystem::path home_path() const { return const_cast<AgentsTest*>(this)->home().root(); }
  void write_agents(const std::string& text) { home().write("dispatch/agents.json", text); }
  // The message of what `call` throws, "(no failure)" otherwise.
  template <class F>
  static std::string failure(F&& call) {
    try {
      call();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no failure)";
  }
};

}  // namespace kestrova::testing
