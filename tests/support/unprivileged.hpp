// Running a test about what file permissions forbid as a user they bind: the
// suite runs as root in CI, and root reads and writes every file.
#pragma once

namespace kestrova::testing {

// Run as root: runs the current test again in a new process of this test
// binary as the user nobody (`setpriv --reuid=65534 --regid=65534
// --clear-groups`), with a temporary folder of that user's own, and fails the
// test unless it passed there. Where the machine does not allow that (no
// setpriv, a test binary that user cannot run), the test skips with the
// reason. Either way the caller returns right after.
void rerun_as_unprivileged_user();

}  // namespace kestrova::testing
