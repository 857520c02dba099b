#include "kestrova/server/mcp_bundles.hpp"

#include <algorithm>

#include "kestrova/base/text.hpp"

namespace kestrova::server::bundles {

const Names JOB_ACTIONS = {"status", "wait", "result", "review", "cancel"};
const FieldsByAction JOB_FIELDS = {
    {"status", {"job_id"}}, {"wait", {"job_id", "poll_interval_seconds", "timeout_seconds"}},
    {"result", {"job_id"}}, {"review", {"job_id"}},
    {"cancel", {"job_id"}},
};
const FieldsByAction JOB_REQUIRED = {
    {"status", {"job_id"}}, {"wait", {"job_id"}},   {"result", {"job_id"}},
    {"review", {"job_id"}}, {"cancel", {"job_id"}},
};

const Names EVENT_ACTIONS = {"publish", "poll", "subscribe"};
const FieldsByAction EVENT_FIELDS = {
    {"publish", {"correlation_id", "event_type", "payload"}},
    {"poll", {"limit", "since_seq"}},
    {"subscribe", {"event_types"}},
};
const FieldsByAction EVENT_REQUIRED = {
    {"publish", {"event_type", "payload"}},
    {"poll", {}},
    {"subscribe", {}},
};

const Names SUPERVISION_ACTIONS = {"list", "ack"};
const FieldsByAction SUPERVISION_FIELDS = {{"list", {"limit"}}, {"ack", {"through_seq"}}};
const FieldsByAction SUPERVISION_REQUIRED = {{"list", {}}, {"ack", {"through_seq"}}};

const Names DECISION_HOLD_ACTIONS = {"create", "list", "resolve", "cancel"};
const FieldsByAction DECISION_HOLD_FIELDS = {
    {"create", {"correlation_id", "options", "reason_code", "request_id", "subject"}},
    {"list", {"limit", "status"}},
    {"resolve", {"expected_version", "hold_id", "selection"}},
    {"cancel", {"expected_version", "hold_id"}},
};
const FieldsByAction DECISION_HOLD_REQUIRED = {
    {"create", {"options", "reason_code", "request_id", "subject"}},
    {"list", {}},
    {"resolve", {"expected_version", "hold_id", "selection"}},
    {"cancel", {"expected_version", "hold_id"}},
};

const Names SESSION_ACTIONS = {"start", "checkpoint", "end"};
const FieldsByAction SESSION_FIELDS = {
    {"start", {"branch", "goal", "project_key", "workspace"}},
    {"checkpoint",
     {"blockers", "decisions", "durable_facts", "files_changed", "pending", "session_id", "status",
      "tests"}},
    {"end", {"session_id", "status"}},
};
const FieldsByAction SESSION_REQUIRED = {
    {"start", {"project_key"}},
    {"checkpoint", {"session_id"}},
    {"end", {"session_id"}},
};

const Names CONSOLIDATION_ACTIONS = {"preview", "apply", "undo", "list"};
const FieldsByAction CONSOLIDATION_FIELDS = {
    {"preview",
     {"consolidation_model", "embedding_model", "limit", "min_similarity", "project_key"}},
    {"apply", {"proposal_id"}},
    {"undo", {"fact_id"}},
    {"list", {"limit", "project_key", "status"}},
};
const FieldsByAction CONSOLIDATION_REQUIRED = {
    {"preview", {"project_key"}},
    {"apply", {"proposal_id"}},
    {"undo", {"fact_id"}},
    {"list", {}},
};

const Names LIST_KINDS = {"agents", "models", "roles"};
const FieldsByAction LIST_FIELDS = {{"agents", {}}, {"models", {"agent"}}, {"roles", {}}};

namespace {

// std::set<std::string> and std::sort order by byte, which for UTF-8 is the
// code-point order the messages use.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

const Names& table_entry(const FieldsByAction& table, const std::string& action) {
  static const Names none;
  auto it = table.find(action);
  return it == table.end() ? none : it->second;
}

}  // namespace

std::vector<std::string> extra_fields(const std::string& action,
                                      const FieldsByAction& fields_by_action,
                                      const json::Json& provided) {
  const Names& allowed = table_entry(fields_by_action, action);
  std::vector<std::string> out;
  for (const auto& [name, value] : provided.items()) {
    if (!value.is_null() && !allowed.contains(name)) out.push_back(name);
  }
  return sorted(std::move(out));
}

std::vector<std::string> missing_fields(const std::string& action,
                                        const FieldsByAction& required_by_action,
                                        const json::Json& provided) {
  std::vector<std::string> out;
  for (const std::string& name : table_entry(required_by_action, action)) {
    auto it = provided.find(name);
    if (it == provided.end() || it->is_null() ||
        (it->is_string() && it->get_ref<const std::string&>().empty())) {
      out.push_back(name);
    }
  }
  return sorted(std::move(out));
}

std::string action_error(std::string_view tool, std::string_view action, const Names& allowed) {
  std::vector<std::string> names(allowed.begin(), allowed.end());
  return "Unknown " + std::string(tool) + " action " + text::repr(action) +
         ". Use one of: " + text::join(sorted(names), ", ") + ".";
}

std::string extras_error(std::string_view tool, std::string_view action,
                         const std::vector<std::string>& extras) {
  return text::join(extras, ", ") + " not valid for " + std::string(tool) + " action " +
         text::repr(action) + ".";
}

std::string missing_error(std::string_view tool, std::string_view action,
                          const std::vector<std::string>& missing) {
  return std::string(tool) + " action " + text::repr(action) + " requires " +
         text::join(missing, ", ") + ".";
}

std::string check_bundle(std::string_view tool, const std::string& action, const Names& actions,
                         const FieldsByAction& fields, const FieldsByAction* required,
                         const json::Json& provided) {
  if (!actions.contains(action)) return action_error(tool, action, actions);
  std::vector<std::string> extras = extra_fields(action, fields, provided);
  if (!extras.empty()) return extras_error(tool, action, extras);
  if (required != nullptr) {
    std::vector<std::string> missing = missing_fields(action, *required, provided);
    if (!missing.empty()) return missing_error(tool, action, missing);
  }
  return {};
}

}  // namespace kestrova::server::bundles
