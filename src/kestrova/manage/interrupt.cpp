#include "kestrova/manage/interrupt.hpp"

#include <pthread.h>

namespace kestrova::manage {

InterruptWatcher::InterruptWatcher(std::function<void()> on_interrupt) {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  watcher_ = std::thread([this, on_interrupt = std::move(on_interrupt)] {
    int sig = 0;
    sigwait(&set_, &sig);
    if (!done_) on_interrupt();
  });
}

InterruptWatcher::~InterruptWatcher() {
  done_ = true;
  pthread_kill(watcher_.native_handle(), SIGINT);
  watcher_.join();
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace kestrova::manage
