// Helpers for driving the hook programs: payload texts, runs of the real
// binary under its hook names, and in-process runs over a payload file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "kestrova/app/commands.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/hooks/runtime.hpp"
#include "support/binary.hpp"
#include "support/temp_home.hpp"

namespace kestrova::hooks::testing {

using json::Json;
using kestrova::testing::BinaryOptions;
using kestrova::testing::BinaryResult;
using kestrova::testing::EnvMap;
using kestrova::testing::run_binary;

// The payload text of `payload` (compact, non-ASCII kept).
inline std::string text_of(const Json& payload) {
  return json::dump(payload, json::jsonl());
}

// Runs the hook program `name` with `input` on standard input.
inline BinaryResult run_hook(const std::string& name, const std::string& input,
                             std::optional<EnvMap> env = std::nullopt,
                             std::optional<std::filesystem::path> cwd = std::nullopt) {
  BinaryOptions o;
  o.input = input;
  o.env = std::move(env);
  o.cwd = std::move(cwd);
  o.timeout = std::chrono::seconds(30);
  return run_binary(name, {}, o);
}

// A descriptor reading `bytes` from a file in `dir` (for in-process runs).
class PayloadFd {
 public:
  PayloadFd(const std::filesystem::path& dir, const std::string& bytes) {
    const auto path = kestrova::testing::write_text(dir / "payload.json", bytes);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~PayloadFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  PayloadFd(const PayloadFd&) = delete;
  PayloadFd& operator=(const PayloadFd&) = delete;
  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// The work budget of the runs of a HookHome, in the process and in the
// binary: these runs are about what a hook does, not how fast, and a sanitized
// hook on a busy machine takes many times a user's 2.5 s.
inline constexpr const char* kLongBudgetSeconds = "60";

// A temporary home that this process's own environment points at too (the
// hooks read the process environment), with the start-up wiring installed.
// Its runs have a long work budget; the hooks' own budget is tested through
// the binary outside this fixture (HookOutput).
class HookHome : public kestrova::testing::HomeTest {
 protected:
  HookHome() {
    (void)app::built_in();
    env_.set("KESTROVA_HOME", home().home().string());
    env_.set("HOME", home().user_home().string());
    env_.unset("KESTROVA_STANDALONE_MEMORY_MODE");
    env_.unset("PARLOWEN_STANDALONE_MEMORY_MODE");
    env_.set(kTestWorkBudgetEnv, kLongBudgetSeconds);
    home().set_env(kTestWorkBudgetEnv, kLongBudgetSeconds);
  }
  // One event run in this process by `run` (a hook's `run`), as the binary would
  // (each step keeps its own cap).
  Outcome in_process(Outcome (*run)(int, Deadline), const Json& payload) {
    PayloadFd fd(home().root(), text_of(payload));
    return run(fd.fd(), start_deadline());
  }
  kestrova::testing::ScopedEnv env_;
};

// What `write` sends to descriptor `fd` (1 or 2), captured through a file in `dir`.
template <class F>
std::string captured(int fd, const std::filesystem::path& dir, F&& write) {
  const std::filesystem::path file = dir / "captured.txt";
  int sink = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int saved = ::dup(fd);
  ::dup2(sink, fd);
  write();
  ::dup2(saved, fd);
  ::close(saved);
  ::close(sink);
  return kestrova::testing::read_text(file);
}

}  // namespace kestrova::hooks::testing
