#include "kestrova/dispatch/jobs/listing_state.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"

namespace kestrova::dispatch::listing {

namespace {

// A listing file larger than this is no listing this program wrote (a
// history of a million jobs writes about 300 MB): it is rebuilt, unread.
constexpr std::uint64_t kMaxListingBytes = std::uint64_t{1} << 30;
// Entries that differ from the listing file before it is written again: a
// process that finds fewer reads that few records again, which costs less
// than writing a long history's file each time a job moves.
constexpr std::size_t kSaveAfter = 32;
// The file system's clock could not be read: nothing counts as settled.
constexpr std::int64_t kNoClock = std::numeric_limits<std::int64_t>::min();

// The file system's own time, read on the first call of a refresh, and the
// device it is the time of: that of the jobs root. Its probe is `jobs-clock`
// beside the jobs root where both share a file system; a jobs folder that is
// a mount of its own (a second disk, a share), whose times may be coarser
// than the dispatch home's, gets one inside it, a dot file that no listing
// takes for a job.
class Clock {
 public:
  Clock(const std::filesystem::path& root, std::uint64_t root_device)
      : root_(root), root_device_(root_device) {}
  FileSystemTime now() {
    if (!now_) now_ = read();
    return *now_;
  }

 private:
  FileSystemTime read() const {
    FileSystemTime t;
    try {
      try {
        t.ns = fs::file_system_now(root_.parent_path() / "jobs-clock", &t.device);
      } catch (const OsError&) {
        t.device = ~root_device_;  // the probe inside may still be written
      }
      if (t.device != root_device_) {
        t.ns = fs::file_system_now(root_ / ".listing-clock", &t.device);
      }
    } catch (const std::exception&) {
      t.ns = kNoClock;  // every record is read again until the clock can be read
    }
    return t;
  }

