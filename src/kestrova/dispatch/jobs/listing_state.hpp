// What one process knows of the jobs for one kept listing (`jobs-listing`,
// `fleet-listing`): every job directory with the stamp of its record, the
// record or the text made of it, and the last answer.
//
// What it trusts: a record whose stamp is the one it was read under, when
// that stamp had settled (its ctime before the clock of the jobs root's own
// file system at the read, so no change in the same tick can hide behind
// it; a stamp of another file system never settles), is the record it read;
// the jobs root's list of directories is the one it read while the root's
// stamp stays and had settled. What invalidates an entry: its record's stamp
// moves (any write, in place or by rename, by any program; a restored backup
// moves the ctime), its directory's inode changes (a folder replaced under
// the same name), or its stamp had not settled; a text made with result.md
// goes when that file's stamp moves. A record reconciliation could still
// change is reconciled by every listing whatever its stamp.
//
// Phases: kEmpty knows nothing; kLoaded holds the entries of the listing
// file, not yet compared with the disk; kChecked holds entries compared with
// the disk by the last refresh. Every refresh ends in kChecked (or kEmpty
// when there is no jobs root); a failure half-way drops back to kEmpty.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/dispatch/jobs/listing_disk.hpp"
#include "kestrova/dispatch/jobs/listing_file.hpp"
#include "kestrova/dispatch/jobs/store.hpp"

namespace kestrova::dispatch::listing {

// A text made in this process, owning its bytes; `with_result` and `result`
// as in KeptText.
std::shared_ptr<const KeptText> own_text(std::string key, std::string text,
                                         bool with_result = false,
                                         std::optional<Stamp> result = std::nullopt);
// The sort key of a record: its `startedAt` text, or empty.
std::string_view started_key(const Json& record);

// The kept texts of a listing's settled jobs in listing order, kept alive
// here, with views of them side by side: the whole answer when every job is
// settled with a kept text.
struct Answer {
  std::vector<std::shared_ptr<const KeptText>> texts;
  std::vector<std::string_view> views;
  bool utf8 = true;
};

namespace detail {

// The entries of a vector of anything with a `name`, found by name: open
// addressing over their indexes, made once; an entry added after is not
// found.
class NameIndex {
 public:
  template <typename Entries>
  explicit NameIndex(const Entries& entries) {
    std::size_t size = 16;
    while (size < 2 * entries.size()) size *= 2;
    slots_.assign(size, kEmpty);
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
      std::size_t at = hash(entries[i].name) & (size - 1);
      while (slots_[at] != kEmpty) at = (at + 1) & (size - 1);
      slots_[at] = i;
    }
  }
  // The index of the entry named `name` in `entries`, when there is one.
  template <typename Entries>
  std::optional<std::uint32_t> find(const Entries& entries, std::string_view name) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash(name) & mask; slots_[at] != kEmpty; at = (at + 1) & mask) {
      if (entries[slots_[at]].name == name) return slots_[at];
    }
    return std::nullopt;
  }

 private:
  static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
  // FNV-1a, then a full mix: its low bits alone (all a mask keeps) follow
  // only the low bits of each byte, so job ids that differ in a few digits
  // would fall into long runs of neighbouring slots.
  static std::size_t hash(std::string_view name) noexcept {
    std::uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ULL;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
  }
  std::vector<std::uint32_t> slots_;
};

}  // namespace detail

// One job as a refresh hands it out, before reconciliation.
struct Listed {
  std::string name;       // empty for a job listed with its kept text
  std::uint32_t pos = 0;  // in the directory listing
  Kind kind = Kind::kNoFile;
  bool settled = false;  // listed as kept: no reconciliation can change it
  JobRecord record;
  // Its kept text; for any other job, the text its read for this listing
  // made and did not keep (none: the text is still to be made).
  std::shared_ptr<const KeptText> text;
};

// One record read for a refresh (defined where it is made).
struct Prepared;

// The clock of the jobs root's file system as a refresh read it: the time in
// nanoseconds and the device it is the time of.
struct FileSystemTime {
  std::int64_t ns = 0;
  std::uint64_t device = 0;
};

class ListingState {
 public:
  enum class Phase : unsigned char { kEmpty, kLoaded, kChecked };

  // What a refresh must hold of each settled job besides its stamp: nothing
  // (a sweep of the unfinished jobs), its kept text (or its record to make
  // one of), or its record (read for this listing, not kept). A kept text made
  // with result.md is kept as long as that file's stamp stays too.
  enum class Need : unsigned char { kStamps, kTexts, kRecords };

  explicit ListingState(std::string file_name) : file_name_(std::move(file_name)) {}

  const std::string& file_name() const noexcept { return file_name_; }

