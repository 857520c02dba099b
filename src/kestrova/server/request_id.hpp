// The id of a request whose line could not be parsed whole, read from its
// text, so that the error answer can carry it.
#pragma once

#include <string_view>

#include "kestrova/base/json.hpp"

namespace kestrova::server {

// The `id` member of the JSON object that `line` begins, as far as the text
// can be read before it breaks off (a fault, or a bound its parse stopped
// at): a string or an integer whose value was read whole, the last one when
// several were. Null when there is none: not an object, no such member, an id
// of another type, or one the text breaks inside. Time linear in `line`.
json::Json find_request_id(std::string_view line);

}  // namespace kestrova::server
