#include "kestrova/hosts/host_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/file_stamp.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/kept_file.hpp"
#include "kestrova/base/regex.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/hosts/jsonc.hpp"
#include "kestrova/hosts/toml_paths.hpp"

namespace kestrova::hosts {

namespace {

ReplaceSeam& replace_seam() {
  static ReplaceSeam seam;
  return seam;
}

std::string unable_to_read(const stdfs::path& path, const std::string& reason) {
  return "Unable to read " + path.string() + ": " + reason;
}

std::string os_message(int err, const stdfs::path& path) {
  return os_error_text(err, path.string());
}

// A host file is a configuration file: one past this (a 6.8 MB
// ~/.claude.json with long histories is well inside it) is refused before a
// byte of it is read, so a huge or sparse file costs neither time nor memory.
constexpr std::uint64_t kMaxHostFileBytes = std::uint64_t{64} << 20;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

const char* const kTooLarge =
    "it holds more than 64 MiB, more than a configuration file holds, so Kestrova does not read "
    "it; make it smaller or move it away, then run kestrova setup";

// The bytes of the regular file at `path` within the bound (none when it is
// missing), `st` filled from the descriptor they were read through. Fails
// with an OsError of code EFBIG naming the file when it is too large.
std::optional<std::string> read_host_bytes(const stdfs::path& path, struct stat& st) {
  std::optional<fs::Fd> fd = fs::open_regular_if_exists(path, O_RDONLY);
  if (!fd) return std::nullopt;
  if (::fstat(fd->get(), &st) != 0) throw OsError(os_message(errno, path), errno);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxHostFileBytes)
    throw OsError(unable_to_read(path, kTooLarge), EFBIG);
  try {
    return std::move(fs::read_kept_fd(fd->get(), kMaxHostFileBytes, path).bytes);
  } catch (const fs::UnusableFile& e) {
    if (e.code() != EFBIG) throw;
    throw OsError(unable_to_read(path, kTooLarge), EFBIG);
  }
}

std::optional<std::string> read_host_bytes(const stdfs::path& path) {
  struct stat st {};
  return read_host_bytes(path, st);
}

// The file a write goes to: a link is followed so that it stays a link.
stdfs::path edit_target(const stdfs::path& path) {
  if (!fs::is_symlink(path)) return path;
  std::error_code ec;
  stdfs::path target = stdfs::weakly_canonical(path, ec);
  return ec ? path : target;
}

Json toml_to_json(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    Json out = Json::object();
    for (const auto& [key, value] : *table) out[std::string(key.str())] = toml_to_json(value);
    return out;
  }
  if (const auto* array = node.as_array()) {
    Json out = Json::array();
    for (const auto& item : *array) out.push_back(toml_to_json(item));
    return out;
  }
  if (const auto* s = node.as_string()) return s->get();
  if (const auto* i = node.as_integer()) return i->get();
  if (const auto* f = node.as_floating_point()) return f->get();
  if (const auto* b = node.as_boolean()) return b->get();
  std::ostringstream text;
  if (const auto* d = node.as_date()) text << d->get();
  if (const auto* t = node.as_time()) text << t->get();
  if (const auto* dt = node.as_date_time()) text << dt->get();
  return text.str();
}

bool is_line_break_at(std::string_view s, std::size_t i, std::size_t& width) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) {
    width = 1;
    return true;
  }
  if (c == '\r') {
    width = (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    return true;
  }
  if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
    width = 2;
    return true;
  }
  if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) == 0xa8 ||
       static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
    width = 3;
    return true;
  }
  return false;
}

// The line's own end: "\r\n", "\n" or, for a last line without one, "".
std::string_view line_end_of(std::string_view line) {
  if (text::ends_with(line, "\r\n")) return "\r\n";
  if (text::ends_with(line, "\n")) return "\n";
  return "";
}

