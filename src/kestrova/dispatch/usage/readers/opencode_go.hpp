// The OpenCode Go usage reader: the Go API key in OpenCode's own auth.json and
// the rolling, weekly and monthly usage of its usage endpoint.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrova/dispatch/usage/readers/shape.hpp"

namespace kestrova::dispatch::usage::readers {

namespace opencode_go {
inline constexpr std::string_view READER_NAME = "opencode-go";
inline constexpr std::string_view PROVIDER = "opencode";
inline constexpr std::string_view USAGE_URL = "https://opencode.ai/zen/go/v1/usage";
}  // namespace opencode_go

struct OpenCodeGoOptions : CommonOptions {
  // The directory holding auth.json; none: $XDG_DATA_HOME/opencode, else
  // ~/.local/share/opencode.
  std::optional<stdfs::path> opencode_home;
};

// Read OpenCode Go rolling/weekly usage from the local Go API key.
class OpenCodeGoUsageReader : public UsageReader {
 public:
  explicit OpenCodeGoUsageReader(OpenCodeGoOptions options = {}) : options_(std::move(options)) {}
  std::string_view reader() const noexcept { return opencode_go::READER_NAME; }
  // One read; every expected failure is an unavailable result.
  UsageReadResult read() override;

 private:
  UsageReadResult read_unguarded();
  std::string scope() const;
  stdfs::path auth_path() const;
  std::optional<std::string> load_key() const;

  OpenCodeGoOptions options_;
};

}  // namespace kestrova::dispatch::usage::readers
