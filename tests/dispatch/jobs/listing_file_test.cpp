// The listing files beside the jobs root as two builds on one home meet
// them: `kestrova-dispatch status` and `kestrova fleet` of this build beside
// the files that a server of an earlier build, still open after an upgrade,
// keeps and rewrites.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kestrova/base/file_stamp.hpp"
#include "support/harness.hpp"

namespace kestrova::dispatch::test {
namespace {

namespace stdfs = std::filesystem;

class ListingFiles : public testing::HomeTest {
 protected:
  void SetUp() override {
    cli_.print("fake-agent", "finished the task\n");
    home().write("dispatch/agents.json",
                 R"({"agents": [{"name": "fake", "bin": "fake-agent", "input": "stdin"}]})");
  }
  stdfs::path dispatch() { return home().dispatch_home(); }
  void run_job(const std::string& prompt) {
    const testing::BinaryResult r =
        testing::run_binary("kestrova-dispatch", {"run", "fake", prompt});
    EXPECT_EQ(r.exit_code, 0) << r;
  }
  testing::FakeCli cli_;
};

TEST_F(ListingFiles, AnEarlierBuildsFilesAndThisBuildsAreLeftToEachOther) {
  for (int i = 0; i < 3; ++i) run_job("job " + std::to_string(i));
  struct Listing {
    const char* earlier;  // the file of an earlier build's format
    const char* own;      // this build's
    const char* program;
    std::vector<std::string> args;
  } listings[] = {
      {"jobs-listing", "jobs-listing-5", "kestrova-dispatch", {"status"}},
      {"fleet-listing", "fleet-listing-5", "kestrova", {"fleet"}},
  };
  // What an earlier build's server writes, and writes again after each
  // change it lists.
  auto earlier_file = [](int round) {
    return "kestrova job listing 4 build-id:earlier\n" + std::string(64 + round, '\x01');
  };
  for (const Listing& l : listings) testing::write_text(dispatch() / l.earlier, earlier_file(0));
  auto list_all = [&] {
    for (const Listing& l : listings) {
      const testing::BinaryResult r = testing::run_binary(l.program, l.args);
      EXPECT_EQ(r.exit_code, 0) << r;
    }
  };
  list_all();
  std::vector<fs::FileStamp> own;
  for (const Listing& l : listings) {
    EXPECT_EQ(testing::read_text(dispatch() / l.earlier), earlier_file(0)) << l.earlier;
    ASSERT_TRUE(stdfs::exists(dispatch() / l.own)) << l.own;
    own.push_back(fs::stamp_path(dispatch() / l.own).value());
  }
  for (int round = 1; round < 4; ++round) {
    for (const Listing& l : listings)
      testing::write_text(dispatch() / l.earlier, earlier_file(round));
    list_all();
    for (std::size_t i = 0; i < std::size(listings); ++i) {
      const Listing& l = listings[i];
      EXPECT_EQ(testing::read_text(dispatch() / l.earlier), earlier_file(round)) << l.earlier;
      EXPECT_EQ(fs::stamp_path(dispatch() / l.own), own[i]) << l.own << " written again";
    }
  }
}

}  // namespace
}  // namespace kestrova::dispatch::test
