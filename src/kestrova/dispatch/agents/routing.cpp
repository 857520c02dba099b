// Capability inference, filtering, scoring and the explained routing decision.
#include "kestrova/dispatch/agents/routing.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/numbers.hpp"
#include "kestrova/base/regex.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/agents/auth.hpp"
#include "kestrova/dispatch/agents/limits.hpp"
#include "kestrova/dispatch/jobs/proc.hpp"
#include "kestrova/dispatch/usage/preemptive.hpp"

namespace kestrova::dispatch {

namespace {

using json::Json;

struct KeywordRow {
  std::string capability;
  std::vector<regex::Regex> keywords;
};

const std::vector<KeywordRow>& keyword_table() {
  static const std::vector<KeywordRow> table = [] {
    const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
        {"architecture", {"architecture", "architect", "design", "system design"}},
        {"coding", {"code", "coding", "implement", "build", "feature", "fix", "bug"}},
        {"debugging", {"debug", "root cause", "traceback", "crash", "failing"}},
        {"devops", {"devops", "deploy", "docker", "kubernetes", "ci", "cd", "vps", "server"}},
        {"large-context", {"large context", "whole repo", "entire repo", "full codebase"}},
        {"multimodal", {"image", "screenshot", "video", "audio", "multimodal"}},
        {"reasoning", {"reason", "analyze", "complex", "tradeoff", "strategy"}},
        {"refactoring", {"refactor", "cleanup", "restructure", "simplify"}},
        {"repository", {"repo", "repository", "codebase", "git"}},
        {"research", {"research", "investigate", "compare", "find", "documentation", "docs"}},
        {"review", {"review", "audit", "critique", "inspect", "verify"}},
        {"security", {"security", "secure", "vulnerability", "threat", "auth", "injection"}},
        {"testing", {"test", "tests", "pytest", "regression", "reproduce", "verification"}},
        {"writing", {"write", "writing", "readme", "document", "summarize", "content"}},
    };
    std::vector<KeywordRow> out;
    for (const auto& [cap, words] : rows) {
      KeywordRow row{cap, {}};
      for (const auto& w : words) row.keywords.emplace_back("\\b" + regex::escape(w) + "\\b");
      out.push_back(std::move(row));
    }
    return out;
  }();
  return table;
}

const std::set<std::string>& high_effort_capabilities() {
  static const std::set<std::string> s = {"architecture", "security", "large-context",
                                          "multimodal"};
  return s;
}

// Lower-cased, every run of white space made one blank (ends not trimmed).
std::string prepared(const std::string& prompt) {
  std::string lowered = text::lower(prompt);
  std::string out;
  bool in_space = false;
  for (char32_t cp : text::to_code_points(lowered)) {
    if (text::is_space(cp)) {
      if (!in_space) out += ' ';
      in_space = true;
    } else {
      text::append_utf8(out, cp);
      in_space = false;
    }
  }
  return out;
}

std::vector<std::string> declared(const AdapterConfig& a) {
  return a.capabilities.empty() ? std::vector<std::string>{"general"} : a.capabilities;
}

double headroom_bonus(std::optional<double> used) {
  if (!used) return 0.0;
  return std::clamp(HEADROOM_BONUS_SPAN - *used, -HEADROOM_BONUS_SPAN, HEADROOM_BONUS_SPAN);
}

std::optional<double> hottest_used_percent(const std::optional<usage::ThresholdEvaluation>& e) {
  if (!e || e->status == "unavailable" || e->windows.empty()) return std::nullopt;
  double top = e->windows.front().used_percent;
  for (const auto& w : e->windows) top = std::max(top, w.used_percent);
  return top;
}

// One available agent that declares at least one required capability, with
// the figures its rank comes from.
struct Candidate {
  std::string agent;
  std::string display_name;
  std::string family;
  std::vector<std::string> capabilities;  // sorted, each once
  std::vector<std::string> matched;       // the required ones it declares, in request order
  std::int64_t routing_priority = 0;
  std::int64_t capability_score = 0;
  std::optional<double> used_percent;
  double headroom_bonus = 0;
  double score = 0;
  // Filled in when known usage is preferred.
  std::optional<std::string> usage_status;
  Json usage_reason = nullptr;