// Where a trailing "# comment" starts in the value part of a one-line
// assignment (quoted strings respected), with the blanks before it; npos when
// there is none or a multi-line string opens on the line.
std::size_t trailing_comment_start(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size()) {
    const char c = value[i];
    if (c == '#') {
      std::size_t begin = i;
      while (begin > 0 && (value[begin - 1] == ' ' || value[begin - 1] == '\t')) --begin;
      return begin;
    }
    if (c == '"' || c == '\'') {
      const bool basic = c == '"';
      if (value.substr(i, 3) == (basic ? "\"\"\"" : "'''")) {
        const std::size_t close = value.find(basic ? "\"\"\"" : "'''", i + 3);
        if (close == std::string_view::npos) return std::string_view::npos;
        i = close + 3;
        continue;
      }
      ++i;
      while (i < value.size() && value[i] != c) {
        if (basic && value[i] == '\\') ++i;
        ++i;
      }
      ++i;
      continue;
    }
    ++i;
  }
  return std::string_view::npos;
}

// The comment part of `line` (without its line end) after the "=", or "".
std::string kept_comment(std::string_view line) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return "";
  std::string_view value = line.substr(eq + 1);
  value = value.substr(0, value.size() - line_end_of(value).size());
  const std::size_t at = trailing_comment_start(value);
  return at == std::string_view::npos ? "" : std::string(value.substr(at));
}

}  // namespace

void set_replace_seam(ReplaceSeam seam) {
  replace_seam() = std::move(seam);
}

namespace {

// " (line L, column C)" of the byte the UTF-8 description names ("in
// position N"), counted in bytes from 1; "" when it names none.
std::string where_in(std::string_view bytes) {
  const auto m = regex::cached(R"(in position (\d+))").search(text::utf8_error_description(bytes));
  if (!m) return "";
  const std::size_t at = std::stoul(m->str(1));
  if (at > bytes.size()) return "";
  const std::string_view before = bytes.substr(0, at);
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last = before.rfind('\n');
  const std::size_t column = last == std::string_view::npos ? at + 1 : at - last;
  return " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
}

}  // namespace

ConfigText read_config_text(const stdfs::path& path) {
  ConfigText out;
  out.target = edit_target(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) {
      out.text = "";
      out.dangling = err != ENOTDIR && fs::is_symlink(path);
      return out;
    }
    out.exists = true;
    out.error = unable_to_read(path, os_message(err, path));
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.text = "";
    out.blocked = true;
    return out;
  }
  out.exists = true;
  try {
    // The status comes from the descriptor the bytes were read through, so
    // the identity checked before the replace is that of these very bytes.
    std::optional<std::string> bytes = read_host_bytes(path, st);
    if (!bytes) {  // gone between the test and the read
      out.exists = false;
      out.text = "";
      return out;
    }
    out.raw = std::move(*bytes);
  } catch (const OsError& e) {
    out.error = e.code() == EFBIG ? std::string(e.what()) : unable_to_read(path, e.what());
    return out;
  }
  out.stamp = fs::stamp_of(st);
  out.mode = static_cast<unsigned>(st.st_mode & 07777);
  out.links = st.st_nlink;
  if (!text::is_valid_utf8(out.raw)) {
    out.error = unable_to_read(path, text::utf8_error_description(out.raw) + where_in(out.raw) +
                                         "; the file is not valid UTF-8");
    return out;
  }
  // A byte-order mark is kept apart: the hosts that accept one read the text
  // after it, and a write puts it back.
  out.bom = text::starts_with(out.raw, kUtf8Bom);
  out.text = text::universal_newlines(std::string_view(out.raw).substr(out.bom ? 3 : 0));
  return out;
}

namespace {

bool has_lone_cr(std::string_view s) {
  for (std::size_t i = s.find('\r'); i != std::string_view::npos; i = s.find('\r', i + 1))
    if (i + 1 >= s.size() || s[i + 1] != '\n') return true;
  return false;
}

// Whether `s` has line ends and every one of them is "\r\n".
bool all_crlf(std::string_view s) {
  bool any = false;
  for (std::size_t i = s.find('\n'); i != std::string_view::npos; i = s.find('\n', i + 1)) {
    if (i == 0 || s[i - 1] != '\r') return false;
    any = true;
  }
  return any && !has_lone_cr(s);
}

}  // namespace

