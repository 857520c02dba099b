// The listing state's side of its listing file: what a process takes of the
// file it finds, and what it writes of what it knows, whole or as a change
// block.
#include <algorithm>
#include <unordered_map>

#include "kestrova/dispatch/jobs/listing_state.hpp"

namespace kestrova::dispatch::listing {

namespace {

// A listing file larger than this is no listing this program wrote (a
// history of a million jobs writes about 300 MB): it is rebuilt, unread.
constexpr std::uint64_t kMaxListingBytes = std::uint64_t{1} << 30;
// Settled entries the listing file lacks before it is written again: a
// process that finds fewer reads that few records again, which costs less
// than even a change block each time a job moves.
constexpr std::size_t kSaveAfter = 8;

}  // namespace

std::optional<ListingStart> ListingState::start_file(const std::filesystem::path& root) const {
  return start_listing(listing_path(root, file_name_), kMaxListingBytes);
}

void ListingState::load_file(std::shared_ptr<LoadedListing> file,
                             const std::vector<std::string_view>* names) {
  file_tried_ = true;
  if (!file) return;
  std::vector<Entry> entries;
  std::vector<const KeptText*> texts;  // by entry
  std::vector<std::uint32_t> order;
  bool order_changed = false;
  std::vector<std::uint32_t> moved;  // entries the change blocks moved in the order
  std::size_t base_count = 0;
  // The entries a change block names, found by name: those of the base
  // through an index made when the first is met, those it adds by a map.
  std::optional<detail::NameIndex> base_index;
  std::unordered_map<std::string_view, std::uint32_t> added;
  auto named = [&](std::string_view name) -> std::uint32_t {
    if (!base_index) base_index.emplace(entries);
    if (auto at = base_index->find(entries, name); at && *at < base_count) return *at;
    auto [it, fresh] = added.emplace(name, static_cast<std::uint32_t>(entries.size()));
    if (fresh) {
      entries.emplace_back();
      texts.push_back(nullptr);
    }
    return it->second;
  };
  ListingVisitor visit;
  // Room for the entries the change blocks may add as well (each takes at
  // least a fixed record), so that none moves the others, and for jobs
  // added since, which a relist then puts in place (room reserved and never
  // used costs no memory).
  const std::size_t may_add = (file->bytes.size() - file->base_bytes) / kEntryRecordBytes;
  visit.begin = [&](std::size_t count) {
    entries.reserve(count + may_add + count / 8 + 64);
    texts.reserve(count + may_add);
    entries.resize(count);
    texts.assign(count, nullptr);
    base_count = count;
  };
  visit.each = [&](const FileEntry& fe) {
    const std::uint32_t at = fe.by_name ? named(fe.name) : fe.pos;
    Entry& e = entries[at];
    if (fe.by_name && (texts[at] || fe.text)) {
      order_changed = true;
      moved.push_back(at);
    }
    e.name = fe.name;
    e.dir_inode = fe.dir_inode;
    e.kind = fe.kind;
    e.stamp = fe.stamp;
    // Only settled entries are taken as they stand; the others are read.
    e.stamp_settled = fe.settled;
    e.finished = fe.settled && fe.kind == Kind::kRecord;
    e.fresh = !fe.settled || !fe.stamp;
    texts[at] = fe.text;
    // As `set_text` notes it, from the text at hand rather than once more
    // from the texts in another order.
    e.text_with_result = fe.text && fe.text->with_result;
    if (fe.text && !fe.by_name) order.push_back(at);
    if (fe.text && e.fresh) {
      order_changed = true;
      moved.push_back(at);
    }
  };
  if (!take_listing(*file, visit, names)) return;
  std::shared_ptr<const LoadedListing> loaded = std::move(file);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (texts[i]) entries[i].text = std::shared_ptr<const KeptText>(loaded, texts[i]);
  }
  entries_ = std::move(entries);
  // The base keeps its texts in listing order; a change block, or a text on
  // an entry read again, may have moved some.
  order_ = std::move(order);
  order_stale_ = order_changed;
  // The base's order was checked as it was read.
  order_moved_ = std::move(moved);
  order_unchecked_ = false;
  root_stamp_ = loaded->root;
  root_settled_ = loaded->root_settled;
  file_root_ = loaded->root_settled ? std::optional(loaded->root) : std::nullopt;
  file_usable_ = true;
  file_ = loaded->stamp;
  file_base_bytes_ = loaded->base_bytes;
  file_change_bytes_ = loaded->bytes_taken - loaded->base_bytes;
  file_appendable_ = loaded->bytes_taken == loaded->bytes.size();
  loaded_ = std::move(loaded);
  unsaved_ = 0;
  ++generation_;
  ++kept_generation_;
  phase_ = Phase::kLoaded;
  check_invariants();
}

ListingState::FileWrite ListingState::take_file() {
  if (phase_ != Phase::kChecked) return {};
  // Once the root and every job in it have settled, a base that lists
  // another root is written again, so that the next process finds the root
  // as its file lists it and reads no directory.
  const bool base_behind =
      root_settled_ && file_root_ != root_stamp_ &&
      std::all_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.settled(); });
  if (file_usable_ && unsaved_ < kSaveAfter && !base_behind) return {};
  auto file_entry = [&](std::uint32_t i) {
    const Entry& e = entries_[i];
    FileEntry fe;
    fe.name = e.name;
    fe.dir_inode = e.dir_inode;
    fe.pos = i;
    fe.kind = e.kind;
    fe.settled = e.settled();
    fe.stamp = e.stamp;
    if (e.settled() && e.text) fe.text = e.text.get();
    return fe;
  };
  FileWrite out;
  // A few changes beside a file this process knows go in a block of their
  // own; the file is written whole again once its blocks grow past a
  // quarter of its base (or, for a small one, past a few pages).
  if (file_usable_ && file_ && file_appendable_ && !base_behind) {
    std::vector<FileEntry> changes;
    changes.reserve(unsaved_);
    for (std::uint32_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].unsaved) changes.push_back(file_entry(i));
    }
    std::string block = serialize_changes(changes);
    if (file_change_bytes_ + block.size() <= change_allowance(file_base_bytes_)) {
      for (Entry& e : entries_) e.unsaved = false;
      unsaved_ = 0;
      file_change_bytes_ += block.size();
      out.bytes = std::move(block);
      out.whole = false;
      out.file = *file_;
      return out;
    }
  }
  sort_order();
  ListingFile content;
  content.root = root_stamp_;
  content.root_settled = root_settled_;
  content.entries.reserve(entries_.size());
  for (std::uint32_t i : order_) content.entries.push_back(file_entry(i));
  content.sorted = content.entries.size();
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    e.unsaved = false;
    if (!(e.settled() && e.text)) content.entries.push_back(file_entry(i));
  }
  unsaved_ = 0;
  file_usable_ = true;
  file_root_ = root_settled_ ? std::optional(root_stamp_) : std::nullopt;
  out.bytes = serialize_listing(content);
  // Which file it lands in is known once it is written.
  file_ = std::nullopt;
  file_base_bytes_ = out.bytes.size();
  file_change_bytes_ = 0;
  file_appendable_ = true;
  return out;
}

void ListingState::file_written(const std::optional<fs::FileStamp>& stamp) noexcept {
  if (file_usable_ && !file_) file_ = stamp;
}

void ListingState::file_lost() noexcept {
  file_usable_ = false;
  file_ = std::nullopt;
  file_root_ = std::nullopt;
}

}  // namespace kestrova::dispatch::listing
