// What a job listing reads of the jobs root: its job directories with their
// inodes, a stamp of every record, and one record with the stamp it was read
// under. Nothing here is kept between listings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/file_stamp.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/dispatch/jobs/store.hpp"

namespace kestrova::dispatch::listing {

// The members of a job directory that a listing stamps.
inline constexpr std::string_view kRecordFile = "meta.json";
inline constexpr std::string_view kResultFile = "result.md";

// The stamp of a job's file as a listing keeps it: the kit's stamp (see
// base/file_stamp.hpp for what equal stamps prove) without the tag that a
// listing never sets, so that the stamps of a long history stay small.
struct Stamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};
// The listing's form of the kit's stamp `s`, and back.
Stamp listed_stamp(const fs::FileStamp& s) noexcept;
fs::FileStamp kit_stamp(const Stamp& s);

// What a listing found at a job's meta.json: nothing (a job still being
// created), something that is no usable record, or a record.
enum class Kind : unsigned char { kNoFile, kUnreadable, kRecord };

// One job directory of the jobs root: its name (a valid job id) and inode.
struct JobDir {
  std::string_view name;  // in the `JobDirs` that holds it
  std::uint64_t inode = 0;
};

// The job directories of the jobs root in listing order, their names kept
// side by side (a vector, whose buffer a move keeps where the views point).
struct JobDirs {
  std::vector<char> names;
  std::vector<JobDir> dirs;
};

// One record as read: the stamp taken on the open file before its bytes were
// read (none when nothing is there), so that any later change moves it.
struct RecordRead {
  Kind kind = Kind::kNoFile;
  std::optional<Stamp> stamp;
  JobRecord record;  // for kRecord
};

// The jobs root, open for one listing.
class JobsRoot {
 public:
  // Opens the directory `path`; none when it is missing or no directory.
  // Other failures throw their OsError kind.
  static std::optional<JobsRoot> open(const std::filesystem::path& path);

  // The directory's stamp, taken when it was opened.
  const fs::FileStamp& stamp() const noexcept { return stamp_; }
  // The job directories in listing order, each with the inode readdir gives
  // at no extra cost; names that are no job ids and entries that are no
  // directories are left out. A listing that fails throws its OsError kind.
  JobDirs job_dirs() const;
  // The stamp of `member` (kRecordFile, kResultFile) of each job of `names`
  // (none where nothing is there), links followed (a read refuses a linked
  // record, so it is read again and found unreadable each time); a long
  // history is stamped by several threads at once.
  std::vector<std::optional<Stamp>> member_stamps(const std::vector<std::string_view>& names,
                                                  std::string_view member) const;
  // The same for one job `name`.
  std::optional<Stamp> member_stamp(std::string_view name, std::string_view member) const;
  // Reads `name`'s meta.json as `get_job` does: inside its folder, never
  // through a link, within the bound of a record, without waiting on what is
  // not a regular file.
  RecordRead read(std::string_view name) const;

 private:
  JobsRoot(fs::Fd fd, const fs::FileStamp& stamp) : fd_(std::move(fd)), stamp_(stamp) {}
  fs::Fd fd_;
  fs::FileStamp stamp_;
};

// The stamps of a jobs root's records taken on other threads from the moment
// it is made, for a listing that has work of its own meanwhile (taking its
// listing file in). `hint` names the jobs the root is thought to hold (names
// from the listing file, which must outlive the survey): their stamps are
// taken at once. With `read_dirs`, the root's directories are read meanwhile
// on a thread of their own. A short history is read and stamped when it is
// waited for instead. The root must outlive it.
class Survey {
 public:
  Survey(const JobsRoot& root, std::vector<std::string_view> hint, bool read_dirs);
  ~Survey();
  Survey(const Survey&) = delete;
  Survey& operator=(const Survey&) = delete;

  // With `read_dirs`, waits for the directories as `JobsRoot::job_dirs`
  // gives them. Throws what the read threw.
  JobDirs& dirs();
  // Waits for the stamps of the hint's records, in its order. Throws what
  // the stamping threw.
  const std::vector<std::optional<Stamp>>& stamps();
  // The names of the hint, in its order.
  const std::vector<std::string_view>& hint() const noexcept { return hint_; }
  // Starts stamping the records of `names` too (jobs learnt of after the
  // survey began; the names must outlive it), once.
  void stamp_more(std::vector<std::string_view> names);
  // Waits for the stamps of those records, in their order.
  const std::vector<std::optional<Stamp>>& more_stamps();

 private:
  const JobsRoot& root_;
  std::vector<std::string_view> hint_, more_;
  JobDirs dirs_;
  std::vector<std::optional<Stamp>> stamps_, more_stamps_;
  std::future<void> listed_, stamped_, more_stamped_;
  bool read_dirs_;
  bool dirs_taken_ = false, stamps_taken_ = false, more_taken_ = false;
};

// Runs `work(from, to)` over slices of [0, `count`) of at least `per_thread`
// items, on up to eight threads, this one among them; returns when all are done.
void in_parallel(std::size_t count, std::size_t per_thread,
                 const std::function<void(std::size_t, std::size_t)>& work);

}  // namespace kestrova::dispatch::listing
