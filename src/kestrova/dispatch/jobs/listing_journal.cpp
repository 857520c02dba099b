#include "kestrova/dispatch/jobs/listing_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kestrova/base/fs.hpp"
#include "kestrova/dispatch/jobs/store.hpp"

namespace kestrova::dispatch::listing {

namespace {

// The size past which the journal is let go: about 12 000 record writes of
// 22 bytes, about 1 000 jobs. A server that reads it makes it again, and
// reads every record once.
constexpr off_t kJournalLimit = off_t{256} << 10;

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
    // Only servers of an earlier build read the journal, and each makes it
    // when it finds none: a journal that is not there has no reader to tell.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return;
    } else if (S_ISREG(st.st_mode) && st.st_size > kJournalLimit) {
      ::unlink(path.c_str());
      return;
    }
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
