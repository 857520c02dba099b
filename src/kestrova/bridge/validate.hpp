// Checks of the text fields of a durable fact before it reaches the remote
// store, the offline queue or the memory tools.
#pragma once

#include <string>

#include "kestrova/base/json.hpp"

namespace kestrova::bridge {

// Each validator returns its value unchanged or fails with InvalidArgument
// carrying the fixed message of its field; the value is shown in Python's
// quoted form. A value that is not text but counts as empty is refused like
// the empty text; other non-text values fail with InvalidArgument too.

// 1-128 of [A-Za-z0-9_.-], starting with a letter or digit.
std::string validate_agent(const json::Json& val);
// As an agent name, and no Windows device name before the first dot.
std::string validate_attribute(const json::Json& val);
// An optional "namespace:" then a name; at most 128 characters; each piece
// passes the device-name check.
std::string validate_entity(const json::Json& val);
// As an agent name, with ":" allowed after the first character.
std::string validate_source(const json::Json& val);
// 1-128 of [A-Za-z0-9_-].
std::string validate_fact_id(const json::Json& val);
// Non-empty, at most 51200 bytes of UTF-8.
std::string validate_fact_text(const json::Json& val);
// Refuses CON, PRN, AUX, NUL, COM1-9 and LPT1-9 (any case) before the first
// dot with "Reserved Windows device name: <val>".
void check_windows_safe(const std::string& val);

}  // namespace kestrova::bridge
