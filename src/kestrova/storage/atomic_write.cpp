#include "kestrova/storage/atomic_write.hpp"

#include "kestrova/base/fs.hpp"
#include "kestrova/fsutil.hpp"

namespace kestrova::storage {

void atomic_private_write(const std::filesystem::path& path, std::string_view text, unsigned mode,
                          bool sync) {
  // The kit's write owns the temporary file's life; the retrying replace rides
  // out a target that another process holds open.
  fs::atomic_write(
      path, text,
      [](const std::filesystem::path& src, const std::filesystem::path& dst) {
        fsutil::replace_with_retry(src, dst);
      },
      mode, sync);
}

}  // namespace kestrova::storage
