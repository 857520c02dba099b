// Job listings that stay fast as the history grows. A finished job is never
// changed by reconciliation, and every write of a record by this program
// appends the job's id to a journal beside the jobs root after the write; a
// listing therefore keeps what it read and reads again only the jobs the
// journal names since, the unfinished ones (their own index beside the
// journal) and the job directories that came or went. A fresh process starts
// from the listing file, where the status texts of settled jobs are kept.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/numbers.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "kestrova/self.hpp"
#include "kestrova/storage/atomic_write.hpp"

namespace kestrova::dispatch {

namespace {

// A directory whose mtime lies this close to the moment it was read may still
// change within the same timestamp tick, unseen by a comparison of mtimes; it
// is read again by the next listing.
constexpr std::time_t kSettledSeconds = 2;
// A record written this recently is read again by every listing, as one
// written by hand moments ago may well be written again without the journal.
std::atomic<long long> record_settle_seconds{kSettledSeconds};
// A journal that grew beyond this is started afresh (every listing then reads
// the whole history once).
constexpr off_t kJournalLimit = off_t{8} << 20;

long long mtime_ns(const struct stat& st) {
  return static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

// The first line of the listing file. Its texts come from the program that
// wrote them, so another build of the program (another executable file)
// starts afresh.
const std::string& file_header() {
  static const std::string header = [] {
    struct stat st {};
    std::string id = "unknown";
    if (::stat(self::executable_path().c_str(), &st) == 0) {
      id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
           std::to_string(st.st_size) + ":" + std::to_string(mtime_ns(st));
    }
    return "kestrova job listing 3 " + id + "\n";
  }();
  return header;
}

// ---- reading one record -----------------------------------------------------

enum class Kind : unsigned char { kMissing, kUnreadable, kRecord };

// The first 32 bytes of a sort key (all of an ISO time with microseconds and
// offset) as numbers that compare as the bytes do: sorting ten thousand texts
// then reads these, taken while the key was at hand, instead of keys strewn
// over a listing's texts.
using PackedKey = std::array<std::uint64_t, 4>;

// A status text kept for a settled job, with the key it sorts by; the
// characters live in the block that the shared pointer to it owns.
struct KeptText {
  std::string_view key;
  std::string_view text;
  PackedKey packed;
  bool utf8 = false;  // `text` is valid UTF-8
};

KeptText kept_text(std::string_view key, std::string_view text, bool utf8) {
  return KeptText{key, text, text::packed_prefix<4>(key), utf8};
}

// A text made in this process.
std::shared_ptr<const KeptText> own_text(std::string key, std::string text) {
  struct Own {
    std::string key, text;
    KeptText view;
  };
  auto own = std::make_shared<Own>();
  own->key = std::move(key);
  own->text = std::move(text);
  own->view = kept_text(own->key, own->text, text::is_valid_utf8(own->text));
  return std::shared_ptr<const KeptText>(own, &own->view);
}

// One job of a listing file as parsed: its name and text point into the
// file's mapping. `form` is 'v' (read again), 'r' (a settled record without
// its text) or 't' (a settled record with its text).
struct FileEntry {
  std::string_view name;
  std::size_t pos;  // in the directory listing
  char form;
  KeptText text;
};

// The entries of a listing file, all in its one mapping. A file whose jobs
// all have their texts holds them in the order a listing gives them, so that
// a listing that finds nothing changed neither sorts nor copies them.
struct FileTexts {
  fs::MappedFile data;
  std::vector<FileEntry> entries;
  bool all_texts = true;  // every entry is of form 't'
  bool listed = true;     // ... and they stand in listing order
  bool utf8 = true;       // every text is valid UTF-8
};

// A text's place in a listing: its key, packed and whole, and its place in
// the directory listing.
struct Place {
  PackedKey packed;
  std::string_view key;
  std::size_t pos;
};

// Newest first, equal keys in listing order. Keys whose first 32 bytes agree
// (the same key, a longer one, or one with NUL bytes) compare whole.
bool listed_first(const Place& a, const Place& b) {
  if (a.packed != b.packed) return a.packed > b.packed;
  if (a.key != b.key) return a.key > b.key;
  return a.pos < b.pos;
}

Place place_of(const KeptText& text, std::size_t pos) {
  return Place{text.packed, text.key, pos};
}

struct Entry {
  Kind kind = Kind::kMissing;
  // Read again only when the journal names the job: a finished record that
  // was written long enough ago.
  bool settled = false;
  JobRecord record;  // for kRecord; none for one taken from the listing file
  std::shared_ptr<const KeptText> text;
};

std::string_view started_key(const Json& record) {
  auto it = record.find("startedAt");
  if (it == record.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

stdfs::path meta_of(const stdfs::path& root, const std::string& job_id) {
  return root / job_id / "meta.json";
}

// The record in `meta` as get_job reads it, or none.
JobRecord read_record(const stdfs::path& meta, struct stat& st) {
  if (::stat(meta.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  std::optional<std::string> content;
  try {
    content = fs::read_file_with_stat(meta, st);
  } catch (const OsError&) {
    return nullptr;
  }
  if (!content || !S_ISREG(st.st_mode)) return nullptr;
  std::optional<Json> parsed = json::try_parse(*content);
  // Only objects are records; anything else is treated as unreadable.
  if (!parsed || !parsed->is_object()) return nullptr;
  return std::make_shared<const Json>(std::move(*parsed));
}

Entry read_entry(const stdfs::path& root, const std::string& job_id) {
  const stdfs::path meta = meta_of(root, job_id);
  Entry e;
  struct stat st {};
  e.record = read_record(meta, st);
  if (!e.record || e.record->empty()) {
    e.record = nullptr;
    // A directory without meta.json is a job still being created.
    e.kind = fs::exists_nofollow(meta) ? Kind::kUnreadable : Kind::kMissing;
    return e;
  }
  e.kind = Kind::kRecord;
  e.settled = !reconcile_may_change(*e.record) &&
              st.st_mtim.tv_sec + record_settle_seconds.load() <= std::time(nullptr);
  return e;
}

// The job directories of the jobs root with a valid id, in listing order.
std::vector<std::string> job_dir_names(const stdfs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : detail::list_dir(root)) {
    std::error_code type_ec;
    if (!entry.is_directory(type_ec)) continue;
    std::string name = entry.path().filename().string();
    if (is_valid_job_id(name)) names.push_back(std::move(name));
  }
  return names;
}

// ---- the journal --------------------------------------------------------------

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

stdfs::path journal_path(const stdfs::path& root) {
  return root.parent_path() / "jobs-journal";
}
stdfs::path listing_file_path(const stdfs::path& root, const std::string& file_name) {
  return root.parent_path() / file_name;
}

// A journal file: its device and inode, and a hash of its first line. A
// journal made afresh starts with a line of random digits, so one removed and
// made again differs even where it gets the same inode number back.
struct JournalId {
  dev_t dev = 0;
  ino_t ino = 0;
  unsigned long long token = 0;
  bool operator==(const JournalId&) const = default;
};

struct Journal {
  fs::Fd fd;
  JournalId id;
  off_t size = 0;
};

// Makes the journal when it is missing, its first line one of random digits
// (no job id), so that every journal made afresh differs from the last.
void ensure_journal(const stdfs::path& path) {
  fs::Fd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return;  // there already, or failing to open: the caller finds out
  fs::write_all(fd.get(), "#" + ids::random_hex() + "\n");
  ::fsync(fd.get());
}

// FNV-1a of the journal's first line (0 when it has no whole line yet).
unsigned long long first_line_token(int fd) {
  char head[128];
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n <= 0) return 0;
  const char* nl = static_cast<const char*>(std::memchr(head, '\n', static_cast<std::size_t>(n)));
  const std::size_t len = nl ? static_cast<std::size_t>(nl - head) : static_cast<std::size_t>(n);
  if (!nl && n < static_cast<ssize_t>(sizeof head)) return 0;
  unsigned long long hash = 14695981039346656037ULL;
  for (std::size_t i = 0; i < len; ++i) {
    hash = (hash ^ static_cast<unsigned char>(head[i])) * 1099511628211ULL;
  }
  return hash;
}

// Opens the journal, creating it when missing; none when that fails (every
// listing then reads the whole history).
std::optional<Journal> open_journal(const stdfs::path& root) {
  const stdfs::path path = journal_path(root);
  for (int round = 0; round < 2; ++round) {
    try {
      ensure_journal(path);
    } catch (const std::exception&) {
    }
    Journal j;
    j.fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!j.fd || ::fstat(j.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    j.id = {st.st_dev, st.st_ino, first_line_token(j.fd.get())};
    j.size = st.st_size;
    if (j.size <= kJournalLimit || round > 0) return j;
    // Writers that still hold the old file append to it unseen; its listing
    // state goes with it, as every reader finds another file now.
    if (::unlink(path.c_str()) != 0) return j;
  }
  return std::nullopt;
}

// The job ids the journal holds in [from, to), up to the last complete line;
// `from` moves to the end of that line.
bool read_journal(const Journal& j, off_t& from, std::unordered_set<std::string>& ids) {
  if (j.size <= from) return true;
  std::string bytes(static_cast<std::size_t>(j.size - from), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n =
        ::pread(j.fd.get(), bytes.data() + got, bytes.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  std::size_t end = bytes.rfind('\n');
  if (end == std::string::npos) return true;  // a line still being written
  std::string_view rest(bytes.data(), end + 1);
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string id(rest.substr(0, nl));
    if (is_valid_job_id(id)) ids.insert(std::move(id));
    rest.remove_prefix(nl + 1);
  }
  from += static_cast<off_t>(end + 1);
  return true;
}

// ---- the listing state of one jobs root ------------------------------------------

// A settled record in the order a listing gives it.
struct Ordered {
  JobRecord record;
  std::string_view key;  // inside `record`
  std::size_t pos;       // in the directory listing
};

// Newest first, records without a start time last, equal keys in listing order.
bool listed_before(const Ordered& a, const Ordered& b) {
  return a.key != b.key ? a.key > b.key : a.pos < b.pos;
}

struct Unsettled {
  std::string name;
  std::size_t pos;
};

// A listing's answer: its texts sorted, kept alive here, and views of them
// side by side, so that giving it again reads one block.
struct Answer {
  std::vector<std::shared_ptr<const KeptText>> texts;
  std::vector<std::string_view> views;
  bool utf8 = true;
};

struct State {
  std::mutex mu;
  std::string file_name;  // the listing file beside the jobs root
  // Set while a lean listing runs: the render that turns the record of a
  // settled job into its kept text as soon as the record is read.
  const JobTextRender* lean = nullptr;
  bool built = false;  // `names` and `entries` reflect the journal up to `journal_pos`
  bool file_tried = false;
  bool dirty = false;  // differs from the listing file
  FileId root_id;
  long long root_mtime = -1;  // -1: read the directory again
  JournalId journal_id;
  off_t journal_pos = 0;
  std::vector<std::string> names;  // job directories in listing order
  std::unordered_map<std::string, Entry> entries;
  std::vector<Entry*> slots;  // slots[i] is the entry of names[i]
  // A listing file read and not yet made into `names`, `entries` and `slots`
  // (which are empty meanwhile): a listing that finds nothing changed since
  // the file was written gives the file's texts as they stand, without
  // building the state of ten thousand jobs.
  std::shared_ptr<const FileTexts> image;
  // Records taken from the listing file are read before records are listed.
  bool unheld = false;
  // Whenever an entry changes: the settled records in listing order, and
  // the other jobs, made again before the next use.
  bool order_stale = true;
  std::vector<Ordered> order;
  std::vector<Unsettled> unsettled;
  // Counts the changes of `names`, `entries` and `slots`.
  std::uint64_t changes = 0;
  // The last answer of a listing whose every job had its kept text, sorted,
  // and the count of changes it was made at: while nothing changed since, a
  // long-running process (the dashboard, a server) that lists the history
  // again gets it as it is, neither gathered nor sorted again.
  std::shared_ptr<const Answer> answer;
  std::uint64_t answer_changes = 0;
};

bool answer_current(const State& s) {
  return s.answer && s.answer_changes == s.changes;
}

std::mutex states_mu;
// Never destroyed: a process that lists once and ends must not spend its
// last milliseconds freeing ten thousand records.
auto* states = new std::unordered_map<std::string, std::unique_ptr<State>>();

// The state of the listing kept in `file_name` beside `root`: each kept
// listing has its own texts, so it has its own state.
State& state_for(const stdfs::path& root, const std::string& file_name = kDefaultListingFile) {
  std::lock_guard lock(states_mu);
  auto& slot = (*states)[root.native() + '\n' + file_name];
  if (!slot) {
    slot = std::make_unique<State>();
    slot->file_name = file_name;
  }
  return *slot;
}

// A settled record of a lean listing becomes its text at once and is not
// kept: a long history then costs its texts, not its parsed records.
Entry read_listed(State& s, const stdfs::path& root, const std::string& name) {
  Entry e = read_entry(root, name);
  if (!s.lean || !e.settled || e.kind != Kind::kRecord || !e.record) return e;
  bool keep = true;
  std::string text = (*s.lean)(*e.record, keep);
  if (!keep) return e;
  e.text = own_text(std::string(started_key(*e.record)), std::move(text));
  e.record = nullptr;
  s.dirty = true;
  return e;
}

// The root's mtime as kept, or -1 while it is too recent to be compared.
long long settled_mtime(const struct stat& st) {
  return st.st_mtim.tv_sec + kSettledSeconds <= std::time(nullptr) ? mtime_ns(st) : -1;
}

bool same_entry(const Entry& a, const Entry& b) {
  if (a.kind != b.kind || a.settled != b.settled) return false;
  if (a.kind != Kind::kRecord) return true;
  return a.record && b.record && *a.record == *b.record;
}

// What the listing file says of an entry: read again, a settled record, or
// a settled record with its text.
char file_form(const Entry& e) {
  if (!e.settled || e.kind != Kind::kRecord) return 'v';
  return e.text ? 't' : 'r';
}

// Replaces `e` by what the record says now; an unchanged one is kept with its text.
void reread_into(Entry& e, State& s, const stdfs::path& root, const std::string& name) {
  Entry fresh = read_listed(s, root, name);
  if (same_entry(e, fresh)) return;
  if (file_form(e) != file_form(fresh)) s.dirty = true;
  e = std::move(fresh);
  s.order_stale = true;
  ++s.changes;
}

// Points `slots` at the entries again after `names` changed.
void relink(State& s) {
  s.slots.clear();
  s.slots.reserve(s.names.size());
  for (const std::string& name : s.names) s.slots.push_back(&s.entries.at(name));
  ++s.changes;
}

void full_read(State& s, const stdfs::path& root, const struct stat& root_st) {
  s.image = nullptr;
  s.entries.clear();
  s.names = job_dir_names(root);
  for (const std::string& name : s.names) s.entries[name] = read_listed(s, root, name);
  relink(s);
  s.root_id = {root_st.st_dev, root_st.st_ino};
  s.root_mtime = settled_mtime(root_st);
  s.dirty = true;
  s.unheld = false;
  s.order_stale = true;
}

void reset(State& s) {
  s.image = nullptr;
  s.built = false;
  s.dirty = false;
  s.root_id = {};
  s.root_mtime = -1;
  s.journal_id = {};
  s.journal_pos = 0;
  s.names.clear();
  s.entries.clear();
  s.slots.clear();
  s.unheld = false;
  s.order_stale = true;
  ++s.changes;
  s.answer = nullptr;
}

void clear_listed_slots(const State& s, const stdfs::path& root,
                        const std::vector<std::string>& slot_names);

// The job ids the unfinished-job index names, slots or not; `slots` receives
// those that are slots (regular files: anything else planted there is left alone).
std::vector<std::string> unfinished_names(std::vector<std::string>& slots) {
  std::vector<std::string> names;
  std::error_code ec;
  for (stdfs::directory_iterator it(unfinished_root(), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!is_valid_job_id(name)) continue;
    std::error_code type_ec;
    if (!it->is_symlink(type_ec) && it->is_regular_file(type_ec)) slots.push_back(name);
    names.push_back(std::move(name));
  }
  return names;
}

bool materialize(State& s);

// Whether a state still holding its listing file's image has nothing to
// read: the journal named nothing since, no job has a slot, the jobs root
// kept its settled mtime and every job has its text.
bool image_current(const State& s, const struct stat& root_st, off_t pos,
                   const std::unordered_set<std::string>& named) {
  if (!s.image || !s.image->listed || !named.empty() || pos != s.journal_pos) return false;
  if (s.root_mtime < 0 || mtime_ns(root_st) != s.root_mtime) return false;
  std::vector<std::string> slot_names;
  return unfinished_names(slot_names).empty();
}

// Brings `s` up to date with the jobs root; false when there is no jobs root.
// A state that still holds its listing file's image keeps it when nothing
// changed; otherwise the image becomes the state's entries first.
bool refresh_state(State& s, const stdfs::path& root) {
  struct stat root_st {};
  if (::stat(root.c_str(), &root_st) != 0 || !S_ISDIR(root_st.st_mode)) {
    reset(s);
    return false;
  }
  // The journal's length is taken before anything is read: whatever is
  // written after is named past this position and read by the next listing.
  std::optional<Journal> journal = open_journal(root);
  std::unordered_set<std::string> named;
  off_t pos = s.journal_pos;
  bool current =
      s.built && journal && journal->id == s.journal_id && journal->size >= s.journal_pos &&
      s.root_id == FileId{root_st.st_dev, root_st.st_ino} && read_journal(*journal, pos, named);
  if (current && image_current(s, root_st, pos, named)) return true;
  // Nothing to read since the last answer, made of every job's kept text.
  if (current && !s.image && answer_current(s) && named.empty() && pos == s.journal_pos &&
      s.root_mtime >= 0 && mtime_ns(root_st) == s.root_mtime) {
    std::vector<std::string> slot_names;
    if (unfinished_names(slot_names).empty()) return true;
  }
  // A file that names a job twice is not used: the history is read instead.
  if (current && !materialize(s)) current = false;
  if (!current) {
    full_read(s, root, root_st);
    s.built = journal.has_value();
    s.journal_id = journal ? journal->id : JournalId{};
    s.journal_pos = journal ? journal->size : 0;
    std::vector<std::string> slot_names;
    unfinished_names(slot_names);
    clear_listed_slots(s, root, slot_names);
    return true;
  }
  if (pos != s.journal_pos) s.dirty = true;
  s.journal_pos = pos;
  // A job the journal names that the listing does not know was made since.
  bool relist = mtime_ns(root_st) != s.root_mtime || s.root_mtime < 0;
  for (const std::string& id : named) relist = relist || !s.entries.count(id);
  // Jobs that a program without the journal may have moved on.
  std::vector<std::string> slot_names;
  for (std::string& name : unfinished_names(slot_names)) named.insert(std::move(name));
  if (relist) {
    std::vector<std::string> names = job_dir_names(root);
    if (names != s.names) {
      std::unordered_set<std::string_view> present(names.begin(), names.end());
      std::erase_if(s.entries, [&](const auto& entry) { return !present.count(entry.first); });
      for (const std::string& name : names) {
        if (s.entries.count(name)) continue;
        s.entries[name] = read_listed(s, root, name);
        named.erase(name);
      }
      s.names = std::move(names);
      relink(s);
      s.dirty = true;
      s.order_stale = true;
    }
    long long mtime = settled_mtime(root_st);
    if (mtime != s.root_mtime) s.dirty = true;
    s.root_mtime = mtime;
  }
  if (s.order_stale) {
    for (auto& [name, entry] : s.entries) {
      if (!entry.settled) named.insert(name);
    }
  } else {
    for (const Unsettled& u : s.unsettled) named.insert(u.name);
  }
  for (const std::string& name : named) {
    auto it = s.entries.find(name);
    if (it != s.entries.end()) reread_into(it->second, s, root, name);
  }
  clear_listed_slots(s, root, slot_names);
  return true;
}

// As refresh_state; a jobs root that fails to read half-way (EMFILE, EACCES)
// leaves no state behind whose entries and slots no longer match.
bool refresh(State& s, const stdfs::path& root) {
  try {
    return refresh_state(s, root);
  } catch (...) {
    reset(s);
    throw;
  }
}

// ---- the listing file ------------------------------------------------------------

void put_number(std::string& out, unsigned long long n) {
  out += std::to_string(n);
}

std::string serialize(const State& s) {
  std::string out(file_header());
  for (unsigned long long n : {static_cast<unsigned long long>(s.journal_id.dev),
                               static_cast<unsigned long long>(s.journal_id.ino),
                               s.journal_id.token, static_cast<unsigned long long>(s.journal_pos),
                               static_cast<unsigned long long>(s.root_id.dev),
                               static_cast<unsigned long long>(s.root_id.ino),
                               static_cast<unsigned long long>(s.root_mtime < 0 ? 0 : s.root_mtime),
                               static_cast<unsigned long long>(s.names.size())}) {
    put_number(out, n);
    out += ' ';
  }
  out.back() = '\n';
  // Each line: the job's name, its place in the directory listing, its form.
  // When every job has its text they are written in listing order.
  std::vector<std::size_t> order(s.names.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (std::all_of(s.slots.begin(), s.slots.end(),
                  [](const Entry* e) { return file_form(*e) == 't'; })) {
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return listed_first(place_of(*s.slots[a]->text, a), place_of(*s.slots[b]->text, b));
    });
  }
  for (std::size_t i : order) {
    const std::string& name = s.names[i];
    const Entry& e = *s.slots[i];
    out += name;
    out += ' ';
    put_number(out, i);
    const char form = file_form(e);
    if (form != 't') {
      out += form == 'r' ? " r\n" : " v\n";
      continue;
    }
    out += e.text->utf8 ? " t " : " x ";
    put_number(out, e.text->key.size());
    out += ' ';
    put_number(out, e.text->text.size());
    out += '\n';
    out += e.text->key;
    out += e.text->text;
    out += '\n';
  }
  return out;
}

class Reader {
 public:
  explicit Reader(std::string_view data) : rest_(data) {}
  bool number(unsigned long long& n, char after) {
    const auto read = numbers::parse_decimal_prefix<unsigned long long>(rest_);
    if (!read || read->second == rest_.size() || rest_[read->second] != after) return false;
    n = read->first;
    rest_.remove_prefix(read->second + 1);
    return true;
  }
  bool word(std::string_view& w, char& after) {
    std::size_t end = 0;
    while (end < rest_.size() && rest_[end] != ' ' && rest_[end] != '\n') ++end;
    if (end == rest_.size() || end == 0) return false;
    w = rest_.substr(0, end);
    after = rest_[end];
    rest_.remove_prefix(end + 1);
    return true;
  }
  bool take(std::size_t n, std::string_view& out) {
    if (rest_.size() < n) return false;
    out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }
  bool literal(std::string_view text) {
    if (rest_.substr(0, text.size()) != text) return false;
    rest_.remove_prefix(text.size());
    return true;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Fills the empty state `s` from the listing file's `content`; false, leaving
// `s` empty, for a file that is torn, damaged or of another version.
bool parse_listing_file(fs::MappedFile content, State& s) {
  auto file = std::make_shared<FileTexts>();
  file->data = std::move(content);
  std::string_view data = file->data.view();
  Reader r(data);
  unsigned long long v[8];
  if (!r.literal(file_header())) return false;
  for (int i = 0; i < 8; ++i) {
    if (!r.number(v[i], i == 7 ? '\n' : ' ')) return false;
  }
  const unsigned long long count = v[7];
  if (count > data.size()) return false;
  file->entries.reserve(count);
  std::vector<bool> placed(count);
  for (unsigned long long i = 0; i < count; ++i) {
    std::string_view name, flag, key, text;
    unsigned long long pos = 0;
    char after = 0;
    if (!r.word(name, after) || after != ' ' || !r.number(pos, ' ') || pos >= count ||
        placed[pos] || !r.word(flag, after)) {
      return false;
    }
    placed[pos] = true;
    FileEntry e{name, static_cast<std::size_t>(pos), 'v', {}};
    if (flag == "v" && after == '\n') {
      e.form = 'v';
    } else if (flag == "r" && after == '\n') {
      e.form = 'r';
    } else if ((flag == "t" || flag == "x") && after == ' ') {
      unsigned long long key_size = 0, text_size = 0;
      if (!r.number(key_size, ' ') || !r.number(text_size, '\n') || !r.take(key_size, key) ||
          !r.take(text_size, text) || !r.literal("\n")) {
        return false;
      }
      e.form = 't';
      e.text = kept_text(key, text, flag == "t");
    } else {
      return false;
    }
    if (!is_valid_job_id(name)) return false;
    file->all_texts = file->all_texts && e.form == 't';
    file->utf8 = file->utf8 && e.text.utf8;
    file->listed = file->listed && file->all_texts &&
                   (file->entries.empty() ||
                    listed_first(place_of(file->entries.back().text, file->entries.back().pos),
                                 place_of(e.text, e.pos)));
    file->entries.push_back(e);
  }
  if (!r.done()) return false;
  s.journal_id = {static_cast<dev_t>(v[0]), static_cast<ino_t>(v[1]), v[2]};
  s.journal_pos = static_cast<off_t>(v[3]);
  s.root_id = {static_cast<dev_t>(v[4]), static_cast<ino_t>(v[5])};
  s.root_mtime = v[6] == 0 ? -1 : static_cast<long long>(v[6]);
  s.image = std::move(file);
  s.built = true;
  s.unheld = true;
  s.order_stale = true;
  return true;
}

// Makes the listing file's entries into the state's own; false, leaving the
// state empty, when the file names a job twice.
bool materialize(State& s) {
  if (!s.image) return true;
  std::shared_ptr<const FileTexts> file = std::move(s.image);
  s.image = nullptr;
  const std::size_t count = file->entries.size();
  std::vector<std::string> names(count);
  std::unordered_map<std::string, Entry> entries;
  std::vector<Entry*> slots(count);
  entries.reserve(count);
  for (const FileEntry& fe : file->entries) {
    Entry e;
    if (fe.form != 'v') {
      e.kind = Kind::kRecord;
      e.settled = true;
    }
    if (fe.form == 't') e.text = std::shared_ptr<const KeptText>(file, &fe.text);
    std::string id(fe.name);
    auto [at, added] = entries.emplace(id, std::move(e));
    if (!added) {  // one job twice: a damaged file
      reset(s);
      return false;
    }
    names[fe.pos] = std::move(id);  // every place is taken once: the file was checked
    slots[fe.pos] = &at->second;
  }
  s.names = std::move(names);
  s.entries = std::move(entries);  // the nodes, and so `slots`, stay where they are
  s.slots = std::move(slots);
  ++s.changes;
  return true;
}

void load_listing_file(State& s, const stdfs::path& root) {
  if (s.built || s.file_tried) return;
  s.file_tried = true;
  // Written only by a rename (`save_listing_file`), so it may be mapped.
  std::optional<fs::MappedFile> data;
  try {
    data = fs::map_file_if_exists(listing_file_path(root, s.file_name));
  } catch (const std::exception&) {
    return;
  }
  if (!data || parse_listing_file(std::move(*data), s)) return;
  reset(s);  // nothing of a damaged file is used
}

// A listing file that cannot be written never fails a listing.
void save_listing_file(const stdfs::path& root, const std::string& file_name,
                       const std::string& data) noexcept {
  try {
    storage::atomic_private_write(listing_file_path(root, file_name), data);
  } catch (const std::exception&) {
  }
}

// ---- the unfinished-job index -----------------------------------------------

JobRecord read_shared(const stdfs::path& meta) {
  struct stat st {};
  return read_record(meta, st);
}

JobRecord reconciled(const JobRecord& record) {
  if (!reconcile_may_change(*record)) return record;
  return std::make_shared<const Json>(reconcile_job(*record));
}

void ensure_unfinished_dir() {
  stdfs::path root = unfinished_root();
  detail::create_dirs(root);
  fs::chmod_quiet(root, 0700);
}

void ensure_slot(const std::string& job_id) {
  stdfs::path slot = unfinished_root() / job_id;
  if (fs::is_real_file(slot)) return;
  ensure_unfinished_dir();
  storage::atomic_private_write(slot, job_id + "\n");
}

void remove_slot(const stdfs::path& slot) {
  std::error_code ec;
  stdfs::remove(slot, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw_os_error(ec.value(), slot.string());
}

// One full pass over the history, once per dispatch home (and again whenever
// the marker is gone): every record that reconciliation could change gets a slot.
void initialize_unfinished_index() {
  ensure_unfinished_dir();
  stdfs::path marker = unfinished_root() / ".initialized";
  if (fs::is_real_file(marker)) return;
  stdfs::path root = jobs_root();
  // The kept status listing knows which records are settled (finished and
  // not written since), so only the others are read: a history listed before
  // costs its listing, not a read of every record. Without one, each record
  // is read and let go in turn.
  std::vector<std::string> unsettled;
  std::error_code ec;
  if (fs::is_real_file(listing_file_path(root, kDefaultListingFile))) {
    State s;
    s.file_name = kDefaultListingFile;
    load_listing_file(s, root);
    if (refresh(s, root) && (materialize(s) || refresh(s, root))) {
      for (std::size_t i = 0; i < s.names.size(); ++i) {
        const Entry& e = *s.slots[i];
        if (!(e.settled && e.kind == Kind::kRecord)) unsettled.push_back(s.names[i]);
      }
    }
  } else if (stdfs::is_directory(root, ec)) {
    unsettled = job_dir_names(root);
  }
  for (const std::string& name : unsettled) {
    JobRecord record = read_shared(meta_of(root, name));
    if (record && reconcile_may_change(*record)) ensure_slot(name);
  }
  storage::atomic_private_write(marker, "1\n");
}

// A job directory made moments ago without its record yet: `create_job` is
// between its mkdir and its first write, so the slot must stay.
bool being_created(const stdfs::path& root, const std::string& job_id) {
  struct stat st {};
  if (::stat((root / job_id).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_mtim.tv_sec + 60 > std::time(nullptr);
}

// What a reader found of a slot's job.
enum class Found : unsigned char { kUnfinished, kFinished, kNoRecord };

Found found_in(const JobRecord& record) {
  if (!record) return Found::kNoRecord;
  return reconcile_may_change(*record) ? Found::kUnfinished : Found::kFinished;
}

// Removes the slot of a job whose record, as just read, reconciliation can no
// longer change, or that has no record and is not being created. The job goes
// into `cleared` for the journal: a program without the journal may have
// finished it, and listings that kept it read it once more.
void clear_slot(const stdfs::path& root, const stdfs::path& slot, const std::string& name,
                Found found, std::vector<std::string>& cleared) {
  if (found == Found::kUnfinished) return;
  if (found == Found::kNoRecord && being_created(root, name)) return;
  remove_slot(slot);
  cleared.push_back(name);
  // A writer that made the record unfinished again after our read re-creates
  // the slot after its write; one that wrote before the removal is seen here.
  JobRecord now = read_shared(meta_of(root, name));
  if (now && reconcile_may_change(*now)) ensure_slot(name);
}

void sweep_slot(const stdfs::path& root, const stdfs::path& slot, const std::string& name,
                std::vector<std::string>& cleared) {
  JobRecord record = read_shared(meta_of(root, name));
  if (record && !record->empty()) {
    try {
      record = reconciled(record);
    } catch (const LockTimeout&) {
      return;  // busy, not settled: the next sweep tries again
    } catch (const std::exception&) {
      return;  // as a listing does: one broken record must not stop the others
    }
  }
  clear_slot(root, slot, name, found_in(record), cleared);
}

// The slots of jobs a listing just read: those whose record is finished go,
// so that a history kept by the command line or the dashboard alone is not
// read again by every listing. A slot that cannot be removed stays for the
// next reader.
void clear_listed_slots(const State& s, const stdfs::path& root,
                        const std::vector<std::string>& slot_names) {
  if (slot_names.empty()) return;
  std::vector<std::string> cleared;
  const stdfs::path slots = unfinished_root();
  for (const std::string& name : slot_names) {
    auto it = s.entries.find(name);
    Found found = Found::kNoRecord;
    if (it != s.entries.end()) {
      const Entry& e = it->second;
      if (e.kind != Kind::kRecord) continue;
      // A settled entry may hold its text alone.
      found = e.settled ? Found::kFinished : e.record ? found_in(e.record) : Found::kUnfinished;
    } else if (fs::exists_nofollow(root / name)) {
      continue;  // a job made after the listing read the jobs root
    }
    try {
      clear_slot(root, slots / name, name, found, cleared);
    } catch (const std::exception&) {
    }
  }
  note_jobs_changed(cleared);
}

// Reads the record of an entry taken from the listing file. The journal did
// not name the job, so its kept text still holds.
void hold_record(State& s, const stdfs::path& root, const std::string& name, Entry& e) {
  std::shared_ptr<const KeptText> text = e.text;
  Entry fresh = read_listed(s, root, name);
  if (fresh.kind != e.kind || fresh.settled != e.settled) {
    s.dirty = true;
    text = nullptr;
  }
  e = std::move(fresh);
  if (!e.text) e.text = std::move(text);
  s.order_stale = true;
  ++s.changes;
}

// One listed job before reconciliation.
struct Item {
  std::string name;
  Kind kind;
  JobRecord record;
  std::shared_ptr<const KeptText> text;
};

// The listing's items in directory order, the state just brought up to date.
// A record the state does not hold (one taken from the listing file) is
// read, unless `texts` asks for kept texts and there is one.
std::vector<Item> current_items(State& s, const stdfs::path& root, bool texts) {
  std::vector<Item> items;
  if (!materialize(s) && !refresh(s, root)) return items;
  items.reserve(s.names.size());
  for (std::size_t i = 0; i < s.names.size(); ++i) {
    const std::string& name = s.names[i];
    Entry& e = *s.slots[i];
    if (e.kind == Kind::kRecord && !e.record && !(texts && e.text)) hold_record(s, root, name, e);
    if (e.kind == Kind::kMissing) continue;
    // Only a job without a kept text may need its name (as unreadable).
    items.push_back(Item{e.text ? std::string() : name, e.kind, e.record, e.text});
  }
  return items;
}

// Reads the records of the entries taken from the listing file.
void hold_records(State& s, const stdfs::path& root) {
  for (auto& [name, e] : s.entries) {
    if (e.kind == Kind::kRecord && !e.record) hold_record(s, root, name, e);
  }
  s.unheld = false;
}

// The answer made of sorted texts.
std::shared_ptr<const Answer> make_answer(std::vector<std::shared_ptr<const KeptText>> texts) {
  auto answer = std::make_shared<Answer>();
  answer->views.reserve(texts.size());
  for (const auto& text : texts) {
    answer->views.push_back(text->text);
    answer->utf8 = answer->utf8 && text->utf8;
  }
  answer->texts = std::move(texts);
  return answer;
}

// A listing's texts from its answer, which one owner keeps.
JobTexts answer_texts(std::shared_ptr<const Answer> answer) {
  JobTexts out;
  out.texts = answer->views;
  out.utf8 = answer->utf8;
  out.owners.push_back(std::move(answer));
  return out;
}

void rebuild_order(State& s) {
  s.order.clear();
  s.unsettled.clear();
  for (std::size_t pos = 0; pos < s.names.size(); ++pos) {
    const Entry& e = *s.slots[pos];
    if (e.settled && e.kind == Kind::kRecord) {
      if (e.record) s.order.push_back(Ordered{e.record, started_key(*e.record), pos});
    } else {
      s.unsettled.push_back(Unsettled{s.names[pos], pos});
    }
  }
  std::sort(s.order.begin(), s.order.end(), listed_before);
  s.order_stale = false;
}

// Newest first, records without a start time last, equal keys in listing
// order.
void sort_newest_first(std::vector<std::shared_ptr<const KeptText>>& texts) {
  // The packed keys side by side, so the comparisons stay in cache.
  std::vector<Place> order;
  order.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) order.push_back(place_of(*texts[i], i));
  std::sort(order.begin(), order.end(), listed_first);
  std::vector<std::shared_ptr<const KeptText>> sorted;
  sorted.reserve(texts.size());
  for (const Place& at : order) sorted.push_back(std::move(texts[at.pos]));
  texts = std::move(sorted);
}

}  // namespace

stdfs::path unfinished_root() {
  return jobs_root().parent_path() / "unfinished-jobs";
}

void note_record_written(const std::string& job_id, const Json& meta) {
  if (reconcile_may_change(meta)) ensure_slot(job_id);
}

void note_record_stored(const std::string& job_id, const Json& meta) noexcept {
  if (reconcile_may_change(meta)) return;
  // The writer holds the job's lock, so no other write can make the record
  // unfinished again between the write and this removal.
  try {
    remove_slot(unfinished_root() / job_id);
  } catch (const std::exception&) {
    // A slot that stays is cleared by the next listing or sweep that reads it.
  }
}

void note_job_changed(const std::string& job_id) noexcept {
  note_jobs_changed({job_id});
}

void note_jobs_changed(const std::vector<std::string>& job_ids) noexcept {
  if (job_ids.empty()) return;
  const stdfs::path path = journal_path(jobs_root());
  std::string lines;
  for (const std::string& id : job_ids) lines += id + "\n";
  try {
    ensure_journal(path);
    fs::append_synced(path, lines);
  } catch (const std::exception&) {
    // A change the journal cannot name must not stay unseen: without the
    // journal every listing reads the whole history again.
    ::unlink(path.c_str());
  }
}

std::vector<JobRecord> list_jobs(std::vector<std::string>* unreadable) {
  const stdfs::path root = jobs_root();
  State& s = state_for(root);
  std::vector<Ordered> settled;
  std::vector<Item> others;  // in directory order, with their positions in `at`
  std::vector<std::size_t> at;
  {
    std::lock_guard lock(s.mu);
    if (!refresh(s, root)) return {};
    if (!materialize(s) && !refresh(s, root)) return {};
    if (s.unheld) hold_records(s, root);
    if (s.order_stale) rebuild_order(s);
    settled = s.order;
    for (const Unsettled& u : s.unsettled) {
      const Entry& e = *s.slots[u.pos];
      if (e.kind == Kind::kMissing) continue;
      others.push_back(Item{u.name, e.kind, e.record, nullptr});
      at.push_back(u.pos);
    }
  }
  // Reconciliation runs outside the state's lock: it writes records and
  // calls hooks that may list jobs themselves.
  std::vector<Ordered> rest;
  for (std::size_t i = 0; i < others.size(); ++i) {
    Item& item = others[i];
    if (item.kind == Kind::kUnreadable) {
      if (unreadable) unreadable->push_back(item.name);
      continue;
    }
    JobRecord record;
    try {
      record = reconciled(item.record);
    } catch (const LockTimeout&) {
      // Busy, not broken: list the record as read instead of hiding the job.
      record = std::move(item.record);
    } catch (const std::exception&) {
      // One broken record must not hide the others.
      if (unreadable) unreadable->push_back(item.name);
      continue;
    }
    std::string_view key = started_key(*record);
    rest.push_back(Ordered{std::move(record), key, at[i]});
  }
  std::sort(rest.begin(), rest.end(), listed_before);
  std::vector<JobRecord> records;
  records.reserve(settled.size() + rest.size());
  auto a = settled.begin(), b = rest.begin();
  while (a != settled.end() || b != rest.end()) {
    bool take_a = b == rest.end() || (a != settled.end() && listed_before(*a, *b));
    records.push_back(std::move(take_a ? (a++)->record : (b++)->record));
  }
  return records;
}

JobTexts list_job_texts(const JobTextRender& render, std::vector<std::string>* unreadable,
                        const JobTextListing& listing) {
  const stdfs::path root = jobs_root();
  State& s = state_for(root, listing.file_name);
  std::vector<Item> items;
  std::uint64_t taken = 0;  // the state's count of changes the items were taken at
  // Every job settled: none that a listing reads again (a directory still
  // without its record, a record written moments ago).
  bool all_settled = false;
  std::optional<JobTexts> again;  // the last answer, given again
  std::string file;
  {
    std::lock_guard lock(s.mu);
    load_listing_file(s, root);
    s.lean = listing.lean ? &render : nullptr;
    try {
      if (refresh(s, root)) {
        if (s.image) {
          // Nothing changed since the listing file was written, and its texts
          // stand in listing order: they are the answer as they are.
          s.lean = nullptr;
          JobTexts out;
          out.texts.reserve(s.image->entries.size());
          for (const FileEntry& fe : s.image->entries) out.texts.push_back(fe.text.text);
          out.utf8 = s.image->utf8;
          out.owners.push_back(s.image);
          return out;
        }
        if (answer_current(s)) {
          again = answer_texts(s.answer);
          // The journal read further (jobs whose slots a listing cleared).
          if (s.dirty && s.built) {
            file = serialize(s);
            s.dirty = false;
          }
        } else {
          items = current_items(s, root, true);
          taken = s.changes;
          all_settled = std::all_of(s.slots.begin(), s.slots.end(), [](const Entry* e) {
            return e->settled && e->kind == Kind::kRecord;
          });
        }
      }
    } catch (...) {
      s.lean = nullptr;
      throw;
    }
    s.lean = nullptr;
  }
  if (again) {
    if (!file.empty()) save_listing_file(root, s.file_name, file);
    return std::move(*again);
  }
  std::vector<std::shared_ptr<const KeptText>> texts;
  std::vector<std::pair<Item*, std::shared_ptr<const KeptText>>> kept;
  texts.reserve(items.size());
  bool all_kept = true;  // every job listed with the text its entry keeps
  for (Item& item : items) {
    if (item.kind == Kind::kUnreadable) {
      if (unreadable) unreadable->push_back(item.name);
      all_kept = false;
      continue;
    }
    if (!item.text) {
      all_kept = false;
      JobRecord record = item.record;
      try {
        record = reconciled(record);
      } catch (const LockTimeout&) {
        // Busy, not broken: shown as read.
      } catch (const std::exception&) {
        if (unreadable) unreadable->push_back(item.name);
        continue;
      }
      bool keep = true;
      std::string text = render(*record, keep);
      item.text = own_text(std::string(started_key(*record)), std::move(text));
      if (keep && record == item.record) kept.emplace_back(&item, item.text);
    }
    texts.push_back(item.text);
  }
  {
    std::lock_guard lock(s.mu);
    for (auto& [item, text] : kept) {
      auto it = s.entries.find(item->name);
      if (it == s.entries.end() || !it->second.settled || it->second.record != item->record) {
        continue;
      }
      it->second.text = std::move(text);
      if (listing.lean) it->second.record = nullptr;
      s.dirty = true;
      ++s.changes;
    }
    if (s.dirty && s.built && materialize(s)) {
      file = serialize(s);
      s.dirty = false;
    }
  }
  if (!file.empty()) save_listing_file(root, s.file_name, file);
  sort_newest_first(texts);
  if (all_kept && all_settled) {
    std::shared_ptr<const Answer> answer = make_answer(std::move(texts));
    std::lock_guard lock(s.mu);
    // Kept only if nothing changed the state since the items were taken.
    if (s.changes == taken) {
      s.answer = answer;
      s.answer_changes = taken;
    }
    return answer_texts(answer);
  }
  JobTexts out;
  out.texts.reserve(texts.size());
  out.owners.reserve(texts.size());
  for (auto& text : texts) {
    out.texts.push_back(text->text);
    out.utf8 = out.utf8 && text->utf8;
    out.owners.push_back(std::move(text));
  }
  return out;
}

namespace detail {
void set_record_settle_seconds(long long seconds) {
  record_settle_seconds.store(seconds);
}
}  // namespace detail

void reconcile_unfinished_jobs() {
  initialize_unfinished_index();
  stdfs::path root = jobs_root();
  std::vector<std::string> cleared;
  for (const auto& entry : detail::list_dir(unfinished_root())) {
    std::string name = entry.path().filename().string();
    if (text::starts_with(name, ".")) continue;
    // Only regular files are slots; anything else planted here is left alone.
    if (!fs::is_real_file(entry.path())) continue;
    if (!is_valid_job_id(name)) {
      remove_slot(entry.path());
      continue;
    }
    sweep_slot(root, entry.path(), name, cleared);
  }
  // One append, and so one disk flush, for the whole sweep.
  note_jobs_changed(cleared);
}

}  // namespace kestrova::dispatch
