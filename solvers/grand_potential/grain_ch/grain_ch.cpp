#include "solvers/grand_potential/grain_ch/grain_ch.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>

#include "core/numeric.hpp"
#include "core/kernel_clones.hpp"
#include "core/config_road.hpp"
#include "core/initial_state_checks.hpp"
#include "core/stability.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/rng.hpp"
#include "core/run_schedule.hpp"
#include "solvers/grand_potential/common/gp_run_support.hpp"

namespace tessalume::grain_ch {

namespace {

using core::format_fixed;
using core::format_shortest;

constexpr const char* kTarget = "grain_ch";
// The steps between two measures of the composition's fastest mode where it is watched.
constexpr std::uint64_t kModeWatchSteps = 50;
using core::kRule;

using core::not_initialized;

// Composition statistics: min/max passing over NaN, mean, population variance (two passes).
struct CompositionStats {
    double avg = 0.0, min = 0.0, max = 0.0, variance = 0.0;
};

CompositionStats composition_stats(const std::vector<double>& c) {
    const gp_grain::RangeStats r = gp_grain::range_stats(c);
    CompositionStats s{r.mean, r.min, r.max, 0.0};
    const double n = static_cast<double>(c.size());
    double sq = 0.0;
    for (double v : c) sq += (v - s.avg) * (v - s.avg);
    s.variance = sq / n;
    return s;
}

// Σ kappa_c/2·|∇c|² over the cells in index order, with periodic forward differences (the gradient energy
// over the cell area).
double gradient_sum(const GrainChParams& p, const GridDims& g, const std::vector<double>& c) {
    const double half_c = p.kappa_c / 2.0;
    double sum = 0.0;
    for (std::size_t j = 0; j < g.ny; ++j) {
        const std::size_t jn = j + 1 == g.ny ? 0 : j + 1;
        for (std::size_t i = 0; i < g.nx; ++i) {
            const std::size_t k = i + g.nx * j;
            const double v = c[k];
            const double gx = (c[(i + 1 == g.nx ? 0 : i + 1) + g.nx * j] - v) / g.dx, gy = (c[i + g.nx * jn] - v) / g.dy;
            sum += half_c * (gy * gy + gx * gx);
        }
    }
    return sum;
}

// For each row j, the grains that are not zero somewhere in row j or in the row after it (wrapped), in
// ascending order: any other grain adds exactly +0 to the gradient energy of the row's cells.
std::vector<std::vector<std::size_t>> grains_near_rows(const GrainChState& st) {
    const std::size_t nx = st.grid.nx, ny = st.grid.ny;
    std::vector<std::vector<std::size_t>> near(ny);
    for (std::size_t a = 0; a < st.etas.size(); ++a) {
        const double* e = st.etas[a].data();
        std::vector<bool> live(ny, false);
        for (std::size_t j = 0; j < ny; ++j) {
            for (std::size_t i = 0; i < nx && !live[j]; ++i) live[j] = e[i + nx * j] != 0.0;
        }
        for (std::size_t j = 0; j < ny; ++j) {
            if (live[j] || live[j + 1 == ny ? 0 : j + 1]) near[j].push_back(a);
        }
    }
    return near;
}

std::uint64_t active_grains(const GrainChState& st) {
    return gp_grain::map_active_grains(gp_grain::grain_map(st.etas, st.grid.cells()), st.etas.size());
}

void init_circular(const GrainChParams& p, const GridDims& g, std::vector<std::vector<double>>& etas) {
    const double R = p.grain_r, w = p.interface_width;
    const double cx = p.grain_cx;
    const double cy = p.grain_cy < 0.0 ? p.grid.Ly / 2.0 : p.grain_cy;
    core::for_rows(g.ny, g.nx, [&](std::size_t j) {
        const double ddy = gp_grain::min_image(static_cast<double>(j) * g.dy - cy, p.grid.Ly);
        for (std::size_t i = 0; i < g.nx; ++i) {
            const double ddx = gp_grain::min_image(static_cast<double>(i) * g.dx - cx, p.grid.Lx);
            const double r = std::sqrt(ddx * ddx + ddy * ddy);
            double e0, e1;
            if (r < R - w) {
                e0 = 1.0;
                e1 = 0.0;
            } else if (r > R + w) {
                e0 = 0.0;
                e1 = 1.0;
            } else {
                const double t = std::fmin(1.0, std::fmax(0.0, (r - (R - w)) / (2.0 * w)));
                e0 = 0.5 * (1.0 + std::cos(std::numbers::pi * t));
                e1 = 1.0 - e0;
            }
            const std::size_t idx = i + g.nx * j;
            etas[0][idx] = std::fmax(e0, 0.0);
            etas[1][idx] = std::fmax(e1, 0.0);
        }
    });
}

// The coupling polynomial with its coefficients given one by one.
__attribute__((always_inline)) inline double coupling_of(double m0, double m1, double m2, double m3, double c) {
    const double c2 = c * c;
    const double q = 1.0 - c;
    return ((m0 + m1 * c2) + (m2 * c2) * (q * q)) + m3 * (c2 * c2);
}

// The arrays of one step: the old state and what the step computes. `live` holds a flag per grain and
// row (grain-major, live[a·ny + j]): whether grain a of the old state has a value other than zero in
// row j.
struct StepArrays {
    const GridDims& g;
    const std::vector<double>& c0;
    const std::vector<std::vector<double>>& eta;
    std::vector<double>& fg_new;
    std::vector<double>& b_new;
    std::vector<double>& mu_new;
    std::vector<double>& m_new;
    std::vector<double>& c_new;
    std::vector<std::uint8_t>& live;
};

// Sums over grains skip the grains that are zero all along a row: such a grain adds exactly +0 to every
// sum of a cell there (its square is 0, and 0 times a finite value is 0), so the sums keep their value
// to the last bit while a cell costs as much as the grains present near it, not as all grains of the
// model (thousands of grains, most of them far away). Where a row holds a value that is not finite,
// 0 times it is NaN, not 0, and every grain takes part.

// The grains taking part in the sums of row j, in ascending order, into grains[0, count) (room for
// every grain), and their count; their flags go to `in.live`. They are those not zero somewhere in the
// row, or every grain when a value of the row is not finite.
TESSALUME_KERNEL_CLONES std::size_t grains_of_row(const StepArrays& in, std::size_t j, std::size_t* grains) {
    const gp_grain::RowGrains r = gp_grain::grains_in_row(in.eta, in.g, j, in.live.data(), grains);
    if (r.finite) return r.count;
    const std::size_t count = in.eta.size();
    for (std::size_t a = 0; a < count; ++a) grains[a] = a;
    return count;
}

// The row kernels of the step. Sums over grains and grain pairs run grain by grain (pair by pair)
// over the whole row, so that each cell adds its terms in the same order as a loop over its grains
// would, while the loops over the cells of a row are vectorised: per-cell choices become selects,
// which this file may compute on both sides because it is built without floating-point traps
// (-fno-trapping-math: the values are those of IEEE arithmetic either way; only exception flags, which
// nothing reads, may differ) and without errno for sqrt (-fno-math-errno). Compiled for AVX2 as well
// as the baseline; the operations and their order are the same in both (no contraction), so the results
// are identical. The arrays of a row never overlap.

// The sums over the grains present[0, count) of the cells [base, base + nx): S4 = Σ η⁴, the grain energy
// 1/4 + Σ (η⁴/4 − η²/2) and the pair sum Σ over a < b of η_a²·η_b².
__attribute__((always_inline)) inline void grain_sums_row(const StepArrays& in, const std::size_t* present,
                                                          std::size_t count, std::size_t base, double* __restrict s4,
                                                          double* __restrict gsum, double* __restrict pair) {
    const std::size_t nx = in.g.nx;
    for (std::size_t i = 0; i < nx; ++i) {
        s4[i] = 0.0;
        gsum[i] = 0.25;
        pair[i] = 0.0;
    }
    for (std::size_t a = 0; a < count; ++a) {
        const double* __restrict ea = in.eta[present[a]].data() + base;
#pragma GCC ivdep
        for (std::size_t i = 0; i < nx; ++i) {
            const double e = ea[i];
            const double e2 = e * e;
            s4[i] += e2 * e2;
            gsum[i] += 0.25 * (e2 * e2) - 0.5 * e2;
        }
        for (std::size_t b = a + 1; b < count; ++b) {
            const double* __restrict eb = in.eta[present[b]].data() + base;
#pragma GCC ivdep
            for (std::size_t i = 0; i < nx; ++i) {
                const double e = ea[i];
                const double e2 = e * e;
                const double f = eb[i];
                pair[i] += e2 * (f * f);
            }
        }
    }
}

// Row j of f_g, the boundary indicator, the chemical potential and the mobility, from the row's grain
// sums and the Laplacian `lap` of its old composition.
__attribute__((always_inline)) inline void potential_mobility_row(const GrainChParams& p, const StepArrays& in,
                                                                  std::size_t j, const double* __restrict s4,
                                                                  const double* __restrict gsum,
                                                                  const double* __restrict pair,
                                                                  const double* __restrict lap) {
    const std::size_t nx = in.g.nx, base = nx * j;
    const double* __restrict c0 = in.c0.data() + base;
    double* __restrict fg_new = in.fg_new.data() + base;
    double* __restrict b_new = in.b_new.data() + base;
    double* __restrict mu_new = in.mu_new.data() + base;
    double* __restrict m_new = in.m_new.data() + base;
    const bool guo = p.model == GrainChModel::Guo2023;
    const double eps = p.eps, m1 = p.m1, m2 = p.m2, m3 = p.m3, Ac = p.Ac, kappa_c = p.kappa_c;
    const double M_b = p.M_b, M_t = p.M_t, M0 = p.M0, M_bulk = p.M_bulk, M_gb = p.M_gb;
#pragma GCC ivdep
    for (std::size_t i = 0; i < nx; ++i) {
        const double fg = eps * pair[i] + gsum[i];
        const double bound = std::sqrt(gp_grain::fmax_of(pair[i], 0.0));
        fg_new[i] = fg;
        b_new[i] = bound;
        const double c = c0[i];
        const double q = 1.0 - c;
        const double r = 1.0 - 2.0 * c;
        const double dm = (2.0 * m1 * c + 2.0 * m2 * c * q * r) + 4.0 * m3 * (c * c * c);
        mu_new[i] = (dm * fg + 2.0 * Ac * c * q * r) - kappa_c * lap[i];
        m_new[i] = guo ? M_b + M_t * bound : M0 * (M_bulk * s4[i] + M_gb * (1.0 - s4[i]));
    }
}

// Row j of S4, f_g and the boundary indicator, then of the chemical potential and the mobility.
// `scratch` holds four padded rows; `grains` has room for every grain.
TESSALUME_KERNEL_CLONES void grain_row(const GrainChParams& p, const StepArrays& in, std::size_t j, double* scratch,
                                       std::size_t* grains) {
    const std::size_t nx = in.g.nx, row = core::padded(nx);
    const std::size_t count = grains_of_row(in, j, grains);
    double* s4 = scratch;
    double* gsum = scratch + row;
    double* pair = scratch + 2 * row;
    double* lap = scratch + 3 * row;
    grain_sums_row(in, grains, count, nx * j, s4, gsum, pair);
    gp_grain::laplacian_row(gp_grain::Stencil(in.c0, in.g, j), lap);
    potential_mobility_row(p, in, j, s4, gsum, pair, lap);
}

// The cut of row j's new composition to [0, 1], in place, and the coupling m(c) at it into h: returns
// what the cut added to the row's composition (Σ cut − uncut, NaN where a value is not finite). The
// sum is taken only where the cut changed a value, which a stable run's rows seldom hold.
TESSALUME_KERNEL_CLONES double cut_row(const GrainChParams& p, const StepArrays& in, std::size_t j,
                                       double* __restrict h) {
    const std::size_t nx = in.g.nx;
    double* __restrict c_new = in.c_new.data() + nx * j;
    const double m0 = p.m0, m1 = p.m1, m2 = p.m2, m3 = p.m3;
    unsigned cut = 0;  // unsigned, so that the loop vectorises
#pragma GCC ivdep
    for (std::size_t i = 0; i < nx; ++i) {
        const double v = c_new[i];
        cut |= static_cast<unsigned>(!(v >= 0.0 && v <= 1.0));
        const double next = core::clamp_unit_keep_nan(v);
        h[i] = v;  // the uncut value until the sum below has read it
        c_new[i] = next;
    }
    double added = 0.0;
    if (cut != 0) {
        for (std::size_t i = 0; i < nx; ++i) added += c_new[i] - h[i];
    }
#pragma GCC ivdep
    for (std::size_t i = 0; i < nx; ++i) h[i] = coupling_of(m0, m1, m2, m3, c_new[i]);
    return added;
}

// Row j of the new composition before its cut with the noise, c + dt·(transport + r·alpha·P·c), from
// the row's transport term (what the mobility moves into each cell per unit time) and its draws r.
__attribute__((always_inline)) inline void noisy_composition_row(const GrainChParams& p, const StepArrays& in,
                                                                 std::size_t j, const double* __restrict noise,
                                                                 const double* __restrict transport) {
    const std::size_t nx = in.g.nx, base = nx * j;
    const double* __restrict c0 = in.c0.data() + base;
    const double* __restrict b_new = in.b_new.data() + base;
    double* __restrict c_new = in.c_new.data() + base;
    const bool scaled = p.noise_P == "phi_g";
    const double dt = p.time.dt, alpha = p.noise_alpha;
#pragma GCC ivdep
    for (std::size_t i = 0; i < nx; ++i) {
        const double c = c0[i];
        const double pk = scaled ? b_new[i] : 1.0;
        c_new[i] = c + dt * (transport[i] + noise[i] * alpha * pk * c);
    }
}

// Row j of the new composition before its cut, where the mobility is the same in every cell:
// c + dt·M·∇²mu, with the noise when `noise` holds the row's draws (2u − 1). `lap` has room for nx values.
TESSALUME_KERNEL_CLONES void composition_row(const GrainChParams& p, const StepArrays& in, std::size_t j,
                                             const double* __restrict noise, double* __restrict lap) {
    const GridDims& g = in.g;
    const std::size_t nx = g.nx, base = nx * j;
    gp_grain::laplacian_row(gp_grain::Stencil(in.mu_new, g, j), lap);
    const double* __restrict c0 = in.c0.data() + base;
    const double* __restrict m_new = in.m_new.data() + base;
    double* __restrict c_new = in.c_new.data() + base;
    if (noise != nullptr) {
#pragma GCC ivdep
        for (std::size_t i = 0; i < nx; ++i) lap[i] = m_new[i] * lap[i];
        noisy_composition_row(p, in, j, noise, lap);
        return;
    }
    const double dt = p.time.dt;
#pragma GCC ivdep
    for (std::size_t i = 0; i < nx; ++i) c_new[i] = c0[i] + (m_new[i] * dt) * lap[i];
}

// ∇·(M ∇mu) of row j into out[0, nx), with the mobility of each face the mean of its two cells': the
// flux through a face is the same number seen from either side, so what leaves a cell enters its
// neighbour and the total composition stays as it is, wherever the mobility varies.
TESSALUME_KERNEL_CLONES void flux_divergence_row(const GridDims& g, const double* __restrict mu,
                                                 const double* __restrict M, std::size_t j, double* __restrict out) {
    const std::size_t nx = g.nx, ny = g.ny, base = nx * j;
    const std::size_t up = nx * (j + 1 == ny ? 0 : j + 1), down = nx * (j == 0 ? ny - 1 : j - 1);
    const double a = 1.0 / (g.dx * g.dx), b = 1.0 / (g.dy * g.dy);
    const auto face = [&](std::size_t k, std::size_t l) { return (0.5 * (M[k] + M[l])) * (mu[l] - mu[k]); };
    const auto at = [&](std::size_t i) {
        const std::size_t k = base + i;
        const std::size_t e = base + (i + 1 == nx ? 0 : i + 1), w = base + (i == 0 ? nx - 1 : i - 1);
        return b * (face(k, up + i) - face(down + i, k)) + a * (face(k, e) - face(w, k));
    };
    out[0] = at(0);
#pragma GCC ivdep
    for (std::size_t i = 1; i + 1 < nx; ++i) {
        const std::size_t k = base + i;
        out[i] = b * (face(k, up + i) - face(down + i, k)) + a * (face(k, k + 1) - face(k - 1, k));
    }
    if (nx > 1) out[nx - 1] = at(nx - 1);
}

// Row j of the new composition before its cut, where the mobility varies: c + dt·∇·(M ∇mu), with the
// noise when `noise` holds the row's draws. `div` has room for nx values.
TESSALUME_KERNEL_CLONES void composition_flux_row(const GrainChParams& p, const StepArrays& in, std::size_t j,
                                                  const double* __restrict noise, double* __restrict div) {
    const std::size_t nx = in.g.nx, base = nx * j;
    flux_divergence_row(in.g, in.mu_new.data(), in.m_new.data(), j, div);
    if (noise != nullptr) {
        noisy_composition_row(p, in, j, noise, div);
        return;
    }
    const double* __restrict c0 = in.c0.data() + base;
    double* __restrict c_new = in.c_new.data() + base;
    const double dt = p.time.dt;
#pragma GCC ivdep
    for (std::size_t i = 0; i < nx; ++i) c_new[i] = c0[i] + dt * div[i];
}

// Row j of every new order parameter, with the coupling h of the row's new composition: grain a's
// into out + a·stride. `scratch` holds two padded rows.
TESSALUME_KERNEL_CLONES void order_parameter_row(const GrainChParams& p, const StepArrays& in, std::size_t j,
                                                 const double* __restrict h, double* __restrict out,
                                                 std::size_t stride, double* __restrict scratch) {
    const GridDims& g = in.g;
    const std::size_t nx = g.nx, ny = g.ny, grains = in.eta.size(), base = nx * j;
    const std::size_t up = j + 1 == ny ? 0 : j + 1, down = j == 0 ? ny - 1 : j - 1;
    const auto live = [&](std::size_t a, std::size_t row) { return in.live[a * ny + row] != 0; };
    double* __restrict sq = scratch;
    double* __restrict lap = scratch + core::padded(nx);
    gp_grain::square_sum_row(in.eta, base, nx, [&](std::size_t a) { return live(a, j); }, sq);
    const double rate = p.time.dt * p.L_ac;
    const double two_eps = 2.0 * p.eps;
    const double kappa_g = p.kappa_g;
    // A grain that is zero in this row and in both rows next to it has a zero Laplacian here and its
    // new value is +0: the update of 0 is ±0, or NaN where a factor is not finite, and the max with 0
    // turns both into +0.
    for (std::size_t a = 0; a < grains; ++a) {
        if (!live(a, j) && !live(a, up) && !live(a, down)) {
            std::fill_n(out + a * stride, nx, 0.0);
            continue;
        }
        gp_grain::laplacian_row(gp_grain::Stencil(in.eta[a], g, j), lap);
        const double* __restrict e_old = in.eta[a].data() + base;
        double* __restrict e_new = out + a * stride;
#pragma GCC ivdep
        for (std::size_t i = 0; i < nx; ++i) {
            const double e = e_old[i];
            const double e2 = e * e;
            const double force = h[i] * ((e2 * e - e) + two_eps * e * (sq[i] - e2)) - kappa_g * lap[i];
            e_new[i] = gp_grain::fmax_of(0.0, e - rate * force);
        }
    }
}

// The composition noise of row j into noise[0, nx): one draw per cell in cell order from the step's
// generator, cell k taking the two words from 2k on, so that each row moves to its first cell's words
// and draws the same values as a pass over all cells would.
void noise_row(const core::SeededRng& step_rng, std::size_t nx, std::size_t j, double* noise) {
    core::SeededRng rng = step_rng;
    rng.seek(2 * nx * j);
    for (std::size_t i = 0; i < nx; ++i) noise[i] = 2.0 * gp_grain::uniform(rng) - 1.0;
}

// The order parameters are written over the old ones, a row at a time: the one pass of a row puts its
// new values of every grain into the row's buffer (grain a's from a·padded(nx) on), and the commit
// copies them into the arrays once no other row still reads the old ones. Blocks of a few rows keep
// the workers evenly loaded (a worker that the system pauses holds up little).
core::RowPipeline::Shape order_parameter_rows(const GridDims& g, std::size_t grains) {
    const std::size_t row = core::padded(g.nx);
    return {.rows = g.ny, .row_work = g.nx * (grains + 1), .wrap = true, .passes = 1, .rows_per_block = 4,
            .row_values = grains * row, .scratch_values = 4 * row};
}

}  // namespace

double coupling(const GrainChParams& p, double c) { return coupling_of(p.m0, p.m1, p.m2, p.m3, c); }

namespace {

// Σ m(c)·f_g over the cells in index order (the grains' energy over the cell area), with the f_g the
// last step derived from the state it started from.
double grain_energy_sum(const GrainChParams& p, const std::vector<double>& c, const std::vector<double>& phi_grain) {
    double sum = 0.0;
    for (std::size_t k = 0; k < c.size(); ++k) sum += coupling(p, c[k]) * phi_grain[k];
    return sum;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// The composition's fastest mode

double FastestCompositionMode::rate(const GrainChParams& p, const GrainChState& st) {
    const GridDims& g = st.grid;
    const std::size_t n = g.cells();
    std::vector<double>& mode = power_.vector();
    if (mode.size() != n) {
        // The boundaries' fastest mode is a checkerboard of the grid under the band's profile.
        mode.resize(n);
        for (std::size_t k = 0; k < n; ++k) mode[k] = ((k % g.nx + k / g.nx) % 2 == 0) ? 1.0 : -1.0;
        curvature_.resize(n);
    }
    // f''(c) = m''(c)·f_g + 2·Ac·(1 − 6c + 6c²), the derivative of the chemical potential's local part.
    for (std::size_t k = 0; k < n; ++k) {
        const double c = st.concentration[k];
        const double well = 1.0 - 6.0 * c + 6.0 * c * c;
        const double coupling_curvature = 2.0 * p.m1 + 2.0 * p.m2 * well + 12.0 * p.m3 * c * c;
        curvature_[k] = coupling_curvature * st.Phi_grain[k] + 2.0 * p.Ac * well;
    }
    // The map is W B with W = −∇·(M ∇·), positive semi-definite, and B = f''(c) − kappa_c·∇², symmetric.
    const auto metric = [&](std::span<const double> x, std::span<double> y) {
        core::for_rows(g.ny, 2 * g.nx, [&](std::size_t j) {
            double* out = y.data() + g.nx * j;
            flux_divergence_row(g, x.data(), st.mobility.data(), j, out);
            for (std::size_t i = 0; i < g.nx; ++i) out[i] = -out[i];
        });
    };
    const double kappa_c = p.kappa_c;
    const auto map = [&](std::span<const double> y, std::span<double> z) {
        core::for_rows(g.ny, g.nx, [&](std::size_t j) {
            double* out = z.data() + g.nx * j;
            gp_grain::laplacian_row(gp_grain::Stencil(y, g, j), out);
            for (std::size_t i = 0; i < g.nx; ++i) {
                const std::size_t k = i + g.nx * j;
                out[i] = curvature_[k] * y[k] - kappa_c * out[i];
            }
        });
    };
    // Until the interval that holds the rate is within 1e-4 of it. A mode that grows by the model's own
    // (spinodal) law may be larger in magnitude than the fastest decay; largest() then measures again
    // about the other end, so that the grid's fastest decay is found behind it.
    last_ = power_.largest(metric, map, core::PowerSettings{.tolerance = 1e-4, .most_iterations = 4000});
    return last_.found ? last_.upper() : 0.0;
}

GrainChState build_start_composition(const GrainChParams& p, std::vector<gp_grain::Seed>& seeds) {
    GrainChState st;
    GridDims& g = st.grid;
    g.nx = static_cast<std::size_t>(p.grid.nx);
    g.ny = static_cast<std::size_t>(p.grid.ny);
    g.dx = p.grid.Lx / static_cast<double>(p.grid.nx);
    g.dy = p.grid.Ly / static_cast<double>(p.grid.ny);
    const std::size_t n = g.cells();
    st.concentration.assign(n, 0.0);

    seeds.clear();
    if (!p.circular_init()) {
        core::SeededRng grains = core::SeededRng::from_seed_u64(p.seed);
        seeds = gp_grain::draw_seeds(grains, static_cast<std::size_t>(p.n_grains), p.grid.Lx, p.grid.Ly);
    }

    // The composition noise: one draw per cell in cell order (cell k takes the two words from 2k on),
    // each row drawn from its first cell's words.
    const core::SeededRng comp = core::SeededRng::from_seed_u64(p.seed + 1);
    core::for_rows(g.ny, g.nx, [&](std::size_t j) {
        core::SeededRng rng = comp;
        rng.seek(2 * g.nx * j);
        for (std::size_t i = 0; i < g.nx; ++i) {
            double v = p.c0;
            if (p.noise > 0.0) v = p.c0 + p.noise * (2.0 * gp_grain::uniform(rng) - 1.0);
            st.concentration[i + g.nx * j] = std::fmin(1.0, std::fmax(0.0, v));
        }
    });
    return st;
}

void build_start_grains(const GrainChParams& p, const std::vector<gp_grain::Seed>& seeds, GrainChState& st) {
    const GridDims& g = st.grid;
    const std::size_t n = g.cells();
    st.etas = std::vector<std::vector<double>>(static_cast<std::size_t>(p.n_grains));
    gp_grain::size_grain_arrays(st.etas, n);
    st.chemical_potential.assign(n, 0.0);
    st.mobility.assign(n, 0.0);
    st.Phi_grain.assign(n, 0.0);
    st.phi_g.assign(n, 0.0);
    if (p.circular_init()) {
        init_circular(p, g, st.etas);
    } else {
        gp_grain::fill_voronoi(st.etas, seeds, g, p.grid.Lx, p.grid.Ly, p.interface_width,
                               gp_grain::BlendGrouping::DifferenceFirst);
    }
}

GrainChState build_initial_state(const GrainChParams& p) {
    return gp_grain::whole_start(p, build_start_composition, build_start_grains);
}

std::string GrainChSolver::description() const {
    return "Grain + Cahn-Hilliard solver (Ramanarayan & Abinandanan 2003) with standard/Guo2023 variants";
}

// ---------------------------------------------------------------------------------------------------------
// Configuration

namespace {

// The largest stable dt of c + dt·M·∇²(−kappa_c·∇²c + f'(c)) with f'' = `curvature` at the wells: every mode
// of the Laplacian (eigenvalues up to λ = 4·Σ 1/h²) needs dt·M·(kappa_c·λ² + curvature·λ) <= 2.
double cahn_hilliard_limit(double mk, double m_curvature, double hx, double hy) {
    const double lambda = 4.0 * (1.0 / (hx * hx) + 1.0 / (hy * hy));
    const double rate = mk * lambda * lambda + std::max(m_curvature, 0.0) * lambda;
    return rate > 0.0 ? 2.0 / rate : std::numeric_limits<double>::infinity();
}

// The grain sums where k grains meet in equal parts, for k = 2 up to `grains`: each order parameter then
// sits at the saddle of the grain energy along that line, η² = 1/(1 + 2(k−1)·eps), so that
// S4 = Σ η⁴ = k·η⁴ and sqrt(P) = sqrt(k(k−1)/2)·η². The boundaries of the initial state (two grains
// with η_a + η_b = 1) have S4 >= 1/8 and sqrt(P) = η_a·η_b <= 1/4, and a run relaxes them towards the
// saddles: over both, the smallest S4 and the largest sqrt(P) that boundaries and junctions reach.
struct BoundarySums {
    double s4_min = 0.125;
    double root_p_max = 0.25;
};

BoundarySums boundary_sums(double eps, std::uint64_t grains) {
    BoundarySums b;
    // Beyond a million grains meeting at a point the sums approach their limits as k grows:
    // S4 -> 0 and sqrt(P) -> 1/(2·sqrt(2)·eps).
    constexpr std::uint64_t kCounted = 1u << 20;
    for (std::uint64_t k = 2; k <= std::min(grains, kCounted); ++k) {
        const double kk = static_cast<double>(k);
        const double e2 = 1.0 / (1.0 + 2.0 * (kk - 1.0) * eps);
        b.s4_min = std::min(b.s4_min, kk * e2 * e2);
        b.root_p_max = std::max(b.root_p_max, std::sqrt(kk * (kk - 1.0) / 2.0) * e2);
    }
    if (grains > kCounted) {
        b.s4_min = 0.0;
        b.root_p_max = std::max(b.root_p_max, 1.0 / (2.0 * std::numbers::sqrt2 * eps));
    }
    return b;
}

// The mobility of the composition in the grain interiors (one grain whole: S4 = 1, P = 0) and its
// largest value on the boundaries, where the grains share the cells.
struct MobilityRange {
    double interior, boundary;
    bool boundaries;  // whether the grains meet anywhere
};

MobilityRange mobility_range(const GrainChParams& p) {
    const bool boundaries = p.circular_init() || p.n_grains >= 2;
    const BoundarySums b = boundary_sums(p.eps, boundaries ? std::max<std::uint64_t>(p.n_grains, 2) : 0);
    if (p.model == GrainChModel::Guo2023) {
        return {p.M_b, boundaries ? p.M_b + p.M_t * b.root_p_max : p.M_b, boundaries};
    }
    const double interior = p.M0 * p.M_bulk;
    const double shared = p.M0 * (p.M_bulk * b.s4_min + p.M_gb * (1.0 - b.s4_min));
    return {interior, boundaries ? std::max(interior, shared) : interior, boundaries};
}

// Where a grain disappears or a junction moves on by a cell, the explicit step's first-order error in
// the grains' relaxation decides when, and the snapshots about it differ from a fifth of the step by that
// shift. It is an error of accuracy, not of stability, and it grows with dt times the fastest rate of the
// Allen-Cahn step, L_ac*(kappa_g*|lambda| + m(c)*max(2, 2*eps - 1)) at the grid's shortest mode: up to the
// stability limit that mode turns over every step. With the example's model (Ac a thousandth of its
// value, where the composition's limit lies higher) Phi_grain is 3.3 % of its range off a fifth of the
// step at the advice, as a grain disappears, and with eps 1000 times the example's, whose boundaries are
// narrower than a spacing and hop from cell to cell, 5.1 %. At kSettledShare of the stability limit the
// mode keeps 3/10 of itself each step: at 0.99 of this limit the example's model, that with Ac a
// thousandth of its value and that with eps 1000 times its value keep every snapshot of the example's
// run (L_ac*t = 100) within 1.8 % of each array's range and 0.9 % of each mean of a run at a fifth of the
// step (2.1 % at 0.4 of the stability limit).
// What no share of the limit holds is a snapshot taken close to the instant a grain vanishes. The step
// moves that instant by a share of the time the boundaries have moved: as the example's box coarsens to
// one grain (L_ac*t = 800), its last boundary vanishes later at the advice than at a fifth of it by
// 3e-4 of the time elapsed (7 steps of 23,000), and the shrinking grain's Phi_grain changes by its whole
// range within about that shift as it goes. A snapshot 0.7 % of the elapsed time before that instant is
// then 6.5 % of the range off, one 0.2 % before it 17 %, and a quarter of the step narrows that window
// without closing it. With m(c) constant the grains' step depends on L_ac*dt alone: L_ac 1000 times the
// example's at t = 0.2 writes the Phi_grain of the example's model at t = 200.
constexpr double kSettledShare = 0.35;

core::StepLimit grain_accuracy_limit(const core::StepLimit& stability) {
    return {kSettledShare * stability.limit, "accuracy of the grains' relaxation, " + stability.term, true,
            std::nullopt, core::LimitKind::Accuracy};
}

// The model's grain boundaries have the profile length sqrt(kappa_g / (2 m)). Where it is well below the
// grid's spacing, the gradient term no longer holds the start's boundaries, painted a few cells wide, in
// a profile: each of their cells falls on its own to a grain's well, at the rate 2*L_ac*m of its own
// grain's well and (2*eps - 1)*L_ac*m of the others', and the explicit step's first-order error in when
// each cell falls moves the grains' energy over the first steps and the boundaries' energy they settle
// with. That error grows about as the 0.6th power of the others' curvature against the own well's,
// x = (2*eps - 1)/2, and from x of a few hundred on as its 1.6th power, (1 + x/400)*x^0.6, which makes
// the rate the limit counts. The gradient term holds the cells together the more, the wider the
// boundary: the error falls as exp(-r/(0.067*max(x, 1)^0.2)) with r = (length / spacing)^2, the less at
// a larger eps, whose wells narrow the profile a losing grain leaves (kappa_g a tenth of the example's
// misses 4.7, 3.25, 2.28 and 1.83 times less than a thousandth at eps 1.5, 5, 15 and 150).
// With the example's other coefficients, energy_bulk_grain of the first row is off a run at a fifth of
// the step by 3.4 % of its range per 0.1 of 2*L_ac*m*dt wherever the length is below a tenth of the
// spacing (kappa_g down to a hundred-thousandth of the example's), by 3.0 % at a tenth and 0.76 % at
// 0.32 of it. With kappa_g a thousandth of the example's, rows from t = 0.156 on (L_ac*t = 0.78) lie
// off by 0.92, 0.87, 0.81, 0.93, 1.28 and 2.01 % at dt = 0.027/(2*L_ac*m*x^0.6) for eps 1.5, 5, 15, 50,
// 150 and 500, and with eps 15 a row at t = 0.0156 by 0.95 % at dt = 0.0005; the limit takes 0.0255.
// Rows written while the collapse is still under way (within 1/(L_ac*m*(2*eps - 1)) or so of the start)
// miss by more, mostly as the grains' energy is taken from the state a step before: that miss follows
// the rows' times, not the coefficients, and the run's end tells it (LinearStartRows). From a length of
// a spacing on, the grains' relaxation limit above binds far below this one, which is then left out.
constexpr double kUnresolvedCollapseShare = 0.0255;
constexpr double kOtherWellPower = 0.6;
constexpr double kSteepOtherWell = 400.0;
constexpr double kHeldWidthSquared = 0.067;
constexpr double kNarrowedHold = 0.2;

std::optional<core::StepLimit> unresolved_boundary_limit(const GrainChParams& p, double m, double hx, double hy) {
    const double finest = std::fmin(hx, hy);
    const double x = std::fmax(2.0 * p.eps - 1.0, 0.0) / 2.0;
    const double others = std::pow(x, kOtherWellPower) * (1.0 + x / kSteepOtherWell);
    const double rate = 2.0 * p.L_ac * m * others;
    if (!(m > 0.0) || !(rate > 0.0) || !std::isfinite(finest)) return std::nullopt;
    const double length = std::sqrt(p.kappa_g / (2.0 * m));
    if (!(length < finest)) return std::nullopt;
    const double resolved = (length / finest) * (length / finest) / std::pow(std::fmax(x, 1.0), kNarrowedHold);
    return core::StepLimit{kUnresolvedCollapseShare * std::exp(resolved / kHeldWidthSquared) / rate,
                           "accuracy of the collapse of grain boundaries narrower than a cell, sqrt(kappa_g/(2*m)) = " +
                               core::format_readable(length) + " against the spacing " + core::format_readable(finest) +
                               ", x = (2*eps - 1)/2 = " + core::format_readable(x) +
                               ", 2*L_ac*m*x^0.6*(1 + x/400) = " + core::format_readable(rate),
                           true, std::nullopt, core::LimitKind::Accuracy};
}

// The explicit step's stability limits. The composition sits in its wells (curvature 2·Ac) in every
// run of this model, so in the grain interiors, which are wide, the step is bounded by the gradient and
// bulk terms together (refused beyond). Where the boundaries carry a larger mobility, that mobility
// peaks on a band of a few cells: checkerboards of 0 and 1 grow there, which the cut of the composition
// to [0, 1] hides from every other check, beyond the limit of the gradient term at the peak (refused),
// and the bulk term lowers that limit further as the band widens, down to the limit of both terms at
// the peak mobility for a band as wide as the grid's modes (warned, an estimate; the run then measures
// the fastest mode of its own boundaries). On the boundaries m''(c) adds to the composition's curvature,
// which the same estimate takes at its largest, wherever the mobility peaks. The grains are Allen-Cahn
// fields whose wells are weighted by m(c).
std::vector<core::StepLimit> step_limits(const GrainChParams& p) {
    const double hx = core::axis_spacing(p.grid.nx, p.grid.Lx / static_cast<double>(p.grid.nx));
    const double hy = core::axis_spacing(p.grid.ny, p.grid.Ly / static_cast<double>(p.grid.ny));
    const MobilityRange m = mobility_range(p);
    double weight = 0.0;  // the largest m(c) over the composition's range [0, 1]
    double bend = 0.0;    // the largest m''(c) there, or 0
    for (int i = 0; i <= 100; ++i) {
        const double c = i / 100.0;
        weight = std::max(weight, p.m0 + p.m1 * c * c + p.m2 * c * c * (1.0 - c) * (1.0 - c) + p.m3 * c * c * c * c);
        bend = std::max(bend, 2.0 * p.m1 + 2.0 * p.m2 * (1.0 - 6.0 * c + 6.0 * c * c) + 12.0 * p.m3 * c * c);
    }
    // Inside a grain f_g = 0; on the boundaries f_g, at most 1/4 where the grains meet in equal parts,
    // weighs m''(c) into the composition's curvature.
    const double curvature = 2.0 * p.Ac;
    const double boundary_curvature = m.boundaries ? curvature + bend / 4.0 : curvature;
    const auto bulk_terms = [&](double mobility, double bulk, const char* where) {
        return "Cahn-Hilliard gradient and linearised bulk terms" + std::string(where) +
               ", M*kappa_c = " + core::format_readable(mobility * p.kappa_c) +
               ", M*bulk curvature = " + core::format_readable(mobility * bulk);
    };
    std::vector<core::StepLimit> limits{{cahn_hilliard_limit(m.interior * p.kappa_c, m.interior * curvature, hx, hy),
                                         bulk_terms(m.interior, curvature, ""), true}};
    if (m.boundary > m.interior) {
        limits.push_back({cahn_hilliard_limit(m.boundary * p.kappa_c, 0.0, hx, hy),
                          "Cahn-Hilliard gradient term on grain boundaries, M*kappa_c = " +
                              core::format_readable(m.boundary * p.kappa_c),
                          true});
    }
    if (m.boundary > m.interior || boundary_curvature > curvature) {
        limits.push_back({cahn_hilliard_limit(m.boundary * p.kappa_c, m.boundary * boundary_curvature, hx, hy),
                          "an estimate: " + bulk_terms(m.boundary, boundary_curvature, " on grain boundaries"), false});
    }
    const auto ac = core::allen_cahn_limits(p.L_ac, p.kappa_g, weight, p.eps, "L_ac*kappa_g", {hx, hy});
    limits.insert(limits.end(), ac.begin(), ac.end());
    // One grain whole in every cell has no boundary to relax or move: nothing shifts with the step.
    if (m.boundaries) {
        limits.push_back(grain_accuracy_limit(ac[1]));
        if (auto collapse = unresolved_boundary_limit(p, weight, hx, hy)) limits.push_back(std::move(*collapse));
    }
    return limits;
}

std::optional<std::string> refuse_unstable_step(const GrainChParams& p) {
    const auto refused = gp_support::check_time_step(p.time.dt, step_limits(p), kTarget);
    if (refused) return refused->payload();
    return std::nullopt;
}

// Whether dt exceeds an estimated limit, so that only the run's own boundaries can tell whether it is
// stable, and the smallest limit of all (the advice of every message about dt).
struct BoundaryWatch {
    bool needed = false;
    double advised = std::numeric_limits<double>::infinity();
};

BoundaryWatch boundary_watch(const GrainChParams& p) {
    BoundaryWatch w;
    for (const core::StepLimit& l : step_limits(p)) {
        if (!std::isfinite(l.limit)) continue;
        w.advised = std::min(w.advised, l.limit);
        w.needed = w.needed || (!l.sharp && p.time.dt > l.limit);
    }
    return w;
}

// Whether the composition's mobility is the same in every cell, so that its step M·∇²mu keeps the
// total composition as the flux form does.
bool uniform_mobility(const GrainChParams& p) {
    return p.model == GrainChModel::Guo2023 ? p.M_t == 0.0 : p.M_bulk == p.M_gb;
}

// The step keeps the total composition, up to what its cut to [0, 1] adds or removes, unless the
// Guo2023 noise adds composition; then nothing is conserved to check.
std::optional<core::ConservedMean> conserved_composition(const GrainChParams& p, const std::vector<double>& c) {
    if (p.noise_type == "guo") return std::nullopt;
    return core::conserved_mean(c, 1.0);
}

// A user reads c0 as the start's mean. Where c0 ± noise reaches past 0 or 1, the start holds the cut
// draws at the bound, and its mean lies off c0 by what the cut added; the run keeps that mean, so the
// warning gives it. As the start's grid-scale noise decays, the first steps take some of those cells
// beyond the bound again and the cut adds them to the mean; the explicit step integrates that fast
// decay at first order, so it cuts more at a larger dt (a run at a fifth of the advice cuts 0.3-0.6
// times as much). A start within [0, 1] leaves no cell at the bound. A c0 outside [0, 1] is warned by
// the reader.
void warn_cut_start(const GrainChParams& p, const std::vector<double>& c) {
    const std::optional<core::StartCut> cut = core::start_cut(c, p.c0, p.noise);
    if (!cut) return;
    core::config::warn_once_per_entry(
        kTarget, "The initial concentration c0 +/- noise (c0 = " + core::format_readable(p.c0) +
                     ", noise = " + core::format_readable(p.noise) + ") lies outside [0, 1] in " +
                     core::format_readable(cut->percent_cut) + " % of the cells, cut to the bound: " +
                     core::cut_mean_text(*cut, p.c0, "c0") +
                     ", and the first steps may cut there again, more at a larger dt; noise <= " +
                     core::uncut_noise_text(p.c0) + " starts uncut around c0");
}

}  // namespace

Result<> GrainChSolver::load_config(const ConfigValue& config) {
    // Room for the grain fields twice and sixteen further arrays, more than the state and the work
    // arrays of the step take. The grains' arrays and the work arrays are made together at the first
    // use of the state (build_pending), so that the steps allocate nothing and a validation nothing of
    // the grains.
    std::vector<gp_grain::Seed> seeds;
    auto loaded = gp_grain::load_checked(config, read_grain_ch_params, refuse_unstable_step, 16,
                                         [&seeds](const GrainChParams& p) { return build_start_composition(p, seeds); },
                                         params_, state_, current_step_);
    if (loaded) {
        pending_seeds_.keep(std::move(seeds));
        cut_total_ = 0.0;
        cut_noted_ = false;
        cut_total_told_ = false;
        grad_c_rows_ = LinearStartRows();
        variance_rows_ = LinearStartRows();
        grain_rows_ = LinearStartRows(true);
        largest_total_ = 0.0;
        start_waves_told_ = false;
        composition_mean_ = conserved_composition(*params_, state_->concentration);
        warn_cut_start(*params_, state_->concentration);
        const BoundaryWatch watch = boundary_watch(*params_);
        fastest_mode_.reset();
        if (watch.needed) fastest_mode_.emplace();
        advised_dt_ = core::advised_time_step(watch.advised);
    }
    return loaded;
}

core::CoreResult<> GrainChSolver::build_pending() const {
    if (!params_ || !state_) return {};
    const GrainChParams& p = *params_;
    GrainChState& st = *state_;
    return pending_seeds_.build(
        p.grid.nx, p.grid.ny, 1, core::ArrayCount{"n_grains", p.n_grains},
        [&](const std::vector<gp_grain::Seed>& seeds) {
            build_start_grains(p, seeds, st);
            size_work_arrays(st);
            // The fields the model derives from the state hold their values of step 0, as after a step
            // they hold those of the state it started from.
            derive_fields(st);
            st.chemical_potential.swap(mu_new_);
            st.mobility.swap(m_new_);
            st.Phi_grain.swap(fg_new_);
            st.phi_g.swap(b_new_);
            // Where m(c) > 0 the wells hold every order parameter at or below max(1, its start), and the
            // gradient term, stable, only narrows that range.
            double start = 1.0;
            for (const auto& eta : st.etas) start = std::max(start, gp_support::largest_magnitude(eta));
            eta_bound_ = gp_support::runaway_bound(start, 0.0);
        },
        [&] { st.etas = {}; });
}

void GrainChSolver::size_work_arrays(const GrainChState& st) const {
    const std::size_t n = st.grid.cells();
    for (auto* v : {&c_new_, &mu_new_, &m_new_, &fg_new_, &b_new_}) v->resize(n);
    live_rows_.resize(st.etas.size() * st.grid.ny);
    cut_rows_.resize(st.grid.ny);
    eta_rows_.shape(order_parameter_rows(st.grid, st.etas.size()));
}

// ---------------------------------------------------------------------------------------------------------
// Time step

void GrainChSolver::derive_fields(const GrainChState& st) const {
    const GridDims g = st.grid;
    size_work_arrays(st);
    const StepArrays arrays{g, st.concentration, st.etas, fg_new_, b_new_, mu_new_, m_new_, c_new_, live_rows_};
    eta_rows_.for_blocks([&](std::size_t j0, std::size_t j1) {
        std::size_t* grains = core::thread_scratch<std::size_t>(st.etas.size());
        double* scratch = core::thread_scratch(4 * core::padded(g.nx));
        for (std::size_t j = j0; j < j1; ++j) grain_row(*params_, arrays, j, scratch, grains);
    });
}

core::CoreResult<> GrainChSolver::step(std::uint64_t s) const {
    if (!params_ || !state_) return std::unexpected(core::CoreError::execution("Solver not initialized"));
    if (auto built = build_pending(); !built) return built;
    const GrainChParams& p = *params_;
    GrainChState& st = *state_;
    const GridDims g = st.grid;
    const auto& c0 = st.concentration;
    const auto& eta = st.etas;

    // Grain quantities of the old state (S4, f_g, the boundary indicator), then the chemical potential
    // and the mobility, on the workers that update the same rows next.
    derive_fields(st);
    const StepArrays arrays{g, c0, eta, fg_new_, b_new_, mu_new_, m_new_, c_new_, live_rows_};

    // New composition, then the new order parameters of the same row, which need only the row's new
    // composition besides the old state. `scratch` holds the coupling h, the noise and two rows of work.
    const bool noisy = p.noise_type == "guo";
    const bool uniform = uniform_mobility(p);
    const core::SeededRng noise_rng = core::SeededRng::from_seed_u64(p.seed + s + 1000);
    const std::size_t row = core::padded(g.nx);
    eta_rows_.run(
        [&](const core::RowView& r) {
            double* h = r.scratch;
            double* noise = noisy ? r.scratch + row : nullptr;
            if (noisy) noise_row(noise_rng, g.nx, r.row, noise);
            if (uniform) {
                composition_row(p, arrays, r.row, noise, r.scratch + 2 * row);
            } else {
                composition_flux_row(p, arrays, r.row, noise, r.scratch + 2 * row);
            }
            cut_rows_[r.row] = cut_row(p, arrays, r.row, h);
            order_parameter_row(p, arrays, r.row, h, r.values, row, r.scratch + 2 * row);
        },
        [&](const core::RowView& r) {
            for (std::size_t a = 0; a < st.etas.size(); ++a)
                std::memcpy(st.etas[a].data() + g.nx * r.row, r.values + a * row, g.nx * sizeof(double));
        });

    // What the cut added to the composition, summed in row order.
    for (std::size_t j = 0; j < g.ny; ++j) cut_total_ += cut_rows_[j];

    st.concentration.swap(c_new_);
    st.chemical_potential.swap(mu_new_);
    st.mobility.swap(m_new_);
    st.Phi_grain.swap(fg_new_);
    st.phi_g.swap(b_new_);
    watch_start_waves(s);
    // The fastest mode is watched between the files as well: a state that turns unstable starts the
    // mode's growth from the size of rounding, which a measure within a few dozen steps finds while the
    // state is still the model's.
    if (fastest_mode_ && s % kModeWatchSteps == 0) return check_fastest_mode(s);
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Output

core::CoreResult<> GrainChSolver::check_state(std::uint64_t step) const {
    if (!params_ || !state_) return std::unexpected(core::CoreError::execution("Solver not initialized"));
    if (auto built = build_pending(); !built) return built;
    const GrainChState& st = *state_;
    std::vector<gp_grain::NamedField> fields{{"concentration", st.concentration},
                                             {"chemical_potential", st.chemical_potential},
                                             {"mobility", st.mobility}};
    if (params_->model == GrainChModel::Guo2023) fields.push_back({"phi_g", st.phi_g});
    fields.push_back({"Phi_grain", st.Phi_grain});
    // The composition is clamped to [0, 1] and the chemical potential and mobility follow from it and the
    // grains: the order parameters, bounded below by 0 alone, show a run away, and the clamp shows as a
    // change of the mean composition where the box conserves it.
    if (auto r = gp_grain::check_fields(step, st.grid, gp_grain::with_grains(std::move(fields), st.etas, 0.0, eta_bound_));
        !r) {
        return r;
    }
    if (auto r = check_fastest_mode(step); !r) return r;
    if (composition_mean_) {
        if (auto r = check_composition_mean(step); !r) return r;
    }
    if (step == params_->time.num_steps) tell_cut_total(step);
    // The statistics' c_avg, summed in the same order.
    if (composition_mean_) kept_mean_.watch(step, params_->time.num_steps, gp_grain::range_stats(st.concentration).mean);
    contents_.observe_values(step, params_->time.num_steps, {st.concentration}, {st.grid.nx, st.grid.ny, 1});
    return {};
}

std::string GrainChSolver::signed_text(double v) {
    std::string t = core::format_readable(v);
    if (v > 0.0) t.insert(t.begin(), '+');
    return t;
}

// The cells the cut clamps depend on the step as well as on the model: an explicit step can overshoot 0 or 1
// where the model does not, so the text leaves it to a smaller dt to tell the two apart.
constexpr const char* kCutCause =
    ": cells outside [0, 1] are cut at the cost of the total; a smaller dt tells whether the model or the step "
    "puts them there";

// The run's last state tells the whole amount the cut moved the mean by, once, when it moved it at all:
// the warning at a tenth of the tolerance gives only what the cut had done by then.
void GrainChSolver::tell_cut_total(std::uint64_t step) const {
    if (cut_total_told_ || !state_ || state_->concentration.empty()) return;
    cut_total_told_ = true;
    const double cut = cut_share();
    if (cut == 0.0 || !std::isfinite(cut)) return;
    std::string text = "By the end of the run (step " + std::to_string(step) +
                       ") the cut of concentration to [0, 1] has moved its mean by " + signed_text(cut) + " in all";
    if (composition_mean_ && composition_mean_->start != 0.0) {
        const double start = composition_mean_->start;
        text += " (from " + core::format_readable(start) + ", " + signed_text(100.0 * cut / std::abs(start)) + " %)";
    }
    core::log_message(LogLevel::Warn, kTarget, step,
                      text + kCutCause);
}

double GrainChSolver::cut_share() const {
    if (!state_ || state_->concentration.empty()) return 0.0;
    return cut_total_ / static_cast<double>(state_->concentration.size());
}

// A checkerboard that grows on the boundaries stays within [0, 1] through the cut and moves the mean
// by no more than the cut explains: its rate is the one sign of it that a state shows before the
// answer differs.
core::CoreResult<> GrainChSolver::check_fastest_mode(std::uint64_t step) const {
    if (!fastest_mode_) return {};
    const double dt = params_->time.dt;
    const double rate = fastest_mode_->rate(*params_, *state_);
    if (!(dt * rate > 2.0)) return {};
    const double limit = 2.0 / rate;
    // As many digits as tell dt and the state's limit apart.
    std::string dt_text, limit_text;
    for (int digits = 4; digits <= 17 && dt_text == limit_text; ++digits) {
        dt_text = core::format_readable(dt, digits);
        limit_text = core::format_readable(limit, digits);
    }
    return std::unexpected(core::CoreError::execution(
        "Simulation became unstable at step " + std::to_string(step) + ": the composition's fastest mode on the "
        "grain boundaries decays at this step's state only for dt <= " + limit_text +
        ", and at dt = " + dt_text + " it grows into a checkerboard of 0 and 1; use dt <= " +
        core::format_readable_down(advised_dt_)));
}

// The step keeps the total composition, and its cut to [0, 1] adds or removes what it sets to 0 or 1:
// the model's composition reaches below 0 or above 1 where its chemical potential pulls it there (a
// chemical potential mu < 0 near c = 0 holds c near mu / (2·Ac)), so over a long run the cut moves the
// mean. That part is told once, with its amount, when it reaches a tenth of what the check allows, and
// in full at the run's last state (tell_cut_total); a drift beyond the cut's part is a step that no
// longer keeps the model's numbers.
core::CoreResult<> GrainChSolver::check_composition_mean(std::uint64_t step) const {
    const std::vector<double>& c = state_->concentration;
    const double now = core::ordered_mean(c);
    const double cut = cut_share();
    // A value that is not finite is the finite checks' to report, with its field and cell.
    if (!std::isfinite(now) || !std::isfinite(cut)) return {};
    const core::ConservedMean& kept = *composition_mean_;
    if (!cut_noted_ && std::abs(cut) > 0.1 * kept.tolerance) {
        cut_noted_ = true;
        core::log_message(LogLevel::Warn, kTarget, step,
                          "By step " + std::to_string(step) + " the cut of concentration to [0, 1] has moved its mean by " +
                              signed_text(cut) + " (from " + core::format_readable(kept.start) +
                              ")" + kCutCause);
    }
    if (std::abs(now - (kept.start + cut)) <= kept.tolerance) return {};
    return std::unexpected(core::CoreError::execution(
        "Simulation became unstable at step " + std::to_string(step) + ": the mean of concentration moved from " +
        core::format_readable(kept.start) + " to " + core::format_readable(now) + ", of which its cut to [0, 1] explains " +
        signed_text(cut) + ", though the model conserves it" + std::string(core::kSmallerStepUnknown)));
}

core::CoreResult<> GrainChSolver::write_vtk_snapshot(std::uint64_t step) const {
    if (!params_ || !state_) return std::unexpected(core::CoreError::execution("Solver not initialized"));
    if (auto built = build_pending(); !built) return built;
    const GrainChParams& p = *params_;
    const GrainChState& st = *state_;
    const GridDims& g = st.grid;
    const bool guo = p.model == GrainChModel::Guo2023;
    return gp_grain::write_snapshot_file(
        p.output, step, g,
        guo ? "concentration, chemical_potential, grain_id, mobility, phi_g, Phi_grain"
            : "concentration, chemical_potential, grain_id, mobility, Phi_grain",
        [&](core::output::VtkImageWriter& out) {
            const std::vector<std::int32_t> ids = gp_grain::grain_map(st.etas, g.cells());
            gp_grain::write_vtk_float_array(out, "concentration", st.concentration, g);
            gp_grain::write_vtk_float_array(out, "chemical_potential", st.chemical_potential, g);
            gp_grain::write_vtk_int_array(out, "grain_id", ids, g);
            gp_grain::write_vtk_float_array(out, "mobility", st.mobility, g);
            if (guo) gp_grain::write_vtk_float_array(out, "phi_g", st.phi_g, g);
            gp_grain::write_vtk_float_array(out, "Phi_grain", st.Phi_grain, g);
        });
}

std::optional<GrainChStatistics> GrainChSolver::statistics() const {
    if (!params_ || !state_ || !build_pending()) return std::nullopt;
    const GrainChParams& p = *params_;
    const GrainChState& st = *state_;
    const GridDims& g = st.grid;
    const auto& c = st.concentration;

    GrainChStatistics out;
    const CompositionStats cs = composition_stats(c);
    out.c_avg = cs.avg;
    out.c_min = cs.min;
    out.c_max = cs.max;
    out.c_variance = cs.variance;
    out.active_grains = active_grains(st);

    // Sums over the cells in index order, with periodic forward differences.
    const double half_g = p.kappa_g / 2.0;
    const std::vector<std::vector<std::size_t>> near = grains_near_rows(st);
    double s_spin = 0.0, s_grad_g = 0.0;
    const double s_grad_c = gradient_sum(p, g, c);
    const double s_grain = grain_energy_sum(p, c, st.Phi_grain);
    for (std::size_t j = 0; j < g.ny; ++j) {
        const std::size_t jn = j + 1 == g.ny ? 0 : j + 1;
        for (std::size_t i = 0; i < g.nx; ++i) {
            const std::size_t k = i + g.nx * j;
            const std::size_t east = (i + 1 == g.nx ? 0 : i + 1) + g.nx * j;
            const std::size_t north = i + g.nx * jn;
            const double v = c[k];
            const double q = 1.0 - v;
            s_spin += p.Ac * (v * v) * (q * q);
            for (std::size_t a : near[j]) {
                const std::vector<double>& e = st.etas[a];
                const double ex = (e[east] - e[k]) / g.dx, ey = (e[north] - e[k]) / g.dy;
                s_grad_g += half_g * (ey * ey + ex * ex);
            }
        }
    }
    const double dA = g.dx * g.dy;
    out.energy_bulk_spinodal = dA * s_spin;
    out.energy_bulk_grain = dA * s_grain;
    out.energy_grad_c = dA * s_grad_c;
    out.energy_grad_g = dA * s_grad_g;
    out.energy_total = (s_grain + s_spin) * dA + s_grad_c * dA + s_grad_g * dA;
    return out;
}

core::CoreResult<> GrainChSolver::write_statistics(std::uint64_t step) const {
    if (!params_ || !state_) return std::unexpected(core::CoreError::execution("Solver not initialized"));
    if (auto built = build_pending(); !built) return built;
    const GrainChParams& p = *params_;
    if (!p.output.save_csv) return {};
    const GrainChStatistics s = *statistics();
    const double time = p.time.dt * static_cast<double>(step);
    if (auto bad = core::check_finite_numbers(
            step, {{"time", time}, {"c_avg", s.c_avg}, {"c_min", s.c_min}, {"c_max", s.c_max},
                   {"c_variance", s.c_variance}, {"energy_bulk_spinodal", s.energy_bulk_spinodal},
                   {"energy_bulk_grain", s.energy_bulk_grain}, {"energy_grad_c", s.energy_grad_c},
                   {"energy_grad_g", s.energy_grad_g}, {"energy_total", s.energy_total}})) {
        return std::unexpected(std::move(*bad));
    }
    std::string row = std::to_string(step) + "," + format_shortest(time);
    for (double v : {s.c_avg, s.c_min, s.c_max, s.c_variance, s.energy_bulk_spinodal, s.energy_bulk_grain,
                     s.energy_grad_c, s.energy_grad_g, s.energy_total}) {
        row += "," + format_fixed(v, 6);
    }
    row += "," + std::to_string(s.active_grains) + "\n";
    if (auto r = gp_grain::append_statistics_file(p.output, [] {
            return std::string("# step,time,c_avg,c_min,c_max,c_variance,energy_bulk_spinodal,energy_bulk_grain,"
                               "energy_grad_c,energy_grad_g,energy_total,active_grains\n");
        }, row);
        !r) {
        return r;
    }
    if (step == 0) start_waves_told_ = false;
    grad_c_rows_.row(step, time, s.energy_grad_c);
    variance_rows_.row(step, time, s.c_variance);
    grain_rows_.row(step, time, s.energy_bulk_grain);
    largest_total_ = step == 0 ? 0.0 : std::fmax(largest_total_, std::abs(s.energy_total));
    if (step == p.time.num_steps) tell_start_waves(step);
    return {};
}

// Whether the waves of the start's noise evolve on their own: the Guo2023 noise adds new waves at every
// step, drawn afresh for each step, so that no run at another step follows the same ones.
namespace {
bool own_start_waves(const GrainChParams& p) { return p.output.save_csv && p.noise_type != "guo"; }
}  // namespace

// The columns a step before and after each statistics row while the waves of the start evolve on their
// own, and while the grains' energy falls from the start.
void GrainChSolver::watch_start_waves(std::uint64_t s) const {
    const GrainChParams& p = *params_;
    const bool waves = own_start_waves(p) && (grad_c_rows_.watching() || variance_rows_.watching());
    const bool grains = p.output.save_csv && grain_rows_.watching();
    if (!waves && !grains) return;
    const auto row_at = [&](std::uint64_t k) { return k % p.output.stats_interval == 0 || k == p.time.num_steps; };
    if (!row_at(s + 1) && !row_at(s - 1)) return;
    const GrainChState& st = *state_;
    const double dA = st.grid.dx * st.grid.dy;
    if (waves) {
        grad_c_rows_.beside(s, dA * gradient_sum(p, st.grid, st.concentration));
        variance_rows_.beside(s, composition_stats(st.concentration).variance);
    }
    if (grains) grain_rows_.beside(s, dA * grain_energy_sum(p, st.concentration, st.Phi_grain));
}

// A column whose rows, written while the start's waves evolve on their own, hold its largest values
// misses a smaller step's there by a share that only more steps before those rows shrink
// (LinearStartRows): the text names the dt, and the stats_interval that keeps the rows at their times,
// that bring it within 1 %. The grains' energy, a step behind, misses so while the start's boundaries
// collapse, and energy_total with it by the same amount.
void GrainChSolver::tell_start_waves(std::uint64_t step) const {
    if (start_waves_told_ || !params_->output.save_csv) return;
    start_waves_told_ = true;
    const GrainChParams& p = *params_;
    const auto within = [&](const LinearStartRows::Miss& miss) {
        const double times = std::ceil(static_cast<double>(p.output.stats_interval) * p.time.dt / miss.holding);
        return "; dt <= " + core::format_readable_down(miss.holding) + " with stats_interval >= " +
               core::format_readable(times) + " (rows at the same times) writes it within 1 %";
    };
    const auto row = [](const LinearStartRows::Miss& miss) {
        return "The statistics row at t = " + core::format_readable(miss.time) + " (step " + std::to_string(miss.step) +
               ") is written while ";
    };
    // The columns are written with six decimals: a miss below half the last of them is not in the file.
    constexpr double kShown = 0.5e-6;
    const std::pair<const char*, const LinearStartRows*> columns[] = {{"energy_grad_c", &grad_c_rows_},
                                                                      {"c_variance", &variance_rows_}};
    for (const auto& [name, rows] : columns) {
        if (!own_start_waves(p)) break;
        const std::optional<LinearStartRows::Miss> miss = rows->worst(p.time.dt, kShown);
        if (!miss) continue;
        core::log_message(LogLevel::Warn, kTarget, step,
                          row(*miss) + "the waves of the start's noise of concentration still decay or grow on their "
                                       "own, which the step follows at first order: its " +
                              name + " lies about " + core::format_readable(100.0 * miss->share, 2) +
                              " % of the column's largest value off a smaller step's" + within(*miss));
    }
    if (const std::optional<LinearStartRows::Miss> miss = grain_rows_.worst(p.time.dt, kShown)) {
        const double total_share = largest_total_ > 0.0 ? miss->amount / largest_total_ : 0.0;
        const std::string total =
            total_share > 0.0
                ? " (energy_total by as much, " + core::format_readable(100.0 * total_share, 2) + " % of its largest value)"
                : "";
        core::log_message(LogLevel::Warn, kTarget, step,
                          row(*miss) + "the grains' energy falls fast from the start (as boundaries narrower than "
                                       "a cell collapse), taken from the state a step before: its "
                                       "energy_bulk_grain lies about " +
                              core::format_readable(100.0 * miss->share, 2) +
                              " % of the column's largest value off a smaller step's" + total + within(*miss));
    }
}

ProgressMetrics GrainChSolver::progress_stats() const {
    ProgressMetrics m{0.0, 1.0, 0.5, 0, 0};
    if (!state_ || !build_pending()) return m;
    const CompositionStats cs = composition_stats(state_->concentration);
    m.eta_min = cs.min;
    m.eta_max = cs.max;
    m.eta_mean = cs.avg;
    m.active_grains = active_grains(*state_);
    return m;
}

void GrainChSolver::print_status() const {
    if (!state_ || !build_pending()) return;
    const CompositionStats cs = composition_stats(state_->concentration);
    gp_grain::print_out("Step " + gp_grain::right_aligned(current_step_, 6) + ": c_avg=" + format_fixed(cs.avg, 4) +
                        ", c=[" + format_fixed(cs.min, 4) + ", " + format_fixed(cs.max, 4) +
                        "], active=" + std::to_string(active_grains(*state_)) + "\n");
}

// ---------------------------------------------------------------------------------------------------------
// Runs

namespace {

constexpr const char* kSolverName = "grand_potential_grain_ch";
constexpr const char* kTitle = "Grain + Cahn-Hilliard Solver";

}  // namespace

Result<> GrainChSolver::run_mut(const ProgressReporter& reporter) {
    return gp_grain::run_solver_with_events(*this, current_step_, params_, kTarget, kSolverName, kTitle, reporter);
}

Result<> GrainChSolver::run() const {
    if (!params_) return std::unexpected(not_initialized());
    const GrainChParams& p = *params_;
    auto f = [](double v) { return format_shortest(v); };

    std::string banner = gp_grain::banner_head(kTitle, p);
    auto line = [&](const std::string& s) { banner += s + "\n"; };
    line("Time: dt=" + f(p.time.dt) + ", nsteps=" + std::to_string(p.time.num_steps));
    line(std::string("Model: ") + model_display(p.model) + ", n_grains=" + std::to_string(p.n_grains));
    line("CH: Ac=" + f(p.Ac) + ", kappa_c=" + f(p.kappa_c) + ", M0=" + f(p.M0));
    line("m(c): " + f(p.m0) + " + " + f(p.m1) + "*c^2 + " + f(p.m2) + "*c^2(1-c)^2 + " + f(p.m3) + "*c^4");
    line("Grains: kappa_g=" + f(p.kappa_g) + ", L_ac=" + f(p.L_ac) + ", eps=" + f(p.eps) +
         ", interface_width=" + f(p.interface_width));
    if (p.model == GrainChModel::Guo2023) {
        line("Mobility (Guo): M_b=" + f(p.M_b) + ", M_t=" + f(p.M_t));
        line("Noise: alpha=" + f(p.noise_alpha) + ", type=" + p.noise_type + ", P=" + p.noise_P);
        line("Init: " + p.grain_init + ", grain_cx=" + f(p.grain_cx) + ", grain_cy=" + f(p.grain_cy) +
             ", grain_r=" + f(p.grain_r));
    } else {
        line("Mobility: M_bulk=" + f(p.M_bulk) + ", M_gb=" + f(p.M_gb));
    }
    line("Init: c0=" + f(p.c0) + " +/- " + f(p.noise));
    line("Output: " + p.output.directory + "/" + p.output.prefix);
    line(kRule);
    gp_grain::print_out(banner);

    if (auto r = gp_grain::run_solver_console(*this, current_step_, p, kSolverName); !r) return r;
    gp_grain::print_out("\nSimulation completed successfully!\n");
    return {};
}

std::unique_ptr<AppPlugin> create_grain_ch_solver() { return std::make_unique<GrainChSolver>(); }

}  // namespace tessalume::grain_ch
