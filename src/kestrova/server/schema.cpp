#include "kestrova/server/schema.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"

namespace kestrova::server {

namespace {

Json base_type(ParamType type) {
  switch (type) {
    case ParamType::text:
      return {{"type", "string"}};
    case ParamType::integer:
      return {{"type", "integer"}};
    case ParamType::number:
      return {{"type", "number"}};
    case ParamType::boolean:
      return {{"type", "boolean"}};
    case ParamType::text_list:
      return {{"type", "array"}, {"items", {{"type", "string"}}}};
    case ParamType::object:
      return {{"type", "object"}, {"additionalProperties", true}};
    case ParamType::any:
      return Json::object();
  }
  return Json::object();
}

Json property(const Param& p) {
  Json prop;
  if (p.nullable) {
    prop = Json::object();
    prop["anyOf"] = Json::array({base_type(p.type), Json{{"type", "null"}}});
  } else {
    prop = base_type(p.type);
  }
  if (!p.required) prop["default"] = p.default_value;
  return prop;
}

const char* type_word(ParamType type) {
  switch (type) {
    case ParamType::text:
      return "a string";
    case ParamType::integer:
      return "an integer";
    case ParamType::number:
      return "a number";
    case ParamType::boolean:
      return "a boolean";
    case ParamType::text_list:
      return "a list of strings";
    case ParamType::object:
      return "an object";
    case ParamType::any:
      return "a JSON value";
  }
  return "a value";
}

// The value of `v` as the declared type, or none when it does not fit.
std::optional<Json> coerce(const Param& p, const Json& v) {
  if (v.is_null()) {
    if (p.nullable || p.type == ParamType::any) return v;
    return std::nullopt;
  }
  switch (p.type) {
    case ParamType::text:
      if (v.is_string()) return v;
      break;
    case ParamType::integer:
      // Integers beyond the 64-bit range stand at its ends rather than wrap:
      // a cursor past every number stays past every number.
      if (v.is_number_unsigned() &&
          v.get<std::uint64_t>() >
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Json(std::numeric_limits<std::int64_t>::max());
      }
      if (v.is_number_integer()) return v;
      if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isfinite(d) && std::floor(d) == d) {
          if (d >= 9.2e18) return Json(std::numeric_limits<std::int64_t>::max());
          if (d <= -9.2e18) return Json(std::numeric_limits<std::int64_t>::min());
          return Json(static_cast<std::int64_t>(d));
        }
      }
      break;
    case ParamType::number:
      if (v.is_number()) return v;
      break;
    case ParamType::boolean:
      if (v.is_boolean()) return v;
      break;
    case ParamType::text_list:
      if (v.is_array()) {
        for (const Json& item : v) {
          if (!item.is_string()) return std::nullopt;
        }
        return v;
      }
      break;
    case ParamType::object:
      if (v.is_object()) return v;
      break;
    case ParamType::any:
      return v;
  }
  return std::nullopt;
}

}  // namespace

Json input_schema(const ToolSpec& tool_spec) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = Json::object();
  Json required = Json::array();
  for (const Param& p : tool_spec.params) {
    schema["properties"][p.name] = property(p);
    if (p.required) required.push_back(p.name);
  }
  if (!required.empty()) schema["required"] = required;
  return schema;
}

Json output_schema(ResultKind kind) {
  Json object_schema = {{"type", "object"}, {"additionalProperties", true}};
  if (kind == ResultKind::object) return object_schema;
  Json result;
  if (kind == ResultKind::text) {
    result = {{"type", "string"}};
  } else {
    result = Json::object();
    result["anyOf"] =
        Json::array({Json{{"type", "array"}, {"items", object_schema}}, Json{{"type", "string"}}});
  }
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = {{"result", result}};
  schema["required"] = Json::array({"result"});
  return schema;
}

Json tool_definition(const ToolSpec& tool_spec) {
  Json def = Json::object();
  def["name"] = tool_spec.name;
  def["description"] = tool_spec.description;
  def["inputSchema"] = input_schema(tool_spec);
  def["outputSchema"] = output_schema(tool_spec.result);
  return def;
}

Json bind_arguments(const ToolSpec& tool_spec, const Json& arguments) {
  static const Json kNone = Json::object();
  const Json& given_args = arguments.is_object() ? arguments : kNone;
  Json bound = Json::object();
  std::vector<std::string> problems;
  for (const Param& p : tool_spec.params) {
    auto it = given_args.find(p.name);
    bool given = it != given_args.end();
    if (!given) {
      if (p.required) {
        problems.push_back(p.name + " is required");
      } else {
        bound[p.name] = p.default_value;
      }
      continue;
    }
    std::optional<Json> value = coerce(p, *it);
    if (!value) {
      problems.push_back(p.name + " must be " + type_word(p.type) + (p.nullable ? " or null" : ""));
      continue;
    }
    bound[p.name] = std::move(*value);
  }
  if (!problems.empty()) {
    throw InvalidArgument("invalid arguments: " + text::join(problems, "; "));
  }
  return bound;
}

}  // namespace kestrova::server
