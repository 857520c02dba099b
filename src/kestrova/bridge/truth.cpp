#include "kestrova/bridge/truth.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/config.hpp"
#include "kestrova/storage/truth.hpp"

namespace kestrova::bridge {

namespace {

namespace stdfs = std::filesystem;

// Whether `value` reaches the remote side of scp as one literal path. Older
// scp hands the remote path to the remote shell, which would split it at
// blanks and expand quotes, variables and patterns.
bool is_literal_remote_path(const std::string& value) {
  if (value.empty() || value.front() == '-') return false;
  for (char32_t cp : text::to_code_points(value)) {
    if (cp < 0x20 || cp == 0x7f || text::is_space(cp)) return false;
    if (std::u32string_view(U"'\"`\\$;&|<>()*?[]{}!#").find(cp) != std::u32string_view::npos) {
      return false;
    }
  }
  return true;
}

// A fresh owner-only "staging-truth-<random>" directory in the home.
stdfs::path make_staging_dir(const stdfs::path& home) {
  for (;;) {
    stdfs::path dir = home / ("staging-truth-" + ids::random_hex(16));
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) throw_os_error(errno, dir.string());
  }
}

// Removes the staging directory on every way out of a pull.
struct StagingDir {
  stdfs::path path;
  ~StagingDir() { fs::remove_tree(path); }
};

WriteResult copy_and_publish(const stdfs::path& staging, const std::string& subdir) {
  const config::Settings& s = config::settings();
  std::vector<std::string> args = {resolve_openssh_tool("scp"),
                                   "-o",
                                   "BatchMode=yes",
                                   "-o",
                                   "ConnectTimeout=" + std::to_string(s.ssh_connect_timeout),
                                   "-r",
                                   "--",
                                   s.ssh_host + ":" + s.remote_root + "/" + subdir + "/.",
                                   staging.string()};
  ProcessResult p;
  try {
    p = run(args, remote_timeouts().pull);
  } catch (const LockTimeout&) {
    return failed_write("SCP pull timed out");
  } catch (const OsError& e) {
    return failed_write(sanitize_error("SCP pull failed: " + std::string(e.what())));
  }
  if (p.returncode != 0) return failed_run(p, "scp failed");
  try {
    storage::publish_compiled_truth(staging);
  } catch (const std::exception& e) {
    return failed_write(sanitize_error("Failed to publish truth: " + std::string(e.what())));
  }
  WriteResult r;
  r.ok = true;
  return r;
}

}  // namespace

WriteResult consolidate_remote() {
  const config::Settings& s = config::settings();
  if (!s.remote_enabled()) return failed_write(remote_not_configured_error());
  std::string script = "set -euo pipefail\ncd " + text::shlex_quote(s.remote_root) +
                       maybe_source_env() + "\n\npython3 " +
                       text::shlex_quote(s.remote_consolidate_script) + "\n";
  ProcessResult p;
  try {
    p = ssh_script(script, remote_timeouts().consolidate);
  } catch (const LockTimeout&) {
    return failed_write("SSH consolidate timed out");
  } catch (const OsError& e) {
    return failed_write(sanitize_error("SSH consolidate failed: " + std::string(e.what())));
  }
  if (p.returncode != 0) return failed_run(p, "unknown remote error");
  WriteResult r;
  r.ok = true;
  r.stdout_text = text::strip(p.stdout_text);
  r.stderr_text = p.stderr_text;
  return r;
}

WriteResult pull_compiled_truth() {
  const config::Settings& s = config::settings();
  if (!s.remote_enabled()) return failed_write(remote_not_configured_error());
  std::string subdir = text::strip_chars(s.remote_truth_subdir, "/");
  // An empty subdirectory would copy the whole remote root.
  if (subdir.empty()) return failed_write("SCP pull refused: the remote truth directory is empty");
  if (!is_safe_ssh_host(s.ssh_host)) {
    return failed_write(
        "KESTROVA_SSH_HOST must not begin with '-' or contain white space or control characters");
  }
  if (!is_literal_remote_path(s.remote_root) || !is_literal_remote_path(subdir)) {
    return failed_write(
        "SCP pull refused: the remote root and truth directory must not begin with '-' or "
        "contain white space, quotes or shell metacharacters");
  }
  s.ensure_dirs();
  StagingDir staging{make_staging_dir(s.home)};
  return copy_and_publish(staging.path, subdir);
}

}  // namespace kestrova::bridge
