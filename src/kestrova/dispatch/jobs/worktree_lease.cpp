// Worktree leases on a job record: exactly one attempt works in a job's
// worktree at a time, and the worktree changes hands only by release
// followed by transfer.
#include "kestrova/base/errors.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "kestrova/storage/locks.hpp"

namespace kestrova::dispatch {

namespace {

using detail::is_set;

std::string status_of(const Json& meta) {
  auto it = meta.find("status");
  return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json lease_of(const Json& meta) {
  auto it = meta.find("worktreeLease");
  return it == meta.end() ? Json(nullptr) : *it;
}

bool text_equals(const Json& map, const char* key, const std::string& want) {
  auto it = map.find(key);
  return it != map.end() && it->is_string() && it->get<std::string>() == want;
}

bool int_equals(const Json& map, const char* key, long long want) {
  auto it = map.find(key);
  return it != map.end() && it->is_number_integer() && it->get<long long>() == want;
}

}  // namespace

Json claim_worktree_lease(const std::string& job_id, const std::string& agent, long long attempt,
                          const Json& attempts) {
  return with_job(job_id, [&](const Json& meta) -> std::optional<Json> {
    if (status_of(meta) != "running") return std::nullopt;
    Json lease = lease_of(meta);
    if (is_set(meta, "worktreePath")) {
      if (lease.is_object() && !lease.empty()) {
        if (!text_equals(lease, "agent", agent) || !text_equals(lease, "state", "owned")) {
          throw RuntimeError("worktree lease is not available for this attempt");
        }
      } else {
        if (attempt != 1 || !text_equals(meta, "agent", agent)) {
          throw RuntimeError("worktree lease is not available for this attempt");
        }
        lease = Json::object();
        lease["attempt"] = attempt;
        lease["agent"] = agent;
        lease["state"] = "owned";
      }
      lease["attempt"] = attempt;
      lease["state"] = "running";
    }
    Json next = meta;
    next["attempts"] = attempts;
    next["worktreeLease"] = lease;
    return next;
  });
}

Json release_worktree_lease(const std::string& job_id, const std::string& agent,
                            long long attempt) {
  return with_job(job_id, [&](const Json& meta) -> std::optional<Json> {
    Json lease = lease_of(meta);
    if (!is_set(meta, "worktreePath") || !lease.is_object()) return std::nullopt;
    if (!text_equals(lease, "agent", agent) || !int_equals(lease, "attempt", attempt) ||
        !text_equals(lease, "state", "running")) {
      throw RuntimeError("worktree lease ownership changed during the attempt");
    }
    lease["state"] = "released";
    lease["releasedAt"] = utc_now();
    Json next = meta;
    next["worktreeLease"] = lease;
    return next;
  });
}

Json transfer_worktree_lease(const std::string& job_id, const std::string& from_agent,
                             const std::string& to_agent, long long next_attempt,
                             const std::string& prompt, const Json& patch) {
  return with_job(job_id, [&](const Json& meta) -> std::optional<Json> {
    if (status_of(meta) != "running") return std::nullopt;
    Json lease = lease_of(meta);
    // A lease that is not a map names no owner, so it cannot have been released.
    if (!lease.is_object()) lease = Json::object();
    if (!text_equals(lease, "agent", from_agent) || !text_equals(lease, "state", "released")) {
      throw RuntimeError("worktree lease was not released by the outgoing attempt");
    }
    Json next = meta;
    if (patch.is_object()) {
      for (auto it = patch.begin(); it != patch.end(); ++it) next[it.key()] = it.value();
    }
    next["prompt"] = prompt;
    Json fresh = Json::object();
    fresh["attempt"] = next_attempt;
    fresh["agent"] = to_agent;
    fresh["state"] = "owned";
    fresh["transferredAt"] = utc_now();
    next["worktreeLease"] = fresh;
    private_write(job_paths(job_id).prompt, prompt);
    return next;
  });
}

}  // namespace kestrova::dispatch
