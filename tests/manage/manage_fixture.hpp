// Running `kestrova` in-process with captured streams, and a home for it.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova/manage/manage.hpp"
#include "kestrova/memory/db.hpp"
#include "support/temp_home.hpp"

namespace kestrova::manage::testing {

namespace stdfs = std::filesystem;

struct Captured {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> prompts;  // what was asked, in order
};

// A terminal (when `tty`) that answers with `answers` in order, then end of input.
struct Console {
  bool tty = false;
  std::deque<std::string> answers;
};

inline Io capture_io(Captured& c, Console& console) {
  Io io;
  io.out = [&c](std::string_view s) { c.out += s; };
  io.err = [&c](std::string_view s) { c.err += s; };
  io.flush = [] {};
  io.stdin_is_tty = [&console] { return console.tty; };
  io.ask = [&c, &console](std::string_view prompt) -> std::optional<std::string> {
    c.prompts.emplace_back(prompt);
    if (console.answers.empty()) return std::nullopt;
    std::string a = console.answers.front();
    console.answers.pop_front();
    return a;
  };
  return io;
}

inline Captured run_main(const std::vector<std::string>& words, const Services& services = {},
                         Console console = {}) {
  Captured c;
  Io io = capture_io(c, console);
  c.status = run(words, io, services);
  return c;
}

inline std::ostream& operator<<(std::ostream& os, const Captured& c) {
  return os << "status " << c.status << "\n--- out\n" << c.out << "--- err\n" << c.err;
}

class ManageTest : public kestrova::testing::HomeTest {
 protected:
  ~ManageTest() override { memory::detail::close_local_db(); }
};

}  // namespace kestrova::manage::testing
