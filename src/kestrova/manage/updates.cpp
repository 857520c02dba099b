#include "kestrova/manage/updates.hpp"

#include <fcntl.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/http.hpp"
#include "kestrova/base/numbers.hpp"
#include "kestrova/base/process.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/base/url.hpp"
#include "kestrova/config.hpp"
#include "kestrova/fsutil.hpp"
#include "kestrova/version.hpp"

#ifndef KESTROVA_DEFAULT_DOWNLOAD_BASE
#define KESTROVA_DEFAULT_DOWNLOAD_BASE "https://get.kestrova.dev/kestrova/download"
#endif

namespace kestrova::manage {

const char* const kDefaultDownloadBase = KESTROVA_DEFAULT_DOWNLOAD_BASE;

namespace {

using json::Json;

constexpr std::size_t kMaxVersionBody = 65536;
constexpr std::size_t kMaxInstallScript = 1024 * 1024;

std::function<double()>& clock_fn() {
  static std::function<double()> clock;
  return clock;
}

double now_seconds() {
  if (clock_fn()) return clock_fn()();
  return time::epoch_seconds(time::now());
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The check attempt of this process when the cache file could not take it,
// so that a read-only home still sends one request a day, not one per call.
struct Remembered {
  std::mutex mutex;
  std::optional<double> checked_at;
  std::optional<std::string> latest;
};

Remembered& remembered() {
  static Remembered r;
  return r;
}

// The site's own root ("https://host") of the default base.
std::string site_root() {
  url::SplitResult parts = url::split(kDefaultDownloadBase);
  return parts.scheme + "://" + parts.netloc;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  return url::is_ipv4_address(host) && text::starts_with(host, "127.");
}

// Whether requests may go to `address`: HTTPS anywhere, plain HTTP only to
// this machine (a local test or mirror).
bool acceptable_base(const std::string& address, bool& https) {
  try {
    url::SplitResult parts = url::split(address);
    std::optional<std::string> host = url::hostname(parts);
    if (!host) return false;
    https = parts.scheme == "https";
    return https || (parts.scheme == "http" && is_loopback_host(*host));
  } catch (const InvalidArgument&) {
    return false;
  }
}

std::optional<std::string> version_text(const Json& v) {
  if (!text::truthy(v)) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return text::py_str(v);
  if (v.is_number_float()) return numbers::float_repr(v.get<double>());
  return std::nullopt;
}

double checked_at_of(const Json& record) {
  auto it = record.find("checkedAt");
  if (it == record.end() || !text::truthy(*it)) return 0;
  if (it->is_boolean()) return 1;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return numbers::try_parse_float(it->get<std::string>()).value_or(0);
  return 0;
}

bool is_fresh(double checked_at, double now) {
  const double age = now - checked_at;
  // A stamp from far in the future (a clock that was wrong) must not silence
  // the check for good.
  return age < kCheckIntervalSeconds && age >= -kCheckIntervalSeconds;
}

std::optional<std::string> latest_of(const Json& record) {
  auto it = record.find("latest");
  if (it == record.end() || it->is_null()) return std::nullopt;
  return displayable_version(it->is_string() ? it->get<std::string>() : text::py_str(*it));
}

void fetch_script_https(const std::string& address, const stdfs::path& dest) {
  bool https = false;
  if (!acceptable_base(address, https) || !https) {
    throw OsError("refusing to download the installer over an insecure address: " + address);
  }
  http::Request request;
  request.url = address;
  request.headers = {{"User-Agent", std::string("kestrova/") + kVersion}};
  request.timeout = http::timeout_from_seconds(30.0);
  request.max_body = kMaxInstallScript;
  request.follow_redirects = true;
  request.redirect_protocols = "https";
  http::Response response = http::perform(request);
  if (response.status < 200 || response.status > 299) {
    throw OsError("the download site answered HTTP " + std::to_string(response.status));
  }
  fs::Fd fd = fs::open_nofollow(dest, O_WRONLY | O_CREAT | O_EXCL, 0600);
  fs::write_all(fd.get(), response.body);
  fs::sync_and_close(fd);
}

int launch_foreground(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& environment) {
  process::Child::Options options;
  options.env = environment;
  options.inherit_stdio = true;
  // Stays in our process group, so Ctrl+C reaches the installer too.
  options.new_session = false;
  process::Child child = process::Child::start(argv, options);
  return child.wait();
}

}  // namespace

std::string download_base() {
  std::string base = env("KESTROVA_DOWNLOAD_BASE");
  if (base.empty()) base = kDefaultDownloadBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string download_host() {
  const std::string base = download_base();
  try {
    if (auto host = url::hostname(url::split(base))) return *host;
  } catch (const InvalidArgument&) {
  }
  return base;
}

stdfs::path update_cache_file() {
  return config::default_home() / "update-check.json";
}

std::vector<std::string> parse_version(const std::string& version) {
  std::string v = text::strip(version);
  std::size_t start = 0;
  while (start < v.size() && v[start] == 'v') ++start;
  std::vector<std::string> parts;
  for (const std::string& piece : text::split(v.substr(start), ".")) {
    std::string digits;
    for (char c : piece) {
      if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
    }
    parts.push_back(digits.empty() ? "0" : digits);
  }
  return parts;
}

bool is_newer(const std::string& latest, const std::string& current) {
  const auto a = parse_version(latest);
  const auto b = parse_version(current.empty() ? std::string(kVersion) : current);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i].size() != b[i].size()) return a[i].size() > b[i].size();
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return a.size() > b.size();
}

std::optional<std::string> displayable_version(const std::string& value) {
  // Published text reaches the terminal and the dashboard page: only a plain
  // dotted number may pass.
  if (value.size() > 32) return std::nullopt;
  std::size_t i = !value.empty() && value[0] == 'v' ? 1 : 0;
  bool digit_seen = false;
  for (; i < value.size(); ++i) {
    const char c = value[i];
    if (c >= '0' && c <= '9') {
      digit_seen = true;
    } else if (c == '.' && digit_seen) {
      digit_seen = false;
    } else {
      return std::nullopt;
    }
  }
  if (!digit_seen) return std::nullopt;
  return value;
}

Json read_update_cache() {
  try {
    std::optional<std::string> body = fsutil::read_state_file(update_cache_file());
    if (!body) return Json::object();
    std::optional<Json> record = json::try_parse(*body);
    if (record && record->is_object()) return *record;
  } catch (const Error&) {
  }
  return Json::object();
}

void write_update_cache(const std::optional<std::string>& latest) {
  const double now = now_seconds();
  Json record = Json::object();
  record["checkedAt"] = now;
  record["latest"] = latest ? Json(*latest) : Json();
  try {
    const stdfs::path file = update_cache_file();
    fs::make_private_dirs(file.parent_path());
    fs::atomic_write(file, json::dump(record));
    std::lock_guard<std::mutex> lock(remembered().mutex);
    remembered().checked_at.reset();
  } catch (const OsError&) {
    std::lock_guard<std::mutex> lock(remembered().mutex);
    remembered().checked_at = now;
    remembered().latest = latest;
  }
}

std::optional<std::string> fetch_latest(double timeout_seconds) {
  const std::string base = download_base();
  bool https = false;
  if (!acceptable_base(base, https)) return std::nullopt;
  http::Request request;
  request.url =
      base + "/latest.json?t=" + std::to_string(static_cast<long long>(std::floor(now_seconds())));
  request.headers = {{"User-Agent", std::string("kestrova/") + kVersion}};
  request.timeout = http::timeout_from_seconds(timeout_seconds);
  // The bound is the check's whole time, the name lookup included: doctor and
  // the dashboard's first page wait for it.
  request.total_timeout = request.timeout;
  request.max_body = kMaxVersionBody;
  request.cut_body = true;
  request.follow_redirects = true;
  if (https) request.redirect_protocols = "https";
  try {
    http::Response response = http::perform(request);
    if (response.status < 200 || response.status > 299) return std::nullopt;
    if (!text::is_valid_utf8(response.body)) return std::nullopt;
    std::optional<Json> doc = json::try_parse(response.body);
    if (!doc || !doc->is_object() || !doc->contains("version")) return std::nullopt;
    std::optional<std::string> version = version_text((*doc)["version"]);
    if (!version) return std::nullopt;
    return displayable_version(*version);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::optional<std::string> latest_version(bool refresh) {
  if (env("KESTROVA_NO_UPDATE_CHECK") == "1") return std::nullopt;
  Json record = read_update_cache();
  const double now = now_seconds();
  {
    std::lock_guard<std::mutex> lock(remembered().mutex);
    if (remembered().checked_at && !is_fresh(checked_at_of(record), now)) {
      if (is_fresh(*remembered().checked_at, now)) return remembered().latest;
    }
  }
  if (is_fresh(checked_at_of(record), now) || !refresh) return latest_of(record);
  std::optional<std::string> fetched = fetch_latest();
  std::optional<std::string> keep = fetched ? fetched : latest_of(record);
  write_update_cache(keep);
  return keep;
}

std::optional<std::string> update_notice(bool refresh) {
  std::optional<std::string> latest = latest_version(refresh);
  if (!latest || latest->empty() || !is_newer(*latest)) return std::nullopt;
  // This program is built from its repository, and `kestrova update` would put
  // the packaged release in place of that build: the advice is the source
  // road's (the README's), which keeps the build.
  return "Kestrova " + *latest + " is out (you have " + kVersion + "). " + kSourceUpdateSteps;
}

std::string install_script_url(Platform platform) {
  return site_root() +
         (platform == Platform::windows ? "/kestrova/install.ps1" : "/kestrova/install.sh");
}

std::vector<std::string> install_command(Platform platform, const stdfs::path& script) {
  if (platform == Platform::windows) {
    return {"powershell", "-NoProfile", "-ExecutionPolicy",
            "Bypass",     "-Command",   "irm " + install_script_url(platform) + " | iex"};
  }
  return {"sh", script.string()};
}

std::string manual_install_line(Platform platform) {
  if (platform == Platform::windows) return install_command(platform).back();
  return "curl -fsSL --proto '=https' " + install_script_url(platform) +
         " -o kestrova-install.sh && sh kestrova-install.sh";
}

UpdateHooks default_update_hooks() {
  UpdateHooks hooks;
  hooks.fetch_script = fetch_script_https;
  hooks.launch = launch_foreground;
  return hooks;
}

int run_update(bool force, bool check_only, Io& io, const UpdateHooks& hooks) {
  std::optional<std::string> latest = fetch_latest(10.0);
  if (!latest) {
    io.err("Could not reach " + download_host() + " to check for updates. Try again later.\n");
    return 1;
  }
  write_update_cache(latest);
  if (!is_newer(*latest) && !force) {
    io.out(std::string("Kestrova ") + kVersion + " is the latest version.\n");
    return 0;
  }
  io.out("Kestrova " + *latest + " is available (you have " + kVersion + ").\n");
  if (check_only) return 0;
  if (hooks.is_frozen && !hooks.is_frozen()) {
    io.out(
        "This Kestrova runs from a source checkout; update it with git pull (or the package "
        "manager that installed it) instead.\n");
    return 1;
  }
  try {
    // The installer is downloaded before it is announced: a download that
    // fails is reported once, as the reason it could not start.
    fs::TempDir dir("kestrova-update-");
    const stdfs::path script = dir.path() / "install.sh";
    hooks.fetch_script(install_script_url(Platform::posix), script);
    std::map<std::string, std::string> environment = process::current_environment();
    environment["KESTROVA_UPDATING"] = "1";
    io.out("Running the official installer (checksum-verified, your data is kept)...\n");
    io.flush();
    return hooks.launch(install_command(Platform::posix, script), environment);
  } catch (const OsError& e) {
    io.err(std::string("Could not start the installer: ") + e.what() + "\n" +
           "Run it yourself: " + manual_install_line(Platform::posix) + "\n");
    return 1;
  }
}

namespace detail {

void set_update_clock(std::function<double()> clock) {
  clock_fn() = std::move(clock);
}

void reset_remembered_check() {
  std::lock_guard<std::mutex> lock(remembered().mutex);
  remembered().checked_at.reset();
  remembered().latest.reset();
}

}  // namespace detail

}  // namespace kestrova::manage