  std::filesystem::path root_;
  std::uint64_t root_device_;
  std::optional<FileSystemTime> now_;
};

// A stamp of another file system (a job folder linked or mounted from
// elsewhere) is never settled: its clock was not read.
bool is_settled(const fs::FileStamp& stamp, const FileSystemTime& now) {
  return now.ns != kNoClock && stamp.device == now.device && fs::settled(stamp, now.ns);
}

}  // namespace

std::shared_ptr<const KeptText> own_text(std::string key, std::string text, bool with_result,
                                         std::optional<fs::FileStamp> result) {
  struct Own {
    std::string key, text;
    KeptText view;
  };
  auto own = std::make_shared<Own>();
  own->key = std::move(key);
  own->text = std::move(text);
  own->view = kept_text(own->key, own->text, text::is_valid_utf8(own->text));
  own->view.with_result = with_result;
  if (with_result) own->view.result = std::move(result);
  return std::shared_ptr<const KeptText>(own, &own->view);
}

std::string_view started_key(const Json& record) {
  auto it = record.find("startedAt");
  if (it == record.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool ListingState::refresh(const std::filesystem::path& root_path, Need need,
                           const JobTextRender* lean) {
  try {
    // A listing writes beside the jobs root (its file, the clock probe) and
    // may write in it (a probe of its own file system): a link planted in place of the dispatch
    // home or the jobs root would carry those writes wherever it leads, as it would a job's.
    fs::refuse_linked_dir(root_path.parent_path());
    fs::refuse_linked_dir(root_path);
    if (phase_ == Phase::kEmpty && !file_tried_) load_file(root_path);
    std::optional<JobsRoot> root = JobsRoot::open(root_path);
    if (!root) {
      reset();
      file_tried_ = true;
      return false;
    }
    // A listing file removed since is written again for the next process.
    if (file_usable_ && !fs::exists_nofollow(listing_path(root_path, file_name_))) {
      file_usable_ = false;
    }
    Clock clock(root_path, root->stamp().device);
    if (phase_ == Phase::kEmpty || !root_settled_ || root->stamp() != root_stamp_) {
      // The clock first, then the stamp the listing is read under.
      const FileSystemTime now = clock.now();
      root = JobsRoot::open(root_path);
      if (!root) {
        reset();
        return false;
      }
      relist(*root, now);
    }
    compare_stamps(*root);
    const bool to_read = std::any_of(entries_.begin(), entries_.end(),
                                     [&](const Entry& e) { return e.fresh || lacks(e, need); });
    if (to_read) read_entries(*root, clock.now(), need, lean);
    phase_ = Phase::kChecked;
    check_invariants();
    return true;
  } catch (...) {
    reset();
    throw;
  }
}

void ListingState::load_file(const std::filesystem::path& root) {
  file_tried_ = true;
  std::shared_ptr<const LoadedListing> loaded =
      load_listing(listing_path(root, file_name_), kMaxListingBytes);
  if (!loaded) return;
  const ListingFile& content = loaded->content;
  std::vector<Entry> entries(content.entries.size());
  std::vector<std::uint32_t> order;
  order.reserve(content.sorted);
  for (std::size_t i = 0; i < content.entries.size(); ++i) {
    const FileEntry& fe = content.entries[i];
    Entry& e = entries[fe.pos];
    e.name = fe.name;
    e.dir_inode = fe.dir_inode;
    e.kind = fe.kind;
    e.stamp = fe.stamp;
    // Only settled entries are taken as they stand; the others are read.
    e.stamp_settled = fe.settled;
    e.finished = fe.settled && fe.kind == Kind::kRecord;
    e.fresh = !fe.settled || !fe.stamp;
    if (fe.text) e.text = std::shared_ptr<const KeptText>(loaded, &*fe.text);
    if (i < content.sorted) order.push_back(fe.pos);
  }
  entries_ = std::move(entries);
  order_ = std::move(order);
  order_stale_ = order_.size() != content.sorted;
  for (const Entry& e : entries_) {
    if (e.settled() && e.text && !e.fresh) continue;
    if (e.text) order_stale_ = true;  // a kept text outside the sorted part
  }
  root_stamp_ = content.root;
  root_settled_ = content.root_settled;
  loaded_ = std::move(loaded);
  file_usable_ = true;
  unsaved_ = 0;
  ++generation_;
  phase_ = Phase::kLoaded;
  check_invariants();
}

void ListingState::relist(const JobsRoot& root, const FileSystemTime& now) {
  std::vector<JobDir> dirs = root.job_dirs();
  std::unordered_map<std::string_view, std::uint32_t> old;
  old.reserve(entries_.size());
  for (std::uint32_t i = 0; i < entries_.size(); ++i) old.emplace(entries_[i].name, i);
  std::vector<Entry> next;
  next.reserve(dirs.size());
  std::size_t kept = 0;
  bool in_order = true;
  std::uint32_t last = 0;
  for (JobDir& dir : dirs) {
    auto it = old.find(dir.name);
    if (it != old.end() && entries_[it->second].dir_inode == dir.inode &&
        !entries_[it->second].name.empty()) {
      Entry& carried = entries_[it->second];
      if (kept > 0 && it->second < last) in_order = false;
      last = it->second;
      ++kept;
      next.push_back(std::move(carried));
      carried.name = {};  // a name listed twice is taken once
      continue;
    }
    // A new job, or a folder put in place of one under the same name.
    names_.push_back(std::move(dir.name));
    Entry fresh;
    fresh.name = names_.back();
    fresh.dir_inode = dir.inode;
    next.push_back(std::move(fresh));
  }
  const bool same = kept == entries_.size() && kept == next.size();
  if (!same || !in_order) {
    entries_ = std::move(next);
    order_stale_ = true;
    changed(true);
  } else {
    entries_ = std::move(next);
  }
  if (root.stamp() != root_stamp_) changed(true);
  root_stamp_ = root.stamp();
  root_settled_ = is_settled(root_stamp_, now);
}

void ListingState::compare_stamps(const JobsRoot& root) {
  std::vector<std::string_view> names, result_names;
  std::vector<std::uint32_t> at, result_at;
  names.reserve(entries_.size());
  at.reserve(entries_.size());
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    e.once = nullptr;  // made for the listing that read it
    // No stamp to compare (nothing was there) or one that may hide a change
    // of its own tick: read again.
    if (!e.stamp || !e.stamp_settled) e.fresh = true;
    if (e.fresh) continue;
    names.push_back(e.name);
    at.push_back(i);
    if (e.text && e.text->with_result) {
      result_names.push_back(e.name);
      result_at.push_back(i);
    }
  }
  const std::vector<std::optional<fs::FileStamp>> now = root.member_stamps(names, kRecordFile);
  for (std::size_t k = 0; k < at.size(); ++k) {
    Entry& e = entries_[at[k]];
    if (!now[k] || *now[k] != *e.stamp) e.fresh = true;
  }
  // A text made with result.md as well goes when that file's stamp moves;
  // the record stays as it was.
  const std::vector<std::optional<fs::FileStamp>> results =
      root.member_stamps(result_names, kResultFile);
  for (std::size_t k = 0; k < result_at.size(); ++k) {
    Entry& e = entries_[result_at[k]];
    if (e.fresh || results[k] == e.text->result) continue;
    e.text = nullptr;
    order_stale_ = true;
    changed(true);
  }
}

bool ListingState::lacks(const Entry& e, Need need) noexcept {
  if (e.kind != Kind::kRecord || e.record) return false;
  return need == Need::kRecords || (need == Need::kTexts && !(e.settled() && e.text));
}

// One record read for an entry, and, for a settled record of a lean listing,
// its text: made by the thread that read it, so a long history is parsed,
// made into texts and let go on several threads at once.
struct Prepared {
  RecordRead read;
  bool stamp_settled = false;
  bool finished = false;
  bool rendered = false;  // the render ran; `text` is none when it was not to be kept
  std::shared_ptr<const KeptText> text;
  std::shared_ptr<const KeptText> once;  // the text made when it was not to be kept
};

namespace {

bool same_text(const KeptText& a, const KeptText& b) {
  return a.key == b.key && a.text == b.text && a.with_result == b.with_result &&
         a.result == b.result;
}

// Whether a text made from `source` of the record of job `name` may be kept,
// `result` being the stamp of the job's result.md taken before the render.
bool may_keep(TextSource source, const Json& record, std::string_view name,
              const std::optional<fs::FileStamp>& result, const FileSystemTime& now) {
  if (source == TextSource::kRecord) return true;
  if (source != TextSource::kRecordAndResult) return false;
  // The render reads the result.md of the job the record names: only that of
  // the job's own directory is stamped.
  auto id = record.find("id");
  if (id == record.end() || !id->is_string() || id->get_ref<const std::string&>() != name) {
    return false;
  }
  return !result || is_settled(*result, now);
}

}  // namespace

void ListingState::read_entries(const JobsRoot& root, const FileSystemTime& now, Need need,
                                const JobTextRender* lean) {
  // A settled job held without what this listing lists of it is read for
  // it; the read takes its stamp again.
  std::vector<std::uint32_t> due;
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].fresh || lacks(entries_[i], need)) due.push_back(i);
  }
  // In batches, each made into texts before the next is read: a history
  // read whole never holds more parsed records than one batch.
  constexpr std::size_t kBatch = 512;
  constexpr std::size_t kPerThread = 64;
  std::vector<Prepared> batch;
  for (std::size_t from = 0; from < due.size(); from += kBatch) {
    const std::size_t to = std::min(due.size(), from + kBatch);
    batch.assign(to - from, Prepared{});
    in_parallel(to - from, kPerThread, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t k = lo; k < hi; ++k) {
        Prepared& p = batch[k];
        p.read = root.read(entries_[due[from + k]].name);
        p.stamp_settled = p.read.stamp && is_settled(*p.read.stamp, now);
        p.finished = p.read.kind == Kind::kRecord && !reconcile_may_change(*p.read.record);
        if (p.read.kind != Kind::kRecord || !p.finished || !p.stamp_settled) continue;
        if (lean) {
          // A lean listing keeps the text of a settled job, not its record.
          // result.md is stamped before the render may read it, so that any
          // change made after moves the stamp.
          const std::string_view name = entries_[due[from + k]].name;
          const std::optional<fs::FileStamp> result = root.member_stamp(name, kResultFile);
          TextSource source = TextSource::kRecord;
          std::string text = (*lean)(*p.read.record, source);
          std::string key(started_key(*p.read.record));
          p.rendered = true;
          if (may_keep(source, *p.read.record, name, result, now)) {
            const bool with_result = source == TextSource::kRecordAndResult;
            p.text = own_text(std::move(key), std::move(text), with_result,
                              with_result ? result : std::nullopt);
            p.read.record = nullptr;
          } else {
            p.once = own_text(std::move(key), std::move(text));
          }
        } else if (need == Need::kStamps) {
          p.read.record = nullptr;  // a sweep needs the records of unfinished jobs alone
        }
      }
    });
    for (std::size_t k = from; k < to; ++k)
      apply_read(entries_[due[k]], std::move(batch[k - from]));
  }
}

