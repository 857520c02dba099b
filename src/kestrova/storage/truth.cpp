#include "kestrova/storage/truth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/config.hpp"
#include "kestrova/fsutil.hpp"

namespace kestrova::storage {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kEntityExtension = ".md";

// Names of the entries of `dir` that end in ".md", in listing order. A
// directory that cannot be listed fails with the OsError kind of the fault.
std::vector<std::string> md_entries(const stdfs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (text::ends_with(name, kEntityExtension)) names.push_back(std::move(name));
  }
  if (ec) throw_os_error(ec.value(), dir.string());
  return names;
}

std::string entity_of(const std::string& file_name) {
  return file_name.substr(0, file_name.size() - kEntityExtension.size());
}

// A new owner-only directory `<prefix><random>` in `parent`.
stdfs::path make_unique_dir(const stdfs::path& parent, const std::string& prefix) {
  std::string templ = (parent / (prefix + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) throw_os_error(errno, templ);
  return templ;
}

// Copies the bytes of `src` to a new file `dst` with mode 0600, carrying over
// the access and modification times.
void copy_entity(const stdfs::path& src, const stdfs::path& dst) {
  fs::Fd in = fs::open_regular(src, O_RDONLY);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw_os_error(errno, src.string());
  // The bytes of the file just opened, whose times are copied with them.
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  bytes.resize(fs::read_at(in.get(), bytes.data(), bytes.size(), 0, src));
  fs::Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) throw_os_error(errno, dst.string());
  fs::write_all(out.get(), bytes);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0) throw_os_error(errno, dst.string());
  fs::chmod_quiet(dst, 0600);
  if (::close(out.release()) != 0) throw_os_error(errno, dst.string());
}

struct Publish {
  const RenameFn& rename;
  stdfs::path truth_dir;
  stdfs::path temp_dest;
  std::optional<stdfs::path> backup_dest;
  bool preserve_temp_dest = false;

  ~Publish() {
    // Clean-up runs on every path; after a double failure both copies stay.
    if (!temp_dest.empty() && !preserve_temp_dest && fs::exists_nofollow(temp_dest)) {
      fs::remove_tree(temp_dest);
    }
  }

  void stage(const stdfs::path& staging_dir, const std::vector<std::string>& names) {
    for (const auto& name : names) copy_entity(staging_dir / name, temp_dest / name);
    config::chmod_tree_0600(temp_dest);
  }

  // Keeps the current truth aside; without one the publish goes on unbacked.
  void move_current_aside(const stdfs::path& home) {
    stdfs::path reserved = make_unique_dir(home, "truth-old-");
    if (::rmdir(reserved.c_str()) != 0) throw_os_error(errno, reserved.string());
    try {
      rename(truth_dir, reserved);
      backup_dest = reserved;
    } catch (const OsError&) {
      backup_dest.reset();
    }
  }

  void swap_in() {
    try {
      // A layout check of another process may have made an empty directory in
      // the gap; rename(2) replaces an empty directory, so that is no failure.
      rename(temp_dest, truth_dir);
    } catch (const std::exception& swap_error) {
      roll_back(swap_error);
    }
    config::chmod_tree_0600(truth_dir);
    if (backup_dest && fs::exists_nofollow(*backup_dest)) fs::remove_tree(*backup_dest);
  }

  [[noreturn]] void roll_back(const std::exception& swap_error) {
    if (backup_dest && fs::exists_nofollow(*backup_dest)) {
      try {
        rename(*backup_dest, truth_dir);
      } catch (const OsError& rollback_error) {
        preserve_temp_dest = true;
        throw OsError(
            "compiled-truth publish failed AND rollback failed; compiled-truth directory may be "
            "missing. New data preserved at " +
                temp_dest.string() + ", old data preserved at " + backup_dest->string() +
                ". swap error: " + swap_error.what() + "; rollback error: " + rollback_error.what(),
            rollback_error.code());
      }
    }
    throw OsError(std::string("Failed to swap compiled-truth directory: ") + swap_error.what());
  }
};

}  // namespace

FileLock locked_truth() {
  return file_lock(kTruthLock, std::nullopt);
}

