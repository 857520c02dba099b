// Building the snapshot: the owner's holds, jobs and unread outcomes read once
// each, then every section bounded to the limit.
#include "kestrova/fleet/fleet.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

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

// The kept listing of the snapshot: one text per job, made once for a
// settled job, so that neither a fresh process nor a long history parses the
// records again.
const dispatch::JobTextListing& facts_listing() {
  static const dispatch::JobTextListing listing{"fleet-listing", true};
  return listing;
}

// The text of one job: the lines "<active><worktree><checks><pull request>"
// (each 0 or 1), its owner and its id as the outcome filter names it (both as
// JSON texts), then for an active job its whole record, else the worktree,
// check and pull request projections it is selected for, one line each.
std::string facts_text(const Json& job, dispatch::TextSource& /*source*/) {
  const bool active = is_active(job), worktree = has_worktree(job), checks = has_checks(job),
             pull_request = has_pull_request(job);
  auto id = job.find("id");
  std::string out;
  for (bool flag : {active, worktree, checks, pull_request}) out += flag ? '1' : '0';
  out += '\n' + json::dump(Json(owner_of(job)));
  out += '\n' + json::dump(Json(id == job.end() ? "None" : text::py_str(*id)));
  if (active) {
    out += '\n' + json::dump(job);
    return out;
  }
  if (worktree) out += '\n' + json::dump(worktree_projection(job));
  if (checks) out += '\n' + json::dump(check_projection(job));
  if (pull_request) out += '\n' + json::dump(pull_request_projection(job));
  return out;
}

// One job of the owner as its text gives it: the record of an active job, the
// kept projections of any other (read only for the jobs a section shows).
struct OwnedJob {
  bool active = false, worktree = false, checks = false, pull_request = false;
  std::string_view id;  // inside the text, or `decoded_id` for one with escapes
  std::shared_ptr<const std::string> decoded_id;
  JobRecord record;       // active jobs only
  std::string_view kept;  // the projection lines, in text order
};

std::string_view next_line(std::string_view& rest) {
  const std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  return line;
}

// The id the JSON text `dumped` holds, in place when it has no escapes (ids
// are plain texts), else decoded into `decoded`.
std::string_view json_text(std::string_view dumped, std::shared_ptr<const std::string>& decoded) {
  if (dumped.size() >= 2 && dumped.find('\\') == std::string_view::npos) {
    return dumped.substr(1, dumped.size() - 2);
  }
  decoded =
      std::make_shared<const std::string>(json::parse(std::string(dumped)).get<std::string>());
  return *decoded;
}

// The jobs of the listing owned by `owner`, in listing order.
std::vector<OwnedJob> owned_jobs(const std::vector<std::string_view>& texts,
                                 const std::string& owner) {
  const std::string owner_line = json::dump(Json(owner));
  std::vector<OwnedJob> out;
  out.reserve(texts.size());
  for (std::string_view rest : texts) {
    const std::string_view flags = next_line(rest);
    if (flags.size() != 4 || next_line(rest) != owner_line) continue;
    OwnedJob job;
    job.active = flags[0] == '1';
    job.worktree = flags[1] == '1';
    job.checks = flags[2] == '1';
    job.pull_request = flags[3] == '1';
    job.id = json_text(next_line(rest), job.decoded_id);
    if (job.active) {
      job.record = std::make_shared<const Json>(json::parse(std::string(rest)));
    } else {
      job.kept = rest;
    }
    out.push_back(std::move(job));
  }
  return out;
}

// The owned jobs' ids for the outcome filter, which asks only of the
// outcomes it meets, a few dozen: one open-addressed table of views, made in
// one allocation, serves where a set of ten thousand copies would cost more
// than all the questions.
class OwnedIds {
 public:
  explicit OwnedIds(const std::vector<OwnedJob>& owned) {
    std::size_t size = 16;
    while (size < owned.size() * 2) size *= 2;
    slots_.resize(size);  // a view without data is a free slot
    for (const OwnedJob& job : owned) {
      std::size_t at = find(job.id);
      if (!slots_[at].data()) slots_[at] = job.id.data() ? job.id : std::string_view("", 0);
    }
  }
  bool contains(std::string_view id) const { return slots_[find(id)].data() != nullptr; }

 private:
  std::size_t find(std::string_view id) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = std::hash<std::string_view>()(id) & mask;
    while (slots_[at].data() && slots_[at] != id) at = (at + 1) & mask;
    return at;
  }
  std::vector<std::string_view> slots_;
};

// The owner's jobs and their ids as made from one listing's texts, which
// `source` keeps alive.
struct Owned {
  std::vector<std::shared_ptr<const void>> source;
  std::vector<OwnedJob> jobs;
  OwnedIds ids;
  Owned(const dispatch::JobTexts& listed, const std::string& owner)
      : source(listed.owners), jobs(owned_jobs(listed.texts, owner)), ids(jobs) {}
};

