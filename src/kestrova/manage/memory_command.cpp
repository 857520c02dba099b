#include "kestrova/manage/memory_command.hpp"

#include "kestrova/base/errors.hpp"
#include "kestrova/base/numbers.hpp"
#include "kestrova/base/sqlite.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/manage/handlers.hpp"
#include "kestrova/memory/consolidation.hpp"
#include "kestrova/memory/maintenance.hpp"
#include "kestrova/memory/semantic.hpp"

namespace kestrova::manage {

namespace {

const char* const kDot = " \u00b7 ";

std::string plain(const Json& v) {
  return text::py_str(v);
}

// A count and its noun, singular for exactly one.
std::string counted(const Json& v, const char* one, const char* many) {
  if (v.is_number_integer()) return text::counted(v.get<long long>(), one, many);
  return plain(v) + " " + many;
}

// A member's plain text, or `fallback` when it is missing, null or empty.
std::string or_default(const Json& obj, const char* key, const std::string& fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || !text::truthy(*it)) return fallback;
  return plain(*it);
}

std::string one_line_json(const Json& v) {
  return json::dump(v, json::jsonl());
}

std::string pretty(const Json& v, bool ascii) {
  return json::dump(v, json::pretty(2, ascii)) + "\n";
}

// The one store call of a sub-command and its output text.
std::string run_store_call(const std::string& sub, const Json& args) {
  const bool as_json = args.value("json", false);
  if (sub == "stats") {
    Json r = memory::memory_stats();
    return as_json ? pretty(r, true) : format_memory_stats(r);
  }
  if (sub == "list") {
    Json r = memory::memory_list(args["project"], args["limit"]);
    return as_json ? pretty(r, true) : format_memory_list(r);
  }
  if (sub == "show") {
    Json r = memory::memory_show(args["session_id"]);
    return as_json ? pretty(r, true) : format_memory_show(r);
  }
  if (sub == "prune") {
    memory::PruneArgs p;
    p.project_key = args["project"];
    p.older_than_days = args["older_than_days"];
    p.keep_last = args["keep_last"];
    p.dry_run = !args["yes"].get<bool>();
    Json r = memory::memory_prune(p);
    return as_json ? pretty(r, true) : format_memory_prune(r);
  }
  if (sub == "recall") {
    return pretty(memory::memory_recall(args["project"], args["query"], args["limit"],
                                        args["min_similarity"], args["model"]),
                  false);
  }
  if (sub == "consolidate") {
    return pretty(
        memory::memory_consolidate_preview(args["project"], args["limit"], args["min_similarity"],
                                           args["embedding_model"], args["model"]),
        false);
  }
  if (sub == "apply") return pretty(memory::memory_consolidation_apply(args["proposal_id"]), false);
  if (sub == "undo") return pretty(memory::memory_consolidation_undo(args["fact_id"]), false);
  return pretty(memory::memory_consolidation_list(args["project"], args["status"], args["limit"]),
                false);
}

constexpr const char* kSubcommands[] = {"stats",       "list",  "show", "prune",    "recall",
                                        "consolidate", "apply", "undo", "proposals"};

}  // namespace

std::string format_db_size(std::int64_t size_bytes) {
  const double kb = static_cast<double>(size_bytes) / 1024.0;
  if (kb < 1024) return numbers::format_fixed(kb, 1) + " KB";
  return numbers::format_fixed(kb / 1024.0, 1) + " MB";
}

std::string format_memory_stats(const Json& r) {
  std::string out = "Kestrova session memory \u2014 " +
                    counted(r["total_sessions"], "session", "sessions") + " (" +
                    plain(r["active_sessions"]) + " active), " +
                    counted(r["total_checkpoints"], "checkpoint", "checkpoints") + ", " +
                    counted(r["total_facts"], "fact", "facts") + " (" +
                    plain(r["generated_facts"]) + " generated), " +
                    counted(r["pending_consolidations"], "pending proposal", "pending proposals") +
                    ", " + format_db_size(r["db_size_bytes"].get<std::int64_t>()) + "\n";
  const Json projects = r.value("projects", Json::array());
  if (projects.empty()) return out + "  no projects recorded\n";
  for (const Json& p : projects) {
    out += "  " + plain(p["project_key"]) + ": " + counted(p["sessions"], "session", "sessions") +
           " (" + plain(p["active_sessions"]) + " active)\n";
  }
  return out;
}

