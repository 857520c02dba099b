#include "kestrova/base/ids.hpp"

#include <sys/random.h>

#include <cerrno>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/hash.hpp"

namespace kestrova::ids {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked (large requests, signals).
  while (filled < n) {
    ssize_t got = ::getrandom(out.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno);
    }
    filled += static_cast<std::size_t>(got);
  }
  return out;
}

std::string uuid4_hex() {
  // Version 4 in the high nibble of byte 6, the RFC 4122 variant in byte 8.
  std::string bytes = random_bytes(16);
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
  return hash::to_hex(bytes);
}

std::string random_hex(std::size_t digits) {
  // Up to 32 digits the text is a cut of a version-4 UUID, as ids of the form
  // uuid4().hex[:n] are elsewhere; longer requests are plain random digits.
  std::string hex = digits <= 32 ? uuid4_hex() : hash::to_hex(random_bytes((digits + 1) / 2));
  hex.resize(digits);
  return hex;
}

}  // namespace kestrova::ids
