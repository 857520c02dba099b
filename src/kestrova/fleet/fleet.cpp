// Building the snapshot: the owner's holds, jobs and unread outcomes read once
// each, then every section bounded to the limit.
#include "kestrova/fleet/fleet.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/regex.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/coordination/decision_holds.hpp"
#include "kestrova/coordination/records.hpp"
#include "kestrova/coordination/supervision.hpp"
#include "kestrova/dispatch/jobs/listing_disk.hpp"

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

std::string_view next_line(std::string_view& rest) {
  const std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  return line;
}

// A job section selects by one flag; the kept lines of a settled job hold the
// projections of its set flags in this order.
enum class Section { kActive, kWorktree, kChecks, kPullRequest };
constexpr std::size_t kSections = 4;

// The JSON text of the id in an owned job's text.
std::string_view dumped_id(std::string_view text) {
  next_line(text);
  next_line(text);
  return next_line(text);
}

// Whether an id's JSON text is the id itself in quotes (ids are plain texts).
bool plain(std::string_view dumped) {
  return dumped.size() >= 2 && dumped.find('\\') == std::string_view::npos;
}

// The ids of a run of owned jobs, known by their places in the run: one
// open-addressed table of places, made in one allocation. The filter of
// unread outcomes asks only of the outcomes it meets, a few dozen. Each slot
// keeps its id's hash beside its place, so that making the table and asking
// it read no other job's text than one whose hash is the same.
class IdTable {
 public:
  // Indexes the ids of `texts`, the run's texts in order.
  void index(const std::vector<std::string_view>& texts) {
    std::size_t size = 16;
    while (size < texts.size() * 2) size *= 2;
    slots_.assign(size, Slot{});
    for (std::size_t at = 0; at < texts.size(); ++at) {
      const std::string_view dumped = dumped_id(texts[at]);
      std::string_view id;
      if (plain(dumped)) {
        id = dumped.substr(1, dumped.size() - 2);
      } else {
        id =
            decoded_.emplace(at, json::parse(std::string(dumped)).get<std::string>()).first->second;
      }
      const std::size_t hash = std::hash<std::string_view>()(id);
      Slot& slot = slots_[find(id, hash, texts.data())];
      if (slot.at == kFree) slot = Slot{static_cast<std::uint32_t>(at), tag_of(hash)};
    }
  }

  // Whether the run whose texts start at `texts` holds the id.
  bool contains(std::string_view id, std::size_t hash, const std::string_view* texts) const {
    return slots_[find(id, hash, texts)].at != kFree;
  }

 private:
  static constexpr std::uint32_t kFree = UINT32_MAX;
  struct Slot {
    std::uint32_t at = kFree;
    std::uint32_t hash = 0;
  };
  static std::uint32_t tag_of(std::size_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

  // The id of the job at `at`, in place when its JSON text has no escapes,
  // else as decoded when the table was made.
  std::string_view id_of(std::uint32_t at, const std::string_view* texts) const {
    const std::string_view dumped = dumped_id(texts[at]);
    if (plain(dumped)) return dumped.substr(1, dumped.size() - 2);
    return decoded_.at(at);
  }
  std::size_t find(std::string_view id, std::size_t hash, const std::string_view* texts) const {
    const std::size_t mask = slots_.size() - 1;
    const std::uint32_t tag = tag_of(hash);
    std::size_t at = hash & mask;
    while (slots_[at].at != kFree &&
           (slots_[at].hash != tag || id_of(slots_[at].at, texts) != id)) {
      at = (at + 1) & mask;
    }
    return at;
  }

  std::vector<Slot> slots_;
  std::unordered_map<std::uint32_t, std::string> decoded_;
};

// The owner's jobs as the listing's texts give them, in listing order, made
// of views into the texts and positions alone: a history of tens of thousands
// of jobs costs a few bytes a job of fresh memory, which is most of what it
// costs. A job is known by its place among the owner's jobs. A long history
// is taken in parts, each on a thread of its own, with an id table of its
// own.
class OwnedJobs {
 public:
  OwnedJobs(const std::vector<std::string_view>& texts, const std::string& owner) {
    const std::string owner_line = json::dump(Json(owner));
    const std::size_t count = texts.size();
    const std::size_t parts = std::clamp<std::size_t>(count / kTextsPerPart, 1, kMaxParts);
    const std::size_t per = (count + parts - 1) / parts;
    std::vector<Part> made(parts);
    dispatch::listing::in_parallel(parts, 1, [&](std::size_t from, std::size_t to) {
      for (std::size_t p = from; p < to; ++p) {
        made[p].take(texts, p * per, std::min(count, (p + 1) * per), owner_line);
      }
    });
    std::size_t owned = 0;
    for (const Part& part : made) owned += part.texts.size();
    texts_.reserve(owned);
    for (Part& part : made) {
      const auto offset = static_cast<std::uint32_t>(texts_.size());
      texts_.insert(texts_.end(), part.texts.begin(), part.texts.end());
      for (std::size_t s = 0; s < kSections; ++s) {
        for (std::uint32_t at : part.selected[s]) selected_[s].push_back(offset + at);
      }
      for (JobRecord& record : part.active) active_.push_back(std::move(record));
      ids_.push_back(Ids{offset, std::move(part.ids)});
    }
  }