std::string_view content_bytes(const ConfigText& read) {
  return std::string_view(read.raw).substr(read.bom ? 3 : 0);
}

std::string_view editable_text(const ConfigText& read) {
  if (!read.exists || !read.text) return read.text ? std::string_view(*read.text) : "";
  // A lone "\r" is a line end only universal newlines know: such a file is
  // edited in the form it was read in.
  return has_lone_cr(read.raw) ? std::string_view(*read.text) : content_bytes(read);
}

std::string with_line_ends_of(std::string_view raw, std::string_view text) {
  if (!all_crlf(raw)) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

JsonObjectRead read_json_object(const stdfs::path& path, bool jsonc) {
  JsonObjectRead out;
  out.source = read_config_text(path);
  if (out.source.error) {
    out.error = out.source.error;
    return out;
  }
  if (!out.source.exists) {
    out.data = Json::object();
    return out;
  }
  Json value;
  try {
    value = jsonc ? parse_jsonc(*out.source.text) : json::parse(*out.source.text);
  } catch (const InvalidArgument& e) {
    out.error = "Invalid JSON at " + path.string() + ": " + e.what();
    return out;
  }
  out.commented = jsonc && has_jsonc_syntax(*out.source.text);
  if (!value.is_object()) {
    out.error = "Configuration at " + path.string() + " is not an object";
    return out;
  }
  out.data = std::move(value);
  out.original_text = out.source.text;
  return out;
}

const Json* json_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

std::string host_json_text(const Json& value) {
  return json::dump(value, json::pretty(2)) + "\n";
}

TomlObject parse_toml_object(std::string_view text, const std::optional<stdfs::path>& path) {
  const std::string location = path ? " at " + path->string() : "";
  // toml++ skips a byte-order mark; TOML itself has no place for one.
  if (text::starts_with(text, "\xEF\xBB\xBF"))
    return {std::nullopt, "Invalid TOML" + location + ": Invalid statement (at line 1, column 1)"};
  try {
    toml::table table = toml::parse(text);
    return {toml_to_json(table), std::nullopt};
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return {std::nullopt, "Invalid TOML" + location + ": " + std::string(e.description()) +
                              " (at line " + std::to_string(where.line) + ", column " +
                              std::to_string(where.column) + ")"};
  }
}

std::string write_backup(const stdfs::path& path, std::string_view bytes) {
  const std::string name = path.filename().string();
  std::string stem = name;
  std::string suffix;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    suffix = name.substr(dot);
  }
  const std::string stamp = time::format_utc(time::now(), "%Y%m%d-%H%M%S");
  const stdfs::path backup =
      path.parent_path() / (stem + "." + stamp + "." + ids::random_hex(6) + suffix + ".bak");
  fs::atomic_write(backup, bytes);
  return backup.string();
}

std::vector<std::string> split_lines_keepends(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t width = 0;
    if (is_line_break_at(text, i, width)) {
      lines.emplace_back(text.substr(begin, i + width - begin));
      i += width;
      begin = i;
    } else {
      ++i;
    }
  }
  if (begin < text.size()) lines.emplace_back(text.substr(begin));
  return lines;
}

std::optional<SectionBounds> toml_section_bounds(std::string_view text, std::string_view section) {
  SectionBounds out;
  out.lines = split_lines_keepends(text);
  const std::string header = "[" + std::string(section) + "]";
  std::optional<std::size_t> start;
  for (std::size_t i = 0; i < out.lines.size(); ++i) {
    if (text::strip(out.lines[i]) == header) {
      start = i;
      break;
    }
  }
  if (!start) return std::nullopt;
  out.start = *start;
  out.end = out.lines.size();
  const regex::Regex& header_line = regex::cached(R"(^\s*\[\[?[^\]]+\]?\]\s*(?:#.*)?$)");
  for (std::size_t i = out.start + 1; i < out.lines.size(); ++i) {
    if (header_line.search(out.lines[i])) {
      out.end = i;
      break;
    }
  }
  return out;
}

