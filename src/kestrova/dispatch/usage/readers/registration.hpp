// The built-in readers as the usage framework's reader table knows them.
#pragma once

#include <string_view>
#include <vector>

namespace kestrova::dispatch::usage::readers {

// The reader names of the built-in readers, in the package's module order
// (antigravity, claude, codex, cursor, grok, opencode_go).
std::vector<std::string_view> built_in_reader_names();

// Puts a factory for each built-in reader into the usage registry. Called once
// at start-up; calling it again only replaces the factories with equal ones.
void install_readers();

}  // namespace kestrova::dispatch::usage::readers
