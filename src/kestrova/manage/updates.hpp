// The update check (the published version, fetched at most once a day into
// `update-check.json`), its one-line notice, and `kestrova update`.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/manage/io.hpp"

namespace kestrova::manage {

namespace stdfs = std::filesystem;

// The download base of the product's site, fixed when the program is built.
extern const char* const kDefaultDownloadBase;
inline constexpr double kCheckIntervalSeconds = 86400;

// KESTROVA_DOWNLOAD_BASE when set and not empty, else the default; trailing
// "/" removed.
std::string download_base();
// The host name of the base in use (the base itself when it names none).
std::string download_host();
// `update-check.json` in the home.
stdfs::path update_cache_file();

// `version` as numbers, one per "."-piece (digits kept, none: 0), each as its
// decimal digits without leading zeros, so any size compares by value.
std::vector<std::string> parse_version(const std::string& version);
// Whether `latest` is strictly newer than `current` (default: this program).
bool is_newer(const std::string& latest, const std::string& current = {});
// `text` when it may be shown: "v"?digits("."digits)*, at most 32 characters.
std::optional<std::string> displayable_version(const std::string& text);

// The cache record, or an empty object when it is missing or damaged.
json::Json read_update_cache();
// Stores {checkedAt: now, latest}; failures are ignored (the attempt is then
// remembered for the rest of the process instead).
void write_update_cache(const std::optional<std::string>& latest);

// The published version, or none when the site cannot be reached, answers
// with something unusable, or the base is not HTTPS (plain HTTP only to a
// loopback host).
std::optional<std::string> fetch_latest(double timeout_seconds = 3.0);
// The latest version from the daily cache, fetching when it is stale and
// `refresh` is set; none when unknown or KESTROVA_NO_UPDATE_CHECK is "1".
std::optional<std::string> latest_version(bool refresh = true);
// How a build from source is updated, as the notice says it.
inline constexpr const char* kSourceUpdateSteps =
    "Update the source: git pull, make run, then the install command again";
// "Kestrova <v> is out (you have <ours>). " and `kSourceUpdateSteps` when a
// newer version is known; else none.
std::optional<std::string> update_notice(bool refresh = true);

// The installer's command line for a platform; the POSIX one runs a script
// already saved to `script` (never a download piped into a shell).
enum class Platform { posix, windows };
std::vector<std::string> install_command(Platform platform, const stdfs::path& script = {});
// The install script's URL on the download site.
std::string install_script_url(Platform platform);
// The steps shown after "Run it yourself: ".
std::string manual_install_line(Platform platform);

// What `run_update` reaches outside: tests replace them.
struct UpdateHooks {
  // Saves the install script at `url` to `dest` (complete, size-capped, over
  // verified HTTPS); fails with an OsError.
  std::function<void(const std::string& url, const stdfs::path& dest)> fetch_script;
  // Runs the installer in the foreground on our own streams and returns its
  // status; fails with an OsError when it cannot start.
  std::function<int(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env)>
      launch;
  std::function<bool()> is_frozen;  // empty: the installed program
};
UpdateHooks default_update_hooks();

// `kestrova update`: report the published version and, unless `check_only`,
// run the official installer, whose status it returns.
int run_update(bool force, bool check_only, Io& io, const UpdateHooks& hooks);

namespace detail {
// The clock of the cache logic (seconds since the epoch); tests set it.
void set_update_clock(std::function<double()> clock);
// Forgets the attempt remembered after a failed cache write.
void reset_remembered_check();
}  // namespace detail

}  // namespace kestrova::manage