  // The places of the jobs a section selects, in order.
  const std::vector<std::uint32_t>& selected(Section section) const {
    return selected_[static_cast<std::size_t>(section)];
  }
  // The records of the active jobs, in order.
  const std::vector<JobRecord>& active() const { return active_; }

  // The item of the `nth` job `section` selects: the projection of an active
  // job's record, the kept line of any other.
  Json item(Section section, std::size_t nth) const {
    const std::uint32_t at = selected(section)[nth];
    if (section == Section::kActive) return job_projection(*active_[nth]);
    std::string_view rest = texts_[at];
    const std::string_view flags = next_line(rest);
    next_line(rest);  // the owner
    next_line(rest);  // the id
    if (flags[0] == '1') {
      const Json& record = *active_[active_place(at)];
      if (section == Section::kWorktree) return worktree_projection(record);
      if (section == Section::kChecks) return check_projection(record);
      return pull_request_projection(record);
    }
    // The kept lines hold the projections of the set flags in section order.
    for (std::size_t s = 1; s < static_cast<std::size_t>(section); ++s) {
      if (flags[s] == '1') next_line(rest);
    }
    if (rest.empty()) throw std::out_of_range("no such kept projection");
    return json::parse(std::string(next_line(rest)));
  }

  bool owns(std::string_view id) const {
    const std::size_t hash = std::hash<std::string_view>()(id);
    return std::any_of(ids_.begin(), ids_.end(), [&](const Ids& ids) {
      return ids.table.contains(id, hash, texts_.data() + ids.offset);
    });
  }

 private:
  // Below this many texts a part costs more on a thread of its own than it
  // takes.
  static constexpr std::size_t kTextsPerPart = 2048;
  static constexpr std::size_t kMaxParts = 8;

  // The owner's jobs among texts [from, to), known by their places in it.
  struct Part {
    std::vector<std::string_view> texts;
    std::array<std::vector<std::uint32_t>, kSections> selected;
    std::vector<JobRecord> active;
    IdTable ids;

    void take(const std::vector<std::string_view>& all, std::size_t from, std::size_t to,
              const std::string& owner_line) {
      for (std::size_t i = from; i < to; ++i) {
        std::string_view rest = all[i];
        const std::string_view flags = next_line(rest);
        if (flags.size() != 4 || next_line(rest) != owner_line) continue;
        const auto at = static_cast<std::uint32_t>(texts.size());
        texts.push_back(all[i]);
        for (std::size_t s = 0; s < kSections; ++s) {
          if (flags[s] == '1') selected[s].push_back(at);
        }
        if (flags[0] == '1') {
          next_line(rest);  // the id
          active.push_back(std::make_shared<const Json>(json::parse(std::string(rest))));
        }
      }
      ids.index(texts);
    }
  };
  // A part's id table and where its texts start among the owner's jobs.
  struct Ids {
    std::uint32_t offset;
    IdTable table;
  };

  std::size_t active_place(std::uint32_t at) const {
    const std::vector<std::uint32_t>& active = selected(Section::kActive);
    return static_cast<std::size_t>(std::lower_bound(active.begin(), active.end(), at) -
                                    active.begin());
  }

