/*
 * Copies text byte by byte, writing each NUL as kShownNul so messages show it.
 */
#include "core/shown_text.hpp"

namespace tessalume::core {

std::string with_nul_shown(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\0') {
            out += kShownNul;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace tessalume::core
