// JSON text of a ConfigValue: compact (no white space) and pretty (two-space indentation).
#pragma once

#include <string>

#include <tessalume/config_value.hpp>

namespace tessalume::core {

// Compact form: {"a":1,"b":[true,null]}. Keys in the object's (sorted) order; integers in decimal;
// doubles by the JSON real rule (format_json_real); strings with the JSON-line escapes.
std::string to_json(const ConfigValue& value);

// Pretty form: one member or element per line, indented by two blanks per level, "key": value;
// empty arrays and objects as [] and {}. No line feed after the closing bracket.
std::string to_json_pretty(const ConfigValue& value);

}  // namespace tessalume::core
