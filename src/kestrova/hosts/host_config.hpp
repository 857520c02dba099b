// Reading and safely replacing the host CLIs' own configuration files (JSON
// and TOML), and the text-level TOML edits that keep comments and layout.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova/base/file_stamp.hpp"
#include "kestrova/base/json.hpp"

namespace kestrova::hosts {

namespace stdfs = std::filesystem;
using json::Json;

// What one read of a host file found.
struct ConfigText {
  // The text with every "\r\n" and lone "\r" turned into "\n", without a
  // UTF-8 byte-order mark; "" when no file is there; none when the read failed.
  std::optional<std::string> text;
  // The file begins with a UTF-8 byte-order mark, which a write keeps.
  bool bom = false;
  bool exists = false;               // a regular file is there (readable or not)
  std::optional<std::string> error;  // set exactly when an existing file could not be read
  std::string raw;                   // the file's exact bytes, for the backup and the re-check
  bool blocked = false;              // something that is not a regular file is in the way
  bool dangling = false;             // a symbolic link whose target does not exist
  stdfs::path target;                // where an edit goes: a symbolic link's target, else the path
  // The identity and kind of the file that was read, checked again just
  // before it is replaced: its stamp (device and inode), permission bits,
  // hard links.
  fs::FileStamp stamp;
  unsigned mode = 0600;
  nlink_t links = 0;
};

// Reads `path` following links. Nothing there (or not a regular file) reads as
// ("", false); a file that cannot be read, or whose bytes are not UTF-8, as
// (none, true, "Unable to read <path>: ...").
ConfigText read_config_text(const stdfs::path& path);

struct JsonObjectRead {
  std::optional<Json> data;                  // the object; a new empty one when no file is there
  std::optional<std::string> original_text;  // the text as read, when a file was parsed
  std::optional<std::string> error;          // the read or parse message
  ConfigText source;                         // the read behind it, for a later replace
  bool commented = false;  // read as JSONC, and the text has comments or trailing commas
};

// The text a writer edits: the file's own bytes (after a byte-order mark)
// when its only line breaks are "\n" and "\r\n", so every line keeps its
// end; else `read.text`.
std::string_view editable_text(const ConfigText& read);

// The file's own bytes after a byte-order mark.
std::string_view content_bytes(const ConfigText& read);

// `text` with the line ends of a file whose bytes were `raw`: when every line
// of `raw` ends in "\r\n", each lone "\n" of `text` becomes "\r\n"; else
// `text` unchanged.
std::string with_line_ends_of(std::string_view raw, std::string_view text);

// Reads `path` as one JSON object, strict JSON unless `jsonc` allows comments
// and trailing commas: "Invalid JSON at <path>: ..." or "Configuration at
// <path> is not an object" when it is not one.
JsonObjectRead read_json_object(const stdfs::path& path, bool jsonc = false);

// The member `key` of `object`; null when it is absent or `object` is no object.
const Json* json_member(const Json& object, std::string_view key);

// The pretty two-space JSON form in which host files are rewritten, with one
// final line feed.
std::string host_json_text(const Json& value);

struct TomlObject {
  std::optional<Json> parsed;  // the top-level table as an object
  std::optional<std::string> error;
};

// Parses `text` as TOML 1.0 (a key or table defined twice is refused):
// "Invalid TOML[ at <path>]: <description>". Dates and times become strings.
TomlObject parse_toml_object(std::string_view text, const std::optional<stdfs::path>& path = {});

// Saves `bytes` beside `path` as <stem>.<UTC stamp>.<6 hex><suffix>.bak,
// owner-only; returns the backup's path.
std::string write_backup(const stdfs::path& path, std::string_view bytes);

// Lines of a TOML text, each with its own line end, and the table found in them.
struct SectionBounds {
  std::vector<std::string> lines;
  std::size_t start = 0;  // the header line
  std::size_t end = 0;    // the next header line, or the number of lines
};

// Cuts `text` after every line break ("\n", "\r\n", "\r", \v, \f, \x1c-\x1e,
// U+0085, U+2028, U+2029); joining the pieces gives the text back.
std::vector<std::string> split_lines_keepends(std::string_view text);

// The first table whose header line, stripped, is exactly "[<section>]".
std::optional<SectionBounds> toml_section_bounds(std::string_view text, std::string_view section);

struct TomlEdit {
  std::string text;
  bool changed = false;
};

// Sets `key = <literal>` in table `section`: replaces the first one-line
// assignment of the key (keeping its indentation and a trailing comment),
// inserts it at the end of the table's body, or appends the table.
TomlEdit upsert_toml_value(std::string_view text, std::string_view section, std::string_view key,
                           std::string_view literal);
// `upsert_toml_value` with `value` between double quotes, unescaped.
TomlEdit upsert_toml_key(std::string_view text, std::string_view section, std::string_view key,
                         std::string_view value);

// Removes the first one-line assignment of `key` in table `section`, its
// whole line; the text unchanged when the table has none.
TomlEdit remove_toml_key(std::string_view text, std::string_view section, std::string_view key);

// Why `updated` may not be written: it does not parse, or `confirmed` of the
// parsed document says the edit did not have its effect; none when it may.
std::optional<std::string> unsafe_toml_edit(std::string_view updated, const stdfs::path& path,
                                            const std::function<bool(const Json&)>& confirmed);

// The end of a writer's run over a file read as `before` at `path`.
struct CommitOutcome {
  enum class Kind { written, dry_run, refused };
  Kind kind = Kind::refused;
  std::optional<std::string> backup;  // the copy of the earlier file, when one was replaced
  std::string error;                  // why nothing was written, or both texts were kept (refused)
};

// Writes `text` at `path` unless `dry_run`. Refuses, writing nothing, when
// something that is not a regular file is there, a symbolic link points at
// nothing, the file has other hard links, or the file no longer is the one
// first read (same inode, same bytes), checked again at the replace itself.
// `text` takes the line ends of a file whose lines all end in "\r\n"
// (`with_line_ends_of`) and the byte-order mark of a file that had one; a text equal to the file's
// bytes is not written again. Otherwise creates the parent directories, backs up what the user had
// before this run (once per run) and replaces the file, keeping its
// permission bits (owner-only for a new file). Failures to create, back up or write refuse this
// file only. When another writer's file is found at the swap and cannot be put back, nothing is
// deleted: the refusal names the file now holding each text.
CommitOutcome commit_host_file(const ConfigText& before, const stdfs::path& path,
                               std::string_view text, bool dry_run);

// Before a host's own command rewrites `path`: saves what the user had there,
// as `commit_host_file` would (the content from before the run, once per
// run); the backup's path, or none when there was nothing to save.
// Fails with OsError when the backup cannot be written.
std::optional<std::string> back_up_host_file(const stdfs::path& path);

// What a host file is, as seen before a host's own command rewrites it: a
// symbolic link (as written, and the file it leads to), a file beginning with
// a UTF-8 byte-order mark.
struct HostFileShape {
  stdfs::path path;
  std::optional<stdfs::path> link;
  stdfs::path target;
  bool bom = false;
};
HostFileShape host_file_shape(const stdfs::path& path);
// After a host's own command: where it replaced a link by a plain file (as
// gemini's `mcp add` does), the plain file's content goes into the link's
// target and the link is put back; a byte-order mark the command dropped (as
// Codex's and Claude Code's do) is put back. None when all is as it was or
// was put right; else why not, naming the files and the step.
std::optional<std::string> keep_host_file_shape(const HostFileShape& shape, const std::string& cli);

// Starts a run that may change several host files, some of them through the
// hosts' own commands: forgets the previous run and remembers what `paths`
// hold now. A later edit in this process backs up only that earlier content,
// once; a file that did not exist then gets no backup in this run.
void begin_host_file_run(const std::vector<stdfs::path>& paths);

// At the end of such a run: `keep_host_file_shape` for every file the run
// began with, each said of the host `cli_of` names for it; the files that
// could not be put right, with why.
std::vector<std::pair<stdfs::path, std::string>> keep_run_file_shapes(
    const std::function<std::string(const stdfs::path&)>& cli_of);

// For tests: forgets what `begin_host_file_run` and earlier writes of this
// process recorded.
void forget_run_state();

// For tests: steps into a host file's replace. `before_swap` runs with the
// target after the last look at it, just before the swap; a `swap_back_error`
// other than 0 makes the swap that would give another writer's file back fail
// with that errno. Empty and 0, as in every normal run, it does nothing.
struct ReplaceSeam {
  std::function<void(const stdfs::path&)> before_swap;
  int swap_back_error = 0;
};
void set_replace_seam(ReplaceSeam seam);

}  // namespace kestrova::hosts
