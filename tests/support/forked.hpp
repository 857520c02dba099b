// Real child processes for the race tests: fork, run a body, report by status.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrova::testing {

// A forked child running `body`; its exit status is the body's result (1 when
// it throws). The child never returns into the test framework.
class Forked {
 public:
  explicit Forked(const std::function<int()>& body) {
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int code = 1;
      try {
        code = body();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child failed: %s\n", e.what());
      }
      std::fflush(nullptr);
      ::_exit(code);
    }
  }
  Forked(const Forked&) = delete;
  Forked& operator=(const Forked&) = delete;
  ~Forked() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  pid_t pid() const noexcept { return pid_; }

  // Waits for the child; its exit code, or -N when signal N ended it.
  int wait() {
    if (reaped_) return status_;
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0) {
    }
    reaped_ = true;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// A one-way signal between processes: `notify()` in one, `await()` in another.
class Signal {
 public:
  Signal() {
    if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Signal() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void notify() const {
    char c = 1;
    (void)!::write(fds_[1], &c, 1);
  }
  bool await() const {
    char c = 0;
    return ::read(fds_[0], &c, 1) == 1;
  }

 private:
  int fds_[2];
};

// Runs `count` children of `body(index)` at once and returns their statuses.
inline std::vector<int> run_all(int count, const std::function<int(int)>& body) {
  std::vector<std::unique_ptr<Forked>> children;
  for (int i = 0; i < count; ++i) {
    children.push_back(std::make_unique<Forked>([&body, i] { return body(i); }));
  }
  std::vector<int> statuses;
  for (auto& c : children) statuses.push_back(c->wait());
  return statuses;
}

}  // namespace kestrova::testing
