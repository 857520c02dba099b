#include "kestrova/manage/config_command.hpp"

#include <array>
#include <string_view>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/numbers.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/manage/handlers.hpp"
#include "kestrova/policy/orchestration.hpp"

namespace kestrova::manage {

namespace {

constexpr std::array<std::string_view, 7> kFields = {
    "mode",       "announce",          "maxParallel", "avoidHumanFacingAgent",
    "onComplete", "completionSinkCmd", "projects"};

std::string leaf_of(const std::string& key) {
  auto dot = key.rfind('.');
  return dot == std::string::npos ? key : key.substr(dot + 1);
}

bool is_field(const std::string& leaf) {
  for (std::string_view f : kFields) {
    if (f == leaf) return true;
  }
  return false;
}

std::string pretty(const Json& value) {
  return json::dump(value, json::pretty(2)) + "\n";
}

std::string compact(const Json& value) {
  return json::dump(value) + "\n";
}

std::optional<std::string> project_of(const Json& args) {
  if (args["project"].is_string()) return args["project"].get<std::string>();
  return std::nullopt;
}

int show_one(const Context& ctx, const std::string& key) {
  policy::OrchestrationPolicy p = policy::load_policy();
  const std::string leaf = leaf_of(key);
  if (!is_field(leaf)) {
    ctx.io.err("Unknown orchestration setting '" + key + "'.\n");
    return 2;
  }
  auto project = project_of(ctx.args);
  if (project && leaf == "onComplete") {
    ctx.io.out(compact(policy::project_on_complete(project, &p)));
    return 0;
  }
  ctx.io.out(compact(p.to_json()[leaf]));
  return 0;
}

int change(const Context& ctx, const std::string& key, const std::string& raw) {
  policy::OrchestrationPolicy saved;
  try {
    Json value = parse_config_value(key, raw);
    saved = policy::update_policy(key, value, std::nullopt, project_of(ctx.args));
  } catch (const InvalidArgument& e) {
    ctx.io.err(std::string(e.what()) + "\n");
    return 2;
  }
  ctx.io.out(pretty(saved.to_json()) +
             "Restart configured CLIs to refresh Kestrova's session instructions.\n");
  return 0;
}

}  // namespace

Json parse_config_value(const std::string& key, const std::string& raw) {
  const std::string leaf = leaf_of(key);
  const std::string word = text::ascii_lower(text::strip(raw));
  if (leaf == "announce" || leaf == "avoidHumanFacingAgent") {
    if (word == "true") return true;
    if (word == "false") return false;
    throw InvalidArgument(key + " must be true or false");
  }
  if (leaf == "maxParallel") {
    auto v = numbers::try_parse_int(raw);
    if (!v) throw InvalidArgument(key + " must be an integer");
    return *v;
  }
  if (leaf == "onComplete") {
    if (word == "pr" || word == "branch" || word == "none") return word;
    throw InvalidArgument(key + " must be one of: pr, branch, none");
  }
  return raw;
}

int config_command(const Context& ctx) {
  const Json& key = ctx.args["key"];
  if (key.is_null()) {
    policy::OrchestrationPolicy p = policy::load_policy();
    ctx.io.out(pretty(p.to_json()) + "Policy: " + policy::policy_path().string() + "\n");
    return 0;
  }
  const Json& value = ctx.args["value"];
  if (value.is_null()) return show_one(ctx, key.get<std::string>());
  return change(ctx, key.get<std::string>(), value.get<std::string>());
}

}  // namespace kestrova::manage