TomlEdit upsert_toml_value(std::string_view text, std::string_view section, std::string_view key,
                           std::string_view literal) {
  const std::string assignment = std::string(key) + " = " + std::string(literal);
  std::optional<SectionBounds> bounds = toml_section_bounds(text, section);
  if (!bounds) {
    // A table the user wrote by dotted keys or inline is edited in that form:
    // a [section] header beside it would define it twice.
    if (std::optional<TomlKeyPath> path =
            split_toml_key(std::string(section) + "." + std::string(key))) {
      const std::optional<TomlKeyPath> table = split_toml_key(section);
      const TomlTableForm form = table ? written_table_form(text, *table) : TomlTableForm::none;
      if (form == TomlTableForm::dotted || form == TomlTableForm::inlined)
        if (std::optional<std::string> edited = set_toml_path(text, *path, literal))
          return {*edited, *edited != text};
    }
    std::string out(text);
    if (!out.empty() && out.back() != '\n') out += "\n";
    out += "\n[" + std::string(section) + "]\n" + assignment + "\n";
    return {out, true};
  }
  std::vector<std::string>& lines = bounds->lines;
  const regex::Regex key_line("^(\\s*)" + regex::escape(key) + "\\s*=");
  for (std::size_t i = bounds->start + 1; i < bounds->end; ++i) {
    const auto m = key_line.match_prefix(lines[i]);
    if (!m) continue;
    std::string end(line_end_of(lines[i]));
    if (end.empty()) end = "\n";
    const std::string replacement = m->str(1) + assignment + kept_comment(lines[i]) + end;
    if (lines[i] == replacement) return {std::string(text), false};
    lines[i] = replacement;
    return {text::join(lines, ""), true};
  }
  std::string end = "\n";
  for (const std::string& line : lines)
    if (text::ends_with(line, "\r\n")) end = "\r\n";
  if (bounds->end > 0 && line_end_of(lines[bounds->end - 1]).empty()) {
    std::size_t width = 0;
    const std::string& last = lines[bounds->end - 1];
    if (last.empty() || !is_line_break_at(last, last.size() - 1, width))
      lines[bounds->end - 1] += end;
  }
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(bounds->end), assignment + end);
  return {text::join(lines, ""), true};
}

TomlEdit upsert_toml_key(std::string_view text, std::string_view section, std::string_view key,
                         std::string_view value) {
  return upsert_toml_value(text, section, key, "\"" + std::string(value) + "\"");
}

TomlEdit remove_toml_key(std::string_view text, std::string_view section, std::string_view key) {
  std::optional<SectionBounds> bounds = toml_section_bounds(text, section);
  if (!bounds) {
    // The key of a table written by dotted keys or inline goes where it is.
    const std::optional<TomlKeyPath> path =
        split_toml_key(std::string(section) + "." + std::string(key));
    const std::optional<std::string> edited = path ? remove_toml_path(text, *path) : std::nullopt;
    if (edited) return {*edited, *edited != text};
    return {std::string(text), false};
  }
  std::vector<std::string>& lines = bounds->lines;
  const regex::Regex key_line("^\\s*" + regex::escape(key) + "\\s*=");
  for (std::size_t i = bounds->start + 1; i < bounds->end; ++i) {
    if (!key_line.match_prefix(lines[i])) continue;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
    return {text::join(lines, ""), true};
  }
  return {std::string(text), false};
}

