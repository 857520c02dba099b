#include "kestrova/dispatch/jobs/listing_file.hpp"

#include <fcntl.h>

#include <cstring>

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
constexpr const char* kFormat = "5";

// The format: the line "kestrova job listing 5 <build>\n", then a header,
// one fixed record per entry and the entries' names, keys, texts and (for a
// text made with result.md) that file's stamp, in entry order. Numbers are
// this machine's own (the file never leaves it).
constexpr std::uint64_t kMagic = 0x3574736c4a76744bULL;  // "KtvJlst5"

struct Header {
  std::uint64_t magic;
  std::uint64_t checksum;  // of every byte after this field
  std::uint64_t count;
  std::uint64_t sorted;
  std::uint64_t root_device, root_inode, root_size;
  std::int64_t root_mtime_ns, root_ctime_ns;
  std::uint64_t root_settled;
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

// Reads `data` (the bytes after the build line) into `out`, handing each
// entry to `each`; false for any byte out of place.
bool parse_body(std::string_view data, LoadedListing& out, const ListingVisitor& visit) {
  Header h{};
  if (!take(data, h.magic) || h.magic != kMagic || !take(data, h.checksum) ||
      hash::damage_check64(data) != h.checksum) {
    return false;
  }
  if (!take(data, h.count) || !take(data, h.sorted) || !take(data, h.root_device) ||
      !take(data, h.root_inode) || !take(data, h.root_size) || !take(data, h.root_mtime_ns) ||
      !take(data, h.root_ctime_ns) || !take(data, h.root_settled)) {
    return false;
  }
  if (h.count > data.size() / sizeof(Record) || h.sorted > h.count) return false;
  out.root = root_stamp(h);
  out.root_settled = h.root_settled == 1;
  out.count = static_cast<std::size_t>(h.count);
  out.sorted = static_cast<std::size_t>(h.sorted);
  visit.begin(out.count);
  // The fixed records come first and the bytes they size after them: each
  // record is read where it lies as its bytes are taken.
  std::string_view records = data.substr(0, out.count * sizeof(Record));
  data.remove_prefix(records.size());
  // Reserved whole, so that no text moves once an entry points at it.
  out.texts.reserve(out.sorted);
  std::vector<bool> placed(out.count);
  const KeptText* before = nullptr;
  std::uint32_t before_pos = 0;
  for (std::size_t at = 0; at < out.count; ++at) {
    Record r{};
    take(records, r);
    FileEntry e;
    if (r.pos >= out.count || placed[r.pos] || r.kind > 2) return false;
    placed[r.pos] = true;
    e.pos = r.pos;
    e.dir_inode = r.dir_inode;
    e.kind = static_cast<Kind>(r.kind);
    e.settled = (r.flags & kSettled) != 0;
    if (r.flags & kStamped) e.stamp = Stamp{r.device, r.inode, r.size, r.mtime_ns, r.ctime_ns};
    std::string_view key, text;
    if (!take_bytes(data, r.name_size, e.name) || !take_bytes(data, r.key_size, key) ||
        !take_bytes(data, r.text_size, text) || !is_valid_job_id(e.name)) {
      return false;
    }
    const bool texted = (r.flags & kTexted) != 0;
    if (!texted && (r.flags & (kWithResult | kResultStamped))) return false;
    if ((r.flags & kResultStamped) && !(r.flags & kWithResult)) return false;
    if (texted) {
      // Only a settled record keeps a text, and only in the sorted part.
      if (!e.settled || e.kind != Kind::kRecord || at >= out.sorted) return false;
      KeptText kept{key, text, (r.flags & kUtf8) != 0, (r.flags & kWithResult) != 0, {}};
      if (r.flags & kResultStamped) {
        Stamp result;
        if (!take_stamp(data, result)) return false;
        kept.result = result;
      }
      if (before && !listed_first(*before, before_pos, kept, e.pos)) return false;
      out.texts.push_back(kept);
      e.text = &out.texts.back();
      before = e.text;
      before_pos = e.pos;
    } else if (at < out.sorted) {
      return false;
    }
    visit.each(e);
  }
  return data.empty();
}

}  // namespace

bool listed_first(const KeptText& a, std::uint32_t a_pos, const KeptText& b,
                  std::uint32_t b_pos) noexcept {
  if (a.key != b.key) return a.key > b.key;
  return a_pos < b_pos;
}

std::filesystem::path listing_path(const std::filesystem::path& root,
                                   const std::string& listing_name) {
  return root.parent_path() / (listing_name + "-" + kFormat);
}

std::shared_ptr<const LoadedListing> load_listing(const std::filesystem::path& path,
                                                  std::uint64_t max_bytes,
                                                  const ListingVisitor& visit) {
  std::optional<fs::KeptFile> kept;
  try {
    kept = fs::read_kept_file(path, max_bytes, O_NOFOLLOW);
  } catch (const std::exception&) {
    return nullptr;  // not a regular file, too big, unreadable: rebuilt
  }
  if (!kept) return nullptr;
  auto loaded = std::make_shared<LoadedListing>();
  loaded->bytes = std::move(kept->bytes);
  std::string_view data(loaded->bytes);
  if (!data.starts_with(build_line())) return nullptr;
  data.remove_prefix(build_line().size());
  if (!parse_body(data, *loaded, visit)) return nullptr;
  return loaded;
}

std::string serialize_listing(const ListingFile& content) {
  std::size_t blob = 0;
  for (const FileEntry& e : content.entries) {
    blob += e.name.size() + (e.text ? e.text->key.size() + e.text->text.size() + 40 : 0);
  }
  // The checksum's place is filled once the bytes it covers are written.
  std::string body = build_line();
  body.reserve(body.size() + sizeof(Header) + content.entries.size() * sizeof(Record) + blob);
  put(body, kMagic);
  const std::size_t checksum_at = body.size();
  put(body, std::uint64_t{0});
  const std::size_t covered = body.size();
  put(body, content.entries.size() + 0ULL);
  put(body, content.sorted + 0ULL);
  put(body, content.root.device);
  put(body, content.root.inode);
  put(body, content.root.size);
  put(body, content.root.mtime_ns);
  put(body, content.root.ctime_ns);
  put(body, content.root_settled ? 1ULL : 0ULL);
  for (const FileEntry& e : content.entries) {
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
    r.name_size = static_cast<std::uint32_t>(e.name.size());
    r.key_size = e.text ? static_cast<std::uint32_t>(e.text->key.size()) : 0;
    r.text_size = e.text ? e.text->text.size() : 0;
    put(body, r);
  }
  for (const FileEntry& e : content.entries) {
    body += e.name;
    if (e.text) {
      body += e.text->key;
      body += e.text->text;
      if (e.text->with_result && e.text->result) put_stamp(body, *e.text->result);
    }
  }
  const std::uint64_t checksum = hash::damage_check64(std::string_view(body).substr(covered));
  std::memcpy(body.data() + checksum_at, &checksum, sizeof checksum);
  return body;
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

}  // namespace kestrova::dispatch::listing