// The last owner's jobs, made again only when the listing hands out other
// texts: a long-running process (the dashboard, a server) that lists an
// unchanged history gets the texts it got before, kept whole in one block.
std::shared_ptr<const Owned> owned_of(const dispatch::JobTexts& listed, const std::string& owner) {
  struct Cache {
    std::mutex mu;
    std::string owner;
    std::shared_ptr<const Owned> owned;
  };
  static auto* cache = new Cache();
  std::lock_guard lock(cache->mu);
  if (cache->owned && cache->owner == owner && listed.owners.size() == 1 &&
      cache->owned->source == listed.owners) {
    return cache->owned;
  }
  auto made = std::make_shared<const Owned>(listed, owner);
  if (listed.owners.size() == 1) {
    cache->owner = owner;
    cache->owned = made;
  }
  return made;
}

// The `index`-th kept projection line of a settled job.
std::string_view kept_line(const OwnedJob& job, int index) {
  std::string_view rest = job.kept;
  for (int i = 0;; ++i) {
    if (rest.empty()) throw std::out_of_range("no such kept projection");
    std::string_view line = next_line(rest);
    if (i == index) return line;
  }
}

// A job section selects by one flag; the kept lines of a settled job hold the
// projections of its set flags in this order.
enum class Section { kActive, kWorktree, kChecks, kPullRequest };

// The item of `job` in `section`: projected from the record of an active job,
// read from the kept line of any other.
Json section_item(const OwnedJob& job, Section section) {
  switch (section) {
    case Section::kActive:
      return job_projection(*job.record);
    case Section::kWorktree:
      if (job.record) return worktree_projection(*job.record);
      return json::parse(std::string(kept_line(job, 0)));
    case Section::kChecks:
      if (job.record) return check_projection(*job.record);
      return json::parse(std::string(kept_line(job, job.worktree ? 1 : 0)));
    case Section::kPullRequest:
      if (job.record) return pull_request_projection(*job.record);
      return json::parse(
          std::string(kept_line(job, (job.worktree ? 1 : 0) + (job.checks ? 1 : 0))));
  }
  return nullptr;
}

bool selected(const OwnedJob& job, Section section) {
  switch (section) {
    case Section::kActive:
      return job.active;
    case Section::kWorktree:
      return job.worktree;
    case Section::kChecks:
      return job.checks;
    case Section::kPullRequest:
      return job.pull_request;
  }
  return false;
}

// One job section: the items of the first `limit` selected jobs (the
// projections are pure, so projecting only those gives the same record).
Json job_section(const std::vector<OwnedJob>& jobs, Section section, int limit) {
  Json items = Json::array();
  std::size_t chosen = 0;
  for (const OwnedJob& job : jobs) {
    if (!selected(job, section)) continue;
    if (chosen++ < static_cast<std::size_t>(limit)) items.push_back(section_item(job, section));
  }
  Json out = Json::object();
  out["items"] = Json::array();  // first in the record's key order
  out["count"] = items.size();
  out["truncated"] = chosen > static_cast<std::size_t>(limit);
  out["items"] = std::move(items);
  return out;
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

  // The owned jobs' kept lines point into these texts.
  const dispatch::JobTexts listed = dispatch::list_job_texts(facts_text, nullptr, facts_listing());
  const std::shared_ptr<const Owned> mine = owned_of(listed, normalized_owner);
  const std::vector<OwnedJob>& owned = mine->jobs;
  std::vector<JobRecord> owned_active;  // the agents section counts running jobs alone
  for (const OwnedJob& job : owned) {
    if (job.active) owned_active.push_back(job.record);
  }
  Json unread = coordination::list_unread_outcomes_for_jobs(
      normalized_owner, [&](std::string_view id) { return mine->ids.contains(id); }, bounded_limit);
  const std::string generated_at = time::now_iso();

  Json out = Json::object();
  out["contract"] = kContract;
  out["schema_version"] = SCHEMA_VERSION;
  out["owner"] = normalized_owner;
  out["generated_at"] = generated_at;
  out["limit"] = bounded_limit;
  out["active_jobs"] = job_section(owned, Section::kActive, bounded_limit);
  out["agents"] = agents_section(owned_active, bounded_limit);
  out["unread_outcomes"] = std::move(unread);
  out["pending_holds"] = hold_projection(holds, bounded_limit);
  out["worktrees"] = job_section(owned, Section::kWorktree, bounded_limit);
  out["checks"] = job_section(owned, Section::kChecks, bounded_limit);
  out["pull_requests"] = job_section(owned, Section::kPullRequest, bounded_limit);
  return out;
}

}  // namespace kestrova::fleet
