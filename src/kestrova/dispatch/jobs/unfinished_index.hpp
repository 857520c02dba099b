// `unfinished-jobs` beside the jobs root: one slot (a small file named by the
// job id) per job that reconciliation could still change. This build's sync
// finds those jobs through the listing's stamps; servers of an earlier build,
// which may run for hours after an upgrade, sweep these slots instead, so
// every writer of a record still keeps them: a slot before an unfinished
// record becomes visible, removed once the writer, holding the job's lock,
// has written a finished one.
#pragma once

#include <filesystem>
#include <string>

namespace kestrova::dispatch::listing {

// Gives `job_id` a slot unless it has one.
void ensure_slot(const std::string& job_id);
// Removes the slot at `slot`; a missing one is no failure.
void remove_slot(const std::filesystem::path& slot);

}  // namespace kestrova::dispatch::listing