  // Brings the state up to date with the jobs root `root`: takes the listing
  // file's entries when the state knows nothing yet, compares every record's
  // stamp, reads what moved and what `need` asks for. With `lean`, a settled
  // record becomes its text at once, on whichever thread read it (so `lean`
  // must be safe to call from several threads at once and must not list
  // jobs). A settled job keeps its text, not its record, past the listing
  // that made the text. False when there is no
  // jobs root (the state is then empty). A failure half-way leaves the state
  // empty and throws.
  // With `ahead`, a state that takes in its listing file and finds the root
  // as the file's base listed it hands `ahead` the answer its kept texts
  // make, when they are every job's, while the records' stamps are still
  // being taken: the answer `make_answer` gives after the refresh unless a
  // stamp moved. `ahead` runs on this thread and must not use the state.
  using AnswerAhead = std::function<void(const std::shared_ptr<const Answer>&)>;
  bool refresh(const std::filesystem::path& root, Need need, const JobTextRender* lean,
               const AnswerAhead* ahead = nullptr);

  // The jobs of the last refresh without a kept text, in directory order,
  // each with the text its read made for this listing alone, if any.
  void take_others(std::vector<Listed>& others);
  // The settled records in listing order and the other jobs in directory
  // order, for a listing of records (refreshed with kRecords); the settled
  // records are handed over, not kept.
  void take_records(std::vector<Listed>& settled, std::vector<Listed>& others);
  // The jobs whose records reconciliation could still change, in directory order.
  void take_unfinished(std::vector<Listed>& unfinished) const;
  // The names of the job folders the last refresh found without a record.
  void take_recordless(std::vector<std::string>& names) const;

  // Keeps `text`, made from `record` alone, for the job listed at `pos` in
  // place of the record, when the entry still holds that record and is settled.
  void keep_text(std::uint32_t pos, const JobRecord& record, std::shared_ptr<const KeptText> text);

  // The kept texts in listing order: the answer kept while none of them
  // changed, or one made of them and kept.
  std::shared_ptr<const Answer> make_answer();
  // The directory positions of the texts of `make_answer`'s answer, in its
  // order, as they stand now.
  const std::vector<std::uint32_t>& kept_positions() const noexcept { return order_; }

  // What to write of the listing file: nothing, the whole file, or a change
  // block of the entries it lacks, to append to the file `file` names.
  struct FileWrite {
    std::string bytes;  // empty: nothing to write
    bool whole = true;
    fs::FileStamp file;  // for a change block
  };
  // The listing file's bytes when the state differs from the file enough to
  // be worth writing (and marks them written): a change block while the file
  // is one this process read or wrote and the changes are few beside it,
  // else the whole file.
  FileWrite take_file();
  // The file just written whole is the one `stamp` stamps (none: unknown).
  void file_written(const std::optional<fs::FileStamp>& stamp) noexcept;
  // A change block could not be appended: the next write is whole.
  void file_lost() noexcept;

  // Forgets everything (kEmpty); the listing file is read again next time.
  void reset() noexcept;

 private:
  struct Entry {
    std::string_view name;  // in `names_` or the loaded file
    std::uint64_t dir_inode = 0;
    std::optional<Stamp> stamp;
    Kind kind = Kind::kNoFile;
    bool stamp_settled = false;  // no change in the stamp's own tick can hide behind it
    bool finished = false;       // a record reconciliation cannot change
    bool fresh = true;           // to be read before it is listed
    JobRecord record;
    // Set through `set_text`, which notes whether it was made with result.md
    // as well, so that a comparison of stamps need not read the text.
    std::shared_ptr<const KeptText> text;
    // A text the last read made for its own listing and did not keep.
    std::shared_ptr<const KeptText> once;
    bool unsaved = false;           // settled as the listing file does not say
    bool text_with_result = false;  // `text` was made with result.md as well
    void set_text(std::shared_ptr<const KeptText> t) noexcept {
      text = std::move(t);
      text_with_result = text && text->with_result;
    }
    bool settled() const noexcept {
      return kind == Kind::kRecord ? finished && stamp_settled
                                   : kind != Kind::kNoFile && stamp_settled;
    }
  };

