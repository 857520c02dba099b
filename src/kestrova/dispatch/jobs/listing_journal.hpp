// `jobs-journal` beside the jobs root: one line per record write, naming its
// job. This build's listings stamp every record instead, so they need no
// journal; servers of an earlier build, which may run for hours after an
// upgrade, read it to know which records to read again (and make it afresh
// whenever they find none), so while it is there every writer still names
// its job in it, before the record changes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestrova::dispatch::listing {

// `jobs-journal` beside the jobs root `root`.
std::filesystem::path journal_path(const std::filesystem::path& root);

// Names every job of `job_ids` in the journal of the current jobs root, in
// one append forced to disk once, when there is a journal. A journal past its
// bound is removed instead, and so is one that cannot be written: a reader
// that finds none reads every record again and makes it afresh, and without
// a reader it is not made again. Never fails.
void name_jobs(const std::vector<std::string>& job_ids) noexcept;

}  // namespace kestrova::dispatch::listing
