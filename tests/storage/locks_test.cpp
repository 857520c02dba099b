#include "kestrova/storage/locks.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "support/forked.hpp"
#include "support/temp_home.hpp"

namespace kestrova::storage {
namespace {

using testing::Forked;
using testing::Signal;
namespace stdfs = std::filesystem;

class LockTest : public kestrova::testing::HomeTest {
 protected:
  stdfs::path lock_file(const std::string& name) {
    return home().settings().lock_dir / (name + ".lock");
  }
};

TEST_F(LockTest, ContentionAcrossProcessesTimesOutWithTheLockFilePath) {
  Signal held, done;
  Forked holder([&] {
    FileLock lock = file_lock("state", 5.0);
    held.notify();
    done.await();
    return 0;
  });
  ASSERT_TRUE(held.await());
  try {
    file_lock("state", 0.2);
    FAIL() << "the lock was taken twice";
  } catch (const OsError& e) {  // a lock time-out is an operating-system error
    EXPECT_NE(dynamic_cast<const LockTimeout*>(&e), nullptr);
    EXPECT_EQ(std::string(e.what()), "Could not acquire lock: " + lock_file("state").string());
  }
  done.notify();
  EXPECT_EQ(holder.wait(), 0);
  FileLock again = file_lock("state", 2.0);  // taken at the next attempt
  EXPECT_TRUE(again.held());
  struct stat st {};
  ASSERT_EQ(::stat(lock_file("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LockTest, HolderKilledWithSigkillFreesTheLockAndItsTokenIsReplaced) {
  // A longer leftover must not survive the next holder's token.
  kestrova::testing::write_text(lock_file("job-x"), std::string(200, 'z'));
  Signal held;
  Forked holder([&] {
    FileLock lock = file_lock("job-x", 5.0);
    held.notify();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(held.await());
  EXPECT_THROW(file_lock("job-x", 0.1), LockTimeout);
  ::kill(holder.pid(), SIGKILL);
  EXPECT_EQ(holder.wait(), -SIGKILL);

  FileLock lock = file_lock("job-x", 0.5);
  std::string token = kestrova::testing::read_text(lock_file("job-x"));
  std::string prefix = std::to_string(::getpid()) + "-";
  ASSERT_EQ(token.size(), prefix.size() + 32 + 1);
  EXPECT_EQ(token.substr(0, prefix.size()), prefix);
  EXPECT_EQ(token.back(), '\n');
}

// A busy lock is waited for in the kernel until the deadline: the wait ends
// with the time-out also in a thread that blocks every signal, and a waiter
// with time to spare is handed the lock once the holder lets go.
TEST_F(LockTest, AWaiterBlockedInTheKernelEndsAtItsDeadlineOrWhenTheHolderLetsGo) {
  Signal held, release;
  Forked holder([&] {
    FileLock lock = file_lock("queue", 5.0);
    held.notify();
    release.await();
    return 0;
  });
  ASSERT_TRUE(held.await());
  std::string masked_error;
  std::thread masked([&] {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    try {
      file_lock("queue", 0.2);
    } catch (const LockTimeout& e) {
      masked_error = e.what();
    }
  });
  masked.join();
  EXPECT_EQ(masked_error, "Could not acquire lock: " + lock_file("queue").string());
  EXPECT_THROW(file_lock("queue", 0.05), LockTimeout);

  std::thread letting_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release.notify();
  });
  FileLock lock = file_lock("queue", 30.0);
  EXPECT_TRUE(lock.held());
  letting_go.join();
  EXPECT_EQ(holder.wait(), 0);
}

// Racing read-modify-writes lose no update, also when each holder removes the
// lock file as it lets go while others wait on that file in the kernel or open
// it anew: a lock granted on a removed file is given back and taken on the
// file the name has now. The last such holder leaves no file behind.
TEST_F(LockTest, ReadModifyWriteFromManyProcessesLosesNoUpdate) {
  for (const bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "each holder removes the lock file" : "the lock file stays");
    const stdfs::path counter = home().root() / "counter";
    kestrova::testing::write_text(counter, "0");
    auto statuses = testing::run_all(4, [&](int) {
      for (int i = 0; i < 40; ++i) {
        FileLock lock = file_lock("counter", 30.0);
        int n = std::stoi(fs::read_file(counter));
        fs::atomic_write(counter, std::to_string(n + 1));
        if (remove) lock.release_and_remove();
      }
      return 0;
    });
    for (int s : statuses) EXPECT_EQ(s, 0);
    EXPECT_EQ(fs::read_file(counter), "160");
    EXPECT_EQ(fs::exists_nofollow(lock_file("counter")), !remove);
  }
}

TEST_F(LockTest, ThreadsOfOneProcessExcludeEachOther) {
  int shared = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        FileLock lock = file_lock("threads", 30.0);
        int seen = shared;
        std::this_thread::yield();
        shared = seen + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared, 800);
  EXPECT_EQ(detail::thread_lock_table_size(), 0u);
}

TEST_F(LockTest, TimeoutOfZeroOrLessFailsAtOnceBeforeAnyAttempt) {
  for (double timeout : {0.0, -1.0}) {
    EXPECT_THROW(file_lock("free", timeout), LockTimeout) << timeout;
  }
  EXPECT_FALSE(stdfs::exists(lock_file("free")));                // no attempt touched the file
  EXPECT_TRUE(stdfs::is_directory(home().settings().lock_dir));  // ensure_dirs ran
}

TEST_F(LockTest, SameThreadAskingAgainWaitsOutItsTimeout) {
  FileLock first = file_lock("again", 1.0);
  EXPECT_THROW(file_lock("again", 0.1), LockTimeout);
  EXPECT_TRUE(first.held());
  first.release();
  EXPECT_NO_THROW(file_lock("again", 0.1));
}

TEST_F(LockTest, UnsafeNamesAreRefusedBeforeAnyFileIsOpened) {
  for (const char* name : {"", ".hidden", "a/b", "..", "a..b", "a b", "../x", "x\n", "naïve"}) {
    EXPECT_THROW(file_lock(name, 1.0), InvalidArgument) << name;
  }
  EXPECT_TRUE(stdfs::is_empty(home().settings().lock_dir));
  for (const char* name : {"dispatch-legacy-migration", "job-20260301-ab12.x_y", "A9"}) {
    EXPECT_NO_THROW(file_lock(name, 1.0)) << name;
  }
}

TEST_F(LockTest, ALinkInPlaceOfTheLockFileOrItsDirectoryIsRefusedAtOnce) {
  home().settings().ensure_dirs();
  const stdfs::path target = home().root() / "victim";
  kestrova::testing::write_text(target, "keep");
  stdfs::create_symlink(target, lock_file("linked"));
  auto refusal = [](const std::string& name) {
    try {
      file_lock(name, 30);  // a wait would take the whole time-out
    } catch (const LockTimeout&) {
      return std::string("timed out");
    } catch (const OsError& e) {
      return std::string(e.what());
    }
    return std::string("taken");
  };
  std::string message = refusal("linked");
  EXPECT_NE(message.find("symbolic link"), std::string::npos) << message;
  EXPECT_NE(message.find(lock_file("linked").string()), std::string::npos) << message;
  EXPECT_EQ(fs::read_file(target), "keep");

  const stdfs::path dir_target = home().root() / "elsewhere";
  stdfs::create_directories(dir_target);
  stdfs::path locks = home().settings().lock_dir;
  stdfs::remove_all(locks);
  stdfs::create_symlink(dir_target, locks);
  message = refusal("state");
  EXPECT_NE(message.find("symbolic link"), std::string::npos) << message;
  EXPECT_TRUE(stdfs::is_empty(dir_target));
}

TEST_F(LockTest, AProgramStartedWhileTheLockIsHeldDoesNotKeepIt) {
  FileLock lock = file_lock("inherit", 1.0);
  Forked sleeper([] {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    return 127;
  });
  lock.release();
  // The sleeper is still alive; had it inherited the descriptor, its copy of
  // the open file description would still hold the lock.
  EXPECT_NO_THROW(file_lock("inherit", 0.5));
}

TEST_F(LockTest, AFailingScopeReleasesAndItsErrorReachesTheCaller) {
  EXPECT_THROW(with_file_lock("scope", 1.0, [] { throw RuntimeError("boom"); }), RuntimeError);
  EXPECT_NO_THROW(file_lock("scope", 0.1));
  EXPECT_EQ(with_file_lock("scope", 1.0, [] { return 7; }), 7);
}

TEST_F(LockTest, MutexesOfFinishedNamesAreForgotten) {
  for (int i = 0; i < 50; ++i) file_lock("job-" + std::to_string(i), 1.0);
  EXPECT_EQ(detail::thread_lock_table_size(), 0u);
}

TEST_F(LockTest, AMissingHomeIsCreatedByTheFirstAcquisition) {
  stdfs::remove_all(home().home());
  FileLock lock = file_lock("first", 1.0);
  EXPECT_TRUE(stdfs::exists(lock_file("first")));
}

}  // namespace
}  // namespace kestrova::storage
