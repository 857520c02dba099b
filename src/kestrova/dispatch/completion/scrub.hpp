// Text from a job (a check's command line, a git or gh message) on its way to a
// public place or a stored reason: secrets redacted, URLs without credentials.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::dispatch {

// `text` with the memory redaction applied and every URL reduced to scheme,
// host, port and path (no user part, no query).
std::string scrub_public_text(std::string_view text);

}  // namespace kestrova::dispatch
