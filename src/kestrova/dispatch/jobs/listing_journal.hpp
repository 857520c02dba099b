// `jobs-journal` beside the jobs root: one line per record write, naming its
// job. This build's listings stamp every record instead, so they need no
// journal; servers of an earlier build, which may run for hours after an
// upgrade, read it to know which records to read again, so every writer
// still names its job here, before the record changes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestrova::dispatch::listing {

// `jobs-journal` beside the jobs root `root`.
std::filesystem::path journal_path(const std::filesystem::path& root);

// Names every job of `job_ids` in the journal of the current jobs root, in
// one append forced to disk once. A journal past its bound is started
// afresh (a new random first line, which tells its readers to read every
// record again). A journal that cannot be written is removed, with the same
// effect on its readers. Never fails.
void name_jobs(const std::vector<std::string>& job_ids) noexcept;

}  // namespace kestrova::dispatch::listing
