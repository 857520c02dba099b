// Review verdict and report of a finished job.
#include "kestrova/dispatch/completion/review.hpp"

#include <cstdio>

#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/completion/diff.hpp"
#include "kestrova/dispatch/jobs/store.hpp"

namespace kestrova::dispatch {

namespace {

// The member when present (null included), else `fallback`.
Json get(const Json& obj, const char* key, const Json& fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it == obj.end() ? fallback : *it;
}

std::string plain(const Json& v) {
  return v.is_string() ? v.get<std::string>() : text::py_str(v);
}

long long count_of(const Json& diff, const char* key) {
  const Json v = get(diff, key, 0);
  return v.is_number() ? v.get<long long>() : 0;
}

// The stored diff, or the one measured now when none is stored and `cwd` is set.
Json diff_of(const Json& meta) {
  const Json stored = get(meta, "diff", nullptr);
  if (!stored.is_null()) return stored;
  const Json cwd = get(meta, "cwd", nullptr);
  if (!text::truthy(cwd)) return nullptr;
  const Json base = get(meta, "baseCommit", nullptr);
  return diff_summary(plain(cwd),
                      text::truthy(base) ? std::optional<std::string>(plain(base)) : std::nullopt);
}

// The verdict with the diff already known (null: nothing to measure).
Json verdict_with(const Json& meta, const Json& diff) {
  std::vector<std::string> reasons;
  const Json status = get(meta, "status", nullptr);
  if (!(status.is_string() && status.get_ref<const std::string&>() == "done")) {
    if (status.is_string() && status.get_ref<const std::string&>() == "failed") {
      const Json code = get(meta, "exitCode", nullptr);
      if (text::truthy(get(meta, "timedOut", nullptr))) {
        reasons.emplace_back("job failed (timed out)");
      } else if (!code.is_null()) {
        reasons.push_back("job failed (exit " + plain(code) + ")");
      } else {
        reasons.emplace_back("job failed");
      }
    } else {
      reasons.push_back("job status is " + plain(status));
    }
  }
  for (std::string& r : check_reasons(meta)) reasons.push_back(std::move(r));
  if (text::truthy(get(meta, "write", nullptr))) {
    const Json judged = diff.is_null() ? Json{{"filesChanged", 0}} : diff;
    if (count_of(judged, "filesChanged") == 0)
      reasons.emplace_back("no files changed by a write job");
  }
  Json out = Json::object();
  out["passed"] = reasons.empty();
  out["reasons"] = reasons;
  return out;
}

std::string seconds_text(const Json& duration_ms) {
  const double seconds = (duration_ms.is_number() ? duration_ms.get<double>() : 0.0) / 1000.0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", seconds);
  return buf;
}

void add_checks(const Json& results, std::vector<std::string>& lines) {
  lines.emplace_back("");
  lines.emplace_back("checks:");
  for (const Json& entry : results) {
    const bool passed = text::truthy(get(entry, "passed", false));
    std::string name = plain(get(entry, "name", ""));
    const std::size_t width = text::length(name);
    if (width < 20) name.append(20 - width, ' ');
    lines.push_back(std::string("  ") + (passed ? "[PASS]" : "[FAIL]") + " " + name + " " +
                    seconds_text(get(entry, "durationMs", 0)) + "s");
    if (passed) continue;
    const std::string output = text::strip(plain(get(entry, "output", "")));
    if (output.empty()) continue;
    for (const std::string& line : text::splitlines(output)) lines.push_back("    " + line);
  }
}

void add_diff(const Json& meta, const Json& diff, std::vector<std::string>& lines) {
  if (!text::truthy(diff)) return;
  const long long files = count_of(diff, "filesChanged");
  const long long commits = count_of(diff, "commits");
  if (!(files > 0 || commits > 0 || text::truthy(get(meta, "baseCommit", nullptr)))) return;
  lines.emplace_back("");
  lines.push_back("diff vs base: " + std::to_string(files) + (files == 1 ? " file" : " files") +
                  ", +" + std::to_string(count_of(diff, "insertions")) + " -" +
                  std::to_string(count_of(diff, "deletions")) + ", " + std::to_string(commits) +
                  (commits == 1 ? " commit" : " commits"));
  const Json list = get(diff, "files", Json::array());
  if (list.is_array()) {
    for (const Json& path : list) lines.push_back("  " + plain(path));
  }
}

}  // namespace

std::vector<std::string> check_reasons(const Json& meta) {
  std::vector<std::string> reasons;
  const Json stored = get(meta, "checkResults", Json::array());
  const Json results = text::truthy(stored) ? stored : Json::array();
  for (const Json& entry : results) {
    if (text::truthy(get(entry, "passed", false))) continue;
    const std::string name = "check \"" + plain(get(entry, "name", "unknown")) + "\"";
    if (text::truthy(get(entry, "timedOut", false))) {
      reasons.push_back(name + " timed out");
    } else if (get(entry, "exitCode", nullptr).is_null()) {
      reasons.push_back(name + " could not be run");
    } else {
      reasons.push_back(name + " failed (exit " + plain(get(entry, "exitCode", nullptr)) + ")");
    }
  }
  const Json requested_value = get(meta, "checks", Json::array());
  const std::size_t requested =
      text::truthy(requested_value) && requested_value.is_array() ? requested_value.size() : 0;
  if (requested > results.size()) {
    reasons.push_back(std::to_string(requested - results.size()) + " of " +
                      std::to_string(requested) + " requested checks produced no result");
    if (stopped_before_agent_exit(meta)) {
      reasons.push_back(std::string("the checks were not run: ") + kSupervisorStoppedReason);
    }
  }
  return reasons;
}

Json verdict(const Json& meta) {
  const bool write = text::truthy(get(meta, "write", nullptr));
  return verdict_with(meta, write ? diff_of(meta) : Json(nullptr));
}

std::string format_review(const Json& meta) {
  // One measurement serves the verdict and the diff section.
  const Json diff = diff_of(meta);
  const Json v = verdict_with(meta, diff);
  std::vector<std::string> lines;
  std::string header = "Job " + plain(get(meta, "id", "unknown")) +
                       "  agent: " + plain(get(meta, "agent", "unknown")) +
                       "  status: " + plain(get(meta, "status", "unknown"));
  const Json code = get(meta, "exitCode", nullptr);
  if (!code.is_null()) header += " (exit " + plain(code) + ")";
  lines.push_back(std::move(header));
  lines.push_back(std::string("VERDICT: ") + (v["passed"].get<bool>() ? "PASS" : "FAIL"));
  for (const Json& reason : v["reasons"]) lines.push_back("  - " + reason.get<std::string>());
  const Json results = get(meta, "checkResults", Json::array());
  if (text::truthy(results) && results.is_array()) add_checks(results, lines);
  add_diff(meta, diff, lines);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace kestrova::dispatch
