#include "kestrova/dispatch/jobs/listing_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrova/base/fs.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/kept_file.hpp"
#include "kestrova/dispatch/jobs/store.hpp"

namespace kestrova::dispatch::listing {

namespace {

// The size past which the journal is started afresh: about 38 000 record
// writes of about 220 bytes.
constexpr off_t kJournalLimit = off_t{8} << 20;

// Makes the journal when it is missing, its first line one of random digits
// (no job id), so that every journal made afresh differs from the last even
// where it gets the same inode number back.
void ensure_journal(const std::filesystem::path& path) {
  fs::Fd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return;  // there already, or failing to open: the append finds out
  fs::write_all(fd.get(), "#" + ids::random_hex() + "\n");
  ::fsync(fd.get());
}

}  // namespace

std::filesystem::path journal_path(const std::filesystem::path& root) {
  return root.parent_path() / "jobs-journal";
}

void name_jobs(const std::vector<std::string>& job_ids) noexcept {
  if (job_ids.empty()) return;
  const std::filesystem::path path = journal_path(jobs_root());
  std::string lines;
  for (const std::string& id : job_ids) lines += id + "\n";
  try {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kJournalLimit) {
      ::unlink(path.c_str());
    }
    ensure_journal(path);
    // Opened without waiting, and only as a regular file: a FIFO planted in
    // its place would take the appends and, once full, hold every writer.
    fs::Fd fd = fs::open_regular(path, O_RDWR | O_APPEND | O_NOFOLLOW);
    fs::append_to(fd.get(), lines);
    fs::sync_and_close(fd);
  } catch (const std::exception&) {
    // A change the journal cannot name must not stay unseen by its readers:
    // without the journal they read the whole history again.
    ::unlink(path.c_str());
  }
}

}  // namespace kestrova::dispatch::listing
