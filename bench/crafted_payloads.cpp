// Prints the members of a JSON object for the crafted-key figures of `make
// bench`: keys crafted to share one value of libstdc++'s unseeded std::hash
// (what JSON objects once hashed with), or plain keys of the same length.
//
//   kestrova_crafted_payloads crafted|plain COUNT
//
// The members ("<key>": 0, joined by ", ") go to standard output, without the
// object's braces, so a script can put them inside any payload.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "support/crafted_keys.hpp"

int main(int argc, char** argv) {
  const std::string_view kind = argc == 3 ? argv[1] : "";
  if (kind != "crafted" && kind != "plain") {
    std::cerr << "usage: kestrova_crafted_payloads crafted|plain COUNT\n";
    return 2;
  }
  const std::size_t count = std::stoul(argv[2]);
  const auto keys = kind == "crafted" ? kestrova::testing::keys_colliding_in_std_hash(count)
                                      : kestrova::testing::plain_keys(count);
  std::cout << kestrova::testing::members_text(keys);
  return std::cout.good() ? 0 : 1;
}
