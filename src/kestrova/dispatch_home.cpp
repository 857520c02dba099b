// The dispatch home; its one-time fill from the dispatcher's former place is
// set at start-up by the layer that owns the named locks.
#include <atomic>
#include <exception>
#include <iterator>
#include <optional>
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

namespace {

bool path_within(const stdfs::path& inner, const stdfs::path& outer) {
  if (outer.empty()) return false;
  auto in = inner.begin();
  for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
    // A trailing separator of `outer` is an empty last element.
    if (out->empty() && std::next(out) == outer.end()) return true;
    if (in == inner.end() || *in != *out) return false;
  }
  return true;
}

}  // namespace

bool within_homes(const stdfs::path& dir) noexcept {
  try {
    const Settings& s = settings();
    const std::string dispatch = env_value(s.env, "AGENT_DISPATCH_HOME");
    const stdfs::path roots[] = {
        s.home, dispatch.empty() ? s.home / "dispatch" : expand_user(s.env, dispatch)};
    std::error_code ec;
    const stdfs::path plain = stdfs::absolute(dir, ec).lexically_normal();
    if (ec) return false;
    for (const stdfs::path& root : roots) {
      if (path_within(plain, stdfs::absolute(root, ec).lexically_normal())) return true;
    }
    // The same folder named through a link of a home (or a home that is a link).
    const std::optional<stdfs::path> real = fs::resolved(dir);
    if (!real) return false;
    for (const stdfs::path& root : roots) {
      const std::optional<stdfs::path> real_root = fs::resolved(root);
      if (real_root && path_within(*real, *real_root)) return true;
    }
    return false;
  } catch (const std::exception&) {
    // Settings that do not read name no home, so nothing is swept.
    return false;
  }
}

}  // namespace kestrova::config
