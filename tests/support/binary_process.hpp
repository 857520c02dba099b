// A running kestrova (or other program) that a test talks to while it runs:
// write to its stdin, read its stdout line by line, then collect the rest.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/process.hpp"
#include "support/binary.hpp"

namespace kestrova::testing {

class TempDirectory;

// Started with the same names, environment and folder rules as run_binary. The
// process runs in its own process group; if it is still running when this
// object goes away, the whole group is killed and reaped.
class BinaryProcess {
 public:
  // Starts the built executable as `name`. `options.input`, when set, is written
  // at once; stdin stays open until close_input() or finish().
  static BinaryProcess start(std::string_view name, const std::vector<std::string>& args = {},
                             const BinaryOptions& options = {});
  // Starts `program` under the file name `name`, as run_as does.
  static BinaryProcess start_as(const stdfs::path& program, std::string_view name,
                                const std::vector<std::string>& args,
                                const BinaryOptions& options = {});

  BinaryProcess(BinaryProcess&&) noexcept;
  BinaryProcess& operator=(BinaryProcess&&) = delete;
  ~BinaryProcess();

  int pid() const noexcept { return child_.pid(); }

  // Writes `bytes` to stdin; false when the program no longer reads it.
  bool send(std::string_view bytes);
  void close_input();

  // The next line of stdout without its line feed; a last unterminated piece
  // when the output has ended; none when nothing complete came within `timeout`
  // or the output has ended.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Closes stdin, reads both outputs to their end and waits for the exit. At
  // `timeout` the process group is killed and the result says timed_out. `out`
  // holds all of stdout, including lines already returned by read_line.
  BinaryResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  BinaryProcess(process::Child child, std::unique_ptr<TempDirectory> alias_dir,
                std::string command);
  // Reads what is available until `deadline`; stops early once `stop()` holds.
  template <typename Stop>
  void pump(std::chrono::steady_clock::time_point deadline, Stop stop);
  void kill_and_reap() noexcept;

  process::Child child_;
  std::unique_ptr<TempDirectory> alias_dir_;
  std::string command_;
  std::string out_, err_;
  std::size_t line_pos_ = 0;
  bool out_open_ = true, err_open_ = true;
  bool reaped_ = false;
};

}  // namespace kestrova::testing
