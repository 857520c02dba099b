// What every built-in usage reader shares: its common options, the injected
// fetch function, the request time-out rule, form bodies, file look-ups and
// the guarded read that turns expected failures into fixed reasons.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/dispatch/usage/common.hpp"
#include "kestrova/dispatch/usage/registry.hpp"
#include "kestrova/dispatch/usage/types.hpp"

namespace kestrova::dispatch::usage::readers {

namespace stdfs = std::filesystem;
using json::Json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// An HTTP error status, as an injected fetch function reports one.
class HttpError : public Error {
 public:
  explicit HttpError(long status_code)
      : Error("HTTP Error " + std::to_string(status_code)), status(status_code) {}
  long status;
};

// Takes the place of the built-in request: the URL, the headers in the order
// the reader built them, the method and the body (none for a GET); returns the
// decoded answer. Readers that send only GETs pass "GET" and no body.
using FetchFn =
    std::function<Json(const std::string& url, const Headers& headers, const std::string& method,
                       const std::optional<std::string>& body)>;

// The options all six readers take. Nothing is checked when they are given.
struct CommonOptions {
  std::optional<std::string> account_scope;  // none or empty: the reader's default
  FetchFn fetch_fn;                          // empty: the built-in request
  // Seconds per built-in request, a number or numeric text; none gives 30.
  std::optional<Json> request_timeout_seconds;
  // For tests and benchmarks: an "http://127.0.0.1:<port>" (or localhost, or
  // [::1]) origin that takes the place of the scheme and host of every endpoint.
  // Any origin that is not loopback is ignored, so no option can send a token
  // to another host.
  std::optional<std::string> loopback_origin;
};

// A reader's fixed labels: reason prefix, provider and reader name.
struct Identity {
  std::string_view prefix;
  std::string_view provider;
  std::string_view reader;
};

// `given` when it is non-empty text, else `fallback`.
std::string scope_or(const std::optional<std::string>& given, std::string_view fallback);

// The built-in request's time-out: 30 without a value, else the value as a
// float clamped to 0.05..30 (NaN gives 0.05). Text is read as Python's float()
// reads it; anything else that is not a number fails with InvalidArgument.
double request_timeout(const std::optional<Json>& value);

// application/x-www-form-urlencoded: a space as "+", every byte outside
// A-Z a-z 0-9 "_.-~" as %XX (upper-case hex) of its UTF-8 bytes, pairs joined by "&".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// Refuses (InvalidArgument) a header whose value would break its line: a token
// or id from a file holding CR, LF or NUL is unusable data, not a request.
void check_header_values(const Headers& headers);

// `url` with its scheme and host replaced by `options.loopback_origin` when
// that is a loopback origin; `url` itself otherwise.
std::string endpoint(std::string_view url, const CommonOptions& options);

// The process environment the settings were read from, one variable; none when unset.
std::optional<std::string> environment_variable(std::string_view name);
// The user's home directory.
stdfs::path user_home();
// `path` with a leading "~" expanded to the user's home directory.
stdfs::path expand_home(const stdfs::path& path);
// An existing regular file, symbolic links followed; never fails.
bool regular_file_at(const stdfs::path& path) noexcept;
// The whole file as strict UTF-8 text (DecodeError otherwise), parsed as JSON.
Json read_json_file(const stdfs::path& path);

// The member `key` of `object`, or null when `object` is no object or lacks it.
const Json& member(const Json& object, std::string_view key);
// Present in `object` (null included).
bool has_member(const Json& object, std::string_view key);
// The member `first` when it is present and not empty, zero or false, else `second`.
const Json& first_truthy(const Json& object, std::string_view first, std::string_view second);
// Text whose stripped form is not empty: that stripped text; else none.
std::optional<std::string> stripped_text(const Json& value);

// One request through `options.fetch_fn` when set, else through http_json with
// the clamped time-out. A fetch function's HttpError 401 or 403 becomes
// AuthRequired, any other status ProviderFailure(`status_reason(status)`).
// Header values are checked first on both roads.
Json send(const CommonOptions& options, const std::string& url, const Headers& headers,
          const std::string& method, const std::optional<std::string>& body,
          const std::function<std::string(long)>& status_reason);

// An unavailable result: `id.prefix`, a blank and `ending`.
UsageReadResult unavailable(const Identity& id, const std::string& scope, std::string_view ending);

// Runs `body` and answers its result, turning the expected failures into
// unavailable results with the reader's reasons: AuthRequired, ProviderFailure
// (`provider_reason` of it, default "<prefix> provider request failed"), then
// operating-system, decoding, JSON, invalid-value, missing-key, type and SQLite
// errors as "<prefix> usage data malformed". Other failures reach the caller.
UsageReadResult guarded(
    const Identity& id, const std::function<std::string()>& scope,
    const std::function<UsageReadResult()>& body,
    const std::function<std::string(const ProviderFailure&)>& provider_reason = {});

// The named arguments a registry factory hands over, read into the common
// options; a name outside `known` (and the common ones) fails as a constructor
// given an unknown argument would.
CommonOptions common_from_args(const ReaderArgs& args, const std::vector<std::string_view>& known);

}  // namespace kestrova::dispatch::usage::readers
