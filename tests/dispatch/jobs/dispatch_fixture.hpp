// What the dispatch tests share: a temporary home with the dispatch home
// installed, and records built the way the runner leaves them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kestrova/base/json.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "support/temp_home.hpp"

namespace kestrova::dispatch::test {

using json::Json;

class DispatchTest : public kestrova::testing::HomeTest {
 protected:
  // A fresh pending job for `agent`.
  Json make_job(const std::string& agent = "codex", Json routing = nullptr) {
    CreateJobArgs args;
    args.agent = agent;
    args.prompt = "do the thing";
    args.cwd = "/tmp";
    args.routing = std::move(routing);
    return create_job(args);
  }
  std::string id_of(const Json& job) { return job.at("id").get<std::string>(); }
  // Moves the job to `status` with `patch` merged in.
  Json set_status(const std::string& id, const std::string& status, Json patch = Json::object()) {
    patch["status"] = status;
    return update_job(id, patch);
  }
};

}  // namespace kestrova::dispatch::test
