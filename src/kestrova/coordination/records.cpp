/*
 * Checks arguments and stored numbers held as parsed JSON, and renders and writes state files. The
 * validators return a normalised value or throw InvalidArgument, so the inbox operations call them
 * before reading any state. Saving takes no lock itself: acknowledge_outcomes holds the inbox lock
 * from load to save, so that no update is lost.
 */
#include "kestrova/coordination/records.hpp"

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/config.hpp"
#include "kestrova/storage/atomic_write.hpp"

namespace kestrova::coordination {

bool is_integer(const Json& value) noexcept {
  return value.is_number_integer() || json::is_big_integer(value);
}

bool is_positive_integer(const Json& v) noexcept {
  // Beyond 64 bits the value cannot be zero, so its sign alone decides.
  if (json::is_big_integer(v)) return v.get_binary().front() != '-';
  // Tested before the signed case, which also matches unsigned values: 2^63 read as signed would
  // turn negative and be refused.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() >= 1;
  return v.is_number_integer() && v.get<std::int64_t>() >= 1;
}

bool equals_one(const Json& v) noexcept {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() == 1;
  if (v.is_number_integer()) return v.get<std::int64_t>() == 1;
  if (v.is_number_float()) return v.get<double>() == 1.0;
  return false;
}

std::string validated_agent_name(const Json& agent_name) {
  static const std::string message = "agent_name must be 1-100 printable characters";
  if (!agent_name.is_string()) throw InvalidArgument(message);
  std::string name = text::strip(agent_name.get<std::string>());
  if (name.empty() || text::length(name) > 100) throw InvalidArgument(message);
  for (char c : name) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and "é"
    // would be refused.
    if (static_cast<unsigned char>(c) < 0x20) throw InvalidArgument(message);
  }
  return name;
}

std::int64_t validated_limit(const Json& limit) {
  // 50.0 and true are not integers here and reach the final throw.
  if (limit.is_number_integer()) {
    // An unsigned value beyond the signed range is far above the cap anyway.
    if (limit.is_number_unsigned() && limit.get<std::uint64_t>() > 1000) {
      throw InvalidArgument("limit must be an integer between 1 and " + std::to_string(kMaxLimit));
    }
    const std::int64_t n = limit.get<std::int64_t>();
    if (n >= 1 && n <= kMaxLimit) return n;
  }
  throw InvalidArgument("limit must be an integer between 1 and " + std::to_string(kMaxLimit));
}

std::string state_file_text(const Json& state) {
  json::DumpOptions options = json::pretty(2, /*ensure_ascii=*/true);
  options.sort_keys = true;
  return json::dump(state, options) + "\n";
}

void save_state_file(const std::string& path, const Json& state) {
  config::settings().ensure_dirs();
  storage::atomic_private_write(path, state_file_text(state));
}

}  // namespace kestrova::coordination