void ListingState::apply_read(Entry& e, Prepared p) {
  const bool was_settled = e.settled();
  bool same_record = p.read.kind == e.kind;
  if (same_record && e.kind == Kind::kRecord) {
    if (e.record && p.read.record) {
      same_record = *e.record == *p.read.record;
    } else if (e.text && p.text) {
      same_record = same_text(*e.text, *p.text);
    } else {
      // Nothing to compare but the stamps: the same bytes only when the
      // stamp is the one it had settled under.
      same_record = e.stamp && p.read.stamp && *e.stamp == *p.read.stamp && e.stamp_settled;
    }
  }
  const KeptText* had_text = e.text.get();
  e.fresh = false;
  e.kind = p.read.kind;
  e.stamp = p.read.stamp;
  e.stamp_settled = p.stamp_settled;
  e.finished = p.finished;
  e.record = std::move(p.read.record);
  e.once = std::move(p.once);
  if (p.text) {
    if (!(same_record && e.text)) e.text = std::move(p.text);
  } else if (!same_record || p.rendered) {
    e.text = nullptr;
  }
  if (!e.settled()) e.text = nullptr;
  // A text gained or lost moves the entry in or out of the listing order,
  // and the listing file lacks it.
  if (!same_record || was_settled != e.settled() || had_text != e.text.get()) {
    order_stale_ = true;
    changed(true);
  }
}

