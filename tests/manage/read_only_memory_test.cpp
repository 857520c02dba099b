// The session memory of a home that cannot be written (a read-only mount, in
// a private mount namespace, since the suite runs as root): the database is
// read as it stands, so `memory stats`, `memory list` and the server's
// memory_bootstrap answer as on the writable home, and nothing changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kestrova/memory/db.hpp"
#include "kestrova/memory/sessions.hpp"
#include "support/forked.hpp"
#include "support/harness.hpp"
#include "support/mount_namespace.hpp"

namespace kestrova::testing {
namespace {

namespace stdfs = std::filesystem;

class ReadOnlyMemory : public HomeTest {
 protected:
  process::RunResult run(const std::vector<std::string>& argv, bool read_only,
                         const std::string& input = "") {
    process::RunOptions options;
    options.env = env();
    options.cwd = home().root().string();
    options.input = input;
    options.timeout = std::chrono::seconds(120);
    if (!read_only) return process::run(argv, options);
    return run_with_read_only_dir(home().root().string(), argv, options);
  }

  // Every file under the homes with its bytes.
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> out;
    for (const auto& entry : stdfs::recursive_directory_iterator(home().home())) {
      if (entry.is_regular_file()) out[entry.path().string()] = read_text(entry.path());
    }
    return out;
  }
};

TEST_F(ReadOnlyMemory, ReadsAnswerFromTheStoredDatabase) {
  if (!can_unshare_mounts()) GTEST_SKIP() << kNoMountNamespace;
  const std::string kestrova = kestrova_binary().string();
  const std::string bootstrap =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"memory_bootstrap","arguments":{"agent_name":"codex","project":"p"}}})"
      "\n";
  struct Read {
    std::vector<std::string> argv;
    std::string input;
  };
  const std::vector<Read> reads = {
      {{kestrova, "memory", "stats"}, ""},
      {{kestrova, "memory", "list"}, ""},
      {{kestrova, "-m", "kestrova.server"}, bootstrap},
  };
  // The first pass makes the database; the second is what it then answers.
  for (const Read& read : reads) ASSERT_EQ(run(read.argv, false, read.input).exit_code, 0);
  std::vector<process::RunResult> writable;
  for (const Read& read : reads) writable.push_back(run(read.argv, false, read.input));
  ASSERT_TRUE(stdfs::exists(home().home() / "session_memory.db"));
  const auto before = files();
  for (std::size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(reads[i].argv.back());
    const process::RunResult r = run(reads[i].argv, true, reads[i].input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, writable[i].out) << r.err;
    EXPECT_EQ(r.out.find("read-only"), std::string::npos) << r.out;
  }
  EXPECT_EQ(files(), before);
}

// A server killed before its last checkpoint leaves its commits in the
// write-ahead log: on a read-only home they are read too, not only what the
// database file itself holds.
TEST_F(ReadOnlyMemory, CommitsLeftInTheWriteAheadLogAreRead) {
  if (!can_unshare_mounts()) GTEST_SKIP() << kNoMountNamespace;
  const std::string kestrova = kestrova_binary().string();
  ASSERT_EQ(run({kestrova, "memory", "stats"}, false).exit_code, 0);
  Forked killed_writer([] {
    memory::detail::get_db().exec("PRAGMA wal_autocheckpoint=0");
    memory::session_start(memory::SessionStartArgs{.project_key = "p", .agent = "codex"});
    ::_exit(0);  // no close, so no checkpoint: the session is in the log alone
    return 0;
  });
  ASSERT_EQ(killed_writer.wait(), 0);
  const stdfs::path wal = home().home() / "session_memory.db-wal";
  ASSERT_TRUE(stdfs::exists(wal) && stdfs::file_size(wal) > 0);
  const process::RunResult stored = run({kestrova, "memory", "list"}, true);
  EXPECT_EQ(stored.exit_code, 0) << stored.err;
  EXPECT_EQ(stored.out, run({kestrova, "memory", "list"}, false).out) << stored.err;
  EXPECT_NE(stored.out.find("codex"), std::string::npos) << stored.out;
}

}  // namespace
}  // namespace kestrova::testing
