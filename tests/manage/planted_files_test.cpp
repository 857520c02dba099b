// A FIFO where one of the homes' files belongs, met by the real binary: the
// command that opens the file ends (answering, or failing with its message)
// instead of waiting for ever for a writer that never comes.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrova/base/fs.hpp"
#include "support/harness.hpp"

namespace kestrova::testing {
namespace {

class PlantedFifo : public HomeTest {
 protected:
  // A short lock time-out, so that a lock that cannot be had fails quickly.
  PlantedFifo() : HomeTest(TempHomeOptions{{{"KESTROVA_LOCK_TIMEOUT", "2"}}}) {}
  void SetUp() override {
    cli_.print("fake-agent", "done\n");
    home().write("dispatch/agents.json",
                 R"({"agents": [{"name": "fake", "bin": "fake-agent", "input": "stdin"}]})");
    const BinaryResult run =
        run_binary("kestrova-dispatch", {"run", "fake", "first", "--memory-mode", "off"});
    ASSERT_TRUE(run.ok()) << run;
  }
  FakeCli cli_;
};

TEST_F(PlantedFifo, EveryCommandThatOpensTheFileEndsInsteadOfWaiting) {
  struct Case {
    const char* file;  // below the test root
    const char* program;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"home/events.jsonl", "kestrova", {"fleet"}},
      {"home/events.jsonl.outcomes", "kestrova", {"fleet"}},
      {"home/decision-holds.json", "kestrova", {"fleet"}},
      {"home/supervision-inbox.json", "kestrova", {"fleet"}},
      {"home/orchestration.json", "kestrova", {"config"}},
      {"home/session_memory.db", "kestrova", {"memory", "stats"}},
      {"dispatch/agents.json", "kestrova-dispatch", {"agents"}},
      {"home/events.jsonl", "kestrova-dispatch", {"run", "fake", "next", "--memory-mode", "off"}},
      {"home/events.jsonl.seq",
       "kestrova-dispatch",
       {"run", "fake", "next", "--memory-mode", "off"}},
      {"home/.locks/events.lock",
       "kestrova-dispatch",
       {"run", "fake", "next", "--memory-mode", "off"}},
  };
  for (const Case& c : cases) {
    const stdfs::path path = home().root() / c.file;
    stdfs::path kept = path.string() + ".kept";
    const bool existed = fs::exists_nofollow(path);
    if (existed) stdfs::rename(path, kept);
    stdfs::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << c.file;
    BinaryOptions options;
    options.timeout = std::chrono::seconds(90);
    const BinaryResult r = run_binary(c.program, c.args, options);
    EXPECT_FALSE(r.timed_out) << c.file << ": " << r;
    EXPECT_GE(r.exit_code, 0) << c.file << ": " << r;
    // What the FIFO stood for is put back for the next case, unless the
    // command replaced it with a file of its own.
    if (!fs::is_real_file(path)) {
      stdfs::remove(path);
      if (existed) stdfs::rename(kept, path);
    } else if (existed) {
      stdfs::remove(kept);
    }
  }
}

}  // namespace
}  // namespace kestrova::testing
