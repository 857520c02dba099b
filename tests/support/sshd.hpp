// A real OpenSSH server on 127.0.0.1 for the remote-sync tests: generated host
// and user keys, key login only, and `ssh`/`scp` wrappers that reach it under
// a host alias without touching the developer's ~/.ssh.
#pragma once

#include <filesystem>
#include <string>

namespace kestrova::testing {

class Sshd {
 public:
  // Why no sshd can run on this machine (no /usr/sbin/sshd, or /run/sshd
  // cannot be made), or the empty text.
  static std::string unavailable_reason();

  // Starts `/usr/sbin/sshd -D -e` on a free loopback port with its keys and
  // configuration under `dir`, and waits until it accepts connections.
  explicit Sshd(const std::filesystem::path& dir);
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  // The host alias the client configuration maps to the server.
  const std::string& host() const noexcept { return host_; }
  // The `ssh` wrapper (its sibling `scp` exists too), for KESTROVA_SSH_BIN.
  std::filesystem::path ssh_bin() const { return dir_ / "client" / "ssh"; }
  int port() const noexcept { return port_; }

 private:
  std::filesystem::path dir_;
  std::string host_ = "kestrova-sshd";
  int port_ = 0;
  int pid_ = -1;
};

}  // namespace kestrova::testing

// Skips the current test, with the reason, when no sshd can run here.
#define KESTROVA_REQUIRE_SSHD()                                                         \
  do {                                                                                  \
    std::string kestrova_sshd_reason = ::kestrova::testing::Sshd::unavailable_reason(); \
    if (!kestrova_sshd_reason.empty()) GTEST_SKIP() << kestrova_sshd_reason;            \
  } while (0)
