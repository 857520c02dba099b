// The dispatch home; its one-time fill from the dispatcher's former place is
// set at start-up by the layer that owns the named locks.
#include <atomic>
#include <system_error>

#include "kestrova/base/fs.hpp"
#include "kestrova/config.hpp"
#include "kestrova/env.hpp"

namespace kestrova::config {

namespace {

bool same_resolved(const stdfs::path& a, const stdfs::path& b) {
  auto ra = fs::resolved(a);
  auto rb = fs::resolved(b);
  return ra && rb && *ra == *rb;
}

std::atomic<DispatchHomeFill>& fill_hook() {
  static std::atomic<DispatchHomeFill> hook{nullptr};
  return hook;
}

}  // namespace

void set_dispatch_home_fill(DispatchHomeFill fill) {
  fill_hook().store(fill);
}

stdfs::path legacy_dispatch_home(const EnvMap& env) {
  return user_home(env) / ".claude" / "agent-dispatch";
}

stdfs::path legacy_dispatch_home() {
  return legacy_dispatch_home(env::process_environment());
}

stdfs::path dispatch_home(const EnvMap& env) {
  std::string override_home = env_value(env, "AGENT_DISPATCH_HOME");
  if (!override_home.empty()) return expand_user(env, override_home);
  stdfs::path target = default_home(env) / "dispatch";
  stdfs::path default_location = user_home(env) / ".kestrova" / "dispatch";
  if (same_resolved(target, default_location)) {
    if (DispatchHomeFill fill = fill_hook().load()) fill(target, legacy_dispatch_home(env));
  }
  return target;
}

stdfs::path dispatch_home() {
  return dispatch_home(env::process_environment());
}

}  // namespace kestrova::config
