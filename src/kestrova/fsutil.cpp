#include "kestrova/fsutil.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/kept_file.hpp"
#include "kestrova/base/text.hpp"

namespace kestrova::fsutil {

namespace {

void system_rename(const stdfs::path& src, const stdfs::path& dst) {
  if (std::rename(src.c_str(), dst.c_str()) != 0) throw_os_error(errno, src.string(), dst.string());
}

void plain_sleep(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

ReplaceOps default_replace_ops() {
  return ReplaceOps{system_rename, plain_sleep};
}

void replace_with_retry(const stdfs::path& src, const stdfs::path& dst) {
  static const ReplaceOps ops = default_replace_ops();
  replace_with_retry(src, dst, ops);
}

void replace_with_retry(const stdfs::path& src, const stdfs::path& dst, const ReplaceOps& ops) {
  double delay = kReplaceFirstDelay;
  for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
    try {
      ops.rename(src, dst);
      return;
    } catch (const PermissionDenied&) {
      // Another process holding the destination open refuses the rename only
      // for a moment; anything else is not worth waiting for.
      if (attempt == kReplaceAttempts - 1) throw;
    }
    ops.sleep(delay);
    delay = std::min(delay * 2, kReplaceMaxDelay);
  }
}

std::optional<std::string> read_state_file(const stdfs::path& path, std::uint64_t max_bytes,
                                           int flags) {
  std::optional<fs::KeptFile> kept;
  try {
    kept = fs::read_kept_file(path, max_bytes, flags | O_NOFOLLOW);
  } catch (const fs::UnusableFile& e) {
    if (e.code() != EFBIG) throw;
    throw OsError(text::repr(path.string()) + " holds more than " +
                      std::to_string(max_bytes >> 20) + " MiB, more than such a file may hold",
                  EFBIG);
  } catch (const OsError& e) {
    if (e.code() == ELOOP) fs::refuse_linked_file(path);
    throw;
  }
  if (!kept) return std::nullopt;
  return std::move(kept->bytes);
}

}  // namespace kestrova::fsutil
