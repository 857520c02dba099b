// Ctrl+C for the long-running commands (the dashboard, the worker loop):
// taken on a watcher thread instead of in a signal handler, so what it
// triggers may lock, notify and wake a waiting thread.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace kestrova::manage {

// Blocks SIGINT on this thread (and the threads it starts) and turns it into
// a call of `on_interrupt` on a watcher thread; undone on destruction.
// Programs started meanwhile get an empty signal mask from the process kit.
class InterruptWatcher {
 public:
  explicit InterruptWatcher(std::function<void()> on_interrupt);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

 private:
  sigset_t set_;
  sigset_t previous_;
  std::atomic<bool> done_{false};
  std::thread watcher_;
};

}  // namespace kestrova::manage
