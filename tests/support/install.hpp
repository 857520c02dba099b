// Installing this build into a prefix the way a user does (`cmake --install`).
// Several test processes install the same build at once, and each install
// rewrites the build's one install_manifest.txt: installs here take turns, so
// the manifest read after an install is that install's, written whole.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "kestrova/base/process.hpp"

namespace kestrova::testing {

struct InstallResult {
  process::RunResult run;
  std::string manifest;  // install_manifest.txt as this install left it
};

struct InstallOptions {
  bool strip = false;
  std::chrono::milliseconds timeout = std::chrono::seconds(240);
  // The install's whole environment; none: ours.
  std::optional<std::map<std::string, std::string>> env{};
};

// Installs this build under `prefix`, holding the build's install lock from
// the start of the install until its manifest is read.
InstallResult install_build(const std::filesystem::path& prefix,
                            const InstallOptions& options = {});

}  // namespace kestrova::testing
