// The 2-D grid of the grain solvers: its configuration record and geometry, and the periodic five-point
// Laplacian with the row kernels (Stencil, laplacian_row, fmax_of, fmin_of, square_sum_row, grains_in_row),
// inline here so that the solvers' vectorised loops inline them.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/record_reader.hpp"

namespace tessalume::gp_grain {

// The 2-D grain grid ("struct GridParams"): nx, ny required; Lx, Ly 100.0 each when absent.
struct GridParams {
    std::uint64_t nx = 0, ny = 0;
    double Lx = 100.0, Ly = 100.0;

    static const core::Record<GridParams>& toml_record();
    friend bool operator==(const GridParams&, const GridParams&) = default;
};

core::ReadResult<GridParams> visit_grain_grid_params_map(const toml::table& t);
core::ReadResult<GridParams> visit_grain_grid_params_seq(const toml::array& a);

// Grid geometry used by the steps and the writers.
struct GridDims {
    std::size_t nx = 0, ny = 0;
    double dx = 0.0, dy = 0.0;
    std::size_t cells() const { return nx * ny; }
};

// nx·ny cells and `fields` arrays of them, or nothing when the sizes cannot be addressed.
std::optional<std::size_t> checked_cells(std::uint64_t nx, std::uint64_t ny, std::uint64_t fields);

// The rows around row j of a periodic grid and the coefficients of the five-point Laplacian.
struct Stencil {
    const double* row;
    const double* up;    // row j + 1 (wrapped)
    const double* down;  // row j − 1 (wrapped)
    std::size_t nx;
    double a, b;         // 1/(dx·dx), 1/(dy·dy)

    Stencil(std::span<const double> v, const GridDims& g, std::size_t j)
        : row(v.data() + g.nx * j),
          up(v.data() + g.nx * (j + 1 == g.ny ? 0 : j + 1)),
          down(v.data() + g.nx * (j == 0 ? g.ny - 1 : j - 1)),
          nx(g.nx),
          a(1.0 / (g.dx * g.dx)),
          b(1.0 / (g.dy * g.dy)) {}

    // b·((N − 2C) + S) + a·((E − 2C) + W), 2C computed as C + C; an axis of one cell contributes 0.
    double at(std::size_t i) const {
        const std::size_t ie = i + 1 == nx ? 0 : i + 1;
        const std::size_t iw = i == 0 ? nx - 1 : i - 1;
        const double c = row[i];
        const double c2 = c + c;
        return b * ((up[i] - c2) + down[i]) + a * ((row[ie] - c2) + row[iw]);
    }
};

// The Laplacian of row j of a periodic field into out[0, nx): the same values as Stencil::at, the
// inner cells in a loop without wrap-around that the compiler vectorises.
__attribute__((always_inline)) inline void laplacian_row(const Stencil& st, double* __restrict out) {
    const std::size_t nx = st.nx;
    const double* __restrict row = st.row;
    const double* __restrict up = st.up;
    const double* __restrict down = st.down;
    const double a = st.a, b = st.b;
    out[0] = st.at(0);
    for (std::size_t i = 1; i + 1 < nx; ++i) {
        const double c = row[i];
        const double c2 = c + c;
        out[i] = b * ((up[i] - c2) + down[i]) + a * ((row[i + 1] - c2) + row[i - 1]);
    }
    if (nx > 1) out[nx - 1] = st.at(nx - 1);
}

// max(x, y) and min(x, y) as the C library computes them: a NaN argument gives the other argument,
// and of two equal values (zeros of either sign) the second is returned. Written out so that loops
// using them stay free of calls.
__attribute__((always_inline)) inline double fmax_of(double x, double y) { return y != y ? x : (x > y ? x : y); }
__attribute__((always_inline)) inline double fmin_of(double x, double y) { return y != y ? x : (x < y ? x : y); }

// Σ η² of the cells [base, base + nx) into out[0, nx): the squares of the grains a for which
// takes_part(a) holds, added in ascending grain order to +0. A grain left out must be zero all along
// the row (it would add exactly +0).
template <class TakesPart>
__attribute__((always_inline)) inline void square_sum_row(const std::vector<std::vector<double>>& etas,
                                                          std::size_t base, std::size_t nx, TakesPart takes_part,
                                                          double* __restrict out) {
    for (std::size_t i = 0; i < nx; ++i) out[i] = 0.0;
    for (std::size_t a = 0; a < etas.size(); ++a) {
        if (!takes_part(a)) continue;
        const double* __restrict e = etas[a].data() + base;
#pragma GCC ivdep
        for (std::size_t i = 0; i < nx; ++i) out[i] += e[i] * e[i];
    }
}

// The grains that are not zero somewhere in row j of the grid g, for the sums of a step to skip the
// others (a grain that is zero all along a row adds only zeros to them): grain a's flag into
// live[a·g.ny + j] (1 when it holds a value other than zero in the row, NaN included), the grains with
// a flag in ascending order into grains[0, count) (room for every grain). Where a row holds a value that
// is not finite, 0 times it is NaN, not 0, so the caller learns whether every value of the row is.
struct RowGrains {
    std::size_t count = 0;
    bool finite = true;
};

inline RowGrains grains_in_row(const std::vector<std::vector<double>>& etas, const GridDims& g, std::size_t j,
                               std::uint8_t* live, std::size_t* grains) {
    const std::size_t nx = g.nx, ny = g.ny, base = nx * j;
    RowGrains r;
    for (std::size_t a = 0; a < etas.size(); ++a) {
        const double* __restrict e = etas[a].data() + base;
        unsigned nonzero = 0, bad = 0;  // unsigned, so that the loop vectorises
        for (std::size_t i = 0; i < nx; ++i) {
            nonzero |= static_cast<unsigned>(e[i] != 0.0);
            bad |= static_cast<unsigned>(!(std::fabs(e[i]) <= std::numeric_limits<double>::max()));
        }
        live[a * ny + j] = nonzero != 0 ? 1 : 0;
        r.finite = r.finite && bad == 0;
        if (nonzero != 0) grains[r.count++] = a;
    }
    return r;
}

// The periodic five-point Laplacian of a whole field.
void periodic_laplacian(std::span<const double> v, const GridDims& g, std::span<double> out);

std::vector<double> periodic_laplacian(std::span<const double> v, const GridDims& g);

}  // namespace tessalume::gp_grain
