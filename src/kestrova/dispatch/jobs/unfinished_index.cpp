#include "kestrova/dispatch/jobs/unfinished_index.hpp"

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/dispatch/jobs/listing_journal.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "kestrova/storage/atomic_write.hpp"

namespace kestrova::dispatch {

namespace listing {

void ensure_slot(const std::string& job_id) {
  const std::filesystem::path slot = unfinished_root() / job_id;
  if (fs::is_real_file(slot)) return;
  const std::filesystem::path root = unfinished_root();
  detail::create_dirs(root);
  fs::chmod_quiet(root, 0700);
  storage::atomic_private_write(slot, job_id + "\n");
}

void remove_slot(const std::filesystem::path& slot) {
  std::error_code ec;
  std::filesystem::remove(slot, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw_os_error(ec.value(), slot.string());
}

}  // namespace listing

std::filesystem::path unfinished_root() {
  return jobs_root().parent_path() / "unfinished-jobs";
}

void note_record_written(const std::string& job_id, const Json& meta) {
  if (reconcile_may_change(meta)) listing::ensure_slot(job_id);
}

void note_record_stored(const std::string& job_id, const Json& meta) noexcept {
  if (reconcile_may_change(meta)) return;
  // The writer holds the job's lock, so no other write can make the record
  // unfinished again between the write and this removal.
  try {
    listing::remove_slot(unfinished_root() / job_id);
  } catch (const std::exception&) {
    // A slot that stays costs an earlier build's sweep one read.
  }
}

void note_records_incoming(const std::vector<std::pair<std::string, Json>>& incoming) {
  std::vector<std::string> ids;
  ids.reserve(incoming.size());
  for (const auto& [id, record] : incoming) {
    if (!is_valid_job_id(id)) continue;
    if (reconcile_may_change(record)) listing::ensure_slot(id);
    ids.push_back(id);
  }
  listing::name_jobs(ids);
}

}  // namespace kestrova::dispatch
