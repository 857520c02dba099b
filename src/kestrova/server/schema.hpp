// JSON Schemas of the tools and the argument check that runs before a tool.
#pragma once

#include "kestrova/server/tool_table.hpp"

namespace kestrova::server {

// {"type": "object", "properties": {...}, "required": [...]} in parameter order.
Json input_schema(const ToolSpec& tool_spec);
// The object-rooted schema of the structured content for `kind`.
Json output_schema(ResultKind kind);
// {name, description, inputSchema, outputSchema}.
Json tool_definition(const ToolSpec& tool_spec);

// Every declared parameter of `tool_spec` with its value from `arguments` (an
// object or null) or its default. Arguments the tool does not declare are
// ignored; an integral float is taken for an integer. A missing required
// parameter or a value of the wrong type fails with InvalidArgument naming
// every offending parameter.
Json bind_arguments(const ToolSpec& tool_spec, const Json& arguments);

}  // namespace kestrova::server
