// Where each key of a TOML text is written, so that one value can be set or
// removed in the form the user chose for its table: a [table] header, dotted
// keys (`env.X = …`, `mcp_servers.kestrova.command = …`) or an inline table
// (`kestrova = { … }`, `env = { … }`). Every other byte of the text stays.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::hosts {

using TomlKeyPath = std::vector<std::string>;

// The keys of a dotted TOML key such as `mcp_servers.kestrova.env` or
// `projects."/a b"`; none when it is not one.
std::optional<TomlKeyPath> split_toml_key(std::string_view dotted);

// How the table at a key path is written in a text.
enum class TomlTableForm {
  none,    // nowhere: not even a key below it
  header,  // by its own [table] header, or only by headers below it
  dotted,  // by dotted keys, such as `env.X = …` or `mcp_servers.kestrova.env = …`
  inlined  // as an inline table `{ … }`
};
// How `path` is written in `text`; none also when the text cannot be scanned.
TomlTableForm toml_table_form(std::string_view text, const TomlKeyPath& path);
// The form of the deepest table at or above `path` that `text` writes.
TomlTableForm written_table_form(std::string_view text, const TomlKeyPath& path);

// `text` with the value at `path` set to `literal` (TOML): the value replaced
// where it is written; a missing key added where its table is written, in
// that table's form (a member of an inline table, a dotted line after the
// table's last dotted line, a line at the end of a [table]'s body). None when
// the text cannot be scanned or no table above `path` is written in a form a
// key can be added to (an array of tables, a value that is no table).
std::optional<std::string> set_toml_path(std::string_view text, const TomlKeyPath& path,
                                         std::string_view literal);

// `text` without the key at `path` (its whole line, or its member of an
// inline table with one comma); the text unchanged when the key is nowhere;
// none when the text cannot be scanned.
std::optional<std::string> remove_toml_path(std::string_view text, const TomlKeyPath& path);

}  // namespace kestrova::hosts