  Json to_json() const {
    Json c = Json::object();
    c["agent"] = agent;
    c["displayName"] = display_name;
    c["family"] = family;
    c["capabilities"] = capabilities;
    c["matchedCapabilities"] = matched;
    c["routingPriority"] = routing_priority;
    c["capabilityScore"] = capability_score;
    c["usedPercent"] = used_percent ? Json(*used_percent) : Json(nullptr);
    c["headroomBonus"] = headroom_bonus;
    c["score"] = score;
    if (usage_status) {
      c["usageStatus"] = *usage_status;
      c["usageReason"] = usage_reason;
    }
    return c;
  }
};

std::optional<Candidate> candidate(const AdapterConfig& a, const std::vector<std::string>& required,
                                   std::optional<double> used) {
  const std::vector<std::string> caps = declared(a);
  Candidate c;
  for (const auto& r : required)
    if (std::find(caps.begin(), caps.end(), r) != caps.end()) c.matched.push_back(r);
  if (c.matched.empty()) return std::nullopt;
  for (const auto& m : c.matched) c.capability_score += a.weight(m).value_or(50);
  const std::set<std::string> cap_set(caps.begin(), caps.end());
  c.agent = a.name;
  c.display_name = a.displayName && !a.displayName->empty() ? *a.displayName : a.name;
  c.family = a.family && !a.family->empty() ? *a.family : a.name;
  c.capabilities.assign(cap_set.begin(), cap_set.end());
  c.routing_priority = a.routingPriority;
  c.used_percent = used;
  c.headroom_bonus = headroom_bonus(used);
  c.score = static_cast<double>(c.capability_score) * 100.0 +
            static_cast<double>(a.routingPriority) + c.headroom_bonus;
  return c;
}

std::string usage_reason_suffix(const std::vector<Candidate>& ranked) {
  if (ranked.empty() || !ranked.front().used_percent) return "";
  std::string out = "; " + format_used_percent(*ranked.front().used_percent) + "% used";
  for (std::size_t i = 1; i < ranked.size(); ++i) {
    if (!ranked[i].used_percent) continue;
    out += " vs " + ranked[i].agent + " " + format_used_percent(*ranked[i].used_percent) + "%";
    break;
  }
  return out;
}

[[noreturn]] void none_available(const std::set<std::string>& excluded,
                                 const std::map<std::string, std::string>& reasons) {
  std::string message = "No installed dispatch agents are available.";
  if (!excluded.empty())
    message += " Excluded: " +
               text::join(std::vector<std::string>(excluded.begin(), excluded.end()), ", ") + ".";
  if (!reasons.empty()) {
    std::vector<std::string> parts;
    for (const auto& [name, why] : reasons) parts.push_back(name + ": " + why);
    message += " Unavailable: " + text::join(parts, "; ") + ".";
  }
  throw RuntimeError(message);
}

}  // namespace

const std::set<std::string>& known_capabilities() {
  static const std::set<std::string> s = {
      "architecture",  "coding",     "debugging", "devops",      "general",
      "large-context", "multimodal", "reasoning", "refactoring", "repository",
      "research",      "review",     "security",  "testing",     "writing"};
  return s;
}

const std::set<std::string>& heavy_capabilities() {
  static const std::set<std::string> s = {"security", "large-context", "multimodal"};
  return s;
}

