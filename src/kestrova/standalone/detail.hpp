// Pieces the lifecycle operations share with each other, not with callers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrova/standalone/state.hpp"

namespace kestrova::standalone::detail {

// A record and the file it was read from (the live file or the finalised one).
struct LoadedState {
  Json state;
  stdfs::path path;
};

// The live record of `digest`, else its finalised record; none when neither is usable.
std::optional<LoadedState> load_any(std::string_view digest);

// Stores a finalised record in the done folder and removes the live file, so the
// stale-session scan no longer reads it; falls back on the live file.
void save_finalized(const std::string& digest, const Json& state);

// The member as text; empty when it is missing or not text.
std::string text_member(const Json& state, const char* key);

}  // namespace kestrova::standalone::detail