bool is_valid_entity_name(std::string_view entity) noexcept {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (entity.empty() || entity.size() > 128 || !alnum(entity.front())) return false;
  return std::all_of(entity.begin() + 1, entity.end(),
                     [&](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
}

namespace {

// What names a directory and moves with every change of its entries and with
// a rename of it: a publish that swaps the truth, or one that puts the old
// directory back, changes it; the files of a directory are only ever removed
// after it lost the name.
struct DirStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime {
  }, ctime{};
  bool operator==(const DirStamp& o) const {
    return dev == o.dev && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

std::optional<DirStamp> dir_stamp(const stdfs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return DirStamp{st.st_dev, st.st_ino, st.st_mtim, st.st_ctim};
}

// The truth map of the files of `dir`. With `whole`, none when any entry
// could not be read (the read is then made again under the lock, which
// skips it).
std::optional<json::Json> truth_of(const stdfs::path& dir, bool whole) {
  std::vector<std::string> names = md_entries(dir);
  std::sort(names.begin(), names.end());  // byte order of UTF-8 is code point order
  json::Json truth = json::Json::object();
  for (const auto& name : names) {
    std::string bytes;
    try {
      std::optional<std::string> read = fsutil::read_state_file(dir / name);
      if (!read) {
        if (whole) return std::nullopt;
        continue;
      }
      bytes = std::move(*read);
    } catch (const OsError& e) {
      if (e.code() == ELOOP) throw;
      if (whole) return std::nullopt;
      continue;  // a directory of that name, a vanished or unreadable entry
    }
    if (!text::is_valid_utf8(bytes)) throw DecodeError(text::utf8_error_description(bytes));
    truth[entity_of(name)] = text::universal_newlines(bytes);
  }
  return truth;
}

}  // namespace

json::Json read_compiled_truth() {
  const auto& settings = config::settings();
  settings.ensure_dirs();
  // A linked folder or entry would serve whatever it leads to as the truth
  // every agent is given.
  fs::refuse_linked_dir(settings.compiled_truth_dir);
  // Every agent's call reads the truth, and publishes are rare: the read is
  // first made without the lock, so that readers never wait on each other.
  // It stands when the folder kept its name, entries and times from before
  // the first entry was read to after the last, and every entry was read:
  // then no publish swapped it meanwhile (a swap, and a swap undone, each
  // rename the folder), so its files are the one complete set a reader under
  // the lock would have read. Otherwise the read is made again under the lock.
  try {
    if (std::optional<DirStamp> before = dir_stamp(settings.compiled_truth_dir)) {
      std::optional<json::Json> truth = truth_of(settings.compiled_truth_dir, true);
      if (truth && dir_stamp(settings.compiled_truth_dir) == before) return *std::move(truth);
    }
  } catch (const OsError&) {
    // Read again under the lock, which says what is wrong.
  }
  std::optional<FileLock> lock = file_lock_for_read(kTruthLock);
  fs::refuse_linked_dir(settings.compiled_truth_dir);
  json::Json truth = *truth_of(settings.compiled_truth_dir, false);
  if (lock) lock->release();
  return truth;
}

void validate_staging_manifest(const stdfs::path& staging_dir) {
  for (const auto& name : md_entries(staging_dir)) {
    if (!is_valid_entity_name(entity_of(name))) {
      throw InvalidArgument("Staged file has invalid entity name: " + name);
    }
    std::optional<std::string> read = fsutil::read_state_file(staging_dir / name);
    if (!read) throw_os_error(ENOENT, (staging_dir / name).string());
    const std::string bytes = std::move(*read);
    if (!text::is_valid_utf8(bytes)) {
      throw InvalidArgument("Staged file " + name +
                            " is not valid UTF-8: " + text::utf8_error_description(bytes));
    }
  }
}

void publish_compiled_truth(const stdfs::path& staging_dir) {
  publish_compiled_truth(staging_dir, fs::rename_over);
}

void publish_compiled_truth(const stdfs::path& staging_dir, const RenameFn& rename) {
  const auto& settings = config::settings();
  settings.ensure_dirs();
  validate_staging_manifest(staging_dir);
  std::vector<std::string> names = md_entries(staging_dir);
  if (names.empty()) {
    throw InvalidArgument(
        "Refusing to publish: staging directory has no compiled-truth files (an empty pull "
        "would erase the existing truth)");
  }
  FileLock lock = locked_truth();
  {
    Publish publish{rename, settings.compiled_truth_dir, {}, {}};
    publish.temp_dest = make_unique_dir(settings.home, "truth-new-");
    publish.stage(staging_dir, names);
    publish.move_current_aside(settings.home);
    publish.swap_in();
  }
  lock.release();
}

}  // namespace kestrova::storage
