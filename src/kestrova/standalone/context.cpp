// Prior-session context text of standalone sessions.
#include "kestrova/standalone/context.hpp"

namespace kestrova::standalone {

Json sanitize_bootstrap(const Json& payload) {
  if (payload.is_object()) {
    Json out = Json::object();
    for (auto it = payload.begin(); it != payload.end(); ++it) {
      if (it.key() == "branch" || it.key() == "workspace") continue;
      out[it.key()] = sanitize_bootstrap(it.value());
    }
    return out;
  }
  if (payload.is_array()) {
    Json out = Json::array();
    for (const Json& item : payload) out.push_back(sanitize_bootstrap(item));
    return out;
  }
  return payload;
}

std::string format_context_prefix(const Json& bootstrap, std::string_view memory_session_id) {
  Json context = Json::object();
  context["current_session"] =
      Json{{"session_id", std::string(memory_session_id)},
           {"checkpoint_fields",
            Json::array({"decisions", "files_changed", "tests", "pending", "blockers"})},
           {"privacy", "compact milestones only; never raw prompts, transcripts, or logs"}};
  context["memory"] = sanitize_bootstrap(bootstrap);
  json::DumpOptions format;
  format.item_separator = ",";
  format.key_separator = ":";
  format.ensure_ascii = false;
  std::string out(kContextStart);
  out += '\n';
  out += json::dump(context, format);
  out += '\n';
  out += kContextEnd;
  out += "\n\n";
  return out;
}

}  // namespace kestrova::standalone
