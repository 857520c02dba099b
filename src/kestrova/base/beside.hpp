// Work run beside the caller on a thread kept for it: a server answers many
// calls that each read a few things at once, and a thread made and ended for
// every one of them costs more than the reads it runs.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace kestrova::beside {

namespace detail {
// Hands `job` to a thread that waits for work, or to a new one when none
// does. Throws std::system_error when no thread can be made.
void start(std::function<void()> job);
}  // namespace detail

// The outcome of work started by `run`. As with the future of std::async, a
// handle that still holds unfinished work waits for it when it goes, so that
// work never outlives what it reads.
template <class T>
class Handle {
 public:
  Handle() = default;
  explicit Handle(std::future<T> f) : future_(std::move(f)) {}
  Handle(Handle&&) noexcept = default;
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      if (future_.valid()) future_.wait();
      future_ = std::move(other.future_);
    }
    return *this;
  }
  ~Handle() {
    if (future_.valid()) future_.wait();
  }
  bool valid() const noexcept { return future_.valid(); }
  void wait() const { future_.wait(); }
  T get() { return future_.get(); }

 private:
  std::future<T> future_;
};

// Runs `work` on a kept thread, as std::async(std::launch::async, work) does
// on a new one: what it returns or throws comes out of the handle's get.
// Throws std::system_error when no thread can be had.
template <class F>
Handle<std::invoke_result_t<F>> run(F work) {
  using T = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(work));
  // A plain future until the work has a thread: one that never got one has
  // nothing to wait for.
  std::future<T> future = task->get_future();
  detail::start([task] { (*task)(); });
  return Handle<T>(std::move(future));
}

}  // namespace kestrova::beside
