// Roles: named agents with a model and an effort, checked against the adapter set.
#include <algorithm>

#include "kestrova/base/record.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/dispatch/usage/config.hpp"

namespace kestrova::dispatch {

namespace {

// Python's type name of a JSON value, as the role messages show it.
std::string py_type_word(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "str";
    case Json::value_t::array:
      return "list";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "NoneType";
    default:
      return "dict";
  }
}

RoleConfig check_role(const std::string& role, const Json& value, const AdapterSet& adapters,
                      const std::string& path) {
  const std::string where = ". Configured in " + path;
  if (!value.is_object())
    throw InvalidArgument("Role '" + role +
                          "' must be an object with at least an 'agent' key, not " +
                          py_type_word(value) + where);
  Json map = {{"name", role}};
  for (const auto& [k, v] : value.items()) map[k] = v;
  RoleConfig record;
  try {
    record = RoleConfig::from_json(map);
  } catch (const record::ValidationError& e) {
    throw InvalidArgument("Role '" + role + "' definition is invalid: " + e.what());
  }
  const AdapterConfig* agent = find_adapter(adapters, record.agent);
  if (agent == nullptr)
    throw InvalidArgument("Role '" + role + "' references unknown agent '" + record.agent + "'" +
                          where);
  if (record.effort && !record.effort->empty() && !is_safe_model(*record.effort))
    throw InvalidArgument("Role '" + role + "' has an invalid effort '" + *record.effort +
                          "': use letters, digits, and . _ / : - only" + where);
  if (record.model && !record.model->empty()) {
    if (agent->modelArgs.empty())
      throw InvalidArgument("Role '" + role + "' specifies model '" + *record.model +
                            "' but agent '" + record.agent + "' has no modelArgs to pass it with" +
                            where);
    if (!is_safe_model(*record.model))
      throw InvalidArgument("Role '" + role + "' has an invalid model '" + *record.model +
                            "': use letters, digits, and . _ / : - only" + where);
  }
  return record;
}

}  // namespace

RoleMap load_roles() {
  stdfs::path path = user_config_path();
  auto doc = usage::detail::read_agents_document(path);
  if (!doc) return {};
  auto roles = doc->find("roles");
  if (roles == doc->end() || !roles->is_object() || roles->empty()) return {};
  AdapterSet adapters = load_adapters();
  RoleMap out;
  for (const auto& [name, value] : roles->items())
    out.emplace_back(name, check_role(name, value, adapters, path.string()));
  return out;
}

RoleConfig resolve_role(const std::string& name) {
  RoleMap roles = load_roles();
  for (const auto& [key, role] : roles)
    if (key == name) return role;
  std::vector<std::string> names;
  for (const auto& [key, role] : roles) names.push_back(key);
  std::sort(names.begin(), names.end());
  throw UnknownRoleError(name, names);
}

}  // namespace kestrova::dispatch
