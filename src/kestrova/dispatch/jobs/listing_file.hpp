// The listing file beside the jobs root (`jobs-listing-7`, `fleet-listing-7`:
// the listing's name and the file's format): what one listing knew of every
// job, for the next process. A cache: a file that is missing, damaged, of
// another build or too big is rebuilt, never an error of the listing.
//
// What it trusts: nothing of its own. Each entry carries the stamp of the
// record its text was made from and whether that stamp had settled; a reader
// compares it with the record's stamp now, so a record changed by any
// program, a restored backup or a folder replaced by hand is read again.
// The build line at its top ties its texts to the program that made them,
// and each change block appended since carries its build's tag. What
// invalidates it: another build, a damaged byte in its base (a checksum
// covers the base and each block; a block torn, damaged or of another build
// is not taken, nor anything after it), a size past the reader's bound.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/file_stamp.hpp"
#include "kestrova/base/kept_file.hpp"
#include "kestrova/dispatch/jobs/listing_disk.hpp"

namespace kestrova::dispatch::listing {

// The first 32 bytes of a sort key (an ISO time with microseconds and
// offset) as numbers that compare as the bytes do, taken once per text so a
// sort of ten thousand texts reads them side by side.
using PackedKey = std::array<std::uint64_t, 4>;

// A listing's text of one job and the key it sorts by: kept for a settled
// job, or made for one listing of any other; the bytes live wherever the
// owner of the text keeps them.
struct KeptText {
  std::string_view key;
  std::string_view text;
  bool utf8 = false;  // `text` is valid UTF-8
  // Made from the job's result.md as well as its record: that file's stamp,
  // taken before it was read (none when nothing was there).
  bool with_result = false;
  std::optional<Stamp> result;
};

// A text's place in a listing: newest key first, equal keys in directory
// order.
bool listed_first(const KeptText& a, std::uint32_t a_pos, const KeptText& b,
                  std::uint32_t b_pos) noexcept;

// One job as the file keeps it.
struct FileEntry {
  std::string_view name;
  std::uint64_t dir_inode = 0;
  std::uint32_t pos = 0;  // in the directory listing
  Kind kind = Kind::kNoFile;
  // Its stamp had settled and, for a record, reconciliation cannot change it.
  bool settled = false;
  std::optional<Stamp> stamp;
  const KeptText* text = nullptr;  // only for a settled record
  // From a change block: the entry of that name, whatever its position; its
  // `pos` says nothing.
  bool by_name = false;
};

// What a listing file holds: the jobs root as listed, then its entries, the
// first `sorted` of them with texts and in listing order.
struct ListingFile {
  fs::FileStamp root;
  bool root_settled = false;
  std::vector<FileEntry> entries;
  std::size_t sorted = 0;
};

// A listing file as read: its bytes and stamp, the jobs root as its base
// listed it, and the texts of its entries, which point into the bytes.
struct LoadedListing {
  fs::PageBuffer bytes;
  fs::FileStamp stamp;
  fs::FileStamp root;
  bool root_settled = false;
  std::size_t count = 0;   // entries of the base
  std::size_t sorted = 0;  // its first entries, with texts in listing order
  // The base's texts, reserved whole so none moves, and the blocks'.
  std::vector<KeptText> texts;
  std::deque<KeptText> change_texts;
  std::size_t base_bytes = 0;       // the build line and the base
  std::size_t bytes_taken = 0;      // those and the change blocks taken
  std::size_t changes = 0;          // change blocks taken
  std::string_view base;            // the base's checked bytes (after its head)
  bool base_names_checked = false;  // every name of the base is a job id
};

// The bytes of an entry's fixed record in the file: no entry takes fewer.
extern const std::size_t kEntryRecordBytes;

// The file of the listing `listing_name` beside the jobs root `root`: the
// name with the number of the format this build writes.
std::filesystem::path listing_path(const std::filesystem::path& root,
                                   const std::string& listing_name);

// The most change blocks a listing file whose base (build line included)
// takes `base_bytes` may carry before it is written whole again. A file
// larger than its base and twice this (room for writers that appended side
// by side) is none this program left: it is rebuilt, unread.
std::uint64_t change_allowance(std::uint64_t base_bytes) noexcept;

// What a reader of a listing file is handed, with no object made per entry:
// the number of entries first, then each entry in file order.
struct ListingVisitor {
  std::function<void(std::size_t count)> begin;
  std::function<void(const FileEntry&)> each;
};

// Reads the listing file at `path` through `visit`: the base's entries, then
// those of each change block in turn, found by name (each entry's text lives
// in what is returned); none when the file is missing or its base unusable
// (another build's, damaged, not a regular file, larger than `max_bytes`),
// and then whatever `visit` was handed is to be dropped. A change block that
// is torn, damaged or of another build ends the read there.
std::shared_ptr<const LoadedListing> load_listing(const std::filesystem::path& path,
                                                  std::uint64_t max_bytes,
                                                  const ListingVisitor& visit);

// The same in steps, for a listing that has work to start between them.
// `start_listing` reads the start of the file, through the names of its
// base's entries (none when the file is missing, not a regular file or
// larger than `max_bytes`); `finish_listing` reads the rest and checks the
// base (none where `load_listing` gives none); `take_listing` hands its
// entries to `visit` (false where `load_listing` gives none), naming the
// base's entries by the start's `names` when given them, so that a base's
// names are read once.
struct ListingStart {
  // The bytes read so far, in room for the whole file; the root, its
  // settledness and the count of the header as found, not yet checked.
  std::shared_ptr<LoadedListing> loaded;
  // The names of the base's entries by their positions in the directory
  // listing, not yet checked; empty when they are out of place.
  std::vector<std::string_view> names;
  fs::Fd fd;
  std::filesystem::path path;
};
std::optional<ListingStart> start_listing(const std::filesystem::path& path,
                                          std::uint64_t max_bytes);
std::shared_ptr<LoadedListing> finish_listing(ListingStart& start);
std::shared_ptr<LoadedListing> read_listing(const std::filesystem::path& path,
                                            std::uint64_t max_bytes);
bool take_listing(LoadedListing& loaded, const ListingVisitor& visit,
                  const std::vector<std::string_view>* names = nullptr);

// The bytes of `content` as this build writes them: a whole file.
std::string serialize_listing(const ListingFile& content);
// The change block of `entries` (their positions say nothing), to append.
std::string serialize_changes(const std::vector<FileEntry>& entries);

// Puts `bytes` in place of the file at `path` through the kit's atomic write,
// without forcing it to disk (a torn file is rebuilt). Never fails.
void save_listing(const std::filesystem::path& path, const std::string& bytes) noexcept;
// Appends the change block `block` to the file at `path` in one write, when
// it is still the file `file` stamps (the one read or written); false when
// it is not or the write fails. Not forced to disk: a block torn by a crash
// ends the next read there. Never fails.
bool append_listing(const std::filesystem::path& path, const fs::FileStamp& file,
                    const std::string& block) noexcept;

}  // namespace kestrova::dispatch::listing
