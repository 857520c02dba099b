// The tool operations behind the registration table (not tools themselves).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kestrova/server/tool_table.hpp"

namespace kestrova::server {

// Answer of a tool that refuses a call with a fixed message: {ok: false, error}.
Json failure(const std::string& message);

// The server's own UTC time stamp: ISO-8601, six fraction digits (left out at
// zero), +00:00.
std::string utc_now();

// Tool `events` and its three operations.
Json events_tool(const Json& args, const CallContext& ctx);
Json publish_event(const std::string& agent_name, const std::string& event_type,
                   const Json& payload, const Json& correlation_id = nullptr);
Json poll_events(const std::string& agent_name, std::int64_t since_seq = 0,
                 std::int64_t limit = 50);
Json subscribe_events(const std::string& agent_name, const Json& event_types = nullptr);

// Tools `get_sync_context`, `update_focus` and `health`.
Json get_sync_context_tool(const Json& args, const CallContext& ctx);
Json update_focus_tool(const Json& args, const CallContext& ctx);
Json health_tool(const Json& args, const CallContext& ctx);

// Tools `queue_durable_fact`, `sync_offline_facts` and `pull_truth`.
Json queue_durable_fact_tool(const Json& args, const CallContext& ctx);
Json sync_offline_facts_tool(const Json& args, const CallContext& ctx);
Json pull_truth_tool(const Json& args, const CallContext& ctx);
namespace detail {
// The pause before a batch's second attempt (doubled before its third).
void set_sync_retry_delay(double seconds);
}  // namespace detail

// Tool `get_orchestration_policy`: the policy snapshot plus `caller_cli`.
Json get_orchestration_policy_tool(const Json& args, const CallContext& ctx);

// Tools `session` and `memory_bootstrap`.
Json session_tool(const Json& args, const CallContext& ctx);
Json memory_bootstrap_tool(const Json& args, const CallContext& ctx);

// Tools `delegate_task` and `route_task`.
Json delegate_task_tool(const Json& args, const CallContext& ctx);
Json route_task_tool(const Json& args, const CallContext& ctx);

// `text` as it may travel in a text answer: whole when its answer fits the
// answer bound, else cut at a character boundary, with a last line naming
// `full_path`, where the whole text stays.
std::string fit_answer_text(const std::string& text, const std::string& full_path);

// Remote output as it may travel in an answer: whole up to 64 KiB, else its
// first 64 KiB (cut at a character boundary) and a last line saying so; a
// remote side may print without end.
std::string cut_remote_output(const std::string& text);

// Fits the answer of `get_sync_context` for `agent` into the answer bound:
// cuts the other agents' focus (their paths first, then whole entries, the
// largest first), then the texts of the largest truth files, then the last of
// the caller's own paths, and lists in `truncated` what was cut and where to
// read it whole. Unchanged when it fits.
void fit_sync_context(Json& out, const std::string& agent);

// Fits the answer of `update_focus` into the answer bound: cuts the largest
// conflict warnings to their first characters (each ends with a mark of what
// was cut), then leaves out the last ones, and lists in `truncated` what was
// cut and where the other agents' focus is whole. Unchanged when it fits.
void fit_focus_answer(Json& out);
// Fits the payload of a `focus.changed` event into the event bound: cuts the
// largest warnings as the answer does, then leaves out the last paths (their
// number in `paths_omitted`), then the last warnings (`warnings_omitted`).
void fit_focus_event(Json& payload);

// Tool `job`, and the one-job text its status action answers: head line,
// prompt excerpt (never the private stored prompt), route, attempts, handoff.
Json job_tool(const Json& args, const CallContext& ctx);
std::string fmt_dispatch_job(const Json& meta);

// Tool `list` (the operation `list_catalog`) and its three listings.
Json list_catalog_tool(const Json& args, const CallContext& ctx);
Json list_agents(const std::string& agent_name = "default_agent");
std::string list_models(const Json& agent = nullptr);
std::string list_roles();

// Tools `decision_hold`, `supervision`, `fleet_snapshot` and `record_action`.
Json decision_hold_tool(const Json& args, const CallContext& ctx);
Json supervision_tool(const Json& args, const CallContext& ctx);
Json fleet_snapshot_tool(const Json& args, const CallContext& ctx);
Json record_action_tool(const Json& args, const CallContext& ctx);

// Tools `memory_recall` and `memory_consolidation`.
Json memory_recall_tool(const Json& args, const CallContext& ctx);
Json memory_consolidation_tool(const Json& args, const CallContext& ctx);

// Services of later layers that the dispatch tools use, set at start-up once
// those layers are in the build.
struct DispatchHooks {
  // The roster rows without host probing. Unset: the agents listing fails
  // with a runtime error naming the missing roster.
  std::function<Json()> describe_agents;
};
DispatchHooks& dispatch_hooks();

}  // namespace kestrova::server
