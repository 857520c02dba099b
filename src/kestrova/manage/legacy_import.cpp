#include "kestrova/manage/legacy_import.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kestrova/base/fs.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/kept_file.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/config.hpp"
#include "kestrova/dispatch/jobs/store.hpp"

namespace kestrova::manage {

namespace {

const char* const kSkipDir = ".locks";

// The names in `dir` in code-point order; none when it cannot be listed.
std::optional<std::vector<std::string>> list_names(const stdfs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool lstat_of(const stdfs::path& p, struct stat& st) {
  return ::lstat(p.c_str(), &st) == 0;
}

// A directory, or a link that leads to one.
bool is_dir_like(const stdfs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A directory of the home at `dest`: created owner-only; a link found there
// is replaced by a real directory, never followed.
void make_home_dir(const stdfs::path& dest) {
  struct stat st;
  if (lstat_of(dest, st)) {
    if (S_ISDIR(st.st_mode)) return;
    if (S_ISLNK(st.st_mode) && ::unlink(dest.c_str()) != 0) throw_os_error(errno, dest.string());
  }
  if (::mkdir(dest.c_str(), 0700) != 0 && errno != EEXIST) throw_os_error(errno, dest.string());
  if (!fs::is_real_dir(dest)) throw_os_error(ENOTDIR, dest.string());
}

// Copies the regular file `src` to `dest` through an owner-only temporary
// file renamed into place (which replaces a link at `dest` instead of
// writing through it). Keeps the access and modification times; returns the
// size written.
std::int64_t copy_private(const stdfs::path& src, const stdfs::path& dest) {
  fs::Fd in = fs::open_nofollow(src, O_RDONLY | O_NONBLOCK);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) throw_os_error(errno, src.string());
  const stdfs::path tmp = fs::temp_file_for(dest);
  fs::Fd out = fs::open_nofollow(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  std::int64_t total = 0;
  try {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(in.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_os_error(errno, src.string());
      if (n == 0) break;
      fs::write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(n)));
      total += n;
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.get(), times);
    fs::sync_and_close(out);
    fs::rename_over(tmp, dest);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  return total;
}

class Copier {
 public:
  Copier(ImportResult& result) : r_(result) {}

  void walk(const stdfs::path& rel_root) {
    const stdfs::path src_dir = rel_root.empty() ? r_.source : r_.source / rel_root;
    std::optional<std::vector<std::string>> names = list_names(src_dir);
    if (!names) return;
    std::vector<stdfs::path> descend;
    std::vector<std::string> others;
    for (const std::string& name : *names) {
      const stdfs::path rel = rel_root / name;
      if (!is_dir_like(src_dir / name)) {
        others.push_back(name);
        continue;
      }
      if (rel_root.empty() && name == kSkipDir) continue;
      if (fs::is_symlink(src_dir / name)) {
        r_.skipped_symlinks.push_back(rel.string());
        continue;
      }
      make_home_dir(r_.target / rel);
      descend.push_back(rel);
    }
    for (const std::string& name : others) copy_entry(src_dir / name, rel_root / name);
    for (const stdfs::path& rel : descend) walk(rel);
  }

 private:
  void copy_entry(const stdfs::path& src, const stdfs::path& rel) {
    struct stat st;
    if (!lstat_of(src, st)) throw_os_error(errno, src.string());
    if (S_ISLNK(st.st_mode)) {
      r_.skipped_symlinks.push_back(rel.string());
      return;
    }
    const stdfs::path dest = r_.target / rel;
    struct stat dest_st;
    const bool dest_exists = lstat_of(dest, dest_st);
    // Pipes, sockets and devices are no data to copy, and a directory of the
    // home is never replaced by a file.
    if (!S_ISREG(st.st_mode) || (dest_exists && S_ISDIR(dest_st.st_mode))) {
      r_.skipped_special.push_back(rel.string());
      return;
    }
    if (dest_exists) r_.overwritten.push_back(rel.string());
    if (!fs::is_real_dir(dest.parent_path())) make_home_dir(dest.parent_path());
    const std::int64_t size = copy_private(src, dest);
    auto& entry = r_.entries[rel.begin()->string()];
    entry.first += 1;
    entry.second += size;
  }

  ImportResult& r_;
};

bool has_data_in(const stdfs::path& dir) {
  std::optional<std::vector<std::string>> names = list_names(dir);
  if (!names) return false;
  std::vector<stdfs::path> subdirs;
  for (const std::string& name : *names) {
    const stdfs::path p = dir / name;
    if (!is_dir_like(p)) return true;
    if (fs::is_real_dir(p) && name != kSkipDir) subdirs.push_back(p);
  }
  for (const stdfs::path& p : subdirs) {
    if (has_data_in(p)) return true;
  }
  return false;
}

stdfs::path expand(const stdfs::path& p) {
  return config::expand_user(config::environment(), p.string());
}

// The job records the copy is about to lay over the jobs root, when the
// dispatch home lies inside the home: each job id with the record coming in
// (an empty object for one that is no readable record). Every writer of a
// record makes the change known before it happens; a copy does it for all of
// its records at once, before the first is copied.
std::vector<std::pair<std::string, json::Json>> incoming_records(const stdfs::path& source,
                                                                 const stdfs::path& target) {
  std::vector<std::pair<std::string, json::Json>> out;
  const stdfs::path jobs = fs::resolved(dispatch::jobs_root()).value_or(dispatch::jobs_root());
  const stdfs::path below = jobs.lexically_relative(target);
  if (below.empty() || *below.begin() == ".." || below == ".") return out;
  const stdfs::path from = source / below;
  std::optional<std::vector<std::string>> names = list_names(from);
  if (!names || fs::is_symlink(from)) return out;
  for (const std::string& name : *names) {
    const stdfs::path meta = from / name / "meta.json";
    if (!dispatch::is_valid_job_id(name) || !fs::is_real_dir(from / name) ||
        !fs::is_real_file(meta)) {
      continue;
    }
    std::optional<json::Json> record;
    try {
      // A record too large to be one is read as an unknown record.
      constexpr std::uint64_t kRecordBound = std::uint64_t{64} << 20;
      if (std::optional<fs::KeptFile> kept = fs::read_kept_file(meta, kRecordBound, O_NOFOLLOW)) {
        record = json::try_parse(kept->bytes);
      }
    } catch (const OsError&) {
    }
    out.emplace_back(name, record && record->is_object() ? *record : json::Json::object());
  }
  return out;
}

}  // namespace

std::int64_t ImportResult::files() const {
  std::int64_t n = 0;
  for (const auto& [name, counts] : entries) n += counts.first;
  return n;
}

std::int64_t ImportResult::bytes() const {
  std::int64_t n = 0;
  for (const auto& [name, counts] : entries) n += counts.second;
  return n;
}

stdfs::path default_source() {
  return config::user_home(config::environment()) / ".parlowen";
}

bool is_inside(const stdfs::path& child, const stdfs::path& parent, bool fold_case) {
  auto c = child.begin();
  for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
    if (p->empty() && std::next(p) == parent.end()) break;  // a trailing separator
    if (c == child.end()) return false;
    const std::string a = c->string();
    const std::string b = p->string();
    if (fold_case ? text::lower(a) != text::lower(b) : a != b) return false;
  }
  return true;
}

bool has_data(const stdfs::path& target) {
  if (!is_dir_like(target)) return fs::exists_nofollow(target);
  return has_data_in(target);
}

ImportResult import_parlowen(const stdfs::path& target, const std::optional<stdfs::path>& source,
                             bool force) {
  const stdfs::path typed = expand(source ? *source : default_source());
  if (!is_dir_like(typed)) {
    throw ImportRefused("No Parlowen data found at " + typed.string() + " (not a directory).");
  }
  std::error_code ec;
  const stdfs::path real_source = stdfs::canonical(typed, ec);
  if (ec) throw_os_error(ec.value(), typed.string());
  const stdfs::path real_target = fs::resolved(expand(target)).value_or(stdfs::absolute(target));
  if (real_source == real_target) {
    throw ImportRefused("The source and the Kestrova home are the same directory.");
  }
  if (is_inside(real_target, real_source) || is_inside(real_source, real_target)) {
    throw ImportRefused("The source and the Kestrova home must not be nested in each other.");
  }
  if (!force && has_data(real_target)) {
    throw ImportRefused("The Kestrova home " + real_target.string() +
                        " already has data. Re-run with --force to copy over it (existing files "
                        "with the same path are replaced; nothing else is removed).");
  }
  ImportResult result;
  result.source = real_source;
  result.target = real_target;
  fs::make_private_dirs(real_target);
  if (!fs::is_real_dir(real_target)) throw_os_error(ENOTDIR, real_target.string());
  dispatch::note_records_incoming(incoming_records(real_source, real_target));
  Copier(result).walk({});
  config::chmod_tree_0600(real_target);
  return result;
}

std::string format_result(const ImportResult& r) {
  std::vector<std::string> lines = {"Copied Parlowen data (source left untouched):",
                                    "  from " + r.source.string(), "  to   " + r.target.string()};
  for (const auto& [name, counts] : r.entries) {
    lines.push_back("  " + name + ": " + std::to_string(counts.first) + " file(s), " +
                    std::to_string(counts.second) + " bytes");
  }
  lines.push_back("Total: " + std::to_string(r.files()) + " file(s), " + std::to_string(r.bytes()) +
                  " bytes.");
  if (!r.overwritten.empty()) {
    lines.push_back("Replaced " + std::to_string(r.overwritten.size()) +
                    " existing file(s) in the Kestrova home (--force).");
  }
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return text::join(v, ", ");
  };
  if (!r.skipped_symlinks.empty()) {
    lines.push_back("Skipped " + std::to_string(r.skipped_symlinks.size()) +
                    " symlink(s): " + sorted(r.skipped_symlinks));
  }
  if (!r.skipped_special.empty()) {
    lines.push_back("Skipped " + std::to_string(r.skipped_special.size()) +
                    " special file(s): " + sorted(r.skipped_special));
  }
  return text::join(lines, "\n");
}

}  // namespace kestrova::manage
