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
bool is_settled(const Stamp& stamp, const FileSystemTime& now) {
  return is_settled(kit_stamp(stamp), now);
}

}  // namespace

std::shared_ptr<const KeptText> own_text(std::string key, std::string text, bool with_result,
                                         std::optional<Stamp> result) {
  struct Own {
    std::string key, text;
    KeptText view;
  };
  auto own = std::make_shared<Own>();
  own->key = std::move(key);
  own->text = std::move(text);
  own->view.key = own->key;
  own->view.text = own->text;
  own->view.utf8 = text::is_valid_utf8(own->text);
  own->view.with_result = with_result;
  if (with_result) own->view.result = result;
  return std::shared_ptr<const KeptText>(own, &own->view);
}

std::string_view started_key(const Json& record) {
  auto it = record.find("startedAt");
  if (it == record.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool ListingState::refresh(const std::filesystem::path& root_path, Need need,
                           const JobTextRender* lean, const AnswerAhead* ahead) {
  try {
    // A listing writes beside the jobs root (its file, the clock probe) and
    // may write in it (a probe of its own file system): a link planted in
    // place of the dispatch home or the jobs root would carry those writes
    // wherever it leads, as it would a job's.
    fs::refuse_linked_dir(root_path.parent_path());
    fs::refuse_linked_dir(root_path);
    std::optional<JobsRoot> root = JobsRoot::open(root_path);
    if (!root) {
      reset();
      file_tried_ = true;
      return false;
    }
    Clock clock(root_path, root->stamp().device);
    if (phase_ == Phase::kEmpty && !file_tried_) {
      // A process that knows nothing yet reads the start of its listing
      // file, then stamps the records it names on other threads while this
      // one reads the rest and takes it in. Unless the root is the one the
      // file's base listed (its stamp settled then and the same now), its
      // directories are read meanwhile too. The clock first, then the stamp
      // the root is read under.
      const FileSystemTime now = clock.now();
      root = JobsRoot::open(root_path);
      if (!root) {
        reset();
        file_tried_ = true;
        return false;
      }
      // Made before the survey and so let go after it: the hint's names live
      // in its bytes.
      std::optional<ListingStart> start = start_file(root_path);
      std::vector<std::string_view> hint;
      bool known = false;
      if (start) {
        const LoadedListing& head = *start->loaded;
        hint = std::move(start->names);
        known = head.root_settled && head.root == root->stamp() && hint.size() == head.count;
      }
      const std::size_t hinted = hint.size();
      Survey survey(*root, std::move(hint), !known);
      // The hint's names are the start's names of the file's base.
      load_file(start ? finish_listing(*start) : nullptr, &survey.hint());
      // The file's base entries stand where the hint names them.
      const bool loaded = phase_ == Phase::kLoaded;
      const std::size_t stamped = loaded ? hinted : 0;
      if (known && loaded && stamped == entries_.size()) {
        // The directories are the file's entries, in their places.
        take_root(root->stamp(), now);
        if (ahead) {
          // Made while the stamps are taken, and kept unless one moved.
          const std::shared_ptr<const Answer> answer = make_answer();
          if (answer->texts.size() == entries_.size()) (*ahead)(answer);
        }
        const std::vector<std::optional<Stamp>>& stamps = survey.stamps();
        const TakenStamps taken = [&](std::uint32_t i) -> const std::optional<Stamp>& {
          return stamps[i];
        };
        compare_stamps(*root, &taken);
      } else {
        // The root as the file's base did not list it (or a file whose
        // entries are not what its base named): its directories read
        // meanwhile (or now). The jobs the change blocks added are stamped
        // meanwhile too.
        std::vector<std::string_view> added;
        added.reserve(entries_.size() - std::min(stamped, entries_.size()));
        for (std::size_t i = stamped; i < entries_.size(); ++i) added.push_back(entries_[i].name);
        survey.stamp_more(std::move(added));
        JobDirs dirs = known ? root->job_dirs() : std::move(survey.dirs());
        relist_stamped(*root, dirs, survey, stamped, now);
      }
    } else if (phase_ == Phase::kEmpty || !root_settled_ || root->stamp() != root_stamp_) {
      // The root's directories are read while the records of the entries
      // known are stamped.
      const FileSystemTime now = clock.now();
      root = JobsRoot::open(root_path);
      if (!root) {
        reset();
        return false;
      }
      std::vector<std::string_view> hint;
      hint.reserve(entries_.size());
      for (const Entry& e : entries_) hint.push_back(e.name);
      const std::size_t stamped = hint.size();
      Survey survey(*root, std::move(hint), true);
      relist_stamped(*root, survey.dirs(), survey, stamped, now);
    } else {
      compare_stamps(*root, nullptr);
    }
    // A listing file removed since is written again for the next process.
    if (file_usable_ && !fs::exists_nofollow(listing_path(root_path, file_name_))) {
      file_usable_ = false;
    }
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

namespace {

// The places, among `at` (increasing or not), of a longest run that
// increases: those entries may stay in their order while the others move.
std::vector<bool> longest_increasing(const std::vector<std::uint32_t>& at) {
  // Most often all of them: jobs added to a folder that kept its order.
  if (std::is_sorted(at.begin(), at.end())) return std::vector<bool>(at.size(), true);
  std::vector<std::uint32_t> tails;  // the place ending the best run of each length
  std::vector<std::uint32_t> before(at.size());
  for (std::uint32_t k = 0; k < at.size(); ++k) {
    // Most places extend the longest run so far (a few moved among many in
    // order): no search for those.
    const auto it =
        !tails.empty() && at[tails.back()] < at[k]
            ? tails.end()
            : std::lower_bound(tails.begin(), tails.end(), at[k],
                               [&](std::uint32_t t, std::uint32_t v) { return at[t] < v; });
    before[k] = it == tails.begin() ? UINT32_MAX : *(it - 1);
    if (it == tails.end()) {
      tails.push_back(k);
    } else {
      *it = k;
    }
  }
  std::vector<bool> in_run(at.size(), false);
  for (std::uint32_t k = tails.empty() ? UINT32_MAX : tails.back(); k != UINT32_MAX;
       k = before[k]) {
    in_run[k] = true;
  }
  return in_run;
}

}  // namespace

void ListingState::relist(const fs::FileStamp& root_stamp, JobDirs& listed,
                          const FileSystemTime& now, std::vector<std::uint32_t>* from) {
  const std::vector<JobDir>& dirs = listed.dirs;
  // The same directories in the same order: every entry stays where it is.
  bool unchanged = dirs.size() == entries_.size();
  for (std::size_t i = 0; unchanged && i < dirs.size(); ++i) {
    unchanged = entries_[i].name == dirs[i].name && entries_[i].dir_inode == dirs[i].inode;
  }
  if (unchanged) {
    if (from) {
      from->resize(entries_.size());
      for (std::uint32_t i = 0; i < entries_.size(); ++i) (*from)[i] = i;
    }
    take_root(root_stamp, now);
    return;
  }
  // An unchanged folder lists its directories in the order it listed them
  // before, and a new one comes where the file system puts it: each is
  // looked for first after the last one found, and only then by its name.
  // First, for each directory, where its entry was (kNew for a new one).
  std::optional<detail::NameIndex> index;
  constexpr std::uint32_t kGone = std::numeric_limits<std::uint32_t>::max();
  const std::size_t before = entries_.size();
  std::vector<std::uint32_t> moved_to(before, kGone);
  std::vector<std::uint32_t> own_from;
  std::vector<std::uint32_t>& src = from ? *from : own_from;
  src.clear();
  src.reserve(dirs.size());
  std::size_t expect = 0;
  std::size_t kept = 0;
  bool in_order = true;
  std::uint32_t last = 0;
  for (const JobDir& dir : dirs) {
    std::optional<std::uint32_t> at;
    if (expect < before && entries_[expect].name == dir.name) {
      at = static_cast<std::uint32_t>(expect);
    } else {
      if (!index) index.emplace(entries_);
      at = index->find(entries_, dir.name);
    }
    // A name listed twice is taken once.
    if (at && entries_[*at].dir_inode == dir.inode && moved_to[*at] == kGone) {
      if (kept > 0 && *at < last) in_order = false;
      last = *at;
      expect = *at + 1;
      ++kept;
      moved_to[*at] = static_cast<std::uint32_t>(src.size());
      src.push_back(*at);
      continue;
    }
    // A new job, or a folder put in place of one under the same name.
    src.push_back(kNew);
  }
  auto fresh_entry = [&](const JobDir& dir) {
    names_.emplace_back(dir.name);
    Entry fresh;
    fresh.name = names_.back();
    fresh.dir_inode = dir.inode;
    return fresh;
  };
  // The entries that stay, in the directories' order, and those of a
  // longest run of them that kept its order (all, most often): the others
  // move round them.
  std::vector<std::uint32_t> kept_at;
  kept_at.reserve(kept);
  for (std::uint32_t at : src) {
    if (at != kNew) kept_at.push_back(at);
  }
  const std::vector<bool> in_run = longest_increasing(kept_at);
  if (entries_.capacity() >= dirs.size()) {
    relist_in_place(dirs, src, kept_at, in_run, fresh_entry);
  } else {
    // Built in the buffer of the last relist, so that a long-running process
    // whose folder changes at every listing allocates no new one each time.
    std::vector<Entry>& next = spare_;
    next.clear();
    next.reserve(dirs.size());
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      next.push_back(src[i] == kNew ? fresh_entry(dirs[i]) : std::move(entries_[src[i]]));
    }
    entries_.swap(next);
    next.clear();
  }
  const bool same = kept == before && kept == entries_.size();
  if (!same || !in_order) changed();
  // The listing order follows its entries to their new positions; one that
  // went leaves it, and entries that changed their order are sorted again.
  // The kept answer stands while its texts and their order do.
  std::size_t k = 0;
  for (std::uint32_t i : order_) {
    if (i < moved_to.size() && moved_to[i] != kGone) order_[k++] = moved_to[i];
  }
  if (k != order_.size() || !in_order) ++kept_generation_;
  order_.resize(k);
  std::size_t m = 0;
  for (std::uint32_t i : order_moved_) {
    if (i < moved_to.size() && moved_to[i] != kGone) order_moved_[m++] = moved_to[i];
  }
  order_moved_.resize(m);
  // An entry that moved round the others may have passed one of the same
  // key, so it is placed again; those of the run kept their order among
  // themselves, so what stays of the order needs no check.
  for (std::size_t r = 0; r < kept_at.size(); ++r) {
    if (!in_run[r]) moved_in_order(moved_to[kept_at[r]]);
  }
  take_root(root_stamp, now);
}

void ListingState::relist_in_place(const std::vector<JobDir>& dirs,
                                   const std::vector<std::uint32_t>& src,
                                   const std::vector<std::uint32_t>& kept_at,
                                   const std::vector<bool>& in_run,
                                   const std::function<Entry(const JobDir&)>& fresh) {
  const std::size_t before = entries_.size();
  // Those that move round the others are taken out first; those that went
  // are dropped, and the others close up at the front in their order.
  std::vector<bool> stays(before, false);
  std::vector<Entry> moving;
  for (std::size_t k = 0; k < kept_at.size(); ++k) {
    if (in_run[k]) {
      stays[kept_at[k]] = true;
    } else {
      moving.push_back(std::move(entries_[kept_at[k]]));
    }
  }
  std::size_t w = 0;
  for (std::size_t r = 0; r < before; ++r) {
    if (!stays[r]) continue;
    if (w != r) entries_[w] = std::move(entries_[r]);
    ++w;
  }
  entries_.resize(w);
  entries_.resize(dirs.size());
  // Then each takes its place, from the last: one in order up from the
  // front (none of those is ever written over before it moves), one that
  // moved from where it was put, a new one made.
  std::size_t k = kept_at.size();
  std::size_t m = moving.size();
  for (std::size_t i = dirs.size(); i-- > 0;) {
    if (src[i] == kNew) {
      entries_[i] = fresh(dirs[i]);
    } else if (in_run[--k]) {
      if (--w != i) entries_[i] = std::move(entries_[w]);
    } else {
      entries_[i] = std::move(moving[--m]);
    }
  }
}

void ListingState::take_root(const fs::FileStamp& root_stamp, const FileSystemTime& now) {
  if (root_stamp != root_stamp_) changed();
  root_stamp_ = root_stamp;
  root_settled_ = is_settled(root_stamp_, now);
}

void ListingState::relist_stamped(const JobsRoot& root, JobDirs& dirs, Survey& survey,
                                  std::size_t stamped, const FileSystemTime& now) {
  // Entries go where the directories are while the stamps are taken, then
  // take the stamps of where they were. A new entry is read anyway; those
  // past the stamped ones (added by a change block) take the survey's
  // further stamps, and any it lacks are stamped now.
  std::vector<std::uint32_t> from;
  relist(root.stamp(), dirs, now, &from);
  const std::vector<std::optional<Stamp>>& hinted = survey.stamps();
  const std::vector<std::optional<Stamp>>& more = survey.more_stamps();
  // Where each entry's stamp lies (none for a new one).
  static const std::optional<Stamp> kNone;
  std::vector<const std::optional<Stamp>*> at(entries_.size(), &kNone);
  std::vector<std::string_view> rest;
  std::vector<std::uint32_t> rest_at;
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    if (from[i] == kNew) continue;
    if (from[i] < stamped) {
      at[i] = &hinted[from[i]];
    } else if (from[i] - stamped < more.size()) {
      at[i] = &more[from[i] - stamped];
    } else {
      rest.push_back(entries_[i].name);
      rest_at.push_back(i);
    }
  }
  const std::vector<std::optional<Stamp>> late = root.member_stamps(rest, kRecordFile);
  for (std::size_t k = 0; k < rest_at.size(); ++k) at[rest_at[k]] = &late[k];
  const TakenStamps taken = [&](std::uint32_t i) -> const std::optional<Stamp>& { return *at[i]; };
  compare_stamps(root, &taken);
}

void ListingState::compare_stamps(const JobsRoot& root, const TakenStamps* taken) {
  std::vector<std::string_view> names, result_names;
  std::vector<std::uint32_t> at, result_at;
  if (!taken) {
    names.reserve(entries_.size());
    at.reserve(entries_.size());
  }
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    if (e.once) e.once = nullptr;  // made for the listing that read it
    // No stamp to compare (nothing was there) or one that may hide a change
    // of its own tick: read again.
    if (!e.stamp || !e.stamp_settled) e.fresh = true;
    if (e.fresh) continue;
    if (taken) {
      const std::optional<Stamp>& now = (*taken)(i);
      if (!now || *now != *e.stamp) e.fresh = true;
    } else {
      names.push_back(e.name);
      at.push_back(i);
    }
    if (e.text_with_result) {
      result_names.push_back(e.name);
      result_at.push_back(i);
    }
  }
  const std::vector<std::optional<Stamp>> now = root.member_stamps(names, kRecordFile);
  for (std::size_t k = 0; k < at.size(); ++k) {
    Entry& e = entries_[at[k]];
    if (!now[k] || *now[k] != *e.stamp) e.fresh = true;
  }
  // A text made with result.md as well goes when that file's stamp moves;
  // the record stays as it was.
  const std::vector<std::optional<Stamp>> results = root.member_stamps(result_names, kResultFile);
  for (std::size_t k = 0; k < result_at.size(); ++k) {
    Entry& e = entries_[result_at[k]];
    if (e.fresh || results[k] == e.text->result) continue;
    e.set_text(nullptr);
    order_stale_ = true;
    changed();
    ++kept_generation_;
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
              const std::optional<Stamp>& result, const FileSystemTime& now) {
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
  // read whole never holds more parsed records than one batch. A record
  // takes some 40 to 50 us to read and render, about what starting a thread
  // costs, so the few dozen read at each listing while jobs run are shared
  // out, eight or more to a thread.
  constexpr std::size_t kBatch = 512;
  constexpr std::size_t kPerThread = 8;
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
          const std::optional<Stamp> result = root.member_stamp(name, kResultFile);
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
  const bool was_listed = was_settled && e.text;
  // Held until the new text's key is compared with its key.
  const std::shared_ptr<const KeptText> had = e.text;
  const KeptText* had_text = had.get();
  const bool restamped = e.stamp != p.read.stamp;
  e.fresh = false;
  e.kind = p.read.kind;
  e.stamp = p.read.stamp;
  e.stamp_settled = p.stamp_settled;
  e.finished = p.finished;
  e.record = std::move(p.read.record);
  e.once = std::move(p.once);
  if (p.text) {
    if (!(same_record && e.text)) e.set_text(std::move(p.text));
  } else if (!same_record || p.rendered) {
    e.set_text(nullptr);
  }
  if (!e.settled()) e.set_text(nullptr);
  // The listing file lacks a settled entry that changed (one no longer
  // settled shows by its stamp); the listing order changes only with a text
  // gained, lost or given another key.
  if (!same_record || was_settled != e.settled() || had_text != e.text.get()) {
    changed();
    if (e.settled()) mark_unsaved(e);
  } else if (restamped && e.settled()) {
    // The same answer from a record that changed on disk (a hand edit of
    // what no listing shows): the file is to say the new stamp, or every
    // later listing reads the record again.
    mark_unsaved(e);
  }
  const bool listed = e.settled() && e.text;
  if (was_listed != listed || (listed && e.text->key != had->key)) {
    moved_in_order(static_cast<std::uint32_t>(&e - entries_.data()));
  }
  if ((was_listed || listed) && had_text != e.text.get()) ++kept_generation_;
}

void ListingState::moved_in_order(std::uint32_t i) {
  order_stale_ = true;
  // Once the whole order is to be checked, no entry needs a mark; past one
  // mark an entry (a long-running listing that never sorts), checking costs
  // less than keeping them.
  if (order_unchecked_) return;
  if (order_moved_.size() >= entries_.size()) {
    order_moved_.clear();
    order_unchecked_ = true;
    return;
  }
  order_moved_.push_back(i);
}

void ListingState::changed() noexcept {
  ++generation_;
}

void ListingState::mark_unsaved(Entry& e) noexcept {
  if (e.unsaved) return;
  e.unsaved = true;
  ++unsaved_;
}

void ListingState::reset() noexcept {
  phase_ = Phase::kEmpty;
  file_tried_ = false;
  file_root_ = std::nullopt;
  loaded_ = nullptr;
  names_.clear();
  root_stamp_ = {};
  root_settled_ = false;
  entries_.clear();
  order_.clear();
  order_stale_ = true;
  order_moved_.clear();
  order_unchecked_ = true;
  ++generation_;
  ++kept_generation_;
  answer_ = nullptr;
  unsaved_ = 0;
  file_usable_ = false;
  file_ = std::nullopt;
  file_base_bytes_ = 0;
  file_change_bytes_ = 0;
  file_appendable_ = false;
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
    assert(e.text_with_result == (e.text && e.text->with_result));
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
