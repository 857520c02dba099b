// The claim races, run by forked processes against any queue: a local
// directory, or the remote root over sshd.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kestrova/bridge/remote_queue.hpp"
#include "support/forked.hpp"

namespace kestrova::bridge::testing_support {

using QueueMaker = std::function<RemoteQueue()>;

// `claimers` processes claim `job_id` at once: how many got a record.
inline int forked_claim_winners(const QueueMaker& queue, const std::string& job_id, int claimers) {
  std::vector<std::unique_ptr<kestrova::testing::Forked>> children;
  for (int i = 0; i < claimers; ++i) {
    children.push_back(std::make_unique<kestrova::testing::Forked>([&queue, job_id, i] {
      return queue().claim_job(job_id, "w" + std::to_string(i)) ? 0 : 3;
    }));
  }
  int winners = 0;
  for (auto& child : children) winners += child->wait() == 0 ? 1 : 0;
  return winners;
}

// `workers` processes claim and complete pending jobs until none is left;
// then each of `ids` is done exactly once, by the worker its result names.
inline void expect_each_job_done_once(const QueueMaker& queue, const std::set<std::string>& ids,
                                      int workers) {
  std::vector<std::unique_ptr<kestrova::testing::Forked>> children;
  for (int w = 0; w < workers; ++w) {
    children.push_back(std::make_unique<kestrova::testing::Forked>([&queue, w] {
      const std::string me = "w" + std::to_string(w);
      RemoteQueue q = queue();
      for (;;) {
        bool took = false;
        for (const std::string& id : q.list_pending_job_ids()) {
          if (!q.claim_job(id, me)) continue;
          Completion c;
          c.status = "done";
          c.worker_id = me;
          c.result = "ran by " + me;
          q.complete_job(id, c);
          took = true;
          break;
        }
        if (!took) return 0;
      }
    }));
  }
  for (auto& child : children) EXPECT_EQ(child->wait(), 0);
  std::vector<json::Json> jobs = queue().list_all_jobs();
  ASSERT_EQ(jobs.size(), ids.size());
  for (const json::Json& job : jobs) {
    EXPECT_EQ(job["state"], "done");
    EXPECT_EQ(job["result"], "ran by " + job["worker_id"].get<std::string>());
    EXPECT_EQ(ids.count(job["job_id"].get<std::string>()), 1u);
  }
}

}  // namespace kestrova::bridge::testing_support
