// A home with fake agent CLIs on a private PATH, the real job store and the
// built binary as the detached supervisor, shared by the runner's tests.
#pragma once

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova/base/json.hpp"
#include "kestrova/bus/events.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/dispatch/runner/runner.hpp"
#include "kestrova/self.hpp"
#include "support/eventually.hpp"
#include "support/harness.hpp"

namespace kestrova::dispatch::test {

using json::Json;

using kestrova::testing::process_alive;

// A member of a record, null when absent (a const record has no operator[] for those).
inline Json member_of(const Json& meta, const char* name) {
  return meta.value(name, Json());
}
// The record's last attempt, or an empty object.
inline Json last_attempt(const Json& meta) {
  const Json attempts = member_of(meta, "attempts");
  return attempts.is_array() && !attempts.empty() ? attempts.back() : Json::object();
}

class RunnerHome : public testing::HomeTest {
 public:  // the helpers are shared with free functions of the tests
  void SetUp() override {
    for (const auto& [k, v] : env()) process_env_.set(k, v);
    self::set_executable_path(testing::kestrova_binary());
    detail::set_presets_dir(home().root() / "presets");
    std::filesystem::create_directories(home().root() / "presets");
  }
  void TearDown() override {
    self::set_executable_path(testing::kestrova_binary());
    detail::set_presets_dir(std::nullopt);
  }

  // agents.json with `agents` (a JSON list) and optional `usage` object.
  void write_agents(const std::string& agents, const std::string& usage = "") {
    std::string doc = "{\"agents\": " + agents;
    if (!usage.empty()) doc += ", \"usage\": " + usage;
    home().write("dispatch/agents.json", doc + "}");
  }

  // The one agent "fake" (the program fake-agent, reading its prompt on
  // stdin), printing `out` when `out` is given.
  void one_fake_agent(const char* out = nullptr) {
    if (out) cli_.print("fake-agent", out);
    write_agents(R"([{"name": "fake", "bin": "fake-agent", "input": "stdin"}])");
  }

  std::filesystem::path job_dir(const std::string& id) {
    return home().dispatch_home() / "jobs" / id;
  }

  // Waits (bounded) until the job has a final status and its supervisor is gone.
  Json wait_for_end(const std::string& id) {
    Json meta;
    for (int i = 0; i < 1200; ++i) {
      meta = job_result(id)["meta"];
      const std::string status = meta["status"];
      const bool settled = status != "pending" && status != "running";
      const Json pid = meta["pid"];
      if (settled && !(pid.is_number_integer() && process_alive(pid.get<long long>()))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return meta;
  }

  // Waits (bounded) until `ready(meta)` holds for the job's record.
  template <class Ready>
  Json wait_until(const std::string& id, Ready ready) {
    Json meta;
    for (int i = 0; i < 1200; ++i) {
      meta = job_result(id)["meta"];
      if (ready(meta)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return meta;
  }

  std::vector<std::string> event_types(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : bus::poll_events(0, std::nullopt, 0)) {
      if (e.correlation_id == Json(id)) out.push_back(e.event_type);
    }
    return out;
  }

  // The job's event types once there are `count` of them (bounded wait).
  std::vector<std::string> wait_for_events(const std::string& id, std::size_t count) {
    std::vector<std::string> types = event_types(id);
    for (int i = 0; i < 1200 && types.size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      types = event_types(id);
    }
    return types;
  }

  std::vector<Json> events_of(const std::string& id) {
    std::vector<Json> out;
    for (const auto& e : bus::poll_events(0, std::nullopt, 0)) {
      if (e.correlation_id == Json(id)) out.push_back(e.payload);
    }
    return out;
  }

  TaskRequest request_for(const std::string& agent, const std::string& prompt) {
    TaskRequest request;
    request.agent = agent;
    request.prompt = prompt;
    request.memory_mode = "off";
    request.cwd = home().root().string();
    return request;
  }

  testing::ScopedEnv process_env_;
  testing::FakeCli cli_;
};

}  // namespace kestrova::dispatch::test
