#include "kestrova/coordination/codex_transcript.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/json.hpp"

namespace kestrova::coordination {

namespace {

using json::Json;

// The last `limit` bytes of the regular file `path`, or none. Opened without
// blocking, so a FIFO or device named by a payload cannot stall the hook.
std::optional<std::string> tail_of(const stdfs::path& path, std::size_t limit) {
  try {
    std::optional<fs::Fd> fd = fs::open_regular_if_exists(path, O_RDONLY);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::nullopt;
    const auto size = static_cast<std::size_t>(st.st_size);
    const std::size_t start = size > limit ? size - limit : 0;
    std::string out(size - start, '\0');
    out.resize(fs::read_at(fd->get(), out.data(), out.size(), start));
    return out;
  } catch (const OsError&) {
    return std::nullopt;
  }
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The status of the line's shell item when it is the completion of `call_id`
// running `command`.
std::optional<std::int64_t> completion_status(std::string_view line, const std::string& call_id,
                                              const std::string& command) {
  const std::optional<Json> event = json::try_parse(line);
  if (!event) return std::nullopt;
  const Json* payload = member(*event, "payload");
  const Json* type = payload ? member(*payload, "type") : nullptr;
  const Json* item = payload ? member(*payload, "item") : nullptr;
  if (!type || *type != "item_completed" || !item) return std::nullopt;
  const Json* kind = member(*item, "type");
  const Json* id = member(*item, "id");
  const Json* argv = member(*item, "command");
  const Json* status = member(*item, "exit_code");
  if (!kind || *kind != "CommandExecution" || !id || *id != call_id) return std::nullopt;
  // The status must belong to this very command: the shell's last argument.
  if (!argv || !argv->is_array() || argv->empty() || argv->back() != command) return std::nullopt;
  if (!status || !status->is_number_integer()) return std::nullopt;
  return status->get<std::int64_t>();
}

}  // namespace

std::optional<std::int64_t> codex_shell_exit_code(const stdfs::path& transcript,
                                                  const std::string& call_id,
                                                  const std::string& command) {
  if (call_id.empty() || !transcript.is_absolute()) return std::nullopt;
  const std::optional<std::string> tail = tail_of(transcript, kTranscriptTailBytes);
  if (!tail) return std::nullopt;
  const std::string needle = json::dump(Json(call_id), json::compact());
  std::string_view rest(*tail);
  // Newest first: the completion was written just before the hook ran.
  while (!rest.empty()) {
    const std::size_t cut = rest.rfind('\n', rest.size() - 1);
    const std::size_t begin = cut == std::string_view::npos ? 0 : cut + 1;
    const std::string_view line = rest.substr(begin);
    if (line.find(needle) != std::string_view::npos)
      if (const auto status = completion_status(line, call_id, command)) return status;
    if (cut == std::string_view::npos) break;
    rest = rest.substr(0, cut);
  }
  return std::nullopt;
}

}  // namespace kestrova::coordination
