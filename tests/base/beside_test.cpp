// Work run beside the caller on kept threads behaves as std::async's does:
// its result or failure comes out of its handle, a handle let go waits for
// its work, works run at once side by side, and a forked child has threads.
#include "kestrova/base/beside.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/forked.hpp"

namespace kestrova::beside {
namespace {

TEST(Beside, AResultOrAFailureComesOutOfTheHandle) {
  for (int round = 0; round < 3; ++round) {  // the second and third on kept threads
    Handle<std::string> made = run([] { return std::string("made"); });
    Handle<int> failed = run([]() -> int { throw std::runtime_error("broke"); });
    EXPECT_EQ(made.get(), "made");
    EXPECT_FALSE(made.valid());
    EXPECT_THROW(failed.get(), std::runtime_error);
  }
}

TEST(Beside, AHandleLetGoWaitsForItsWork) {
  std::atomic<bool> done{false};
  {
    Handle<void> h = run([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      done = true;
    });
  }
  EXPECT_TRUE(done);
  // Assigned over, a handle waits for the work it held too.
  done = false;
  Handle<void> h = run([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done = true;
  });
  h = run([] {});
  EXPECT_TRUE(done);
}

// Works that each wait for all the others end only when they run at once.
TEST(Beside, WorksRunSideBySide) {
  constexpr int kWorks = 12;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  auto meet = [&] {
    std::unique_lock hold(mu);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(hold, std::chrono::seconds(20), [&] { return arrived >= kWorks; });
  };
  for (int round = 0; round < 2; ++round) {
    arrived = 0;
    std::vector<Handle<bool>> works;
    for (int i = 0; i < kWorks; ++i) works.push_back(run(meet));
    for (Handle<bool>& w : works) EXPECT_TRUE(w.get());
  }
}

TEST(Beside, AForkedChildRunsWorkOfItsOwn) {
  run([] {}).get();  // a kept thread waits in this process
  testing::Forked child([] {
    Handle<int> h = run([] { return 7; });
    return h.get();
  });
  EXPECT_EQ(child.wait(), 7);
}

}  // namespace
}  // namespace kestrova::beside
