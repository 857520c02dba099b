// `kestrova config`: read the orchestration policy whole or by setting, or
// change one setting.
#pragma once

#include <string>

#include "kestrova/base/json.hpp"

namespace kestrova::manage {

// The typed value of `raw` for the setting `key` (judged by its leaf): a
// boolean, an integer or the text unchanged. Fails with InvalidArgument
// "<key> must be true or false" / " must be an integer" / " must be one of: pr,
// branch, none".
json::Json parse_config_value(const std::string& key, const std::string& raw);

}  // namespace kestrova::manage