std::vector<std::string> normalize_capabilities(
    const std::optional<std::vector<std::string>>& values) {
  std::vector<std::string> out;
  if (!values) return out;
  for (const auto& v : *values) {
    std::string n = text::lower(text::strip(v));
    if (!n.empty() && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  return out;
}

std::vector<std::string> infer_capabilities(const std::string& prompt) {
  std::string t = prepared(prompt);
  std::vector<std::string> out;
  for (const auto& row : keyword_table()) {
    for (const auto& kw : row.keywords) {
      if (kw.search(t)) {
        out.push_back(row.capability);
        break;
      }
    }
  }
  if (out.empty()) out.push_back("general");
  return out;
}

std::string infer_effort(const std::string& prompt,
                         const std::optional<std::vector<std::string>>& required) {
  static const regex::Regex high("\\b(?:root cause|ambiguous|tradeoffs?|system design)\\b");
  static const regex::Regex low(
      "\\b(?:typos?|renames?|comments?|changelog|formatting|pretty-print|type hints?|"
      "docstrings?|one-line|one line)\\b");
  std::vector<std::string> caps = normalize_capabilities(required);
  if (caps.empty()) caps = infer_capabilities(prompt);
  std::string t = prepared(prompt);
  for (const auto& c : caps)
    if (high_effort_capabilities().count(c)) return "high";
  if (high.search(t)) return "high";
  if (low.search(t)) return "low";
  return "medium";
}

std::string format_used_percent(double value) {
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15)
    return std::to_string(static_cast<long long>(value));
  return numbers::format_general(value, 6);
}

namespace {

// The usage evaluations of one selection: each adapter is read at most once.
class UsageLookup {
 public:
  explicit UsageLookup(const SelectOptions& options)
      : config_(options.usage_config ? *options.usage_config : usage::load_usage_config()),
        evaluator_(options.evaluator ? options.evaluator
                                     : usage::Evaluator(usage::evaluate_adapter_threshold)) {}

  const usage::UsageConfig& config() const { return config_; }
  const usage::Evaluator& evaluator() const { return evaluator_; }

  // None while usage reading is off.
  std::optional<usage::ThresholdEvaluation> evaluation_for(const AdapterConfig& a) {
    if (!config_.enabled) return std::nullopt;
    if (auto it = memo_.find(a.name); it != memo_.end()) return it->second;
    usage::ThresholdEvaluation e = evaluator_(usage_seat(a), config_, std::nullopt);
    memo_.emplace(a.name, e);
    return e;
  }
  // The evaluation already made for `agent`, or null.
  const usage::ThresholdEvaluation* evaluated(const std::string& agent) const {
    auto it = memo_.find(agent);
    return it == memo_.end() ? nullptr : &it->second;
  }

 private:
  usage::UsageConfig config_;
  usage::Evaluator evaluator_;
  std::map<std::string, usage::ThresholdEvaluation> memo_;
};

// The program an agent runs, as a name: the last part of its `bin`, lower-cased.
std::string program_of(const AdapterConfig& a) {
  return text::lower(std::filesystem::path(a.bin).filename().string());
}

// The excluded names, lower-cased, and every configured agent that runs the
// program of one of them: a second name for one program (a hand-registered
// "cur2" whose bin is cursor-agent) is the same agent on the same seat. An
// excluded name that names no agent counts as a program's name itself.
std::set<std::string> excluded_names(const SelectOptions& options, const AdapterSet& adapters) {
  std::set<std::string> excluded;
  if (!options.exclude_agents) return excluded;
  for (const auto& e : *options.exclude_agents) {
    std::string n = text::lower(text::strip(e));
    if (!n.empty()) excluded.insert(n);
  }
  std::set<std::string> programs = excluded;
  for (const AdapterConfig& a : adapters) {
    if (excluded.count(text::lower(a.name))) programs.insert(program_of(a));
  }
  for (const AdapterConfig& a : adapters) {
    if (programs.count(program_of(a))) excluded.insert(text::lower(a.name));
  }
  return excluded;
}

// The agents that may run now, and why each other configured one may not.
struct Availability {
  std::vector<const AdapterConfig*> available;
  std::map<std::string, std::string> reasons;
};

// Why `a` cannot run now, or none when it can. The provider's usage is read
// last: only for an agent that is installed and signed in, so no stored
// credential is sent for a CLI that could never be picked.
std::optional<std::string> unavailable_reason(const AdapterConfig& a, bool usage_filter,
                                              UsageLookup& usage, const LoginProbe& probe) {
  const std::string live = canonical_agent_name(a.name);
  if (live != a.name) return "retired name; use " + live;
  if (!a.enabled) return "disabled in agents.json";
  if (auto cooling = cooldown_reason(a); cooling && !cooling->empty()) return cooling;
  const auto bin = resolve_bin(a.bin);
  if (!bin) return "binary is not installed";
  if (probe(a, *bin) == std::optional<std::string>("logged_out")) {
    std::string why = "not logged in";
    if (a.loginHint && !a.loginHint->empty()) why += "; run: " + *a.loginHint;
    return why;
  }
  if (usage_filter) {
    usage::PreflightOptions pre;
    pre.usage_config = usage.config();
    pre.evaluation = usage.evaluation_for(a);
    pre.evaluator = usage.evaluator();
    if (auto skip = usage::preflight_skip_reason(usage_seat(a), pre); skip && !skip->empty())
      return skip;
  }
  return std::nullopt;
}

Availability available_agents(const AdapterSet& adapters, const std::set<std::string>& excluded,
                              bool usage_filter, UsageLookup& usage, const LoginProbe& probe) {
  Availability out;
  for (const auto& a : adapters) {
    if (excluded.count(text::lower(a.name))) continue;
    if (auto why = unavailable_reason(a, usage_filter, usage, probe)) {
      out.reasons[a.name] = *why;
    } else {
      out.available.push_back(&a);
    }
  }
  return out;
}

// The matching candidates, best first: with known usage preferred, agents
// below their threshold lead; then the higher score; then the name.
std::vector<Candidate> ranked_candidates(const std::vector<const AdapterConfig*>& available,
                                         const std::vector<std::string>& required,
                                         bool prefer_known_usage, UsageLookup& usage) {
  std::vector<Candidate> candidates;
  for (const AdapterConfig* a : available) {
    // An agent that matches no required capability is never picked, so its
    // usage is not read.
    if (!candidate(*a, required, std::nullopt)) continue;
    if (auto c = candidate(*a, required, hottest_used_percent(usage.evaluation_for(*a))))
      candidates.push_back(std::move(*c));
  }
  if (prefer_known_usage) {
    for (Candidate& c : candidates) {
      if (const auto* e = usage.evaluated(c.agent)) {
        c.usage_status = e->status;
        c.usage_reason = e->reason ? Json(*e->reason) : Json(nullptr);
      } else {
        c.usage_status = "unavailable";
        c.usage_reason = "usage checks disabled";
      }
    }
  }
  if (candidates.empty()) {
    std::vector<std::string> profiles;
    for (const AdapterConfig* a : available)
      profiles.push_back(a->name + "=" + text::join(declared(*a), ","));
    throw InvalidArgument("No installed agent matches required capabilities " +
                          text::join(required, ", ") +
                          ". Available profiles: " + text::join(profiles, "; "));
  }
  auto unknown_usage = [&](const Candidate& c) {
    return prefer_known_usage && c.usage_status != "below_threshold";
  };
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const Candidate& x, const Candidate& y) {
                     const bool xa = unknown_usage(x), ya = unknown_usage(y);
                     if (xa != ya) return !xa;
                     if (x.score != y.score) return x.score > y.score;
                     return x.agent < y.agent;
                   });
  return candidates;
}

