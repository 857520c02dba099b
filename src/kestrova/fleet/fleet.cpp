// Building the snapshot: the owner's holds, jobs and unread outcomes read once
// each, then every section bounded to the limit.
#include "kestrova/fleet/fleet.hpp"

#include <memory>
#include <mutex>
#include <set>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/regex.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/coordination/decision_holds.hpp"
#include "kestrova/coordination/supervision.hpp"

namespace kestrova::fleet {

namespace detail {

namespace {

const regex::Regex& identifier_pattern() {
  static const regex::Regex pattern("[A-Za-z0-9][A-Za-z0-9_.:/#@-]*");
  return pattern;
}

bool is_active(const Json& job) {
  auto it = job.find("status");
  return it != job.end() && (*it == "running" || *it == "pending");
}

// Present and neither null, false, 0, nor an empty text, list or map.
bool is_set(const Json& job, const char* key) {
  auto it = job.find(key);
  return it != job.end() && text::truthy(*it);
}

bool has_worktree(const Json& job) {
  if (!is_set(job, "worktreePath")) return false;
  auto kept = job.find("worktreeKept");
  return is_active(job) || (kept != job.end() && *kept == true);
}

bool has_checks(const Json& job) {
  return is_set(job, "checks") || is_set(job, "checkResults");
}

bool has_pull_request(const Json& job) {
  auto it = job.find("pullRequest");
  return it != job.end() && it->is_object();
}

// What the snapshot asks of one job record, taken once: a finished record is
// the very same object from one listing to the next.
struct JobFacts {
  JobRecord job;
  std::string owner;
  std::string id;  // as the outcome filter names it
  bool active = false, worktree = false, checks = false, pull_request = false;
};

JobFacts facts_of(JobRecord job) {
  JobFacts f;
  f.owner = owner_of(*job);
  auto it = job->find("id");
  f.id = it == job->end() ? "None" : text::py_str(*it);
  f.active = is_active(*job);
  f.worktree = has_worktree(*job);
  f.checks = has_checks(*job);
  f.pull_request = has_pull_request(*job);
  f.job = std::move(job);
  return f;
}

// The facts of the last listing, in its order, and the job ids last given to
// the outcome filter.
struct FactsCache {
  std::mutex mu;
  std::vector<std::shared_ptr<const JobFacts>> facts;
  std::string owner;
  std::vector<std::string> ids;
  std::shared_ptr<const std::set<std::string>> id_set;
};

FactsCache& facts_cache() {
  static auto* cache = new FactsCache();
  return *cache;
}

// The facts of every listed job, those of unchanged records taken from the
// last listing: the order barely moves, so one walk finds them.
std::vector<std::shared_ptr<const JobFacts>> listed_facts(std::vector<JobRecord> jobs) {
  FactsCache& cache = facts_cache();
  std::vector<std::shared_ptr<const JobFacts>> last;
  {
    std::lock_guard lock(cache.mu);
    last = cache.facts;
  }
  constexpr std::size_t kLookahead = 8;
  std::vector<std::shared_ptr<const JobFacts>> out;
  out.reserve(jobs.size());
  std::size_t at = 0;
  for (JobRecord& job : jobs) {
    std::size_t found = at;
    while (found < last.size() && found < at + kLookahead && last[found]->job != job) ++found;
    if (found < last.size() && last[found]->job == job) {
      out.push_back(last[found]);
      at = found + 1;
    } else {
      out.push_back(std::make_shared<const JobFacts>(facts_of(std::move(job))));
    }
  }
  std::lock_guard lock(cache.mu);
  cache.facts = out;
  return out;
}

// The set of `ids`, the last one again while the owner's jobs are the same.
std::shared_ptr<const std::set<std::string>> owned_id_set(
    const std::string& owner, const std::vector<const JobFacts*>& owned) {
  FactsCache& cache = facts_cache();
  std::lock_guard lock(cache.mu);
  bool same = cache.id_set && cache.owner == owner && cache.ids.size() == owned.size();
  for (std::size_t i = 0; same && i < owned.size(); ++i) same = cache.ids[i] == owned[i]->id;
  if (!same) {
    cache.owner = owner;
    cache.ids.clear();
    for (const JobFacts* f : owned) cache.ids.push_back(f->id);
    cache.id_set =
        std::make_shared<const std::set<std::string>>(cache.ids.begin(), cache.ids.end());
  }
  return cache.id_set;
}

// One job section: the projections of the first `limit` selected jobs (the
// projections are pure, so projecting only those gives the same record).
Json job_section(const std::vector<const JobFacts*>& jobs, bool JobFacts::*selected,
                 Json (*project)(const Json&), int limit) {
  Json items = Json::array();
  std::size_t chosen = 0;
  for (const JobFacts* job : jobs) {
    if (!(job->*selected)) continue;
    if (chosen++ < static_cast<std::size_t>(limit)) items.push_back(project(*job->job));
  }
  Json section = Json::object();
  section["items"] = Json::array();  // first in the record's key order
  section["count"] = items.size();
  section["truncated"] = chosen > static_cast<std::size_t>(limit);
  section["items"] = std::move(items);
  return section;
}

Json hold_projection(const Json& listing, int limit) {
  Json section = listing;
  Json bounded = Json::array();
  const Json& all = listing["holds"];
  for (std::size_t i = 0; i < all.size() && i < static_cast<std::size_t>(limit); ++i) {
    bounded.push_back(all[i]);
  }
  section["count"] = bounded.size();
  section["truncated"] =
      listing.value("truncated", false) == true || all.size() > static_cast<std::size_t>(limit);
  section["holds"] = std::move(bounded);
  return section;
}

}  // namespace

int validated_limit(const Json& limit) {
  // Unsigned values above the bound never fit an int64 check, so test them apart.
  if (limit.is_number_unsigned() && limit.get<std::uint64_t>() <= MAX_LIMIT &&
      limit.get<std::uint64_t>() >= 1) {
    return static_cast<int>(limit.get<std::uint64_t>());
  }
  if (limit.is_number_integer() && !limit.is_number_unsigned()) {
    const std::int64_t n = limit.get<std::int64_t>();
    if (n >= 1 && n <= MAX_LIMIT) return static_cast<int>(n);
  }
  throw InvalidArgument("limit must be an integer between 1 and " + std::to_string(MAX_LIMIT));
}

std::string owner_of(const Json& job) {
  auto it = job.find("publisherAgent");
  if (it != job.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    return it->get<std::string>();
  }
  return "dispatch";
}

Json safe_identifier(const Json& value, std::size_t max_length) {
  if (!value.is_string()) return nullptr;
  std::string trimmed = text::strip(value.get_ref<const std::string&>());
  const std::size_t n = text::length(trimmed);
  if (n < 1 || n > max_length || !identifier_pattern().full_match(trimmed)) return nullptr;
  return trimmed;
}

Json safe_non_negative_int(const Json& value) {
  if (value.is_number_unsigned()) return value;
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value;
  return nullptr;
}

Json safe_timestamp(const Json& value) {
  if (!value.is_string()) return nullptr;
  const std::string& s = value.get_ref<const std::string&>();
  if (text::length(s) > 64 || !time::try_parse_iso(s)) return nullptr;
  return value;
}

Json bounded_section(const std::vector<Json>& items, int limit) {
  const std::size_t cap = static_cast<std::size_t>(limit);
  Json section = Json::object();
  section["items"] = Json::array();
  for (std::size_t i = 0; i < items.size() && i < cap; ++i) section["items"].push_back(items[i]);
  section["count"] = std::min(items.size(), cap);
  section["truncated"] = items.size() > cap;
  return section;
}

}  // namespace detail

Json build_fleet_snapshot(const Json& owner, const Json& limit) {
  using namespace detail;
  const int bounded_limit = validated_limit(limit);
  const Json holds = coordination::list_holds(owner, "pending", MAX_LIMIT);
  const std::string normalized_owner = holds["owner"].get<std::string>();

  const std::vector<std::shared_ptr<const JobFacts>> listed = listed_facts(dispatch::list_jobs());
  std::vector<const JobFacts*> owned;
  std::vector<JobRecord> owned_active;  // the agents section counts running jobs alone
  for (const auto& facts : listed) {
    if (facts->owner != normalized_owner) continue;
    owned.push_back(facts.get());
    if (facts->active) owned_active.push_back(facts->job);
  }
  Json unread = coordination::list_unread_outcomes_for_jobs(
      normalized_owner, *owned_id_set(normalized_owner, owned), bounded_limit);
  const std::string generated_at = time::now_iso();

  Json out = Json::object();
  out["contract"] = kContract;
  out["schema_version"] = SCHEMA_VERSION;
  out["owner"] = normalized_owner;
  out["generated_at"] = generated_at;
  out["limit"] = bounded_limit;
  out["active_jobs"] = job_section(owned, &JobFacts::active, job_projection, bounded_limit);
  out["agents"] = agents_section(owned_active, bounded_limit);
  out["unread_outcomes"] = std::move(unread);
  out["pending_holds"] = hold_projection(holds, bounded_limit);
  out["worktrees"] = job_section(owned, &JobFacts::worktree, worktree_projection, bounded_limit);
  out["checks"] = job_section(owned, &JobFacts::checks, check_projection, bounded_limit);
  out["pull_requests"] =
      job_section(owned, &JobFacts::pull_request, pull_request_projection, bounded_limit);
  return out;
}

}  // namespace kestrova::fleet
