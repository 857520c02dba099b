// A home with fake agent CLIs on a private PATH and the built binary under the
// name `kestrova-dispatch`, shared by the dispatch command line's tests.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova/base/json.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "support/harness.hpp"

namespace kestrova::dispatch::test {

using json::Json;

class CliHome : public testing::HomeTest {
 protected:
  // `kestrova-dispatch <args>` in the test home.
  testing::BinaryResult dispatch(const std::vector<std::string>& args,
                                 testing::BinaryOptions options = {}) {
    return testing::run_binary("kestrova-dispatch", args, options);
  }

  // agents.json holding the fake agent (`fake-agent` on PATH), plus `extra`.
  void write_fake_agent(const std::string& extra = "") {
    home().write(
        "dispatch/agents.json",
        R"({"agents": [{"name": "fake", "bin": "fake-agent", "input": "stdin"}])" + extra + "}");
  }

  // Writes a job record as the store keeps it, without running anything.
  void write_record(const std::string& id, const Json& meta) {
    home().write("dispatch/jobs/" + id + "/meta.json", meta_text(meta));
  }

  // The job id of a "Started background job <id> (agent: ...)." message.
  static std::string started_id(const std::string& out) {
    const std::string head = "Started background job ";
    const auto at = out.find(head);
    if (at == std::string::npos) return {};
    return out.substr(at + head.size(), out.find(' ', at + head.size()) - at - head.size());
  }

  // The record once the job has a final status (bounded wait).
  Json wait_for_end(const std::string& id) {
    std::optional<Json> meta;
    for (int i = 0; i < 2400; ++i) {
      meta = get_job(id);
      if (meta) {
        const std::string status = meta->value("status", "");
        if (status != "pending" && status != "running") return *meta;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return meta ? *meta : Json(nullptr);
  }

  testing::FakeCli cli_;
};

}  // namespace kestrova::dispatch::test
