#include "kestrova/hooks/handoff_services.hpp"

#include <utility>

namespace kestrova::hooks {

namespace {

// Without the core in the build, usage checks are off: no refresh, no notice.
HandoffServices without_core() {
  HandoffServices s;
  s.usage_checks_enabled = [](const std::string&) { return false; };
  s.prefetch_usage = [](const std::string&, double) {};
  s.check_handoff = [](const HandoffCheck&) { return std::optional<ReserveNotice>(); };
  return s;
}

HandoffServices& slot() {
  static HandoffServices services = without_core();
  return services;
}

}  // namespace

void set_handoff_services(HandoffServices services) {
  HandoffServices& s = slot();
  const HandoffServices fallback = without_core();
  s.usage_checks_enabled = services.usage_checks_enabled ? std::move(services.usage_checks_enabled)
                                                         : fallback.usage_checks_enabled;
  s.prefetch_usage =
      services.prefetch_usage ? std::move(services.prefetch_usage) : fallback.prefetch_usage;
  s.check_handoff =
      services.check_handoff ? std::move(services.check_handoff) : fallback.check_handoff;
}

const HandoffServices& handoff_services() {
  return slot();
}

}  // namespace kestrova::hooks
