// The Codex usage reader: the ChatGPT login in Codex's auth.json (only read,
// never renewed) and the primary and weekly windows of its usage endpoint.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrova/dispatch/usage/readers/shape.hpp"

namespace kestrova::dispatch::usage::readers {

namespace codex {
inline constexpr std::string_view READER_NAME = "codex-oauth";
inline constexpr std::string_view PROVIDER = "codex";
inline constexpr std::string_view DEFAULT_BASE_URL = "https://chatgpt.com/backend-api";
inline constexpr std::string_view USAGE_PATH = "/wham/usage";
inline constexpr double REQUEST_TIMEOUT_SECONDS = 30;
}  // namespace codex

struct CodexOptions : CommonOptions {
  std::optional<stdfs::path> codex_home;  // none: CODEX_HOME, else ~/.codex
};

class CodexOAuthUsageReader : public UsageReader {
 public:
  explicit CodexOAuthUsageReader(CodexOptions options = {}) : options_(std::move(options)) {}
  std::string_view reader() const noexcept { return codex::READER_NAME; }
  // One read; every expected failure is an unavailable result.
  UsageReadResult read() override;

 private:
  struct Credentials {
    std::string access_token;
    std::optional<std::string> account_id;
  };
  UsageReadResult read_unguarded();
  stdfs::path resolve_codex_dir() const;
  std::string fallback_scope() const;
  std::string resolve_account_scope(const Credentials& credentials) const;
  static std::optional<Credentials> load_credentials(const stdfs::path& auth_path);
  std::string resolve_base_url(const stdfs::path& codex_dir) const;
  Json fetch_usage(const std::string& base_url, const Credentials& credentials);

  CodexOptions options_;
};

namespace detail {
// The accepted form of a `chatgpt_base_url` (trailing "/" removed), or none
// when it is refused: only https to the ChatGPT host (or www.) and http to
// localhost or 127.0.0.1, judged by libcurl's own URL parser. A URL that the
// parser rejects outright fails with InvalidArgument.
std::optional<std::string> codex_normalize_base_url(const std::string& value);
// The windows of one usage answer (zero, one or two).
std::vector<UsageWindow> codex_windows(const Json& payload);
}  // namespace detail

}  // namespace kestrova::dispatch::usage::readers