  static bool lacks(const Entry& e, Need need) noexcept;
  // Makes the order stale for the entry `i`, whose place in it may no longer
  // hold.
  void moved_in_order(std::uint32_t i);
  // The start of the listing file at its place beside the jobs root `root`
  // (none when missing or unusable).
  std::optional<ListingStart> start_file(const std::filesystem::path& root) const;
  // Takes what `file` knows (nothing when it is none or out of place), its
  // base's entries named by `names` when given (the start's names of it).
  void load_file(std::shared_ptr<LoadedListing> file,
                 const std::vector<std::string_view>* names = nullptr);
  // Puts the entries in the order of `dirs`, new ones fresh. With `from`,
  // gives for each entry where it was before (kNew for a new one).
  void relist(const fs::FileStamp& root_stamp, JobDirs& dirs, const FileSystemTime& now,
              std::vector<std::uint32_t>* from = nullptr);
  static constexpr std::uint32_t kNew = std::numeric_limits<std::uint32_t>::max();
  // Relists to `dirs` within the room the entries have, `src` giving where
  // each directory's entry was (kNew: a new one, which `fresh` makes): of
  // the entries that stay (`kept_at`: where each was, in the directories'
  // order), those of a longest run that keeps its order (`in_run`) stay in
  // it and the others move round them, so that no new buffer is taken.
  void relist_in_place(const std::vector<JobDir>& dirs, const std::vector<std::uint32_t>& src,
                       const std::vector<std::uint32_t>& kept_at, const std::vector<bool>& in_run,
                       const std::function<Entry(const JobDir&)>& fresh);
  // The root as stamped `root_stamp` now, its entries as they stand.
  void take_root(const fs::FileStamp& root_stamp, const FileSystemTime& now);
  // Relists to `dirs` while `survey` stamps the records of the first
  // `stamped` entries as they stood (and of those after them in order, where
  // it was given them to stamp as well), then compares the stamps.
  void relist_stamped(const JobsRoot& root, JobDirs& dirs, Survey& survey, std::size_t stamped,
                      const FileSystemTime& now);
  // Marks for reading every entry whose record's stamp moved: the stamps
  // `taken` gives for each entry's place, else ones taken now.
  using TakenStamps = std::function<const std::optional<Stamp>&(std::uint32_t)>;
  void compare_stamps(const JobsRoot& root, const TakenStamps* taken);
  void read_entries(const JobsRoot& root, const FileSystemTime& now, Need need,
                    const JobTextRender* lean);
  void apply_read(Entry& e, Prepared p);
  void sort_order() const;
  void sorted_by_key(std::vector<std::uint32_t>& at) const;
  void changed() noexcept;
  void mark_unsaved(Entry& e) noexcept;
  void check_invariants() const;
  std::shared_ptr<const Answer> kept_answer() const;

  std::string file_name_;
  Phase phase_ = Phase::kEmpty;
  bool file_tried_ = false;
  // The listing file as read: the names and texts of entries taken from it
  // point into its bytes.
  std::shared_ptr<const LoadedListing> loaded_;
  // Names of jobs met since, where entries can point for good.
  std::deque<std::string> names_;
  fs::FileStamp root_stamp_;
  bool root_settled_ = false;
  // The jobs root as the listing file's base lists it, when settled then:
  // a process that finds it unchanged need not read the root's directories.
  std::optional<fs::FileStamp> file_root_;
  std::vector<Entry> entries_;  // in directory order
  std::vector<Entry> spare_;    // the buffer the next relist builds in
  // Entries settled with kept texts, in listing order once sorted.
  mutable std::vector<std::uint32_t> order_;
  mutable bool order_stale_ = true;
  // While the order is stale: the entries whose place in it may no longer
  // hold (a text gained, lost or given another key since it was sorted),
  // which are placed again; and whether the places of the others may have
  // moved too (their directory order changed), so that what stays of the
  // order must be checked before it is kept.
  mutable std::vector<std::uint32_t> order_moved_;
  mutable bool order_unchecked_ = true;
  // Counts every change of what the state lists; the answer is good while
  // the count stays at the one it was made at.
  std::uint64_t generation_ = 0;
  // The same for the kept texts alone and their order.
  std::uint64_t kept_generation_ = 0;
  std::shared_ptr<const Answer> answer_;
  std::uint64_t answer_generation_ = 0;
  // What the listing file lacks: the entries marked unsaved, and whether
  // there is a usable file at all. Where the file stands: the stamp of the
  // one read or written (a change block goes only there), its base's size,
  // the change blocks' bytes after it, and whether a block appended now is
  // read (none torn or foreign lies before it).
  std::size_t unsaved_ = 0;
  bool file_usable_ = false;
  std::optional<fs::FileStamp> file_;
  std::size_t file_base_bytes_ = 0;
  std::size_t file_change_bytes_ = 0;
  bool file_appendable_ = false;
};

// One listing's state with the lock every use of it holds.
struct GuardedState {
  explicit GuardedState(std::string file_name) : state(std::move(file_name)) {}
  std::mutex mu;
  ListingState state;
};
// The state of the listing kept in `file_name` beside the jobs root `root`:
// one per listing and jobs root in a process, never destroyed (a process that
// lists once and ends must not spend its last milliseconds freeing it).
GuardedState& state_for(const std::filesystem::path& root, const std::string& file_name);

}  // namespace kestrova::dispatch::listing
