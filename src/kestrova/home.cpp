// The home layout: the four directories of the home made owner-only, and the
// permission walk that keeps the files in the home private.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/stdfs.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/config.hpp"

namespace kestrova::config {

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// The owner-only mode an entry whose mode is `current` gets: permissions are
// only ever taken away. A folder or file the user made read-only stays so; a
// read must never make the user's home writable again behind their back.
mode_t narrowed(mode_t current, mode_t owner_only) noexcept {
  return current & owner_only;
}

// Narrows an entry's mode (`narrowed`) without ever following a link; a
// refusal is ignored, since one unreachable entry must not stop the rest.
void chmod_nofollow(int dirfd, const char* name, mode_t mode) noexcept {
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  const mode_t want = narrowed(st.st_mode & 07777, mode);
  if (want != (st.st_mode & 07777)) (void)fchmodat(dirfd, name, want, AT_SYMLINK_NOFOLLOW);
}

struct DirEntry {
  std::string name;
  struct stat st;
};

// The entries of the open directory `dirfd` in listing order, classified by
// lstat. An unlistable directory has no entries.
std::vector<DirEntry> list_dir(int dirfd) {
  std::vector<DirEntry> out;
  int own = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return out;
  DIR* dir = fdopendir(own);
  if (dir == nullptr) {
    close(own);
    return out;
  }
  while (const dirent* ent = readdir(dir)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{name, {}};
    if (fstatat(dirfd, name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(std::move(entry));
  }
  closedir(dir);
  return out;
}

int open_dir_nofollow(int parent, const char* name) noexcept {
  return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// One level of the top-down walk: sub-directories first, then the other
// entries, then down into each sub-directory. Links are neither changed
// through nor entered.
void chmod_walk(const fs::Fd& dir) {
  int keep = dir.get();
  std::vector<DirEntry> entries = list_dir(keep);
  for (const DirEntry& e : entries) {
    if (S_ISDIR(e.st.st_mode)) chmod_nofollow(keep, e.name.c_str(), kDirMode);
  }
  for (const DirEntry& e : entries) {
    if (!S_ISDIR(e.st.st_mode) && !S_ISLNK(e.st.st_mode)) {
      chmod_nofollow(keep, e.name.c_str(), kFileMode);
    }
  }
  for (const DirEntry& e : entries) {
    if (!S_ISDIR(e.st.st_mode)) continue;
    fs::Fd child(open_dir_nofollow(keep, e.name.c_str()));
    if (child) chmod_walk(child);  // a directory that cannot be opened is skipped
  }
}

// Whether `p` lies inside `root` (both canonical, so lexical comparison holds).
bool is_within(const stdfs::path& p, const stdfs::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

// Where a link in the home leads, when that is still inside the home.
std::optional<stdfs::path> target_within(const stdfs::path& link, const stdfs::path& real_home) {
  std::error_code ec;
  stdfs::path target = stdfs::canonical(link, ec);
  if (ec || !is_within(target, real_home)) return std::nullopt;
  return target;
}

// Makes one directory of the layout. `full` also sets its mode when it already
// existed. A layout directory that is a link out of the home keeps its mode.
// Fails, naming `p` and the step, when something that is no directory
// stands where the home's directory `p` belongs: the bare "File exists" of
// the mkdir would say neither.
void refuse_non_dir(const stdfs::path& p) {
  struct stat st;
  // Gone, or a directory another process made since the caller looked: the
  // mkdir that follows has nothing to refuse.
  if (lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const stdfs::path target = stdfs::read_symlink(p, ec);
    throw OsError("The home's directory " + text::repr(p.string()) + " is a symbolic link to " +
                      text::repr(target.string()) +
                      ", which is no directory; replace the link with a real directory",
                  EEXIST);
  }
  throw OsError("The home's directory " + text::repr(p.string()) +
                    " is a file, not a directory; move it aside (or remove it) so that the "
                    "directory can be made",
                EEXIST);
}

void make_layout_dir(const stdfs::path& p, const stdfs::path& home, bool full) {
  struct stat st;
  bool existed = stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!existed) {
    refuse_non_dir(p);
    fs::create_dirs(p);
  }
  if (existed && !full) return;
  if (lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && p != home) {
    std::error_code ec;
    stdfs::path real_home = stdfs::canonical(home, ec);
    if (ec) return;
    if (auto target = target_within(p, real_home))
      chmod_nofollow(AT_FDCWD, target->c_str(), kDirMode);
    return;
  }
  // The home itself may be a link: it is wherever it leads.
  if (stat(p.c_str(), &st) == 0 && narrowed(st.st_mode & 07777, kDirMode) != (st.st_mode & 07777)) {
    (void)chmod(p.c_str(), narrowed(st.st_mode & 07777, kDirMode));
  }
}

// Files lying directly in the home become 0600, names beginning with "."
// excepted; a link counts when it leads to a regular file inside the home.
void chmod_home_files(const stdfs::path& home) {
  fs::Fd dir(open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  int keep = dir.get();
  std::vector<DirEntry> entries = list_dir(keep);
  std::error_code ec;
  stdfs::path real_home = stdfs::canonical(home, ec);
  for (const DirEntry& e : entries) {
    if (e.name.front() == '.') continue;
    if (S_ISREG(e.st.st_mode)) {
      chmod_nofollow(keep, e.name.c_str(), kFileMode);
    } else if (S_ISLNK(e.st.st_mode) && !ec) {
      struct stat target_st;
      if (fstatat(keep, e.name.c_str(), &target_st, 0) != 0 || !S_ISREG(target_st.st_mode))
        continue;
      if (auto target = target_within(home / e.name, real_home)) {
        chmod_nofollow(AT_FDCWD, target->c_str(), kFileMode);
      }
    }
  }
}

struct WalkState {
  std::mutex mutex;
  std::set<std::string> walked;  // homes whose full walk ran in this process
};

WalkState& walk_state() {
  static WalkState state;
  return state;
}

}  // namespace

void reset_permission_walk() {
  WalkState& state = walk_state();
  std::lock_guard<std::mutex> guard(state.mutex);
  state.walked.clear();
}

void chmod_tree_0600(const stdfs::path& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  fs::Fd dir(open_dir_nofollow(AT_FDCWD, path.c_str()));
  if (dir) chmod_walk(dir);
  chmod_nofollow(AT_FDCWD, path.c_str(), kDirMode);
}

void Settings::ensure_dirs() const {
  WalkState& state = walk_state();
  bool full;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    full = state.walked.count(home.string()) == 0;
  }
  for (const stdfs::path* p : {&home, &compiled_truth_dir, &lock_dir, &spool_dir}) {
    make_layout_dir(*p, home, full);
  }
  if (!full) return;
  chmod_home_files(home);
  // A compiled-truth that is a link is skipped by the walk, so nothing outside
  // the home is touched through it.
  chmod_tree_0600(compiled_truth_dir);
  std::lock_guard<std::mutex> guard(state.mutex);
  state.walked.insert(home.string());
}

}  // namespace kestrova::config