std::string format_memory_list(const Json& entries) {
  if (entries.empty()) return "No sessions found.\n";
  std::string out;
  for (const Json& e : entries) {
    out += "[" + plain(e["session_id"]) + "] " + or_default(e, "session_status", "unknown") + kDot +
           plain(e.value("agent", Json())) +
           " \u00b7 project: " + plain(e.value("project_key", Json())) +
           " \u00b7 started: " + plain(e.value("started_at", Json())) +
           " \u00b7 ended: " + or_default(e, "ended_at", "in progress") + " \u00b7 checkpoints: " +
           (e.contains("checkpoint_count") ? plain(e["checkpoint_count"]) : "0") + "\n";
  }
  return out;
}

std::string format_memory_show(const Json& s) {
  std::string out = "Session " + plain(s["session_id"]) + "\n";
  out += "  project:   " + plain(s.value("project_key", Json())) + "\n";
  out += "  agent:     " + plain(s.value("agent", Json())) + "\n";
  auto optional_line = [&](const char* label, const char* key) {
    if (s.contains(key) && text::truthy(s[key])) out += std::string(label) + plain(s[key]) + "\n";
  };
  optional_line("  workspace: ", "workspace");
  optional_line("  branch:    ", "branch");
  optional_line("  goal:      ", "goal");
  out += "  status:    " + or_default(s, "session_status", "unknown") + "\n";
  out += "  started:   " + plain(s.value("started_at", Json())) + "\n";
  optional_line("  ended:     ", "ended_at");
  const Json checkpoints = s.value("checkpoints", Json::array());
  out += "  checkpoints (" + std::to_string(checkpoints.size()) + "):\n";
  for (const Json& c : checkpoints) {
    std::vector<std::string> parts = {"summary: " + or_default(c, "status", "no status")};
    for (const char* field :
         {"decisions", "files_changed", "tests", "pending", "blockers", "durable_facts"}) {
      if (c.contains(field) && text::truthy(c[field])) {
        parts.push_back(std::string(field) + ": " + one_line_json(c[field]));
      }
    }
    out += "    - " + plain(c.value("timestamp", Json())) + kDot + text::join(parts, kDot) + "\n";
  }
  return out;
}

std::string format_memory_prune(const Json& r) {
  const bool dry = r.value("dry_run", false);
  const std::string deletion =
      r["deleted"].is_null() ? "nothing deleted" : plain(r["deleted"]) + " deleted";
  std::string out = std::string(dry ? "DRY RUN \u2014 " : "") +
                    "prune candidates: " + plain(r["candidates"]) + " (" + deletion +
                    ") \u00b7 protected durable-fact sessions: " + plain(r["protected_durable"]) +
                    " \u00b7 kept by --keep-last: " + plain(r["kept_by_keep_last"]) + "\n";
  for (const Json& id : r.value("session_ids", Json::array())) out += "  " + plain(id) + "\n";
  if (dry && text::truthy(r["candidates"])) out += "Re-run with --yes to delete these sessions.\n";
  return out;
}

int memory_command(const Context& ctx) {
  const std::string sub = ctx.args["memory_command"].get<std::string>();
  bool known = false;
  for (const char* name : kSubcommands) known = known || sub == name;
  if (!known) {
    ctx.io.err("Unknown memory command '" + sub + "'.\n");
    return 2;
  }
  std::string output;
  try {
    output = run_store_call(sub, ctx.args);
  } catch (const sqlite::Error& e) {
    ctx.io.err(std::string("Memory database error: ") + e.what() + "\n");
    return 1;
  } catch (const InvalidArgument& e) {
    ctx.io.err(std::string("Error: ") + e.what() + "\n");
    return 2;
  } catch (const RuntimeError& e) {
    ctx.io.err(std::string("Error: ") + e.what() + "\n");
    return 2;
  }
  ctx.io.out(output);
  return 0;
}

}  // namespace kestrova::manage
