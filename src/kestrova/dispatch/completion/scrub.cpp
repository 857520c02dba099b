// Scrubbing of texts that leave the machine or outlive the job.
#include "kestrova/dispatch/completion/scrub.hpp"

#include "kestrova/base/regex.hpp"
#include "kestrova/coordination/action_ledger.hpp"
#include "kestrova/memory/validate.hpp"

namespace kestrova::dispatch {

std::string scrub_public_text(std::string_view text) {
  // URLs first keep scheme, host, port and path (a user part or a query may hold
  // a credential); the memory redaction then takes what else looks like a secret.
  const std::string reduced = regex::cached(R"((?i)\b(?:https?|ssh)://[^\s]+)")
                                  .replace_with(text, [](const regex::Match& m) {
                                    return coordination::safe_url(m.str());
                                  });
  return memory::redact_memory_text(reduced);
}

}  // namespace kestrova::dispatch
