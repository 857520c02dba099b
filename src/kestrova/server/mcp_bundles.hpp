// The action tables of the bundle tools (one tool, several operations picked by
// `action` or `kind`) and the checks that refuse arguments given to the wrong
// operation or left out.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/json.hpp"

namespace kestrova::server::bundles {

using Names = std::set<std::string>;
using FieldsByAction = std::map<std::string, Names>;

// The tables of each bundle: its actions, what each action allows, and what it
// requires (`list` has no required table).
extern const Names JOB_ACTIONS;
extern const FieldsByAction JOB_FIELDS, JOB_REQUIRED;
extern const Names EVENT_ACTIONS;
extern const FieldsByAction EVENT_FIELDS, EVENT_REQUIRED;
extern const Names SUPERVISION_ACTIONS;
extern const FieldsByAction SUPERVISION_FIELDS, SUPERVISION_REQUIRED;
extern const Names DECISION_HOLD_ACTIONS;
extern const FieldsByAction DECISION_HOLD_FIELDS, DECISION_HOLD_REQUIRED;
extern const Names SESSION_ACTIONS;
extern const FieldsByAction SESSION_FIELDS, SESSION_REQUIRED;
extern const Names CONSOLIDATION_ACTIONS;
extern const FieldsByAction CONSOLIDATION_FIELDS, CONSOLIDATION_REQUIRED;
extern const Names LIST_KINDS;
extern const FieldsByAction LIST_FIELDS;

// Names in `provided` (an object) whose value is not null and that `action`
// does not allow, sorted by code point. `action` must be in the table.
std::vector<std::string> extra_fields(const std::string& action,
                                      const FieldsByAction& fields_by_action,
                                      const json::Json& provided);
// Required names of `action` that `provided` lacks, holds as null or as the
// empty string, sorted.
std::vector<std::string> missing_fields(const std::string& action,
                                        const FieldsByAction& required_by_action,
                                        const json::Json& provided);

// "Unknown <tool> action <quoted>. Use one of: <sorted allowed>."
std::string action_error(std::string_view tool, std::string_view action, const Names& allowed);
// "<extras>, not valid for <tool> action <quoted>."
std::string extras_error(std::string_view tool, std::string_view action,
                         const std::vector<std::string>& extras);
// "<tool> action <quoted> requires <missing>."
std::string missing_error(std::string_view tool, std::string_view action,
                          const std::vector<std::string>& missing);

// The first refusal of the bundle checks for `action` with `provided`, or an
// empty text when the call may run. `required` null skips the missing check.
std::string check_bundle(std::string_view tool, const std::string& action, const Names& actions,
                         const FieldsByAction& fields, const FieldsByAction* required,
                         const json::Json& provided);

}  // namespace kestrova::server::bundles
