// Capability inference, filtering, scoring and the explained routing decision.
#include "kestrova/dispatch/agents/routing.hpp"

#include <algorithm>
#include <cmath>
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

std::optional<Json> candidate(const AdapterConfig& a, const std::vector<std::string>& required,
                              std::optional<double> used) {
  std::vector<std::string> caps = declared(a);
  std::vector<std::string> matched;
  for (const auto& r : required)
    if (std::find(caps.begin(), caps.end(), r) != caps.end()) matched.push_back(r);
  if (matched.empty()) return std::nullopt;
  std::int64_t capability_score = 0;
  for (const auto& m : matched) capability_score += a.weight(m).value_or(50);
  std::set<std::string> cap_set(caps.begin(), caps.end());
  std::vector<std::string> sorted_caps(cap_set.begin(), cap_set.end());
  double bonus = headroom_bonus(used);
  Json c = Json::object();
  c["agent"] = a.name;
  c["displayName"] = a.displayName && !a.displayName->empty() ? *a.displayName : a.name;
  c["family"] = a.family && !a.family->empty() ? *a.family : a.name;
  c["capabilities"] = sorted_caps;
  c["matchedCapabilities"] = matched;
  c["routingPriority"] = a.routingPriority;
  c["capabilityScore"] = capability_score;
  c["usedPercent"] = used ? Json(*used) : Json(nullptr);
  c["headroomBonus"] = bonus;
  c["score"] = static_cast<double>(capability_score) * 100.0 +
               static_cast<double>(a.routingPriority) + bonus;
  return c;
}

std::string usage_reason_suffix(const std::vector<Json>& ranked) {
  if (ranked.empty() || ranked.front()["usedPercent"].is_null()) return "";
  std::string out =
      "; " + format_used_percent(ranked.front()["usedPercent"].get<double>()) + "% used";
  for (std::size_t i = 1; i < ranked.size(); ++i) {
    const Json& used = ranked[i]["usedPercent"];
    if (used.is_null()) continue;
    out += " vs " + ranked[i]["agent"].get<std::string>() + " " +
           format_used_percent(used.get<double>()) + "%";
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

json::Json select_agent(const std::string& prompt, const SelectOptions& options) {
  LoginProbe probe = options.login_state ? options.login_state : LoginProbe(cached_login_state);
  std::vector<std::string> required = normalize_capabilities(options.required_capabilities);
  if (required.empty()) required = infer_capabilities(prompt);
  std::set<std::string> excluded;
  if (options.exclude_agents)
    for (const auto& e : *options.exclude_agents) {
      std::string n = text::lower(text::strip(e));
      if (!n.empty()) excluded.insert(n);
    }
  usage::UsageConfig config =
      options.usage_config ? *options.usage_config : usage::load_usage_config();
  bool usage_filter =
      options.usage_aware || usage::preemptive_usage_active(config, options.on_limit);
  usage::Evaluator evaluator =
      options.evaluator ? options.evaluator : usage::Evaluator(usage::evaluate_adapter_threshold);
  std::map<std::string, usage::ThresholdEvaluation> memo;
  auto evaluation_for = [&](const AdapterConfig& a) -> std::optional<usage::ThresholdEvaluation> {
    if (!config.enabled) return std::nullopt;
    if (auto it = memo.find(a.name); it != memo.end()) return it->second;
    usage::ThresholdEvaluation e = evaluator(a, config, std::nullopt);
    memo.emplace(a.name, e);
    return e;
  };

  AdapterSet adapters =
      options.adapters && !options.adapters->empty() ? *options.adapters : load_adapters();
  std::vector<const AdapterConfig*> available;
  std::map<std::string, std::string> reasons;
  for (const auto& a : adapters) {
    if (excluded.count(text::lower(a.name))) continue;
    std::string live = canonical_agent_name(a.name);
    if (live != a.name) {
      reasons[a.name] = "retired name; use " + live;
      continue;
    }
    if (!a.enabled) {
      reasons[a.name] = "disabled in agents.json";
      continue;
    }
    if (auto cooling = cooldown_reason(a); cooling && !cooling->empty()) {
      reasons[a.name] = *cooling;
      continue;
    }
    if (usage_filter) {
      usage::PreflightOptions pre;
      pre.usage_config = config;
      pre.evaluation = evaluation_for(a);
      pre.evaluator = evaluator;
      if (auto skip = usage::preflight_skip_reason(a, pre); skip && !skip->empty()) {
        reasons[a.name] = *skip;
        continue;
      }
    }
    auto bin = resolve_bin(a.bin);
    if (bin && probe(a, *bin) == std::optional<std::string>("logged_out")) {
      std::string why = "not logged in";
      if (a.loginHint && !a.loginHint->empty()) why += "; run: " + *a.loginHint;
      reasons[a.name] = why;
      continue;
    }
    if (!bin) {
      reasons[a.name] = "binary is not installed";
      continue;
    }
    available.push_back(&a);
  }
  if (available.empty()) none_available(excluded, reasons);

  std::vector<Json> candidates;
  for (const AdapterConfig* a : available) {
    if (auto c = candidate(*a, required, hottest_used_percent(evaluation_for(*a))))
      candidates.push_back(std::move(*c));
  }
  if (options.prefer_known_usage) {
    for (Json& c : candidates) {
      auto it = memo.find(c["agent"].get<std::string>());
      if (it == memo.end()) {
        c["usageStatus"] = "unavailable";
        c["usageReason"] = "usage checks disabled";
      } else {
        c["usageStatus"] = it->second.status;
        c["usageReason"] = it->second.reason ? Json(*it->second.reason) : Json(nullptr);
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
  std::stable_sort(candidates.begin(), candidates.end(), [&](const Json& x, const Json& y) {
    bool xa = options.prefer_known_usage && x["usageStatus"] != "below_threshold";
    bool ya = options.prefer_known_usage && y["usageStatus"] != "below_threshold";
    if (xa != ya) return !xa;
    double xs = x["score"].get<double>(), ys = y["score"].get<double>();
    if (xs != ys) return xs > ys;
    return x["agent"].get<std::string>() < y["agent"].get<std::string>();
  });

  const Json& winner = candidates.front();
  std::string effort = infer_effort(prompt, required);
  std::vector<std::string> matched = winner["matchedCapabilities"].get<std::vector<std::string>>();
  std::vector<std::string> missing;
  for (const auto& r : required)
    if (std::find(matched.begin(), matched.end(), r) == matched.end()) missing.push_back(r);
  std::string reason = "Selected " + winner["agent"].get<std::string>() +
                       " because it is installed and matched: " + text::join(matched, ", ") +
                       "; routing priority " +
                       std::to_string(winner["routingPriority"].get<long long>()) +
                       usage_reason_suffix(candidates) + ". Local effort " + effort + ".";
  if (!missing.empty()) reason += " Missing: " + text::join(missing, ", ") + ".";

  Json decision = winner;
  decision["requiredCapabilities"] = required;
  decision["missingCapabilities"] = missing;
  decision["coverage"] = static_cast<double>(matched.size()) / static_cast<double>(required.size());
  decision["reason"] = reason;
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

}  // namespace kestrova::dispatch