// The winner's record with the reasons for the choice and everything left out.
Json explained_decision(const std::string& prompt, const std::vector<std::string>& required,
                        const std::vector<Candidate>& ranked, const std::set<std::string>& excluded,
                        const std::map<std::string, std::string>& reasons) {
  const Candidate& winner = ranked.front();
  const std::string effort = infer_effort(prompt, required);
  std::vector<std::string> missing;
  for (const auto& r : required)
    if (std::find(winner.matched.begin(), winner.matched.end(), r) == winner.matched.end())
      missing.push_back(r);
  std::string reason = "Selected " + winner.agent +
                       " because it is installed and matched: " + text::join(winner.matched, ", ") +
                       "; routing priority " + std::to_string(winner.routing_priority) +
                       usage_reason_suffix(ranked) + ". Local effort " + effort + ".";
  if (!missing.empty()) reason += " Missing: " + text::join(missing, ", ") + ".";

  Json decision = winner.to_json();
  decision["requiredCapabilities"] = required;
  decision["missingCapabilities"] = missing;
  decision["coverage"] =
      static_cast<double>(winner.matched.size()) / static_cast<double>(required.size());
  decision["reason"] = reason;
  Json candidates = Json::array();
  for (const Candidate& c : ranked) candidates.push_back(c.to_json());
  decision["candidates"] = candidates;
  std::vector<std::string> unavailable;
  Json unavailable_reasons = Json::object();
  for (const auto& [name, why] : reasons) {
    unavailable.push_back(name);
    unavailable_reasons[name] = why;
  }
  decision["unavailableAgents"] = unavailable;
  decision["unavailableReasons"] = unavailable_reasons;
  decision["excludedAgents"] = std::vector<std::string>(excluded.begin(), excluded.end());
  decision["recommendedEffort"] = effort;
  return decision;
}

}  // namespace

json::Json select_agent(const std::string& prompt, const SelectOptions& options) {
  const LoginProbe probe =
      options.login_state ? options.login_state : LoginProbe(cached_login_state);
  std::vector<std::string> required = normalize_capabilities(options.required_capabilities);
  if (required.empty()) required = infer_capabilities(prompt);
  UsageLookup usage(options);
  const bool usage_filter =
      options.usage_aware || usage::preemptive_usage_active(usage.config(), options.on_limit);
  const AdapterSet adapters =
      options.adapters && !options.adapters->empty() ? *options.adapters : load_adapters();
  const std::set<std::string> excluded = excluded_names(options, adapters);
  const Availability availability =
      available_agents(adapters, excluded, usage_filter, usage, probe);
  if (availability.available.empty()) none_available(excluded, availability.reasons);
  const std::vector<Candidate> ranked =
      ranked_candidates(availability.available, required, options.prefer_known_usage, usage);
  return explained_decision(prompt, required, ranked, excluded, availability.reasons);
}

}  // namespace kestrova::dispatch
