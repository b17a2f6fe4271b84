// How a name that holds a NUL byte is shown in a message: the system reads a name only up to that byte,
// and a terminal would swallow it, so every message writes it as the two characters "\0".
#pragma once

#include <string>
#include <string_view>

namespace tessalume::core {

// The text a NUL byte stands as in a message.
inline constexpr std::string_view kShownNul = "\\0";

// `text` with each NUL byte written as kShownNul; every other byte as it is.
std::string with_nul_shown(std::string_view text);

}  // namespace tessalume::core
