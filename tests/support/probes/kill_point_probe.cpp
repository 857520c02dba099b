// Passes the kill point named by its first argument and says so: built once
// with the armed kill points of the test trees and once with the inert ones
// of a shipped build, so a test can show what each does with an armed point.
#include <cstdio>

#include "kestrova/base/kill_point.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  kestrova::kill_point::reached(argv[1]);
  std::puts("passed");
  return 0;
}
