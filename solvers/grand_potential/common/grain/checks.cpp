/*
 * Checks a grain solver's state fields in list order, stopping at the first bad one, and appends
 * the grain order parameters to such a field list.
 */
#include "solvers/grand_potential/common/grain/checks.hpp"

namespace tessalume::gp_grain {

core::CoreResult<> check_fields(std::uint64_t step, const GridDims& g, const std::vector<NamedField>& fields) {
    for (const NamedField& f : fields) {
        // A field with neither bound finite gets only the finiteness check; one finite bound
        // selects the range check, with the other bound left infinite.
        const bool ranged = std::isfinite(f.lo) || std::isfinite(f.hi);
        if (auto bad = ranged ? core::check_range(step, f.name, f.values, g.nx, g.ny, f.lo, f.hi)
                              : core::check_finite(step, f.name, f.values, g.nx, g.ny)) {
            return std::unexpected(*bad);
        }
    }
    return {};
}

std::vector<NamedField> with_grains(std::vector<NamedField> first, const std::vector<std::vector<double>>& etas,
                                    double lo, double hi) {
    for (std::size_t g = 0; g < etas.size(); ++g) first.push_back({"eta_" + std::to_string(g), etas[g], lo, hi});
    return first;
}

}  // namespace tessalume::gp_grain
