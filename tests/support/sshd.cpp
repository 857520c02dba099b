#include "support/sshd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "kestrova/base/fs.hpp"
#include "kestrova/base/process.hpp"

namespace kestrova::testing {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";

int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

void keygen(const stdfs::path& key) {
  process::RunResult r =
      process::run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()}, {});
  if (r.exit_code != 0) throw std::runtime_error("ssh-keygen failed: " + r.err);
}

// Only the kit, no test framework: the benchmarks start this server too.
void write_text(const stdfs::path& path, const std::string& text, unsigned mode = 0600) {
  fs::atomic_write(path, text, {}, mode);
}

std::string read_text(const stdfs::path& path) {
  return fs::read_file(path);
}

void executable(const stdfs::path& path, const std::string& text) {
  write_text(path, text, 0755);
}

}  // namespace

std::string Sshd::unavailable_reason() {
  if (::access(kSshd, X_OK) != 0) return "no sshd here (install openssh-server)";
  if (::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) {
    return "sshd needs /run/sshd, which cannot be created here";
  }
  return {};
}

Sshd::Sshd(const stdfs::path& dir) : dir_(dir) {
  stdfs::create_directories(dir_ / "client");
  keygen(dir_ / "host_key");
  keygen(dir_ / "user_key");
  stdfs::copy_file(dir_ / "user_key.pub", dir_ / "authorized_keys");
  port_ = free_loopback_port();
  const std::string d = dir_.string();
  write_text(dir_ / "sshd_config",
             "ListenAddress 127.0.0.1:" + std::to_string(port_) + "\nHostKey " + d +
                 "/host_key\nPidFile " + d + "/sshd.pid\nAuthorizedKeysFile " + d +
                 "/authorized_keys\nStrictModes no\nPasswordAuthentication no\n"
                 "KbdInteractiveAuthentication no\nUsePAM no\nPermitRootLogin prohibit-password\n"
                 "Subsystem sftp /usr/lib/openssh/sftp-server\nMaxStartups 100:30:200\n"
                 "MaxSessions 100\nLogLevel ERROR\n");
  std::string host_pub = read_text(dir_ / "host_key.pub");
  write_text(dir_ / "known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " + host_pub);
  write_text(dir_ / "client" / "config",
             "Host " + host_ + "\n  HostName 127.0.0.1\n  Port " + std::to_string(port_) +
                 "\n  IdentityFile " + d + "/user_key\n  IdentitiesOnly yes\n" +
                 "  UserKnownHostsFile " + d + "/known_hosts\n  StrictHostKeyChecking yes\n" +
                 "  LogLevel ERROR\n");
  const std::string cfg = (dir_ / "client" / "config").string();
  executable(ssh_bin(), "#!/bin/sh\nexec /usr/bin/ssh -F '" + cfg + "' \"$@\"\n");
  executable(dir_ / "client" / "scp", "#!/bin/sh\nexec /usr/bin/scp -F '" + cfg + "' \"$@\"\n");

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    std::string conf = (dir_ / "sshd_config").string();
    std::string log = (dir_ / "sshd.log").string();
    FILE* out = std::freopen(log.c_str(), "a", stderr);
    (void)out;
    ::execl(kSshd, kSshd, "-f", conf.c_str(), "-D", "-e", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_ = pid;
  for (int i = 0; i < 500; ++i) {
    if (accepts(port_)) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("sshd ended at start: " + read_text(dir_ / "sshd.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  throw std::runtime_error("sshd did not start listening");
}

Sshd::~Sshd() {
  if (pid_ <= 0) return;
  // The listener and the per-connection servers share its process group.
  ::kill(-pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace kestrova::testing
