// What a job listing reads of the jobs root: its job directories with their
// inodes, a stamp of every record, and one record with the stamp it was read
// under. Nothing here is kept between listings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

// What a listing found at a job's meta.json: nothing (a job still being
// created), something that is no usable record, or a record.
enum class Kind : unsigned char { kNoFile, kUnreadable, kRecord };

// One job directory of the jobs root: its name (a valid job id) and inode.
struct JobDir {
  std::string name;
  std::uint64_t inode = 0;
};

// One record as read: the stamp taken on the open file before its bytes were
// read (none when nothing is there), so that any later change moves it.
struct RecordRead {
  Kind kind = Kind::kNoFile;
  std::optional<fs::FileStamp> stamp;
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
  std::vector<JobDir> job_dirs() const;
  // The stamp of `member` (kRecordFile, kResultFile) of each job of `names`
  // (none where nothing is there), links followed (a read refuses a linked
  // record, so it is read again and found unreadable each time); a long
  // history is stamped by several threads at once.
  std::vector<std::optional<fs::FileStamp>> member_stamps(
      const std::vector<std::string_view>& names, std::string_view member) const;
  // The same for one job `name`.
  std::optional<fs::FileStamp> member_stamp(std::string_view name, std::string_view member) const;
  // Reads `name`'s meta.json as `get_job` does: inside its folder, never
  // through a link, within the bound of a record, without waiting on what is
  // not a regular file.
  RecordRead read(std::string_view name) const;

 private:
  JobsRoot(fs::Fd fd, const fs::FileStamp& stamp) : fd_(std::move(fd)), stamp_(stamp) {}
  fs::Fd fd_;
  fs::FileStamp stamp_;
};

// Runs `work(from, to)` over slices of [0, `count`) of at least `per_thread`
// items, on up to eight threads, this one among them; returns when all are done.
void in_parallel(std::size_t count, std::size_t per_thread,
                 const std::function<void(std::size_t, std::size_t)>& work);

}  // namespace kestrova::dispatch::listing
