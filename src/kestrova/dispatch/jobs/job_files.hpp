// Reading a job's own files: every open stays inside the job's folder (a
// link in place of the folder or of one of its files is refused, never
// followed), and every read has the bound of its file's kind, so one huge or
// planted file costs nothing and says why it cannot be used.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "kestrova/base/file_stamp.hpp"
#include "kestrova/base/json.hpp"

namespace kestrova::dispatch {

namespace stdfs = std::filesystem;

// The most a job's meta.json may hold: twice the longest request line the
// server takes, since a record keeps its prompt twice.
inline constexpr std::uint64_t kMaxJobRecordBytes = std::uint64_t{128} << 20;
// The most a job's result.md may hold: the output one run keeps (8 MiB, its
// bad bytes made three-byte replacement characters) with its diagnostic,
// and room to spare.
inline constexpr std::uint64_t kMaxJobResultBytes = std::uint64_t{64} << 20;
// How much of result.md the failure reason of a listing looks at: the
// agent's own first lines.
inline constexpr std::uint64_t kJobResultHeadBytes = 64 << 10;

// A job's meta.json as read.
struct RecordFile {
  // Something stands where the record belongs (an unusable folder counts):
  // a job folder without one is a job still being created.
  bool present = false;
  // The parsed object; none when nothing usable is there.
  std::optional<json::Json> record;
  // The stamp of the open file taken before its bytes were read; none when
  // no file could be opened.
  std::optional<fs::FileStamp> stamp;
  // Why a present record is not one, in words a person can act on ("meta.json
  // holds more than 128 MiB, ..."); empty when `record` is set.
  std::string problem;
};

// Reads the record of the job folder `dir` (a name inside the open jobs root
// `root`, or a path with `root` AT_FDCWD; `shown` names the folder in
// messages). Never fails: every defect is told in `problem`.
RecordFile read_record_at(int root, const char* dir, const stdfs::path& shown);

// `read_record_at` for the job `job_id` of this dispatch home; not present
// for an id that is no job id.
RecordFile read_job_record(const std::string& job_id);

// "No such job: <job_id>"; for a record that is there but cannot be used (a
// linked folder, a record too large, ...), what is wrong with it and the step:
// move or remove its folder.
std::string no_such_job(const std::string& job_id);

// The text of the job's result.md; none when there is none or it is no
// regular file. Fails with InvalidArgument naming the job when a link stands
// there or the file holds more than kMaxJobResultBytes.
std::optional<std::string> read_job_result(const std::string& job_id);

// The first `max_bytes` bytes of the job's result.md, read inside its folder;
// none when the file is missing or cannot be read (a link included).
std::optional<std::string> read_job_result_head(const std::string& job_id,
                                                std::uint64_t max_bytes = kJobResultHeadBytes);

}  // namespace kestrova::dispatch
