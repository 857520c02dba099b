// Regular expressions (PCRE2, UTF and Unicode properties) with Python `re`
// semantics where the system's patterns rely on them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::regex {

struct Flags {
  bool ignore_case = false;
  bool multiline = false;
  bool dotall = false;
  // For patterns that come from users' files: bounded matching; hitting the
  // match or depth limit counts as no match.
  bool limited = false;
};

struct Match {
  std::size_t begin = 0;  // byte offsets into the subject
  std::size_t end = 0;
  std::vector<std::optional<std::string>> groups;  // group 0 is the whole match
  std::string str(std::size_t group = 0) const;
};

// A compiled pattern. `\s` means Python's white-space set and `\b`/`\w` are
// Unicode-aware. Compiled once; copies share the code. Compile errors fail with
// InvalidArgument carrying PCRE2's message and offset.
class Regex {
 public:
  explicit Regex(std::string_view pattern, Flags flags = {});

  // re.search: the first match anywhere.
  std::optional<Match> search(std::string_view subject, std::size_t start = 0) const;
  // re.match: a match that starts at `start`.
  std::optional<Match> match_prefix(std::string_view subject) const;
  // re.fullmatch: the whole subject; a trailing line feed is not allowed.
  bool full_match(std::string_view subject) const;
  // All non-overlapping matches.
  std::vector<Match> find_all(std::string_view subject) const;
  // re.sub with a literal replacement (backslash escapes \1 \g<name> expanded).
  std::string replace(std::string_view subject, std::string_view replacement) const;
  // re.sub with a function of the match.
  template <class F>
  std::string replace_with(std::string_view subject, F&& fn) const {
    std::string out;
    std::size_t last = 0;
    for (const Match& m : find_all(subject)) {
      out.append(subject.substr(last, m.begin - last));
      out += fn(m);
      last = m.end;
    }
    out.append(subject.substr(last));
    return out;
  }

  const std::string& pattern() const noexcept;
  // The number of capturing groups (group 0 not counted).
  std::size_t group_count() const noexcept;
  // The number of the group called `name`, nullopt when there is none.
  std::optional<std::size_t> group_index(std::string_view name) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// A cached compile of `pattern`: the same text and flags give the same code.
const Regex& cached(std::string_view pattern, Flags flags = {});

// re.escape.
std::string escape(std::string_view literal);

}  // namespace kestrova::regex
