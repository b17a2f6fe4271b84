/*
 * Writes console text and right-aligns numbers for the grain solvers' status lines.
 */
#include "solvers/grand_potential/common/grain/run.hpp"

namespace tessalume::gp_grain {

void print_out(const std::string& text) { core::write_console(text); }

std::string right_aligned(std::uint64_t v, std::size_t width) {
    std::string s = std::to_string(v);
    // 42 in width 5 gives "   42"; a longer number is not cut.
    if (s.size() < width) s.insert(0, width - s.size(), ' ');
    return s;
}

}  // namespace tessalume::gp_grain
