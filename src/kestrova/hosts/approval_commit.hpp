// The last step that every approval writer shares: write (or, in a dry run,
// only decide) and answer the result record.
#pragma once

#include "kestrova/hosts/approval.hpp"
#include "kestrova/hosts/host_config.hpp"

namespace kestrova::hosts {

// "configured" (with the backup), "would_configure", or "error" when the file
// is in the way or changed since `before` was read.
Json commit_approval(const std::string& cli_name, const stdfs::path& path, const ConfigText& before,
                     std::string_view text, bool dry_run);
// The same for a JSON host file rewritten from `data`; "error" first when a
// rewrite of the text read would change a value the user did not touch.
Json commit_json_approval(const std::string& cli_name, const stdfs::path& path,
                          const JsonObjectRead& read, const Json& data, bool dry_run);

}  // namespace kestrova::hosts