void ListingState::changed(bool for_file) noexcept {
  ++generation_;
  if (for_file) ++unsaved_;
}

void ListingState::sort_order() const {
  if (!order_stale_) return;
  order_.clear();
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (e.settled() && e.text) order_.push_back(i);
  }
  // The packed keys side by side, so the comparisons stay in cache.
  struct Place {
    PackedKey packed;
    std::uint32_t at;
  };
  std::vector<Place> places;
  places.reserve(order_.size());
  for (std::uint32_t i : order_) places.push_back(Place{entries_[i].text->packed, i});
  std::sort(places.begin(), places.end(), [&](const Place& a, const Place& b) {
    if (a.packed != b.packed) return a.packed > b.packed;
    return listed_first(*entries_[a.at].text, a.at, *entries_[b.at].text, b.at);
  });
  for (std::size_t k = 0; k < places.size(); ++k) order_[k] = places[k].at;
  order_stale_ = false;
}

void ListingState::take(std::vector<Listed>& kept, std::vector<Listed>& others) {
  sort_order();
  kept.reserve(order_.size());
  for (std::uint32_t i : order_) {
    const Entry& e = entries_[i];
    kept.push_back(Listed{{}, i, e.kind, true, e.record, e.text});
  }
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    if (e.kind == Kind::kNoFile || (e.settled() && e.text)) continue;
    others.push_back(
        Listed{std::string(e.name), i, e.kind, e.settled(), e.record, std::move(e.once)});
  }
}

void ListingState::take_records(std::vector<Listed>& settled, std::vector<Listed>& others) {
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    if (e.kind == Kind::kNoFile) continue;
    const bool kept = e.settled() && e.record;
    Listed item{kept ? std::string() : std::string(e.name), i, e.kind, kept, e.record, nullptr};
    // A long history's records would cost tens of megabytes to keep.
    if (kept) e.record = nullptr;
    (kept ? settled : others).push_back(std::move(item));
  }
  // Newest first, records without a start time last, equal keys in listing order.
  std::sort(settled.begin(), settled.end(), [](const Listed& a, const Listed& b) {
    const std::string_view ka = started_key(*a.record), kb = started_key(*b.record);
    return ka != kb ? ka > kb : a.pos < b.pos;
  });
}

void ListingState::take_unfinished(std::vector<Listed>& unfinished) const {
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (e.kind == Kind::kRecord && !e.finished && e.record) {
      unfinished.push_back(Listed{std::string(e.name), i, e.kind, false, e.record, nullptr});
    }
  }
}

