// The floor of a job listing, for `make bench`: the least any listing that
// sees every change must do. It reads the files to stamp from a names file,
// stamps each on eight threads started as soon as the names are read, reads
// the listing's answer meanwhile, and writes the answer once every stamp is
// taken. Where the jobs folder changed after the names file was written (jobs
// started meanwhile), it also reads the folder, from its start on a thread of
// its own, and stamps the records of the folders the names file lacks: new
// job folders show nowhere else, so no listing that sees them can do without
// that read. A listing row reads as a ratio to this one over the same
// folders.
//
//   kestrova_listing_floor <jobs folder> <names file> <answer file>
//
// The names file holds one path below the jobs folder per line
// (`<job id>/meta.json`, and `<job id>/result.md` where a listing stamps it),
// the records in the order the folder lists their folders.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <latch>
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

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The job folder of a names file's line, or empty for a line of another file.
std::string_view record_folder(std::string_view path) {
  constexpr std::string_view kRecord = "/meta.json";
  if (path.size() <= kRecord.size() || path.substr(path.size() - kRecord.size()) != kRecord) {
    return {};
  }
  return path.substr(0, path.size() - kRecord.size());
}

// The folders the jobs folder lists, read whole.
std::vector<std::string> read_folders(int jobs) {
  std::vector<std::string> out;
  const int dir = ::openat(jobs, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return out;
  alignas(8) char buffer[1 << 15];
  for (long n; (n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer)) > 0;) {
    for (long offset = 0; offset < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == ".." || (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)) {
        continue;
      }
      out.emplace_back(name);
    }
  }
  ::close(dir);
  return out;
}

// Stamps the record of every folder listed that the names file lacks. The
// names file lists the folders in the order the folder gives them, so one
// walk in step finds what is new; a few folders gone since are passed over
// by a short look ahead.
void stamp_new_folders(int jobs, const std::vector<std::string>& listed,
                       const std::vector<std::string>& paths) {
  constexpr std::size_t kLookAhead = 8;
  std::vector<std::string_view> known;
  known.reserve(paths.size());
  for (const std::string& path : paths) {
    if (const std::string_view folder = record_folder(path); !folder.empty())
      known.push_back(folder);
  }
  std::size_t at = 0;
  std::string record;
  struct stat stamp {};
  for (const std::string& name : listed) {
    bool found = false;
    for (std::size_t ahead = at; ahead < known.size() && ahead < at + kLookAhead; ++ahead) {
      if (known[ahead] == name) {
        at = ahead + 1;
        found = true;
        break;
      }
    }
    if (found) continue;
    record.assign(name).append("/meta.json");
    ::fstatat(jobs, record.c_str(), &stamp, 0);
  }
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
  struct stat folder {};
  struct stat names_file {};
  const bool folder_changed = ::fstat(jobs, &folder) == 0 && ::stat(argv[2], &names_file) == 0 &&
                              later(folder.st_mtim, names_file.st_mtim);
  // The folder is read from the start, beside everything else: it is the
  // longest single read there is.
  std::latch names_read(1);
  std::vector<std::string> paths;
  std::thread reader;
  if (folder_changed) {
    reader = std::thread([&] {
      const std::vector<std::string> listed = read_folders(jobs);
      names_read.wait();
      stamp_new_folders(jobs, listed, paths);
    });
  }
  const std::string names = read_all(argv[2]);
  for (std::size_t at = 0; at < names.size();) {
    std::size_t end = names.find('\n', at);
    if (end == std::string::npos) end = names.size();
    if (end > at) paths.emplace_back(names, at, end - at);
    at = end + 1;
  }
  names_read.count_down();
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
  if (reader.joinable()) reader.join();
  for (std::size_t done = 0; done < answer.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, answer.data() + done, answer.size() - done);
    if (n <= 0) return 1;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}
