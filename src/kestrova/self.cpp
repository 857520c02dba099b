#include "kestrova/self.hpp"

#include <elf.h>
#include <link.h>
#include <sys/stat.h>

#include <cstring>
#include <system_error>

namespace kestrova::self {

namespace {

struct ProcessState {
  std::vector<std::string> argv;
  std::optional<stdfs::path> executable;
};

ProcessState& state() {
  static ProcessState s;
  return s;
}

// The GNU build id note of the main program as loaded in memory, in hex;
// empty when it has none.
std::string linked_build_id() {
  std::string id;
  ::dl_iterate_phdr(
      [](struct dl_phdr_info* info, std::size_t, void* out) -> int {
        // The first object is the main program.
        auto& hex = *static_cast<std::string*>(out);
        for (int i = 0; i < info->dlpi_phnum && hex.empty(); ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_NOTE) continue;
          const char* at = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
          const char* end = at + ph.p_memsz;
          while (at + sizeof(ElfW(Nhdr)) <= end && hex.empty()) {
            ElfW(Nhdr) note;
            std::memcpy(&note, at, sizeof note);
            const char* name = at + sizeof note;
            const char* desc = name + ((note.n_namesz + 3) & ~3u);
            const char* next = desc + ((note.n_descsz + 3) & ~3u);
            if (next > end) break;
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
                std::memcmp(name, "GNU", 4) == 0) {
              static const char* digits = "0123456789abcdef";
              for (std::size_t k = 0; k < note.n_descsz; ++k) {
                const auto byte = static_cast<unsigned char>(desc[k]);
                hex += digits[byte >> 4];
                hex += digits[byte & 0xF];
              }
            }
            at = next;
          }
        }
        return 1;  // the main program only
      },
      &id);
  return id;
}

// The file the process runs from: /proc/self/exe names the running image
// even when another file has been installed at its path since.
std::string running_file_identity() {
  struct stat st {};
  if (::stat("/proc/self/exe", &st) != 0) return "unknown";
  return "file:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace

const std::vector<std::string>& argv() {
  return state().argv;
}

void set_argv(std::vector<std::string> args) {
  state().argv = std::move(args);
}

const stdfs::path& executable_path() {
  ProcessState& s = state();
  if (!s.executable) s.executable = reported_executable().value_or(stdfs::path());
  return *s.executable;
}

void set_executable_path(stdfs::path path) {
  state().executable = std::move(path);
}

std::optional<stdfs::path> reported_executable() {
  std::error_code ec;
  stdfs::path p = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

const std::string& build_identity() {
  static const std::string identity = [] {
    std::string id = linked_build_id();
    return id.empty() ? running_file_identity() : "build-id:" + id;
  }();
  return identity;
}

}  // namespace kestrova::self