  std::vector<std::string_view> texts_;
  std::array<std::vector<std::uint32_t>, kSections> selected_;
  std::vector<JobRecord> active_;
  std::vector<Ids> ids_;
};

// The owner's jobs as made from one listing's texts, which `source` keeps
// alive.
struct Owned {
  std::vector<std::shared_ptr<const void>> source;
  OwnedJobs jobs;
  Owned(const dispatch::JobTexts& listed, const std::string& owner)
      : source(listed.owners), jobs(listed.texts, owner) {}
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

// One job section: the items of the first `limit` selected jobs (the
// projections are pure, so projecting only those gives the same record).
Json job_section(const OwnedJobs& jobs, Section section, int limit) {
  const std::size_t chosen = jobs.selected(section).size();
  const std::size_t shown = std::min(chosen, static_cast<std::size_t>(limit));
  Json items = Json::array();
  for (std::size_t nth = 0; nth < shown; ++nth) items.push_back(jobs.item(section, nth));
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
  // What kept the holds from being read comes after the section's own keys.
  if (auto problem = section.find("unavailable"); problem != section.end()) {
    Json text = *problem;
    section.erase(problem);
    section["unavailable"] = std::move(text);
  }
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

Json pending_holds_or_problem(const Json& owner) {
  try {
    return coordination::list_holds(owner, "pending", MAX_LIMIT);
  } catch (const coordination::DecisionHoldStateError& e) {
    // The holds file is one record of many: the snapshot shows the rest, and
    // the holds section says what keeps it empty.
    Json section = Json::object();
    section["owner"] = coordination::validated_agent_name(owner);
    section["status"] = "pending";
    section["holds"] = Json::array();
    section["unavailable"] = e.what();
    return section;
  }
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
  const Json holds = pending_holds_or_problem(owner);
  const std::string normalized_owner = holds["owner"].get<std::string>();

  // Read while the jobs are listed (which may publish outcomes of jobs found
  // dead): the answer is the one read after it.
  coordination::UnreadOutcomesAhead unread_ahead(normalized_owner, bounded_limit, true);
  // While a fresh listing waits for its records' stamps, the agents' rows
  // are read and the owner's jobs made of the texts it will most likely
  // answer (kept for it).
  AgentRows agents(bounded_limit);
  const dispatch::JobTexts listed = dispatch::list_job_texts(
      facts_text, nullptr, facts_listing(), [&](const dispatch::JobTexts& likely) {
        agents.prepare();
        (void)owned_of(likely, normalized_owner);
      });
  // A listing that had no such wait reads the agents' rows on a thread of
  // their own while the owner's jobs and outcomes are made.
  std::future<void> agents_read;
  if (!agents.prepared()) {
    try {
      agents_read = std::async(std::launch::async, [&agents] { agents.prepare(); });
    } catch (const std::system_error&) {
      // No thread to spare: read when the section is made.
    }
  }
  const std::shared_ptr<const Owned> mine = owned_of(listed, normalized_owner);
  const OwnedJobs& owned = mine->jobs;
  Json unread = unread_ahead.finish([&](std::string_view id) { return owned.owns(id); });
  const std::string generated_at = time::now_iso();

  Json out = Json::object();
  out["contract"] = kContract;
  out["schema_version"] = SCHEMA_VERSION;
  out["owner"] = normalized_owner;
  out["generated_at"] = generated_at;
  out["limit"] = bounded_limit;
  out["active_jobs"] = job_section(owned, Section::kActive, bounded_limit);
  // The agents section counts running jobs alone.
  if (agents_read.valid()) agents_read.get();
  out["agents"] = agents.section(owned.active());
  out["unread_outcomes"] = std::move(unread);
  out["pending_holds"] = hold_projection(holds, bounded_limit);
  out["worktrees"] = job_section(owned, Section::kWorktree, bounded_limit);
  out["checks"] = job_section(owned, Section::kChecks, bounded_limit);
  out["pull_requests"] = job_section(owned, Section::kPullRequest, bounded_limit);
  return out;
}

}  // namespace kestrova::fleet
