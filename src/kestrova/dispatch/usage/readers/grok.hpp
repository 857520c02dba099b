// The Grok CLI usage reader: the login token in the CLI's own auth.json and
// the credit usage of its billing endpoint.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrova/dispatch/usage/readers/shape.hpp"

namespace kestrova::dispatch::usage::readers {

namespace grok {
inline constexpr std::string_view READER_NAME = "grok-oauth";
inline constexpr std::string_view PROVIDER = "grok";
inline constexpr std::string_view USAGE_URL =
    "https://cli-chat-proxy.grok.com/v1/billing?format=credits";
}  // namespace grok

struct GrokOptions : CommonOptions {
  std::optional<stdfs::path> grok_home;  // none: GROK_HOME, XAI_HOME, else ~/.grok
};

// Read Grok weekly credit usage from the local CLI session.
class GrokOAuthUsageReader : public UsageReader {
 public:
  explicit GrokOAuthUsageReader(GrokOptions options = {}) : options_(std::move(options)) {}
  std::string_view reader() const noexcept { return grok::READER_NAME; }
  // One read; every expected failure is an unavailable result.
  UsageReadResult read() override;

 private:
  struct Session {
    std::string token;
    std::string user_id;  // empty when the entry has none
  };
  UsageReadResult read_unguarded();
  stdfs::path resolve_home() const;
  std::string scope() const;
  std::optional<Session> load_session() const;
  Json fetch(const Session& session) const;

  GrokOptions options_;
};

}  // namespace kestrova::dispatch::usage::readers
