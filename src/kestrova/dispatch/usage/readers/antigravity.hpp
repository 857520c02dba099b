// The Antigravity / Gemini CLI usage reader: the CLI's stored Google login
// (renewed for the one read when it has run out, never written back) and the
// five-hour and weekly pools of the account's Code Assist quota summary.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestrova/dispatch/usage/readers/shape.hpp"
#include "kestrova/dispatch/usage/readers/stores.hpp"

namespace kestrova::dispatch::usage::readers {

namespace antigravity {
inline constexpr std::string_view READER_NAME = "antigravity-oauth";
inline constexpr std::string_view PROVIDER = "gemini";
inline constexpr std::string_view VAULT_TARGET = "gemini:antigravity";
inline constexpr std::string_view TOKEN_URL = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view LOAD_URL =
    "https://cloudcode-pa.googleapis.com/v1internal:loadCodeAssist";
inline constexpr std::string_view SUMMARY_URL =
    "https://cloudcode-pa.googleapis.com/v1internal:retrieveUserQuotaSummary";
inline constexpr std::string_view CLIENT_ID_ENV = "KESTROVA_ANTIGRAVITY_CLIENT_ID";
inline constexpr std::string_view CLIENT_SECRET_ENV = "KESTROVA_ANTIGRAVITY_CLIENT_SECRET";
}  // namespace antigravity

// Answers the stored credential object, or none.
using CredentialLoader = std::function<std::optional<Json>()>;

struct AntigravityOptions : CommonOptions {
  CredentialLoader credential_loader;           // set: the only credential source
  std::optional<std::string> client_id;         // none or empty: KESTROVA_ANTIGRAVITY_CLIENT_ID
  std::optional<std::string> client_secret;     // none or empty: KESTROVA_ANTIGRAVITY_CLIENT_SECRET
  CredentialStore* credential_store = nullptr;  // none: this platform's store
};

class AntigravityOAuthUsageReader : public UsageReader {
 public:
  explicit AntigravityOAuthUsageReader(AntigravityOptions options = {})
      : options_(std::move(options)) {}
  std::string_view reader() const noexcept { return antigravity::READER_NAME; }
  // One read; every expected failure is an unavailable result.
  UsageReadResult read() override;

 private:
  UsageReadResult read_unguarded();
  std::string scope() const;
  std::optional<std::string> access_token();
  std::optional<Json> load_credentials();
  std::pair<std::optional<std::string>, std::optional<std::string>> oauth_client() const;
  Json fetch(std::string_view url, const Headers& headers, const std::optional<std::string>& body);

  AntigravityOptions options_;
};

namespace detail {
// Whether a token with `expiry` (epoch ms, or ISO text) must not be used.
bool antigravity_token_expired(const Json& expiry);
// The windows of one quota summary (zero, one or two).
std::vector<UsageWindow> antigravity_windows(const Json& payload);
// The Gemini CLI's own file store, ~/.gemini/oauth_creds.json: its object or none.
std::optional<Json> read_gemini_cli_file();
}  // namespace detail

}  // namespace kestrova::dispatch::usage::readers
