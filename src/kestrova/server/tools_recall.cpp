// The semantic memory tools: `memory_recall` and `memory_consolidation`
// (preview, apply, undo, list).
#include <string>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/bridge/validate.hpp"
#include "kestrova/memory/consolidation.hpp"
#include "kestrova/memory/semantic.hpp"
#include "kestrova/server/mcp_bundles.hpp"
#include "kestrova/server/tools.hpp"
#include "kestrova/storage/state.hpp"

namespace kestrova::server {

namespace {

// Runs memory recall and the consolidation actions behind one result shape: success wraps the
// data, and InvalidArgument or RuntimeError becomes a failure. memory_consolidation_tool gathers
// the fields listed here, has check_bundle test them against the action, and dispatches to the
// matching steps function. Each steps function validates the agent, calls the memory layer, writes
// the audit line, and only then moves the data into the answer.
constexpr const char* kConsolidationFields[] = {
    "project_key",         "limit",       "min_similarity", "embedding_model",
    "consolidation_model", "proposal_id", "fact_id",        "status"};

Json success(Json data) {
  Json out = Json::object();
  out["ok"] = true;
  out["data"] = std::move(data);
  return out;
}

// Gives 0 for a non-object, a missing key or a value that is not an array, so an unexpected shape
// cannot break the audit line. A `matches` array of two entries gives 2, and a null `matches`
// gives 0.
std::size_t count_of(const Json& data, const char* key) {
  return data.is_object() && data.contains(key) && data[key].is_array() ? data[key].size() : 0;
}

// Goes through py_str, so ids and other values need not be strings to be logged.
std::string text_or_none(const Json& v) {
  return v.is_null() ? "None" : text::py_str(v);
}

// Only null takes the fallback. An explicit min_similarity of 0 stays 0 and does not become 0.45.
Json or_default(const Json& v, Json fallback) {
  return v.is_null() ? fallback : v;
}

Json preview_steps(const Json& args) {
  std::string agent = bridge::validate_agent(args["agent_name"]);
  Json data = memory::memory_consolidate_preview(
      args["project_key"], or_default(args["limit"], 5), or_default(args["min_similarity"], 0.45),
      args["embedding_model"], args["consolidation_model"]);
  // Reads `proposal_id` out of `data`, so it has to run before the move below. An absent id is
  // logged as None.
  storage::log_audit(agent, "memory_consolidate_preview",
                     "project=" + text_or_none(args["project_key"]) +
                         " proposal=" + text_or_none(data.value("proposal_id", Json())));
  return success(std::move(data));
}

Json apply_steps(const Json& args) {
  std::string agent = bridge::validate_agent(args["agent_name"]);
  Json data = memory::memory_consolidation_apply(args["proposal_id"]);
  storage::log_audit(agent, "memory_consolidation_apply",
                     "proposal=" + text_or_none(args["proposal_id"]) +
                         " fact=" + text_or_none(data.value("fact_id", Json())));
  return success(std::move(data));
}

Json undo_steps(const Json& args) {
  std::string agent = bridge::validate_agent(args["agent_name"]);
  Json data = memory::memory_consolidation_undo(args["fact_id"]);
  storage::log_audit(agent, "memory_consolidation_undo",
                     "fact=" + text_or_none(args["fact_id"]) +
                         " restored=" + std::to_string(count_of(data, "restored_source_fact_ids")));
  return success(std::move(data));
}

Json list_steps(const Json& args) {
  std::string agent = bridge::validate_agent(args["agent_name"]);
  // The shared `limit` argument falls back to 50 here but to 5 in preview, so its default is
  // chosen per action and cannot be filled in once before the dispatch.
  Json data = memory::memory_consolidation_list(args["project_key"], args["status"],
                                                or_default(args["limit"], 50));
  // The list is counted as a bare array, unlike the undo result, whose count is looked up under a
  // key.
  std::size_t n = data.is_array() ? data.size() : 0;
  storage::log_audit(agent, "memory_consolidation_list",
                     "project=" + text_or_none(args["project_key"]) + " status=" +
                         text_or_none(args["status"]) + " proposals=" + std::to_string(n));
  return success(std::move(data));
}

}  // namespace

Json memory_recall_tool(const Json& args, const CallContext&) {
  try {
    std::string agent = bridge::validate_agent(args["agent_name"]);
    // The limit, similarity and model go through as they came, null included; no defaults are
    // filled in here, unlike in the consolidation steps.
    Json data = memory::memory_recall(args["project_key"], args["query"], args["limit"],
                                      args["min_similarity"], args["model"]);
    // The query never reaches the audit log.
    storage::log_audit(agent, "memory_recall",
                       "project=" + text_or_none(args["project_key"]) +
                           " matches=" + std::to_string(count_of(data, "matches")));
    return success(std::move(data));
  } catch (const InvalidArgument& e) {
    return failure(e.what());
  } catch (const RuntimeError& e) {
    // The local model client's failures and database errors are runtime errors.
    return failure(e.what());
  }
}

Json memory_consolidation_tool(const Json& args, const CallContext&) {
  namespace b = bundles;
  const std::string action = args["action"].get<std::string>();
  Json provided = Json::object();
  for (const char* k : kConsolidationFields) provided[k] = args[k];
  std::string refusal =
      b::check_bundle("memory_consolidation", action, b::CONSOLIDATION_ACTIONS,
                      b::CONSOLIDATION_FIELDS, &b::CONSOLIDATION_REQUIRED, provided);
  if (!refusal.empty()) return failure(refusal);
  try {
    if (action == "preview") return preview_steps(args);
    if (action == "apply") return apply_steps(args);
    if (action == "undo") return undo_steps(args);
    // Any action other than the three above is treated as a list, so a new action needs its own
    // branch before this line.
    return list_steps(args);
  } catch (const InvalidArgument& e) {
    return failure(e.what());
  } catch (const RuntimeError& e) {
    return failure(e.what());
  }
}

}  // namespace kestrova::server
