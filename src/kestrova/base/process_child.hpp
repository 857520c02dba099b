// The steps of a program start on either side of the fork, shared by the
// process module and other starters that need their own descriptor set-up.
#pragma once

#include <optional>
#include <string>

namespace kestrova::process::detail {

// Where a child failed before its program ran.
enum class StartStage : int { kExec, kCwd, kSetup };

// In the child (async-signal-safe): reports `err` of `stage` through the
// close-on-exec pipe `report_fd` and ends the child with status 127.
[[noreturn]] void child_fail(int report_fd, StartStage stage, int err) noexcept;

// In the child: default dispositions for every signal and an empty mask.
void reset_signals() noexcept;

// In the child: marks every descriptor above 2 close-on-exec, also those opened
// without the flag; the slow fallback walks the descriptors below `max_fd`.
void cloexec_all_above_stdio(int max_fd) noexcept;

// In the parent, after closing its copy of the pipe's write end: returns once
// child `pid` runs its program (the pipe closed on exec), else reaps the child
// and raises the OsError of the failed start, naming `program` or `cwd`.
void await_start(int pid, int report_fd, const std::string& program,
                 const std::optional<std::string>& cwd);

}  // namespace kestrova::process::detail
