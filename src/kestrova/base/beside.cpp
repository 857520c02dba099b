#include "kestrova/base/beside.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kestrova::beside {

namespace {

// Threads that finished their work wait here for more. At most kKept wait at
// once; one past that ends. A forked child has none of its parent's threads,
// so it starts with a new, empty pool.
constexpr int kKept = 8;

struct Pool {
  std::mutex mu;
  std::condition_variable more;
  std::deque<std::function<void()>> jobs;
  int idle = 0;
  Pool* parents = nullptr;  // the pools a forked child left behind, kept
};

// Never destroyed: kept threads still wait on it while the process ends.
Pool*& current() {
  static Pool* pool = [] {
    ::pthread_atfork(nullptr, nullptr, [] {
      Pool* fresh = new Pool;
      fresh->parents = current();
      current() = fresh;
    });
    return new Pool;
  }();
  return pool;
}

void serve(Pool* p, std::function<void()> job) {
  for (;;) {
    job();
    job = nullptr;
    std::unique_lock hold(p->mu);
    if (p->idle >= kKept) return;
    ++p->idle;
    p->more.wait(hold, [p] { return !p->jobs.empty(); });
    job = std::move(p->jobs.front());
    p->jobs.pop_front();
  }
}

}  // namespace

void detail::start(std::function<void()> job) {
  Pool* p = current();
  {
    std::lock_guard hold(p->mu);
    if (p->idle > 0) {
      --p->idle;
      p->jobs.push_back(std::move(job));
      p->more.notify_one();
      return;
    }
  }
  std::thread(serve, p, std::move(job)).detach();
}

}  // namespace kestrova::beside
