// The MCP tool registration table: every tool's name, fixed description,
// parameters with their defaults, result kind and handler, in the order the
// tool list shows them.
#pragma once

#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/policy/orchestration.hpp"

namespace kestrova::server {

using json::Json;

// Declared parameter types, as the input schema writes them.
enum class ParamType { text, integer, number, boolean, text_list, object, any };

struct Param {
  std::string name;
  ParamType type = ParamType::text;
  bool nullable = false;         // "T or null"
  bool required = false;         // no default
  Json default_value = nullptr;  // shown in the schema when not required
};

// What a tool answers: an object, a text, or (only `list`) a list of objects
// or a text.
enum class ResultKind { object, text, list_or_text };

// What a running tool knows of its call.
struct CallContext {
  policy::RequestContext request;
  // True once the client cancelled the call (a waiting tool stops early).
  std::function<bool()> cancelled = [] { return false; };
  // Stopped when the call's request ends before its answer (the client
  // cancelled it, closed the connection, or the server was told to stop);
  // `stop_reason` then says which.
  std::stop_token stop;
  std::function<std::string()> stop_reason = [] { return std::string(); };
};

// Whether and how a call may wait on the remote store.
enum class RemoteWait {
  none,     // it never leaves the machine: it takes its turn on the serial executor
  in_turn,  // the calls of its tool run one at a time, in arrival order, on a thread of their own
  apart,    // it runs on a thread of its own, beside the other calls of its tool
};

// A refusal a tool answers as an error result (`isError` true) whose text is
// the message unchanged, without the prefix of an error that escapes a tool.
class ToolRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `args` holds every declared parameter (defaults filled in).
using Handler = std::function<Json(const Json& args, const CallContext& ctx)>;

struct ToolSpec {
  std::string name;
  std::string description;  // sent verbatim
  std::vector<Param> params;
  ResultKind result = ResultKind::object;
  bool orchestrator_only = false;  // left out of worker processes
  bool waits = false;              // runs on a thread of its own, not the serial executor
  Handler handler;                 // empty: the tool's layer is not in this build yet
  // When set, decides `waits` per call from the raw arguments (an object or
  // null): only the calls that really wait leave the serial executor.
  bool (*waits_for)(const Json& arguments) = nullptr;
  // When set, tells per call from the raw arguments whether the call may wait
  // on the remote store, and how it then runs; such a call leaves the serial
  // executor.
  RemoteWait (*remote_for)(const Json& arguments) = nullptr;
  // The handler answers with its result already made (`rendered_result` of
  // its answer in this row's kind), so that it can send one it made before.
  bool renders = false;
};

// All rows in registration order, the tools of layers not yet built included
// (with an empty handler).
const std::vector<ToolSpec>& registration_table();

// The tools this process serves: rows with a handler, orchestration tools left
// out when `worker` is true.
std::vector<const ToolSpec*> catalogue(bool worker);

}  // namespace kestrova::server
