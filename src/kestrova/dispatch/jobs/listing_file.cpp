#include "kestrova/dispatch/jobs/listing_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstring>
#include <deque>
#include <limits>
#include <new>

#include "kestrova/base/fs.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/base/kept_file.hpp"
#include "kestrova/base/kill_point.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/self.hpp"

namespace kestrova::dispatch::listing {

namespace {

// The format's number, in the file's name and its first line: a build that
// writes another format keeps its own file, so that two builds listing one
// home (a server of the earlier build still open after an upgrade) do not
// rewrite each other's file in turn.
constexpr const char* kFormat = "7";

// The format: the line "kestrova job listing 7 <build>\n", then the base (a
// header; the entries' names in directory order, each ended by a line feed,
// so that a reader can stamp them as soon as it has read that far; one fixed
// record per entry, which names its entry by its place; then their keys,
// texts and, for a text made with result.md, that file's stamp, in entry
// order), then any number of change blocks appended since, each a header and
// the records, names and bytes of the entries that changed, found by name.
// Each part has its own checksum and size; a change block carries its
// build's tag, so that a block of another build is never taken. Numbers are
// this machine's own (the file never leaves it).
constexpr std::uint64_t kMagic = 0x3774736c4a76744bULL;        // "KtvJlst7"
constexpr std::uint64_t kChangeMagic = 0x3767686343767f4bULL;  // "K\x7fvCchg7"

// The first fields of the base and of a change block.
struct PartHead {
  std::uint64_t magic;
  std::uint64_t checksum;  // of the part's bytes after this field
  std::uint64_t size;      // of the part's bytes after this field
};

struct Header {
  std::uint64_t count;
  std::uint64_t sorted;
  std::uint64_t root_device, root_inode, root_size;
  std::int64_t root_mtime_ns, root_ctime_ns;
  std::uint64_t root_settled;
  std::uint64_t names_size;  // of the names in directory order
};

struct ChangeHeader {
  std::uint64_t build_tag;
  std::uint64_t count;
};

enum Flag : std::uint8_t {
  kSettled = 1,
  kStamped = 2,
  kTexted = 4,
  kUtf8 = 8,
  kWithResult = 16,     // the text was made with result.md
  kResultStamped = 32,  // and result.md was there: its stamp follows the text
};

struct Record {
  std::uint64_t dir_inode;
  std::uint64_t device, inode, size;
  std::int64_t mtime_ns, ctime_ns;
  std::uint32_t pos;
  std::uint8_t kind;
  std::uint8_t flags;
  std::uint16_t reserved;
  std::uint32_t name_size, key_size;
  std::uint64_t text_size;
};

const std::string& build_line() {
  static const std::string line =
      std::string("kestrova job listing ") + kFormat + " " + self::build_identity() + "\n";
  return line;
}

std::uint64_t build_tag() {
  static const std::uint64_t tag = hash::damage_check64(build_line());
  return tag;
}

template <typename T>
void put(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
bool take(std::string_view& in, T& value) {
  if (in.size() < sizeof value) return false;
  std::memcpy(&value, in.data(), sizeof value);
  in.remove_prefix(sizeof value);
  return true;
}

bool take_bytes(std::string_view& in, std::uint64_t size, std::string_view& out) {
  if (in.size() < size) return false;
  out = in.substr(0, static_cast<std::size_t>(size));
  in.remove_prefix(static_cast<std::size_t>(size));
  return true;
}

fs::FileStamp root_stamp(const Header& h) {
  fs::FileStamp s;
  s.device = h.root_device;
  s.inode = h.root_inode;
  s.size = h.root_size;
  s.mtime_ns = h.root_mtime_ns;
  s.ctime_ns = h.root_ctime_ns;
  return s;
}

// A stamp as the file holds it: its five numbers.
constexpr std::uint64_t kStampBytes = 5 * sizeof(std::uint64_t);

bool take_stamp(std::string_view& in, Stamp& s) {
  return take(in, s.device) && take(in, s.inode) && take(in, s.size) && take(in, s.mtime_ns) &&
         take(in, s.ctime_ns);
}

void put_stamp(std::string& out, const Stamp& s) {
  put(out, s.device);
  put(out, s.inode);
  put(out, s.size);
  put(out, s.mtime_ns);
  put(out, s.ctime_ns);
}

// The part of `data` that starts with a head of `magic` whose checksum is
// right, taken off `data`; false when there is none.
bool take_part(std::string_view& data, std::uint64_t magic, std::string_view& part) {
  PartHead head{};
  std::string_view in = data;
  if (!take(in, head.magic) || head.magic != magic || !take(in, head.checksum)) return false;
  const std::string_view covered = in;
  if (!take(in, head.size) || !take_bytes(in, head.size, part)) return false;
  if (hash::damage_check64(covered.substr(0, sizeof head.size + part.size())) != head.checksum) {
    return false;
  }
  data = in;
  return true;
}

// The bytes of the names that the first `count` fixed records of `records`
// size, which follow those records.
std::uint64_t names_size(std::string_view records, std::size_t count) {
  std::uint64_t total = 0;
  for (std::size_t at = 0; at < count; ++at) {
    std::uint32_t name_size = 0;
    std::memcpy(&name_size, records.data() + at * sizeof(Record) + offsetof(Record, name_size),
                sizeof name_size);
    total += name_size;
  }
  return total;
}

// Reads a base's names, in directory order, from `in` into `by_pos`; false
// unless `in` is `count` job ids, each ended by a line feed (with `checked`,
// these bytes were read before and every name found a job id).
bool take_positions(std::string_view in, std::size_t count, bool checked,
                    std::vector<std::string_view>& by_pos) {
  by_pos.resize(count);
  for (std::size_t pos = 0; pos < count; ++pos) {
    const std::size_t end = in.find('\n');
    if (end == std::string_view::npos) return false;
    by_pos[pos] = in.substr(0, end);
    if (!checked && !is_valid_job_id(by_pos[pos])) return false;
    in.remove_prefix(end + 1);
  }
  return in.empty();
}

// Reads `count` records and the bytes they size from `data`, their texts
// into `texts` (no more than `max_texts`, so that a vector reserved for them
// never moves one), handing each entry to `each`; `check` refuses an entry
// out of place. The records of a base name their entries by place in
// `by_pos`; those of a change block carry their names. False for any byte
// out of place.
template <typename Texts, typename Check>
bool take_entries(std::string_view& data, std::size_t count, Texts& texts, std::size_t max_texts,
                  const std::function<void(const FileEntry&)>& each, const Check& check,
                  const std::vector<std::string_view>* by_pos = nullptr) {
  if (count > data.size() / sizeof(Record)) return false;
  // The fixed records come first, then a change block's names, then the
  // bytes of each in turn: each record is read where it lies as its bytes
  // are taken.
  std::string_view records = data.substr(0, count * sizeof(Record));
  data.remove_prefix(records.size());
  std::string_view names;
  if (!by_pos && !take_bytes(data, names_size(records, count), names)) return false;
  for (std::size_t at = 0; at < count; ++at) {
    Record r{};
    take(records, r);
    FileEntry e;
    if (r.kind > 2) return false;
    e.pos = r.pos;
    e.dir_inode = r.dir_inode;
    e.kind = static_cast<Kind>(r.kind);
    e.settled = (r.flags & kSettled) != 0;
    if (r.flags & kStamped) e.stamp = Stamp{r.device, r.inode, r.size, r.mtime_ns, r.ctime_ns};
    if (by_pos) {
      if (r.name_size != 0 || r.pos >= by_pos->size()) return false;
      e.name = (*by_pos)[r.pos];
    } else if (!take_bytes(names, r.name_size, e.name) || !is_valid_job_id(e.name)) {
      return false;
    }
    std::string_view key, text;
    if (!take_bytes(data, r.key_size, key) || !take_bytes(data, r.text_size, text)) return false;
    const bool texted = (r.flags & kTexted) != 0;
    if (!texted && (r.flags & (kWithResult | kResultStamped))) return false;
    if ((r.flags & kResultStamped) && !(r.flags & kWithResult)) return false;
    if (texted) {
      // Only a settled record keeps a text.
      if (!e.settled || e.kind != Kind::kRecord) return false;
      KeptText kept{key, text, (r.flags & kUtf8) != 0, (r.flags & kWithResult) != 0, {}};
      if (r.flags & kResultStamped) {
        Stamp result;
        if (!take_stamp(data, result)) return false;
        kept.result = result;
      }
      if (texts.size() >= max_texts) return false;
      texts.push_back(kept);
      e.text = &texts.back();
    }
    if (!check(at, e)) return false;
    each(e);
  }
  return data.empty();
}

// The header's fields as they stand, unchecked.
bool take_header_fields(std::string_view& in, Header& h) {
  return take(in, h.count) && take(in, h.sorted) && take(in, h.root_device) &&
         take(in, h.root_inode) && take(in, h.root_size) && take(in, h.root_mtime_ns) &&
         take(in, h.root_ctime_ns) && take(in, h.root_settled) && take(in, h.names_size);
}

// The header at the start of a whole base `part`, checked against it.
bool take_header(std::string_view& part, Header& h) {
  return take_header_fields(part, h) && h.names_size <= part.size() &&
         h.count <= (part.size() - h.names_size) / sizeof(Record) && h.sorted <= h.count;
}

// Reads the base `part` into `out` (whose header `read_listing` took),
// handing each entry to `visit`; `start_names`, when given, are the names
// `start_listing` read of these same bytes.
bool parse_base(std::string_view part, LoadedListing& out, const ListingVisitor& visit,
                const std::vector<std::string_view>* start_names) {
  Header h{};
  std::string_view names;
  std::vector<std::string_view> own;
  // The start's names are the base's when it found every one a job id.
  const bool named = start_names && out.base_names_checked && start_names->size() == out.count;
  if (!take_header(part, h) || !take_bytes(part, h.names_size, names) ||
      (!named && !take_positions(names, out.count, out.base_names_checked, own))) {
    return false;
  }
  const std::vector<std::string_view>& by_pos = named ? *start_names : own;
  visit.begin(out.count);
  out.texts.reserve(out.sorted);
  std::vector<bool> placed(out.count);
  const FileEntry* before = nullptr;
  FileEntry last;
  auto check = [&](std::size_t at, const FileEntry& e) {
    if (e.pos >= out.count || placed[e.pos]) return false;
    placed[e.pos] = true;
    // The sorted part holds every text, in listing order (and no more than
    // were reserved).
    if (at < out.sorted) {
      if (!e.text) return false;
      if (before && !listed_first(*before->text, before->pos, *e.text, e.pos)) return false;
      last = e;
      before = &last;
    } else if (e.text) {
      return false;
    }
    return true;
  };
  return take_entries(part, out.count, out.texts, out.sorted, visit.each, check, &by_pos);
}

// Reads one change block `part`, handing each entry to `visit` as found by
// name; false when it is no block of this build or out of place.
bool parse_change(std::string_view part, LoadedListing& out, const ListingVisitor& visit) {
  ChangeHeader h{};
  if (!take(part, h.build_tag) || h.build_tag != build_tag() || !take(part, h.count)) return false;
  auto each = [&](const FileEntry& e) {
    FileEntry named = e;
    named.by_name = true;
    visit.each(named);
  };
  if (!take_entries(part, static_cast<std::size_t>(h.count), out.change_texts,
                    std::numeric_limits<std::size_t>::max(), each,
                    [](std::size_t, const FileEntry&) { return true; })) {
    return false;
  }
  ++out.changes;
  return true;
}

// The records and bytes of `entries`, with their names unless they are a
// base's (named by their places).
void put_entries(std::string& body, const std::vector<FileEntry>& entries, bool named) {
  for (const FileEntry& e : entries) {
    Record r{};
    r.dir_inode = e.dir_inode;
    if (e.stamp) {
      r.device = e.stamp->device;
      r.inode = e.stamp->inode;
      r.size = e.stamp->size;
      r.mtime_ns = e.stamp->mtime_ns;
      r.ctime_ns = e.stamp->ctime_ns;
    }
    r.pos = e.pos;
    r.kind = static_cast<std::uint8_t>(e.kind);
    const bool with_result = e.text && e.text->with_result;
    r.flags = static_cast<std::uint8_t>(
        (e.settled ? kSettled : 0) | (e.stamp ? kStamped : 0) | (e.text ? kTexted : 0) |
        (e.text && e.text->utf8 ? kUtf8 : 0) | (with_result ? kWithResult : 0) |
        (with_result && e.text->result ? kResultStamped : 0));
    r.name_size = named ? static_cast<std::uint32_t>(e.name.size()) : 0;
    r.key_size = e.text ? static_cast<std::uint32_t>(e.text->key.size()) : 0;
    r.text_size = e.text ? e.text->text.size() : 0;
    put(body, r);
  }
  if (named) {
    for (const FileEntry& e : entries) body += e.name;
  }
  for (const FileEntry& e : entries) {
    if (e.text) {
      body += e.text->key;
      body += e.text->text;
      if (e.text->with_result && e.text->result) put_stamp(body, *e.text->result);
    }
  }
}

std::size_t blob_size(const std::vector<FileEntry>& entries) {
  std::size_t blob = 0;
  for (const FileEntry& e : entries) {
    blob += sizeof(Record) + e.name.size() +
            (e.text ? e.text->key.size() + e.text->text.size() + 40 : 0);
  }
  return blob;
}

// Starts a part of `magic` in `out`; `finish_part` fills its size and
// checksum once its bytes are written.
std::size_t start_part(std::string& out, std::uint64_t magic) {
  put(out, magic);
  const std::size_t at = out.size();
  put(out, std::uint64_t{0});  // checksum
  put(out, std::uint64_t{0});  // size
  return at;
}

void finish_part(std::string& out, std::size_t at) {
  const std::uint64_t size = out.size() - at - 16;
  std::memcpy(out.data() + at + 8, &size, sizeof size);
  const std::uint64_t checksum = hash::damage_check64(std::string_view(out).substr(at + 8));
  std::memcpy(out.data() + at, &checksum, sizeof checksum);
}

// Reads the file of `start` on up to `end` (no further than its size when
// opened) into its buffer, which never moves; false when it is cut short
// or cannot be read.
bool read_listing_to(ListingStart& start, std::uint64_t end) {
  LoadedListing& loaded = *start.loaded;
  end = std::min(end, loaded.stamp.size);
  const std::size_t at = loaded.bytes.size();
  if (end <= at) return true;
  try {
    loaded.bytes.resize(static_cast<std::size_t>(end));
    const std::size_t got = fs::read_at(start.fd.get(), loaded.bytes.data() + at,
                                        static_cast<std::size_t>(end) - at, at, start.path);
    loaded.bytes.resize(at + got);
    return at + got == end;
  } catch (const std::exception&) {
    loaded.bytes.resize(at);
    return false;
  }
}

}  // namespace

const std::size_t kEntryRecordBytes = sizeof(Record);

std::uint64_t change_allowance(std::uint64_t base_bytes) noexcept {
  // A small file takes a few pages of changes, a large one a quarter of its
  // base: past that a whole file costs less to read than its blocks.
  constexpr std::uint64_t kSmallChanges = 64 * 1024;
  return std::max(base_bytes / 4, kSmallChanges);
}

bool listed_first(const KeptText& a, std::uint32_t a_pos, const KeptText& b,
                  std::uint32_t b_pos) noexcept {
  const int c = a.key.compare(b.key);
  return c != 0 ? c > 0 : a_pos < b_pos;
}

std::filesystem::path listing_path(const std::filesystem::path& root,
                                   const std::string& listing_name) {
  return root.parent_path() / (listing_name + "-" + kFormat);
}

std::optional<ListingStart> start_listing(const std::filesystem::path& path,
                                          std::uint64_t max_bytes) {
  ListingStart out;
  auto loaded = std::make_shared<LoadedListing>();
  // The build line, the base's head and header, then its names.
  const std::size_t line = build_line().size();
  const std::uint64_t header_end = line + sizeof(PartHead) + sizeof(Header);
  try {
    std::optional<fs::Fd> fd = fs::open_regular_if_exists(path, O_RDONLY | O_NOFOLLOW);
    if (!fd) return std::nullopt;
    out.fd = std::move(*fd);
    loaded->stamp = fs::stamp_fd(out.fd.get());
    if (loaded->stamp.size > max_bytes) return std::nullopt;  // rebuilt
    loaded->bytes.reserve(static_cast<std::size_t>(header_end));
  } catch (const std::exception&) {
    return std::nullopt;  // not a regular file, unreadable: rebuilt
  }
  out.loaded = loaded;
  out.path = path;
  if (!read_listing_to(out, header_end)) return std::nullopt;
  std::string_view data(loaded->bytes);
  if (!data.starts_with(build_line())) return std::nullopt;
  data.remove_prefix(line);
  // A base that cannot be one (of another magic, or not fitting the file)
  // is rebuilt before any more of the file is read.
  PartHead head{};
  if (!take(data, head.magic) || !take(data, head.checksum) || !take(data, head.size) ||
      head.magic != kMagic || head.size < sizeof(Header) ||
      head.size > loaded->stamp.size - line - sizeof(PartHead)) {
    return std::nullopt;
  }
  // More than its base and the change blocks it can carry is no file this
  // program wrote (one grown by hand, or a fault's sparse tail): it is made
  // again rather than read at every call.
  const std::uint64_t base_bytes = line + sizeof(PartHead) + head.size;
  if (loaded->stamp.size - base_bytes > 2 * change_allowance(base_bytes)) return std::nullopt;
  Header h{};
  if (!take_header_fields(data, h)) return std::nullopt;
  loaded->root = root_stamp(h);
  loaded->root_settled = h.root_settled == 1;
  loaded->count = static_cast<std::size_t>(h.count);
  // Room for the whole file once its start is this build's: the names handed
  // out point into it, so it never moves after.
  try {
    loaded->bytes.reserve(static_cast<std::size_t>(loaded->stamp.size), 0);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  // Out of place (no names handed out) when they cannot fit the file.
  if (h.count > loaded->stamp.size / sizeof(Record) || h.names_size > loaded->stamp.size) {
    return out;
  }
  if (!read_listing_to(out, header_end + h.names_size)) return out;
  const std::string_view names = std::string_view(loaded->bytes).substr(header_end);
  std::vector<std::string_view> by_pos;
  if (!take_positions(names, loaded->count, false, by_pos)) return out;
  out.names = std::move(by_pos);
  // The same bytes make the base when the file is finished: its names need
  // no second check.
  loaded->base_names_checked = true;
  return out;
}

std::shared_ptr<LoadedListing> finish_listing(ListingStart& start) {
  std::shared_ptr<LoadedListing> loaded = start.loaded;
  if (!loaded) return nullptr;
  // What the file held when it was opened: a file cut meanwhile is rebuilt,
  // blocks appended meanwhile are left to the next reader.
  loaded->bytes.populate(static_cast<std::size_t>(loaded->stamp.size));
  if (!read_listing_to(start, loaded->stamp.size)) return nullptr;
  std::string_view data(loaded->bytes);
  if (!data.starts_with(build_line())) return nullptr;
  data.remove_prefix(build_line().size());
  std::string_view part;
  if (!take_part(data, kMagic, part)) return nullptr;
  Header h{};
  std::string_view header = part;
  if (!take_header(header, h)) return nullptr;
  loaded->root = root_stamp(h);
  loaded->root_settled = h.root_settled == 1;
  loaded->count = static_cast<std::size_t>(h.count);
  loaded->sorted = static_cast<std::size_t>(h.sorted);
  loaded->base = part;
  loaded->base_bytes = loaded->bytes.size() - data.size();
  return loaded;
}

std::shared_ptr<LoadedListing> read_listing(const std::filesystem::path& path,
                                            std::uint64_t max_bytes) {
  std::optional<ListingStart> start = start_listing(path, max_bytes);
  return start ? finish_listing(*start) : nullptr;
}

bool take_listing(LoadedListing& loaded, const ListingVisitor& visit,
                  const std::vector<std::string_view>* names) {
  if (!parse_base(loaded.base, loaded, visit, names)) return false;
  // The change blocks up to the first that is torn, damaged or of another
  // build: what follows it is only not taken, as any entry a listing file
  // lacks is read again.
  std::string_view data = std::string_view(loaded.bytes).substr(loaded.base_bytes);
  std::string_view part;
  while (take_part(data, kChangeMagic, part) && parse_change(part, loaded, visit)) {
  }
  loaded.bytes_taken = loaded.bytes.size() - data.size();
  return true;
}

std::shared_ptr<const LoadedListing> load_listing(const std::filesystem::path& path,
                                                  std::uint64_t max_bytes,
                                                  const ListingVisitor& visit) {
  std::shared_ptr<LoadedListing> loaded = read_listing(path, max_bytes);
  if (!loaded || !take_listing(*loaded, visit)) return nullptr;
  return loaded;
}

std::string serialize_listing(const ListingFile& content) {
  std::string out = build_line();
  out.reserve(out.size() + 24 + sizeof(Header) + blob_size(content.entries));
  const std::size_t at = start_part(out, kMagic);
  put(out, content.entries.size() + 0ULL);
  put(out, content.sorted + 0ULL);
  put(out, content.root.device);
  put(out, content.root.inode);
  put(out, content.root.size);
  put(out, content.root.mtime_ns);
  put(out, content.root.ctime_ns);
  put(out, content.root_settled ? 1ULL : 0ULL);
  // The names by place; a place no entry claims (or claimed twice) is left
  // without one, which no reader takes.
  std::vector<std::string_view> by_pos(content.entries.size());
  for (const FileEntry& e : content.entries) {
    if (e.pos < by_pos.size()) by_pos[e.pos] = e.name;
  }
  std::uint64_t names_size = 0;
  for (std::string_view name : by_pos) names_size += name.size() + 1;
  put(out, names_size);
  for (std::string_view name : by_pos) {
    out += name;
    out += '\n';
  }
  put_entries(out, content.entries, false);
  finish_part(out, at);
  return out;
}

std::string serialize_changes(const std::vector<FileEntry>& entries) {
  std::string out;
  out.reserve(24 + sizeof(ChangeHeader) + blob_size(entries));
  const std::size_t at = start_part(out, kChangeMagic);
  put(out, build_tag());
  put(out, entries.size() + 0ULL);
  put_entries(out, entries, true);
  finish_part(out, at);
  return out;
}

void save_listing(const std::filesystem::path& path, const std::string& bytes) noexcept {
  try {
    fs::atomic_write(
        path, bytes,
        [](const std::filesystem::path& temp, const std::filesystem::path& target) {
          kill_point::reached("listing.written");
          fs::rename_over(temp, target);
        },
        0600, /*sync=*/false);
  } catch (const std::exception&) {
    // A listing file only saves reading: the next listing makes it again.
  }
}

bool append_listing(const std::filesystem::path& path, const fs::FileStamp& file,
                    const std::string& block) noexcept {
  try {
    fs::Fd fd = fs::open_regular(path, O_WRONLY | O_APPEND | O_NOFOLLOW);
    // Only to the file this process read or wrote: one put in its place
    // since may be another build's.
    if (!fs::stamp_fd(fd.get()).same_file(file)) return false;
    fs::write_all(fd.get(), block);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace kestrova::dispatch::listing
