#include "kestrova/storage/jsonl.hpp"

#include "kestrova/base/fs.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/config.hpp"

namespace kestrova::storage {

std::string utc_now() {
  return time::now_iso();
}

std::string jsonl_line(const json::Json& record) {
  return json::dump(record, json::jsonl());
}

void append_jsonl(const std::filesystem::path& path, const json::Json& record) {
  fs::Fd fd = append_jsonl_unsynced(path, record);
  fs::sync_and_close(fd);
}

fs::Fd append_jsonl_unsynced(const std::filesystem::path& path, const json::Json& record) {
  config::settings().ensure_dirs();
  std::string line = jsonl_line(record);  // fails here, before the file is opened
  line.push_back('\n');
  return fs::append_unsynced(path, line, /*repair_torn_line=*/true);
}

}  // namespace kestrova::storage
