// Placeholders for the neighbours that have not joined the build yet; each is
// replaced by a forwarder to its service as that service lands.
#include "kestrova/base/errors.hpp"
#include "kestrova/dispatch/adapters.hpp"
#include "kestrova/dispatch/runner_services.hpp"

namespace kestrova::dispatch::svc {

namespace {
[[noreturn]] void missing(const char* what) {
  throw RuntimeError(std::string(what) + " is not available in this build");
}
}  // namespace

Evaluation evaluate_adapter_threshold(const Adapter& /*adapter*/, const UsageConfig& /*config*/) {
  missing("evaluate_adapter_threshold");
}

Evaluation evaluation_from_map(const Json& /*stored*/) {
  missing("evaluation_from_map");
}

std::string threshold_skip_reason(const Evaluation& /*evaluation*/) {
  missing("threshold_skip_reason");
}

std::pair<bool, std::optional<std::string>> has_usable_checkpoint(const Json& /*meta*/) {
  missing("has_usable_checkpoint");
}

Json select_agent(const SelectRequest& /*request*/) {
  missing("select_agent");
}

std::optional<Json> classify_quota_exhaustion(const Adapter& adapter, const std::string& /*out*/,
                                              const std::string& /*err*/) {
  // Without patterns there is nothing to recognise; with them, the classifier must be present.
  const auto* config = static_cast<const AdapterConfig*>(adapter.impl.get());
  if (config == nullptr || config->quotaErrorPatterns.empty()) return std::nullopt;
  missing("classify_quota_exhaustion");
}

Json mark_reactive_cooldown(const Adapter& /*adapter*/, const std::string& /*err*/) {
  missing("mark_reactive_cooldown");
}

Json mark_threshold_cooldown(const Adapter& /*adapter*/, const Evaluation& /*evaluation*/) {
  missing("mark_threshold_cooldown");
}

std::optional<std::string> cooldown_reason(const Adapter& /*adapter*/) {
  missing("cooldown_reason");
}

bool looks_like_auth_error(const std::string& /*text*/) {
  // No login hint line until the login-error wording joins the build.
  return false;
}

}  // namespace kestrova::dispatch::svc