void ListingState::keep_text(std::uint32_t pos, const JobRecord& record,
                             std::shared_ptr<const KeptText> text) {
  // The same record object tells that the entry was not read again since.
  if (pos >= entries_.size()) return;
  Entry& e = entries_[pos];
  if (!e.settled() || !record || e.record != record || e.text) return;
  e.text = std::move(text);
  e.record = nullptr;
  order_stale_ = true;
  changed(true);
}

bool ListingState::all_kept() const noexcept {
  return std::all_of(entries_.begin(), entries_.end(), [](const Entry& e) {
    return e.kind == Kind::kRecord && e.settled() && e.text;
  });
}

std::shared_ptr<const Answer> ListingState::kept_answer() const {
  return answer_ && answer_generation_ == generation_ ? answer_ : nullptr;
}

std::shared_ptr<const Answer> ListingState::make_answer() {
  if (std::shared_ptr<const Answer> kept = kept_answer()) return kept;
  sort_order();
  auto made = std::make_shared<Answer>();
  made->texts.reserve(order_.size());
  made->views.reserve(order_.size());
  for (std::uint32_t i : order_) {
    const std::shared_ptr<const KeptText>& text = entries_[i].text;
    made->views.push_back(text->text);
    made->utf8 = made->utf8 && text->utf8;
    made->texts.push_back(text);
  }
  answer_ = made;
  answer_generation_ = generation_;
  return made;
}

std::string ListingState::take_file() {
  if (phase_ != Phase::kChecked || (file_usable_ && unsaved_ < kSaveAfter)) return {};
  sort_order();
  ListingFile content;
  content.root = root_stamp_;
  content.root_settled = root_settled_;
  content.entries.reserve(entries_.size());
  auto file_entry = [&](std::uint32_t i) {
    const Entry& e = entries_[i];
    FileEntry fe;
    fe.name = e.name;
    fe.dir_inode = e.dir_inode;
    fe.pos = i;
    fe.kind = e.kind;
    fe.settled = e.settled();
    fe.stamp = e.stamp;
    if (e.settled() && e.text) fe.text = *e.text;
    return fe;
  };
  for (std::uint32_t i : order_) content.entries.push_back(file_entry(i));
  content.sorted = content.entries.size();
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (!(e.settled() && e.text)) content.entries.push_back(file_entry(i));
  }
  unsaved_ = 0;
  file_usable_ = true;
  return serialize_listing(content);
}

void ListingState::reset() noexcept {
  phase_ = Phase::kEmpty;
  file_tried_ = false;
  loaded_ = nullptr;
  names_.clear();
  root_stamp_ = {};
  root_settled_ = false;
  entries_.clear();
  order_.clear();
  order_stale_ = true;
  ++generation_;
  answer_ = nullptr;
  unsaved_ = 0;
  file_usable_ = false;
}

GuardedState& state_for(const std::filesystem::path& root, const std::string& file_name) {
  static std::mutex mu;
  static auto* states = new std::unordered_map<std::string, std::unique_ptr<GuardedState>>();
  std::lock_guard lock(mu);
  auto& slot = (*states)[root.native() + '\n' + file_name];
  if (!slot) slot = std::make_unique<GuardedState>(file_name);
  return *slot;
}

void ListingState::check_invariants() const {
#ifndef NDEBUG
  assert(phase_ != Phase::kEmpty || (entries_.empty() && !kept_answer()));
  std::unordered_set<std::string_view> names;
  for (const Entry& e : entries_) {
    assert(!e.name.empty() && names.insert(e.name).second);
    assert(e.kind == Kind::kRecord || (!e.record && !e.text));
    assert(!e.text || e.kind == Kind::kRecord);
    if (phase_ == Phase::kChecked) assert(!e.fresh);
  }
  if (!order_stale_) {
    std::vector<bool> listed(entries_.size());
    for (std::size_t k = 0; k < order_.size(); ++k) {
      const std::uint32_t i = order_[k];
      assert(i < entries_.size() && !listed[i] && entries_[i].settled() && entries_[i].text);
      listed[i] = true;
      if (k > 0) {
        const std::uint32_t j = order_[k - 1];
        assert(listed_first(*entries_[j].text, j, *entries_[i].text, i));
      }
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      assert(listed[i] == (entries_[i].settled() && entries_[i].text != nullptr));
    }
  }
#endif
}

}  // namespace kestrova::dispatch::listing
