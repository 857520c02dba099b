// The host files' JSON texts, walked by one scanner: reading OpenCode's
// dialect JSONC (JSON with comments and trailing commas), telling whether a
// rewrite as JSON would change a value, and setting one member as a text edit
// that leaves the user's comments and layout as they were.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/json.hpp"

namespace kestrova::hosts {

namespace stdfs = std::filesystem;
using json::Json;

// `text` with every "//" and "/* */" comment and every trailing comma turned
// into blanks of the same byte length (line breaks kept), so a position in
// the answer is the same position in `text`. Fails with InvalidArgument
// ("unterminated comment") for a block comment that never closes.
std::string strip_jsonc(std::string_view text);

// Whether `text` holds a comment or a trailing comma outside its strings.
bool has_jsonc_syntax(std::string_view text);

// The message that refuses rewriting `text` (JSON or JSONC) at `path` as JSON
// when the parsed value would not write back equal (an integer beyond 64
// bits, a number only infinity holds, a lone surrogate escape); none when a
// rewrite keeps every value.
std::optional<std::string> json_rewrite_refusal(std::string_view text, const stdfs::path& path);

// Parses `text` as JSONC with the rules and messages of `json::parse`.
Json parse_jsonc(std::string_view text);

// Sets the member `key` of the object reached from the top-level object
// through the members `parents` (absent ones are added as objects) to `value`,
// as an edit of `text`: an existing member's value is replaced where it
// stands, a new member goes last in its object, and every other byte stays
// (new lines end in "\r\n" when `text` has such line ends). None when that
// cannot be done safely: `text` is not JSONC with an object at
// the top, a parent is not an object, or the edited text does not read back
// as the earlier document with only that member set.
std::optional<std::string> jsonc_set_member(std::string_view text,
                                            const std::vector<std::string>& parents,
                                            const std::string& key, const Json& value);

// Removes the member `key` of the object reached through `parents` as an edit
// of `text`: the member goes with its comma, and its line when nothing else
// stands on it; every other byte (comments included) stays. `text` unchanged
// when there is no such member; none when that cannot be done safely (as for
// `jsonc_set_member`).
std::optional<std::string> jsonc_remove_member(std::string_view text,
                                               const std::vector<std::string>& parents,
                                               const std::string& key);

}  // namespace kestrova::hosts