std::optional<std::string> unsafe_toml_edit(std::string_view updated, const stdfs::path& path,
                                            const std::function<bool(const Json&)>& confirmed) {
  TomlObject parsed = parse_toml_object(updated, path);
  if (parsed.error)
    return path.string() + ": the checkpoint rule could not be added safely (" + *parsed.error +
           ")";
  if (!confirmed(*parsed.parsed))
    return path.string() + ": the checkpoint rule could not be added safely";
  return std::nullopt;
}

namespace {

// What this process knows about the host files of the current run: their
// content before the run began, which of them were backed up already, and
// what this process itself last wrote into each.
struct RunState {
  std::mutex mutex;
  std::map<std::string, std::optional<std::string>> before_run;  // none: no file then
  std::set<std::string> backed_up;
  std::map<std::string, std::string> written;
  std::map<std::string, HostFileShape> shapes;  // what each file was when the run began
};

RunState& run_state() {
  static RunState state;
  return state;
}

// What to save before `target` (now holding `current`) is replaced: nothing
// for a text this process wrote there itself; the content from before the
// run, the first time, for a file the run recorded (nothing when there was no
// file then); else the current bytes, which someone else wrote.
struct BackupPlan {
  std::optional<std::string> bytes;
  bool from_before_run = false;
};

BackupPlan plan_backup(const std::string& target, const std::string& current) {
  RunState& state = run_state();
  std::lock_guard lock(state.mutex);
  if (const auto it = state.written.find(target);
      it != state.written.end() && it->second == current)
    return {};
  const auto recorded = state.before_run.find(target);
  if (recorded != state.before_run.end()) {
    // One backup per file per run, of what the user had: a host's own
    // command rewriting the file between two edits of ours adds none.
    if (state.backed_up.count(target)) return {};
    return {recorded->second, true};
  }
  return {current, false};
}

void note_written(const std::string& target, std::string_view text, bool from_before_run) {
  RunState& state = run_state();
  std::lock_guard lock(state.mutex);
  state.written[target] = std::string(text);
  if (from_before_run) state.backed_up.insert(target);
}

// Thrown inside the replace when the file is no longer the one first read.
struct ChangedMeanwhile {};

bool same_file(const struct stat& st, const ConfigText& before) {
  return fs::stamp_of(st).same_file(before.stamp);
}

// Whether `at` still holds the very file of `before`: same inode, same bytes.
bool still_the_file_read(const stdfs::path& at, const ConfigText& before) {
  struct stat st {};
  std::optional<std::string> now;
  try {
    now = read_host_bytes(at, st);
  } catch (const OsError&) {
    return false;
  }
  return now && same_file(st, before) && *now == before.raw;
}

bool nothing_at(const stdfs::path& at) {
  struct stat st {};
  return ::lstat(at.c_str(), &st) != 0 && errno == ENOENT;
}

bool flag_unsupported(int err) {
  return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

void before_swap(const stdfs::path& target) {
  if (replace_seam().before_swap) replace_seam().before_swap(target);
}

// Gives `target` back the file that `temp` names and `temp` ours again.
int swap_back(const stdfs::path& temp, const stdfs::path& target) {
  if (const int err = replace_seam().swap_back_error) {
    errno = err;
    return -1;
  }
  return ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
}

// Where another writer's text goes when it could not be put back: beside the
// file, under a name no clean-up of temporary files ever removes.
stdfs::path kept_name(const stdfs::path& target) {
  const std::string stamp = time::format_utc(time::now(), "%Y%m%d-%H%M%S");
  return target.parent_path() /
         (target.filename().string() + "." + stamp + "." + ids::random_hex(6) + ".theirs");
}

// What a swap left when putting the other writer's file back failed: the
// target holds our text, `kept` the other writer's.
struct BothKept {
  stdfs::path kept;
  int error = 0;
};

// Puts the new file `temp` in place of `target` only if `target` is still
// what `before` read. The check is repeated on the file that the swap took
// out, so a writer that replaced the file between the check and the swap gets
// its file back instead of losing it. When that swap back fails, neither text
// is deleted: `both_kept` says where the other one is.
void swap_in_checked(const stdfs::path& temp, const stdfs::path& target, const ConfigText& before,
                     const stdfs::path& path, std::optional<BothKept>& both_kept) {
  if (edit_target(path) != target) throw ChangedMeanwhile{};
  if (!before.exists) {
    if (!nothing_at(target)) throw ChangedMeanwhile{};
    before_swap(target);
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      return;
    const int err = errno;
    if (err == EEXIST) throw ChangedMeanwhile{};
    if (!flag_unsupported(err)) throw OsError(os_message(err, target), err);
    // A file system without the flag: a hard link is created only where no
    // name exists yet.
    if (::link(temp.c_str(), target.c_str()) != 0) {
      if (errno == EEXIST) throw ChangedMeanwhile{};
      fs::rename_over(temp, target);
      return;
    }
    ::unlink(temp.c_str());
    return;
  }
  if (!still_the_file_read(target, before)) throw ChangedMeanwhile{};
  before_swap(target);
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    if (!flag_unsupported(err)) throw OsError(os_message(err, target), err);
    fs::rename_over(temp, target);  // a file system without the swap: the check just passed
    return;
  }
  // `temp` now names the file that was in place at the swap.
  if (still_the_file_read(temp, before)) {
    ::unlink(temp.c_str());
    return;
  }
  if (swap_back(temp, target) == 0) throw ChangedMeanwhile{};
  // Returning normally keeps the temporary file, which now holds the other
  // writer's text, from being removed; it moves to a lasting name if it can.
  const int err = errno;
  const stdfs::path kept = kept_name(target);
  both_kept = BothKept{std::rename(temp.c_str(), kept.c_str()) == 0 ? kept : temp, err};
}

// A failed write said of the host file itself: the temporary file and the
// backup a write makes beside it are the writer's own, never the user's.
std::string write_failure_text(const OsError& e, const stdfs::path& path,
                               const stdfs::path& target) {
  const int code = e.code();
  if (code == EACCES || code == EPERM || code == EROFS)
    return "cannot write " + path.string() + ": " + std::strerror(code) + " (setup writes it " +
           "by a new file in " + target.parent_path().string() +
           ", which must be writable for this user)";
  return "cannot write " + path.string() + ": " + std::strerror(code);
}

std::optional<std::string> kind_refusal(const ConfigText& before, const stdfs::path& path) {
  if (before.blocked) return path.string() + " is not a regular file; nothing was written";
  if (before.dangling) {
    std::error_code ec;
    const stdfs::path points_to = stdfs::read_symlink(path, ec);
    return path.string() + " is a symbolic link to " +
           (ec ? std::string("a missing file") : points_to.string()) +
           ", which does not exist; nothing was written";
  }
  if (before.exists && before.links > 1)
    return path.string() +
           " has other hard links, which a replaced file would no longer share; nothing was "
           "written";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> back_up_host_file(const stdfs::path& path) {
  const stdfs::path target = edit_target(path);
  std::optional<std::string> current = read_host_bytes(target);
  if (!current) return std::nullopt;
  const BackupPlan plan = plan_backup(target.string(), *current);
  if (!plan.bytes) return std::nullopt;
  std::string backup;
  try {
    backup = write_backup(target, *plan.bytes);
  } catch (const OsError& e) {
    throw OsError(write_failure_text(e, path, target), e.code());
  }
  // The content from before the run is saved once per run, here as by a
  // write of our own.
  if (plan.from_before_run) {
    RunState& state = run_state();
    std::lock_guard lock(state.mutex);
    state.backed_up.insert(target.string());
  }
  return backup;
}

namespace {

HostFileShape shape_now(const stdfs::path& path) {
  HostFileShape shape;
  shape.path = path;
  shape.target = path;
  std::error_code ec;
  if (fs::is_symlink(path)) {
    const stdfs::path link = stdfs::read_symlink(path, ec);
    const stdfs::path target = ec ? stdfs::path() : stdfs::canonical(path, ec);
    if (!ec && stdfs::is_regular_file(target, ec)) {
      shape.link = link;
      shape.target = target;
    }
  }
  char head[3] = {};
  std::ifstream file(shape.target, std::ios::binary);
  shape.bom = file && file.read(head, 3) && std::string_view(head, 3) == kUtf8Bom;
  return shape;
}

}  // namespace

HostFileShape host_file_shape(const stdfs::path& path) {
  // A host may rewrite its file on any command, a listing too (gemini
  // migrates its settings so): the shape is the one from before the run.
  {
    RunState& state = run_state();
    std::lock_guard lock(state.mutex);
    if (const auto it = state.shapes.find(path.string()); it != state.shapes.end())
      return it->second;
  }
  return shape_now(path);
}

std::optional<std::string> keep_host_file_shape(const HostFileShape& shape,
                                                const std::string& cli) {
  struct stat st {};
  if (::lstat(shape.path.c_str(), &st) != 0) return std::nullopt;
  const bool unlinked = shape.link && S_ISREG(st.st_mode);
  if (!unlinked && !shape.bom) return std::nullopt;
  const std::string what = unlinked ? "the link " + shape.path.string() + " (to " +
                                          shape.target.string() + ") by a plain file"
                                    : "its byte-order mark in " + shape.path.string();
  const auto by_hand = [&](const std::string& why) {
    std::string out = cli + " replaced " + what + ", and putting it right failed (" + why + ")";
    if (unlinked)
      out += ": move " + shape.path.string() + " over " + shape.target.string() +
             " and link it again (ln -s " + shape.link->string() + " " + shape.path.string() + ")";
    return out;
  };
  try {
    const stdfs::path& from = unlinked ? shape.path : shape.target;
    std::optional<std::string> bytes = read_host_bytes(from);
    if (!bytes) return std::nullopt;
    const bool mark = shape.bom && !text::starts_with(*bytes, kUtf8Bom);
    if (!unlinked && !mark) return std::nullopt;
    if (mark) bytes->insert(0, kUtf8Bom);
    struct stat target_st {};
    const unsigned mode = ::stat(shape.target.c_str(), &target_st) == 0
                              ? static_cast<unsigned>(target_st.st_mode & 07777)
                              : static_cast<unsigned>(st.st_mode & 07777);
    fs::atomic_write(shape.target, *bytes, {}, mode);
    note_written(shape.target.string(), *bytes, false);
    if (!unlinked) return std::nullopt;
    // The link is made under a name of its own beside the file, then put in
    // the file's place in one rename.
    const stdfs::path temp = shape.path.parent_path() / ("." + shape.path.filename().string() +
                                                         "." + ids::random_hex(6) + ".link");
    if (::symlink(shape.link->c_str(), temp.c_str()) != 0) return by_hand(std::strerror(errno));
    if (::rename(temp.c_str(), shape.path.c_str()) != 0) {
      const int err = errno;
      ::unlink(temp.c_str());
      return by_hand(std::strerror(err));
    }
  } catch (const OsError& e) {
    return by_hand(e.what());
  }
  return std::nullopt;
}

void begin_host_file_run(const std::vector<stdfs::path>& paths) {
  std::map<std::string, std::optional<std::string>> found;
  std::map<std::string, HostFileShape> shapes;
  for (const stdfs::path& path : paths) {
    shapes[path.string()] = shape_now(path);
    const stdfs::path target = edit_target(path);
    try {
      found[target.string()] = read_host_bytes(target);
    } catch (const OsError&) {
      // An unreadable file is never written; nothing to remember for it.
    }
  }
  RunState& state = run_state();
  std::lock_guard lock(state.mutex);
  state.before_run = std::move(found);
  state.shapes = std::move(shapes);
  state.backed_up.clear();
  state.written.clear();
}

std::vector<std::pair<stdfs::path, std::string>> keep_run_file_shapes(
    const std::function<std::string(const stdfs::path&)>& cli_of) {
  std::vector<HostFileShape> shapes;
  {
    RunState& state = run_state();
    std::lock_guard lock(state.mutex);
    for (const auto& [path, shape] : state.shapes) shapes.push_back(shape);
  }
  std::vector<std::pair<stdfs::path, std::string>> out;
  for (const HostFileShape& shape : shapes)
    if (std::optional<std::string> failed = keep_host_file_shape(shape, cli_of(shape.path)))
      out.emplace_back(shape.path, std::move(*failed));
  return out;
}

void forget_run_state() {
  RunState& state = run_state();
  std::lock_guard lock(state.mutex);
  state.before_run.clear();
  state.shapes.clear();
  state.backed_up.clear();
  state.written.clear();
}

CommitOutcome commit_host_file(const ConfigText& before, const stdfs::path& path,
                               std::string_view new_text, bool dry_run) {
  CommitOutcome out;
  // Every writer's text keeps the file's own line ends: a file written with
  // "\r\n" throughout stays so, whichever form the edit was made in.
  std::string kept_ends = before.exists ? with_line_ends_of(before.raw, new_text) : "";
  if (before.exists && before.bom && !text::starts_with(kept_ends, kUtf8Bom))
    kept_ends.insert(0, kUtf8Bom);
  const std::string_view text = before.exists ? std::string_view(kept_ends) : new_text;
  if (auto refusal = kind_refusal(before, path)) {
    out.error = *refusal;
    return out;
  }
  if (dry_run) {
    out.kind = CommitOutcome::Kind::dry_run;
    return out;
  }
  const stdfs::path& target = before.target.empty() ? path : before.target;
  if (before.exists && text == before.raw) {
    // Nothing to change: no write, no backup of our own earlier write.
    out.kind = CommitOutcome::Kind::written;
    return out;
  }
  std::error_code dir_ec;
  stdfs::create_directories(target.parent_path(), dir_ec);
  if (dir_ec) {
    out.error = target.parent_path().string() + ": " + dir_ec.message() + "; nothing was written";
    return out;
  }
  const std::string changed = path.string() + " changed while it was being edited; run again";
  BackupPlan plan;
  std::optional<BothKept> both_kept;
  // A directory or file that cannot be written refuses this one host file;
  // the run goes on with the others and reports each.
  try {
    if (before.exists) {
      plan = plan_backup(target.string(), before.raw);
      if (plan.bytes) out.backup = write_backup(target, *plan.bytes);
    }
    // The new text is on disk before the last look at the file, so the look
    // and the swap are as close together as they can be.
    fs::atomic_write(
        target, text,
        [&](const stdfs::path& temp, const stdfs::path& dst) {
          swap_in_checked(temp, dst, before, path, both_kept);
        },
        before.exists ? before.mode : 0600);
  } catch (const ChangedMeanwhile&) {
    if (out.backup) ::unlink(out.backup->c_str());
    out.backup.reset();
    out.error = changed;
    return out;
  } catch (const OsError& e) {
    if (out.backup) ::unlink(out.backup->c_str());
    out.error = write_failure_text(e, path, target) + "; " + path.string() + " was not changed";
    out.backup.reset();
    return out;
  }
  if (both_kept) {
    // Both texts stay, and the row says where: the user picks the right one.
    out.error = path.string() + " changed while it was being edited, and putting the other " +
                "writer's version back failed (" + std::strerror(both_kept->error) +
                "): " + target.string() + " now holds setup's version and the other is kept in " +
                both_kept->kept.string();
    if (out.backup) out.error += "; the file from before setup is in " + *out.backup;
    out.error += "; keep the one you want";
    return out;
  }
  note_written(target.string(), text, plan.from_before_run);
  out.kind = CommitOutcome::Kind::written;
  return out;
}

}  // namespace kestrova::hosts
