#include "kestrova/manage/io.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "kestrova/console.hpp"

namespace kestrova::manage {

Io console_io() {
  Io io;
  io.out = [](std::string_view s) { console::write_out(s); };
  io.err = [](std::string_view s) { console::write_err(s); };
  io.flush = [] { console::flush_out(); };
  io.stdin_is_tty = [] { return isatty(STDIN_FILENO) == 1; };
  io.ask = [](std::string_view prompt) -> std::optional<std::string> {
    console::write_out(prompt);
    console::flush_out();
    std::string line;
    if (!std::getline(std::cin, line)) {
      if (line.empty()) return std::nullopt;
    }
    return line;
  };
  return io;
}

}  // namespace kestrova::manage
