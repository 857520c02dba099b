// The read-only views of the queue: one job's state, and every job.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/bridge/remote.hpp"
#include "kestrova/bridge/remote_queue.hpp"
#include "kestrova/bridge/remote_queue_detail.hpp"
#include "kestrova/fsutil.hpp"

namespace kestrova::bridge {

namespace stdfs = std::filesystem;
using json::Json;
using namespace queue_detail;

namespace {

// ssh's own exit status for a connection or authentication failure.
constexpr int kSshFailed = 255;

constexpr const char* kNotAJobRecord =
    "the remote answered with something that is not a job record";

Json status_answer(const Json& record, const std::string& dir) {
  Json out = Json::object();
  const Json status = record.value("status", Json());
  out["state"] = status.is_string() && !status.get<std::string>().empty() ? status : Json(dir);
  out["job"] = record;
  return out;
}

Json listing_entry(const std::string& stem, const Json& record, const std::string& dir) {
  Json out = Json::object();
  out["job_id"] = stem;
  out["state"] = status_answer(record, dir)["state"];
  for (const auto& [k, v] : record.items()) out[k] = v;
  return out;
}

std::vector<Json> list_local(const RemoteQueue& q) {
  std::vector<Json> out;
  if (q.remote_root().empty()) return out;
  for (const char* state : {"pending", "claimed", "done"}) {
    stdfs::path dir = stdfs::path(q.remote_root()) / "queue" / state;
    struct Item {
      stdfs::path path;
      double mtime;
    };
    std::vector<Item> items;
    std::error_code ec;
    for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!text::ends_with(it->path().filename().string(), ".json")) continue;
      struct stat st;
      if (::stat(it->path().c_str(), &st) != 0) continue;
      items.push_back({it->path(), st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9});
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.mtime < b.mtime; });
    for (const Item& item : items) {
      std::optional<std::string> content;
      try {
        content = fsutil::read_state_file(item.path);
      } catch (const OsError&) {
        continue;
      }
      if (!content || !text::is_valid_utf8(*content)) continue;
      std::optional<Json> record = parse_object(*content);
      if (!record) continue;
      out.push_back(listing_entry(item.path.stem().string(), *record, state));
    }
  }
  return out;
}

std::vector<Json> list_ssh(const RemoteQueue& q) {
  std::string script = "for sub in pending claimed done; do for f in " +
                       text::shlex_quote(q.remote_path({"queue"})) +
                       "/$sub/*.json; do [ -f \"$f\" ] || continue; n=${f##*/}; printf "
                       "'\\036%s\\037%s\\037' \"$sub\" \"${n%.json}\"; cat -- \"$f\"; done; done";
  ProcessResult r;
  try {
    r = queue_script(script);
  } catch (const LockTimeout&) {
    throw RuntimeError("SSH to the remote timed out after 30 s");
  }
  if (r.returncode != 0) {
    throw RuntimeError(
        sanitize_error(r.stderr_text.empty() ? "SSH listing failed" : r.stderr_text));
  }
  std::vector<Json> out;
  bool framed = false;
  for (const std::string& piece : text::split(r.stdout_text, "\x1e")) {
    std::vector<std::string> parts = text::split(piece, "\x1f", 2);
    if (parts.size() < 3) continue;
    try {
      validate_job_id(parts[1]);
    } catch (const InvalidArgument&) {
      continue;
    }
    framed = true;
    std::optional<Json> record = parse_object(parts[2]);
    if (!record) continue;
    out.push_back(listing_entry(parts[1], *record, parts[0]));
  }
  // Output without a single job frame did not come from the listing script:
  // the remote failed, which an empty queue must not hide.
  if (!framed && !text::strip(r.stdout_text).empty()) {
    throw RuntimeError(
        sanitize_error(r.stderr_text.empty() ? "SSH listing failed" : r.stderr_text));
  }
  return out;
}

}  // namespace

std::optional<Json> RemoteQueue::get_status(const Json& job_id) const {
  std::string id = validate_job_id(job_id);
  for (const char* state : {"done", "claimed", "pending"}) {
    if (is_ssh()) {
      ProcessResult r =
          queue_script("cat -- " + text::shlex_quote(remote_path({"queue", state, id + ".json"})));
      // An unreachable remote is not an empty one.
      if (r.returncode == kSshFailed) {
        throw RuntimeError(sanitize_error(text::strip(r.stderr_text)));
      }
      if (r.returncode != 0) continue;
      std::optional<Json> record = parse_object(r.stdout_text);
      // A read that succeeded but gave no job record is the remote failing,
      // not a job that does not exist.
      if (!record) throw RuntimeError(kNotAJobRecord);
      return status_answer(*record, state);
    }
    if (root_.empty()) return std::nullopt;
    stdfs::path file = local_file(*this, state, id);
    if (!fs::is_real_file(file)) continue;
    std::optional<std::string> content;
    try {
      content = fsutil::read_state_file(file).value_or("");
    } catch (const OsError&) {
      return std::nullopt;
    }
    std::optional<Json> record =
        text::is_valid_utf8(*content) ? parse_object(*content) : std::nullopt;
    if (!record) return std::nullopt;
    return status_answer(*record, state);
  }
  return std::nullopt;
}

std::vector<Json> RemoteQueue::list_all_jobs() const {
  return is_ssh() ? list_ssh(*this) : list_local(*this);
}

}  // namespace kestrova::bridge
