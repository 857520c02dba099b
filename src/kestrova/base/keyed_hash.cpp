#include "kestrova/base/keyed_hash.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace kestrova::hash {

namespace {

// What getrandom fills: the bytes it gives, or none when it cannot.
bool random_fill(void* out, std::size_t n) noexcept {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t filled = 0;
  while (filled < n) {
    const ssize_t got = ::getrandom(bytes + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

SipKey draw_key() noexcept {
  SipKey key;
  if (random_fill(&key, sizeof key)) return key;
  // No kernel randomness (a seccomp filter, an old kernel): what differs from
  // run to run still keeps keys from being known in advance.
  const auto now =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const auto wall =
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  const SipKey mixer{now ^ reinterpret_cast<std::uintptr_t>(&key),
                     wall ^ (static_cast<std::uint64_t>(::getpid()) << 32)};
  key.k0 = siphash<2, 4>(mixer, "k0");
  key.k1 = siphash<2, 4>(mixer, "k1");
  return key;
}

}  // namespace

const SipKey& process_key() noexcept {
  static const SipKey key = draw_key();
  return key;
}

SipKey fresh_key() noexcept {
  static std::atomic<std::uint64_t> drawn{0};
  const std::uint64_t n = drawn.fetch_add(1, std::memory_order_relaxed);
  char word[9] = {'r'};
  for (int i = 0; i < 8; ++i) word[i + 1] = static_cast<char>(n >> (8 * i));
  const std::string_view text(word, sizeof word);
  SipKey key;
  key.k0 = siphash<2, 4>(process_key(), text);
  word[0] = 's';
  key.k1 = siphash<2, 4>(process_key(), text);
  return key;
}

}  // namespace kestrova::hash
