// The floor of a job listing, for `make bench`: the least any listing that
// sees every change must do. It reads the files to stamp from a names file,
// stamps each on eight threads started as soon as the names are read, reads
// the listing's answer meanwhile, and writes the answer once every stamp is
// taken. A listing row reads as a ratio to this one over the same folders.
//
//   kestrova_listing_floor <jobs folder> <names file> <answer file>
//
// The names file holds one path below the jobs folder per line
// (`<job id>/meta.json`, and `<job id>/result.md` where a listing stamps it).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kThreads = 8;

std::string read_all(const char* path) {
  std::string out;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path);
    std::exit(2);
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[1 << 16];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: kestrova_listing_floor <jobs folder> <names file> <answer file>\n");
    return 2;
  }
  const int jobs = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (jobs < 0) {
    std::perror(argv[1]);
    return 2;
  }
  const std::string names = read_all(argv[2]);
  std::vector<std::string> paths;
  for (std::size_t at = 0; at < names.size();) {
    std::size_t end = names.find('\n', at);
    if (end == std::string::npos) end = names.size();
    if (end > at) paths.emplace_back(names, at, end - at);
    at = end + 1;
  }
  std::vector<struct stat> stamps(paths.size());
  std::vector<std::thread> threads;
  const std::size_t per = (paths.size() + kThreads - 1) / kThreads;
  for (unsigned t = 0; t < kThreads; ++t) {
    const std::size_t from = std::min(paths.size(), t * per);
    const std::size_t to = std::min(paths.size(), from + per);
    threads.emplace_back([&, from, to] {
      for (std::size_t i = from; i < to; ++i) ::fstatat(jobs, paths[i].c_str(), &stamps[i], 0);
    });
  }
  const std::string answer = read_all(argv[3]);
  for (std::thread& thread : threads) thread.join();
  for (std::size_t done = 0; done < answer.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, answer.data() + done, answer.size() - done);
    if (n <= 0) return 1;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}
