// `jobs-journal`, which only servers of earlier builds read: this build's
// writers name their jobs in it while it is there, and let it go once it has
// grown past its bound.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "support/harness.hpp"

namespace kestrova::dispatch::test {
namespace {

namespace stdfs = std::filesystem;

class Journal : public testing::HomeTest {
 protected:
  void SetUp() override {
    cli_.print("fake-agent", "finished the task\n");
    home().write("dispatch/agents.json",
                 R"({"agents": [{"name": "fake", "bin": "fake-agent", "input": "stdin"}]})");
  }
  stdfs::path journal() { return home().dispatch_home() / "jobs-journal"; }
  // Runs a job to its end; its id (the folder that was not there before: two
  // jobs of one second sort by their random part, not by their order).
  std::string run_job() {
    const std::set<std::string> before = job_folders();
    const testing::BinaryResult r =
        testing::run_binary("kestrova-dispatch", {"run", "fake", "a job"});
    EXPECT_EQ(r.exit_code, 0) << r;
    for (const std::string& name : job_folders()) {
      if (!before.contains(name)) return name;
    }
    ADD_FAILURE() << "no new job folder";
    return {};
  }
  std::set<std::string> job_folders() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(home().dispatch_home() / "jobs", ec)) {
      out.insert(entry.path().filename().string());
    }
    return out;
  }
  testing::FakeCli cli_;
};

TEST_F(Journal, IsWrittenOnlyWhileAReaderKeepsIt) {
  // No server of an earlier build made one: no record write makes it.
  run_job();
  testing::run_binary("kestrova-dispatch", {"status"});
  EXPECT_FALSE(stdfs::exists(journal()));

  // One made as such a server makes it when it finds none.
  testing::write_text(journal(), "#0123456789abcdef\n");
  const std::string named = run_job();
  const std::string lines = testing::read_text(journal());
  EXPECT_EQ(lines.rfind("#0123456789abcdef\n", 0), 0u) << lines;
  EXPECT_NE(lines.find("\n" + named + "\n"), std::string::npos) << lines;

  // Past its bound it goes, and without a reader to make it again it stays gone.
  testing::write_text(journal(), "#0123456789abcdef\n" + std::string(300 << 10, '\n'));
  run_job();
  EXPECT_FALSE(stdfs::exists(journal()));
  run_job();
  EXPECT_FALSE(stdfs::exists(journal()));
}

}  // namespace
}  // namespace kestrova::dispatch::test
