// One agent run's arguments, the effort it may take, and the models it offers.
#include <algorithm>

#include "kestrova/base/process.hpp"
#include "kestrova/base/regex.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/dispatch/jobs/proc.hpp"

namespace kestrova::dispatch {

namespace {

std::vector<std::string> substituted(const std::vector<std::string>& args,
                                     std::string_view placeholder, const std::string& value) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) out.push_back(text::replace_all(a, placeholder, value));
  return out;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// One model name from a line of the CLI's listing, or none.
std::optional<std::string> model_from_line(const std::string& raw) {
  static const regex::Regex marker("^[*>-]\\s*");
  static const regex::Regex default_tag("\\s*\\(default\\)\\z");
  std::string line = text::strip(raw);
  if (auto m = marker.match_prefix(line)) line.erase(0, m->end);
  if (auto m = default_tag.search(line)) line.erase(m->begin);
  if (line.empty() || line.find(' ') != std::string::npos || text::ends_with(line, ":"))
    return std::nullopt;
  return line;
}

}  // namespace

Json Invocation::to_json() const {
  Json out = Json::object();
  out["bin"] = bin;
  out["args"] = args;
  out["input"] = input ? Json(*input) : Json(nullptr);
  out["timeoutMs"] = timeoutMs;
  out["requestedEffort"] = requestedEffort ? Json(*requestedEffort) : Json(nullptr);
  out["effectiveEffort"] = effectiveEffort ? Json(*effectiveEffort) : Json(nullptr);
  out["warnings"] = warnings;
  return out;
}

std::pair<std::optional<std::string>, std::optional<std::string>> resolve_effort(
    const AdapterConfig& adapter, const std::optional<std::string>& requested) {
  if (!requested || requested->empty()) return {std::nullopt, std::nullopt};
  if (!is_safe_model(*requested))
    throw InvalidArgument("Invalid effort '" + *requested +
                          "': use letters, digits, and . _ / : - only");
  std::string wanted = text::lower(*requested);
  std::optional<std::string> candidate;
  for (const auto& e : adapter.efforts) {
    if (text::lower(e) == wanted) {
      candidate = e;
      break;
    }
  }
  if (!adapter.effortArgs.empty() && candidate && !candidate->empty())
    return {candidate, std::nullopt};
  std::string detail = !adapter.effortArgs.empty() && !adapter.efforts.empty()
                           ? "supports only: " + text::join(adapter.efforts, ", ")
                           : std::string("does not support reasoning effort");
  return {std::nullopt, "Requested effort '" + *requested + "' was not passed to adapter '" +
                            adapter.name + "' because it " + detail +
                            "; using the CLI's default effort."};
}

Invocation build_invocation(const AdapterConfig& adapter, const std::string& prompt,
                            const std::optional<std::string>& model,
                            const std::optional<std::string>& effort, bool write) {
  std::optional<std::string> in_effect = model && !model->empty() ? model
                                         : adapter.defaultModel && !adapter.defaultModel->empty()
                                             ? adapter.defaultModel
                                             : std::nullopt;
  if (in_effect) {
    if (adapter.modelArgs.empty())
      throw InvalidArgument("Adapter '" + adapter.name +
                            "' does not support models (modelArgs is empty) but model '" +
                            *in_effect + "' was requested. Fix this in " +
                            user_config_path().string());
    if (!is_safe_model(*in_effect))
      throw InvalidArgument("Invalid model '" + *in_effect +
                            "': use letters, digits, and . _ / : - only");
  }
  auto [effective, warning] = resolve_effort(adapter, effort);

  Invocation inv;
  inv.bin = adapter.bin;
  inv.args = adapter.runArgs;
  if (write) append(inv.args, adapter.writeArgs);
  if (in_effect) append(inv.args, substituted(adapter.modelArgs, "{model}", *in_effect));
  if (effective) append(inv.args, substituted(adapter.effortArgs, "{effort}", *effective));
  if (adapter.input == "stdin") {
    inv.input = prompt;
  } else {
    // A leading line feed keeps a prompt that starts with "-" from reading as an option.
    std::string safe = text::starts_with(prompt, "-") ? "\n" + prompt : prompt;
    inv.args = substituted(inv.args, "{prompt}", safe);
  }
  inv.timeoutMs = adapter.timeoutMs;
  inv.requestedEffort = effort;
  inv.effectiveEffort = effective;
  if (warning) inv.warnings.push_back(*warning);
  return inv;
}

std::vector<std::string> list_models(const AdapterConfig& adapter,
                                     std::chrono::milliseconds timeout) {
  if (!adapter.modelsArgs || adapter.modelsArgs->empty()) return adapter.models;
  auto bin = resolve_bin(adapter.bin);
  if (!bin) return adapter.models;
  std::vector<std::string> argv{*bin};
  append(argv, *adapter.modelsArgs);
  process::RunResult run;
  try {
    process::RunOptions options;
    options.timeout = timeout;
    run = process::run(argv, options);
  } catch (const std::exception&) {
    return adapter.models;
  }
  if (run.timed_out || run.exit_code != 0) return adapter.models;
  std::vector<std::string> found;
  for (const auto& line : text::splitlines(text::decode_utf8_replace(run.out)))
    if (auto name = model_from_line(line)) found.push_back(*name);
  return found.empty() ? adapter.models : found;
}

}  // namespace kestrova::dispatch
