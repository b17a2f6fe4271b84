/*
 * Reads the grain grid record from a TOML table or array, checks that grid sizes can be addressed,
 * and applies the periodic five-point Laplacian row by row through Stencil.
 */
#include "solvers/grand_potential/common/grain/grid.hpp"

#include "core/rows.hpp"

namespace tessalume::gp_grain {

const core::Record<GridParams>& GridParams::toml_record() {
    static const auto r = core::Record<GridParams>("GridParams")
                              .required("nx", &GridParams::nx)
                              .required("ny", &GridParams::ny)
                              .defaulted("Lx", &GridParams::Lx, 100.0)
                              .defaulted("Ly", &GridParams::Ly, 100.0);
    return r;
}

core::ReadResult<GridParams> visit_grain_grid_params_map(const toml::table& t) {
    return GridParams::toml_record().read_table(t);
}

core::ReadResult<GridParams> visit_grain_grid_params_seq(const toml::array& a) {
    return GridParams::toml_record().read_array(a);
}

std::optional<std::size_t> checked_cells(std::uint64_t nx, std::uint64_t ny, std::uint64_t fields) {
    // limit is the largest number of doubles whose byte count still fits in size_t.
    constexpr std::uint64_t limit = std::numeric_limits<std::size_t>::max() / sizeof(double);
    // A zero extent is refused here, which also keeps the division by ny below from dividing by
    // zero.
    if (nx == 0 || ny == 0) return std::nullopt;
    // Comparing against limit / ny tests nx·ny without computing a product that could overflow.
    if (nx > limit / ny) return std::nullopt;
    const std::uint64_t n = nx * ny;
    // With fields = 0 only the nx·ny cell count is tested.
    if (fields > 0 && n > limit / fields) return std::nullopt;
    return static_cast<std::size_t>(n);
}

void periodic_laplacian(std::span<const double> v, const GridDims& g, std::span<double> out) {
    // Each row j gets its own Stencil, which wraps rows so row 0 reads row ny−1 as its lower
    // neighbour.
    core::for_rows(g.ny, g.nx, [&](std::size_t j) {
        const Stencil st(v, g, j);
        double* o = out.data() + g.nx * j;
        for (std::size_t i = 0; i < g.nx; ++i) o[i] = st.at(i);
    });
}

std::vector<double> periodic_laplacian(std::span<const double> v, const GridDims& g) {
    std::vector<double> out(g.cells());
    periodic_laplacian(v, g, out);
    return out;
}

}  // namespace tessalume::gp_grain
