// Starts the tests' loopback sshd for the remote queue figures of `make bench`
// and keeps it until standard input closes.
//
//   kestrova_bench_sshd DIR
//
// Prints one line: "ready<TAB>host alias<TAB>ssh wrapper", or
// "unavailable<TAB>reason" (then exits 3) when no sshd can run here.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "support/sshd.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kestrova_bench_sshd DIR\n";
    return 2;
  }
  std::string reason = kestrova::testing::Sshd::unavailable_reason();
  if (!reason.empty()) {
    std::cout << "unavailable\t" << reason << std::endl;
    return 3;
  }
  // An interrupt or a hang-up ends the wait below (the read is not restarted),
  // so the server is still stopped.
  struct sigaction quit = {};
  quit.sa_handler = [](int) {};
  sigemptyset(&quit.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &quit, nullptr);
  try {
    kestrova::testing::Sshd sshd(argv[1]);
    std::cout << "ready\t" << sshd.host() << "\t" << sshd.ssh_bin().string() << std::endl;
    while (std::getchar() != EOF) {
    }
  } catch (const std::exception& e) {
    std::cout << "unavailable\t" << e.what() << std::endl;
    return 3;
  }
  return 0;
}
