#include "kestrova/base/kill_point.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "kestrova/base/numbers.hpp"

namespace kestrova::kill_point {

namespace {

struct Target {
  std::string point;  // empty: no point is armed
  long long at = 1;   // the passage that kills
  std::atomic<long long> passed{0};
};

Target* parse_target() {
  auto* target = new Target();  // never freed: a kill may come from any thread at exit
  const char* armed = std::getenv(kVariable);
  if (armed == nullptr || *armed == '\0') return target;
  std::string_view text(armed);
  const std::size_t colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    const std::optional<long long> n = numbers::parse_decimal<long long>(text.substr(colon + 1));
    if (n && *n >= 1) {
      target->at = *n;
      text = text.substr(0, colon);
    }
  }
  target->point = std::string(text);
  return target;
}

Target& target() {
  static Target* t = parse_target();
  return *t;
}

}  // namespace

void reached(std::string_view point) noexcept {
  Target& t = target();
  if (t.point.empty() || t.point != point) return;
  if (t.passed.fetch_add(1, std::memory_order_relaxed) + 1 != t.at) return;
  ::kill(::getpid(), SIGKILL);
  // SIGKILL is delivered before kill() returns to a single-threaded caller;
  // a thread of a busy process waits here for it rather than going on.
  for (;;) ::pause();
}

std::optional<double> test_seconds(const char* variable) noexcept {
  const char* text = std::getenv(variable);
  if (text == nullptr) return std::nullopt;
  const std::optional<double> seconds = numbers::try_parse_float(text);
  if (!seconds || !(*seconds > 0.0) || *seconds > 86400.0) return std::nullopt;
  return seconds;
}

}  // namespace kestrova::kill_point
