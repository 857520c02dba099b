// Times whole runs of a command line: wall time (median and 90th percentile),
// the peak resident set size of the children and their CPU time (user and
// system, median), for `make bench`. The --tsv line is median, p90, peak RSS
// (KiB), exit status, runs and CPU median, tab-separated.
//
//   kestrova_wallclock [--runs N] [--warmup N] [--tsv] [--keep-stderr] [--stdin FILE]
//                      [--prepare COMMAND] [--beside program [args...] --]
//                      -- program [args...]
//
// Each run forks and execs the program with stdin and stdout on /dev/null
// (stderr too unless --keep-stderr); with --stdin, stdin is FILE, opened afresh
// for each run (a hook reads its payload there). With --prepare, `/bin/sh -c COMMAND`
// runs untimed before each run (putting back files a run changes). The status of the
// last run is reported; a failing command is timed all the same.
//
// With --beside, a second command line is timed in turn with the first, one
// run of each in every round (the one first in a round changing from round to
// round), and its figures come on a line of their own before the first's: a
// ratio of the two then compares runs taken in one machine state, which two
// measurements one after the other, with writeback or other work in between,
// do not. The second command gets stdin on /dev/null and no --prepare.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
  int runs = 20;
  int warmup = 3;
  bool tsv = false;
  bool keep_stderr = false;
  const char* stdin_file = nullptr;  // none: /dev/null
  const char* prepare = nullptr;     // none: nothing before a run
  std::vector<char*> argv;
  std::vector<char*> beside;  // empty: no second command
};

struct Sample {
  double millis = 0;
  long max_rss_kib = 0;
  int status = 0;         // exit code, or -N for signal N
  double cpu_millis = 0;  // user and system time of the child
};

[[noreturn]] void usage(const char* message) {
  std::fprintf(stderr,
               "kestrova_wallclock: %s\n"
               "usage: kestrova_wallclock [--runs N] [--warmup N] [--tsv] [--keep-stderr] "
               "[--stdin FILE] [--prepare COMMAND] [--beside program [args...] --] -- "
               "program [args...]\n",
               message);
  std::exit(2);
}

int parse_count(const char* text, int minimum) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < minimum || value > 1000000) usage("bad count");
  return static_cast<int>(value);
}

Options parse_options(int argc, char** argv) {
  Options options;
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    } else if (arg == "--runs" && i + 1 < argc) {
      options.runs = parse_count(argv[++i], 1);
    } else if (arg == "--warmup" && i + 1 < argc) {
      options.warmup = parse_count(argv[++i], 0);
    } else if (arg == "--tsv") {
      options.tsv = true;
    } else if (arg == "--keep-stderr") {
      options.keep_stderr = true;
    } else if (arg == "--stdin" && i + 1 < argc) {
      options.stdin_file = argv[++i];
    } else if (arg == "--prepare" && i + 1 < argc) {
      options.prepare = argv[++i];
    } else if (arg == "--beside") {
      for (++i; i < argc && std::string(argv[i]) != "--"; ++i) options.beside.push_back(argv[i]);
      if (i == argc || options.beside.empty()) usage("--beside needs a command ended by --");
      options.beside.push_back(nullptr);
    } else {
      usage(("unknown option " + arg).c_str());
    }
  }
  for (; i < argc; ++i) options.argv.push_back(argv[i]);
  if (options.argv.empty()) usage("no command given");
  options.argv.push_back(nullptr);
  return options;
}

// Runs the --prepare command to its end; a failing one ends the measurement.
void prepare(const Options& options) {
  if (options.prepare == nullptr) return;
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("kestrova_wallclock: fork");
    std::exit(1);
  }
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", options.prepare, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      std::perror("kestrova_wallclock: waitpid");
      std::exit(1);
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "kestrova_wallclock: the --prepare command failed\n");
    std::exit(1);
  }
}

// One timed run of `argv`, stdin on `stdin_file` (null: /dev/null).
Sample run_once(const Options& options, const std::vector<char*>& argv, const char* stdin_file) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("kestrova_wallclock: fork");
    std::exit(1);
  }
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      int in = stdin_file ? ::open(stdin_file, O_RDONLY) : null;
      ::dup2(in < 0 ? null : in, 0);
      ::dup2(null, 1);
      if (!options.keep_stderr) ::dup2(null, 2);
    }
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("kestrova_wallclock: wait4");
      std::exit(1);
    }
  }
  auto end = std::chrono::steady_clock::now();
  Sample sample;
  sample.millis = std::chrono::duration<double, std::milli>(end - start).count();
  sample.max_rss_kib = usage.ru_maxrss;  // KiB on Linux
  sample.cpu_millis = (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
  sample.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return sample;
}

// The value at fraction `q` of the sorted samples (nearest rank).
double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  if (q == 0.5 && values.size() % 2 == 0) {
    std::size_t mid = values.size() / 2;
    return (values[mid - 1] + values[mid]) / 2;
  }
  std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// The samples of one command line.
struct Figures {
  std::vector<double> millis, cpu_millis;
  long peak_rss = 0;
  int last_status = 0;
  void add(const Sample& s) {
    millis.push_back(s.millis);
    cpu_millis.push_back(s.cpu_millis);
    peak_rss = std::max(peak_rss, s.max_rss_kib);
    last_status = s.status;
  }
  void print(const Options& options) const {
    const double median = quantile(millis, 0.5), p90 = quantile(millis, 0.9);
    const double cpu = quantile(cpu_millis, 0.5);
    const int runs = static_cast<int>(millis.size());
    if (options.tsv) {
      std::printf("%.3f\t%.3f\t%ld\t%d\t%d\t%.3f\n", median, p90, peak_rss, last_status, runs, cpu);
    } else {
      std::printf(
          "median %.3f ms  p90 %.3f ms  peak RSS %ld KiB  exit %d  (%d runs)  CPU median %.3f ms\n",
          median, p90, peak_rss, last_status, runs, cpu);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  Figures main_figures, beside_figures;
  const auto round = [&](int n, bool timed) {
    const auto main_run = [&] {
      prepare(options);
      Sample s = run_once(options, options.argv, options.stdin_file);
      if (timed) main_figures.add(s);
    };
    const auto beside_run = [&] {
      if (options.beside.empty()) return;
      Sample s = run_once(options, options.beside, nullptr);
      if (timed) beside_figures.add(s);
    };
    if (n % 2 == 0) {
      beside_run();
      main_run();
    } else {
      main_run();
      beside_run();
    }
  };
  for (int i = 0; i < options.warmup; ++i) round(i, false);
  for (int i = 0; i < options.runs; ++i) round(i, true);
  if (!options.beside.empty()) beside_figures.print(options);
  main_figures.print(options);
  return 0;
}
