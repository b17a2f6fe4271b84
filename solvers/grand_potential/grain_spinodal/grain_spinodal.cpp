#include "solvers/grand_potential/grain_spinodal/grain_spinodal.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <string_view>

#include "core/initial_state_checks.hpp"
#include "core/kernel_clones.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/numeric.hpp"
#include "core/rows.hpp"
#include "core/run_control.hpp"
#include "core/step_limits.hpp"
#include "core/rng.hpp"
#include "core/run_schedule.hpp"
#include "solvers/grand_potential/common/gp_run_support.hpp"

namespace tessalume::grain_spinodal {

namespace {

using core::format_fixed;
using core::format_shortest;

constexpr const char* kTarget = "grain_spinodal";
using core::kRule;

using core::not_initialized;

// Number of grains holding more than half in more than 0.1 % of the cells.
std::uint64_t threshold_active(const GrainSpinodalState& st) {
    const double cells = static_cast<double>(st.eta_spinodal.size());
    std::uint64_t active = 0;
    for (const auto& e : st.etas) {
        std::size_t count = 0;
        for (double v : e) count += v > 0.5;
        if (static_cast<double>(count) / cells > 0.001) ++active;
    }
    return active;
}

// What one row of the step reads and writes.
struct RowInputs {
    const GridDims& g;
    const std::vector<std::vector<double>>& eta;
    const std::vector<double>& es;
    const std::vector<double>& mu;
    const std::vector<double>& c;
    std::vector<std::vector<double>>& eta_new;
    std::vector<double>& es_new;
    std::vector<double>& mu_new;
    std::vector<double>& c_new;
    const std::vector<std::uint8_t>& live;  // live[a·ny + j]: whether grain a is not zero in row j
    std::vector<std::uint8_t>& live_new;    // the same of the next state, written by the step
    const GrainSpinodalParams& p;
    double dt, c_mid, dc, chi, two_gamma;
    double mu_bound;  // a new mu beyond ±mu_bound (or not finite) has run away
};

// The flags of a row's runaway of mu: some new mu has run away; some has left the range of a stable run.
// The state from which mu last left that range is kept: a runaway of the model runs away from it at a
// fifth of the step as well, an overshoot of the explicit step does not.
constexpr unsigned kAway = 1, kLeft = 2;

// Row buffers of one row of the grid: kRowBuffers rows of nx values, each starting core::padded(nx)
// values after the last.
constexpr std::size_t kRowBuffers = 7;

// Whether one of the n values from v is other than zero (NaN included), scanned a block at a time and
// only until one is found: a grain near a row is most often not zero in its first cells.
__attribute__((always_inline)) inline bool holds_other_than_zero(const double* __restrict v, std::size_t n) {
    constexpr std::size_t kBlock = 16;
    unsigned nonzero = 0;  // unsigned, so that the loop over a block vectorises
    std::size_t i0 = 0;
    for (; i0 + kBlock <= n && nonzero == 0; i0 += kBlock)
        for (std::size_t l = 0; l < kBlock; ++l) nonzero |= static_cast<unsigned>(v[i0 + l] != 0.0);
    for (std::size_t i = i0; i < n && nonzero == 0; ++i) nonzero |= static_cast<unsigned>(v[i] != 0.0);
    return nonzero != 0;
}

// The row kernels of the step. The sums over grains run grain by grain over the whole row, so that
// each cell sums its terms in the same order as a loop over its grains would, while the loops over the
// cells of the row are vectorised: the choices per cell become selects, which this file may compute on
// both sides because it is built without floating-point traps (-fno-trapping-math: the values are
// those of IEEE arithmetic either way; only exception flags, which nothing reads, may differ).
// Compiled for AVX-512 and AVX2 as well as the baseline; the operations and their order are the same in
// all three (no contraction), so the results are identical. The arrays of a row never overlap.

// Four cells' values in one register; the arithmetic is that of each lane alone.
typedef double Lanes __attribute__((vector_size(4 * sizeof(double))));

__attribute__((always_inline)) inline void load_lanes(Lanes& v, const double* p) { std::memcpy(&v, p, sizeof v); }

// Grain a's driving force without its composition and gradient terms, η³ − η + Σ over the other grains
// b of (2γη)·η_b·η_b in their order, for the cells [base, base + nx) into force; others[0, count) are the
// other grains' rows, each from the row's first cell. Blocks of kParts lanes of cells are held in
// registers over the whole loop over the other grains (written in lanes: in plain loops the compiler
// vectorises the loop over the grains instead, and the block spills to memory).
__attribute__((always_inline)) inline void grain_force_row(const RowInputs& in, std::size_t a,
                                                           const double* const* others, std::size_t count,
                                                           std::size_t base, double* __restrict force) {
    const std::size_t nx = in.g.nx;
    const double two_gamma = in.two_gamma;
    const double* __restrict ea = in.eta[a].data() + base;
    constexpr std::size_t kWidth = sizeof(Lanes) / sizeof(double), kParts = 4, kBlock = kParts * kWidth;
    std::size_t i0 = 0;
    for (; i0 + kBlock <= nx; i0 += kBlock) {
        Lanes f[kParts], pair[kParts];
#pragma GCC unroll 4
        for (std::size_t l = 0; l < kParts; ++l) {
            Lanes ek;
            load_lanes(ek, ea + i0 + kWidth * l);
            f[l] = ek * (ek * ek) - ek;
            pair[l] = two_gamma * ek;
        }
        for (std::size_t k = 0; k < count; ++k) {
            const double* eb = others[k] + i0;
#pragma GCC unroll 4
            for (std::size_t l = 0; l < kParts; ++l) {
                Lanes b;
                load_lanes(b, eb + kWidth * l);
                f[l] += (pair[l] * b) * b;
            }
        }
#pragma GCC unroll 4
        for (std::size_t l = 0; l < kParts; ++l) std::memcpy(force + i0 + kWidth * l, &f[l], sizeof(Lanes));
    }
    for (std::size_t i = i0; i < nx; ++i) {
        const double ek = ea[i];
        double f = ek * (ek * ek) - ek;
        const double pair = two_gamma * ek;
        for (std::size_t k = 0; k < count; ++k) f += (pair * others[k][i]) * others[k][i];
        force[i] = f;
    }
}

// Grain a's new values of the cells [base, base + nx) into its next array, from its force, its
// Laplacian `lap`, Σ η² `S` (and 1/S², `inv_s2`) and the composition; where a grain is present (S not
// below 1e-30), its term of the chemical-potential rate, −dφ_a·Δc·∂η_a/∂t, is added to t3. That term has no counterpart in the
// composition, so its sum over the run is the solute the grains' motion makes, and it is taken as the
// change of the grain's weight η_a²/(η_a² + R) along the grain's own step, R = S − η_a² the other grains
// held, over dt: its derivative in η_a is dφ_a, and the step's change carries the weight's curvature that
// the rate times dt misses, a share of order dt that collapsing boundaries make the bulk of the sum
// (gamma = 0.15, L_ac = 10: the mean composition at the advised step and at a fifth of it ends 0.0084
// apart with the rate, 0.0004 with the change). Where the clamp to [0, 1] cuts the step, the rate stays:
// an unstable step there feeds mu without bound and is reported, where the clamped change would keep
// it bounded and the run would end with another answer. Returns whether the grain's new row holds a
// value other than zero (NaN included), its presence in the next state.
__attribute__((always_inline)) inline bool grain_update_row(const RowInputs& in, std::size_t a, std::size_t base,
                                                            const double* __restrict S,
                                                            const double* __restrict inv_s2,
                                                            double* __restrict force,
                                                            const double* __restrict lap, double* __restrict t3) {
    const std::size_t nx = in.g.nx;
    const double* __restrict ea = in.eta[a].data() + base;
    const double* __restrict cc = in.c.data() + base;
    double* __restrict out = in.eta_new[a].data() + base;
    const double c_mid = in.c_mid, dc = in.dc, dt = in.dt;
    const double m = in.p.m, kappa_grain = in.p.kappa_grain, L_ac = in.p.L_ac;
    // The rate of each cell takes the place of its force.
    double* __restrict rates = force;
#pragma GCC ivdep
    for (std::size_t i = 0; i < nx; ++i) {
        const double ek = ea[i], s = S[i];
        const bool no_grain = 1e-30 > s;
        const double d = cc[i] - c_mid;
        const double dphi = no_grain ? 0.0 : ((s - ek * ek) * (2.0 * ek)) * inv_s2[i];
        const double F = force[i] * m + ((dphi * m) * d) * d;
        const double rate = (F - lap[i] * kappa_grain) * (-L_ac);
        out[i] = core::clamp_unit_keep_nan(rate * dt + ek);
        rates[i] = rate;
    }
#pragma GCC ivdep
    for (std::size_t i = 0; i < nx; ++i) {
        const double ek = ea[i], s = S[i], rate = rates[i], next = out[i];
        const bool no_grain = 1e-30 > s;
        // (next²/(next² + R) − ek²/S) / dt = R·(next + ek)/((next² + R)·S) · rate, R = S − ek², where the
        // clamp leaves next = rate·dt + ek; where it cuts the step, ek in place of next gives the rate's
        // term dφ·rate.
        const double rest = s - ek * ek, held_next = next * next + rest;
        const bool moved = next == rate * dt + ek && held_next > 0.0;
        const double y = moved ? next : ek;
        const double held = moved ? held_next : s;
        const double term = ((-rest) * (y + ek) / (held * s)) * dc * rate;
        t3[i] = no_grain ? t3[i] : t3[i] + term;
    }
    return holds_other_than_zero(out, nx);
}

// Row j's new spinodal order parameter, chemical potential and composition, with the grains' terms t3
// of the chemical-potential rate. `lap_mu` and `lap_es` have room for nx values each. Returns the row's
// runaway flags: whether a new mu of the row has run away (beyond ±mu_bound or not finite), and whether
// one has left the reach mu_bound / 100 of a stable run.
__attribute__((always_inline)) inline unsigned spinodal_row(const RowInputs& in, std::size_t j,
                                                        const double* __restrict t3, double* __restrict lap_mu,
                                                        double* __restrict lap_es) {
    const GridDims& g = in.g;
    const GrainSpinodalParams& p = in.p;
    const std::size_t nx = g.nx, base = nx * j;
    gp_grain::laplacian_row(gp_grain::Stencil(in.mu, g, j), lap_mu);
    gp_grain::laplacian_row(gp_grain::Stencil(in.es, g, j), lap_es);
    const double* __restrict es = in.es.data() + base;
    const double* __restrict mu = in.mu.data() + base;
    double* __restrict es_new = in.es_new.data() + base;
    double* __restrict mu_new = in.mu_new.data() + base;
    double* __restrict c_new = in.c_new.data() + base;
    const double kappa_s = p.kappa_spinodal, mobility = p.mobility, diffusivity = p.diffusivity;
    const double m = p.m, dt = in.dt, dc = in.dc, chi = in.chi, eps = p.eps, c_alpha = p.c_alpha;
    const double mu_bound = in.mu_bound, reach = in.mu_bound / 100.0;
    unsigned away = 0, left = 0;
#pragma GCC ivdep
    for (std::size_t i = 0; i < nx; ++i) {
        const double e = es[i];
        const double eh = core::clamp_unit_keep_nan(e);
        const double dh = (-6.0 * eh) * (1.0 - eh);
        const double Fs = dh * mu[i] + ((1.0 - (e + e)) * ((1.0 - e) * (e + e))) * m;
        const double rate_s = (lap_es[i] * kappa_s - Fs) * mobility;
        const double e_next = core::clamp_unit_keep_nan(rate_s * dt + e);
        es_new[i] = e_next;
        const double t1 = lap_mu[i] * diffusivity;
        const double t2 = (dh * dc) * rate_s;
        const double mu_next = ((t1 + t2) + t3[i]) / chi * dt + mu[i];
        mu_new[i] = mu_next;
        const double size = std::fabs(mu_next);
        away |= static_cast<unsigned>(!(size <= mu_bound));
        left |= static_cast<unsigned>(!(size <= reach));
        const double a2 = core::clamp_unit_keep_nan(e_next);
        c_new[i] = mu_next / eps + (((3.0 - (a2 + a2)) * (a2 * a2)) * dc + c_alpha);
    }
    return (away != 0 ? kAway : 0u) | (left != 0 ? kLeft : 0u);
}

// The sums over grains of a row skip the grains that are zero all along the row, and only the grains
// not zero in the row or a row next to it are updated; the others stay +0. The values keep every bit:
// where S = Σ η², c − c_mid and the pair factors 2γη are finite, a grain that is zero in the row adds
// ±0 to the sums (S, the pair sums and the grains' terms of the chemical-potential rate, none of which
// is ever −0), and a grain that is zero in three rows has a zero Laplacian and gets ±0 + 0 = +0. A cell
// then costs as much as the grains present near it, not as all grains of the model. Where those are not
// finite, 0 times them is NaN, not 0: a row where S, c − c_mid or the bound |2γ|·max(1, S) of the pair
// factors (|η| <= max(1, S)) is not finite somewhere updates every grain, and one with a pair factor
// that is not finite sums over every grain as well.

// The grains of the sums of row j into `present` and those it updates into `updated` (room for every
// grain each), both in ascending order; S = Σ η² of the row into S. Returns the two counts.
struct RowCounts {
    std::size_t present, updated;
};

__attribute__((always_inline)) inline RowCounts grains_of_row(const RowInputs& in, std::size_t j,
                                                              double* __restrict S, std::size_t* present,
                                                              std::size_t* updated) {
    const std::size_t nx = in.g.nx, ny = in.g.ny, base = nx * j, grains = in.eta.size();
    const std::size_t up = j + 1 == ny ? 0 : j + 1, down = j == 0 ? ny - 1 : j - 1;
    const auto live = [&](std::size_t a, std::size_t row) { return in.live[a * ny + row] != 0; };
    RowCounts n{0, 0};
    for (std::size_t a = 0; a < grains; ++a) {
        if (live(a, j)) present[n.present++] = a;
        if (live(a, j) || live(a, up) || live(a, down)) updated[n.updated++] = a;
    }
    gp_grain::square_sum_row(in.eta, base, nx, [&](std::size_t a) { return live(a, j); }, S);
    constexpr double kMax = std::numeric_limits<double>::max();
    const double* __restrict c = in.c.data() + base;
    const double c_mid = in.c_mid, pair_scale = std::fabs(in.two_gamma);
    unsigned bad = 0;
    for (std::size_t i = 0; i < nx; ++i) {
        const double s = S[i], d = c[i] - c_mid;
        const double bound = pair_scale * (s > 1.0 ? s : 1.0);
        bad |= static_cast<unsigned>(!(s <= kMax)) | static_cast<unsigned>(!(std::fabs(d) <= kMax)) |
               static_cast<unsigned>(!(bound <= kMax));
    }
    const bool finite = bad == 0;
    bool pairs_finite = pair_scale <= kMax;
    for (std::size_t k = 0; k < n.present && pairs_finite && !finite; ++k) {
        const double* e = in.eta[present[k]].data() + base;
        for (std::size_t i = 0; i < nx; ++i)
            pairs_finite = pairs_finite && !(std::fabs(e[i]) <= kMax && !(std::fabs(in.two_gamma * e[i]) <= kMax));
    }
    if (!finite || !pairs_finite) {
        for (std::size_t a = 0; a < grains; ++a) updated[a] = a;
        n.updated = grains;
    }
    if (!pairs_finite) {
        for (std::size_t a = 0; a < grains; ++a) present[a] = a;
        n.present = grains;
    }
    return n;
}

// The flags of the grains present in row j, those of gp_grain::grains_in_row: grain a's into
// live[a·g.ny + j], 1 where it holds a value other than zero in the row (NaN included).
TESSALUME_WIDE_KERNEL_CLONES void presence_row(const std::vector<std::vector<double>>& eta, const GridDims& g,
                                          std::size_t j, std::uint8_t* live) {
    for (std::size_t a = 0; a < eta.size(); ++a)
        live[a * g.ny + j] = holds_other_than_zero(eta[a].data() + g.nx * j, g.nx) ? 1 : 0;
}

// One row of the step: the grains with S = Σ η² of the old state, then the spinodal order parameter,
// the chemical potential and the composition. `scratch` holds kRowBuffers padded rows, `lists` and
// `rows` room for twice the grains each. Returns the row's runaway flags.
TESSALUME_WIDE_KERNEL_CLONES unsigned step_row(const RowInputs& in, std::size_t j, double* scratch, std::size_t* lists,
                                          const double** rows) {
    const std::size_t nx = in.g.nx, base = nx * j, row = core::padded(nx), grains = in.eta.size();
    double* S = scratch;
    double* force = scratch + row;
    double* t3 = scratch + 2 * row;
    double* lap = scratch + 3 * row;
    double* inv_s2 = scratch + 6 * row;
    std::size_t* present = lists;
    std::size_t* updated = lists + grains;
    const RowCounts n = grains_of_row(in, j, S, present, updated);
    // The present grains' rows, and for each updated grain the others among them, in grain order.
    const double** sums = rows;
    const double** others = rows + grains;
    for (std::size_t k = 0; k < n.present; ++k) sums[k] = in.eta[present[k]].data() + base;
    for (std::size_t i = 0; i < nx; ++i) {
        inv_s2[i] = 1.0 / (S[i] * S[i]);
        t3[i] = 0.0;
    }
    const std::size_t ny = in.g.ny;
    std::size_t next = 0;  // the grains before updated[next] that are not updated stay +0
    for (std::size_t k = 0; k <= n.updated; ++k) {
        const std::size_t stop = k < n.updated ? updated[k] : grains;
        for (; next < stop; ++next) {
            std::fill_n(in.eta_new[next].data() + base, nx, 0.0);
            in.live_new[next * ny + j] = 0;
        }
        if (k == n.updated) break;
        const std::size_t a = updated[k];
        gp_grain::laplacian_row(gp_grain::Stencil(in.eta[a], in.g, j), lap);
        std::size_t count = 0;
        for (std::size_t b = 0; b < n.present; ++b)
            if (present[b] != a) others[count++] = sums[b];
        grain_force_row(in, a, others, count, base, force);
        in.live_new[a * ny + j] = grain_update_row(in, a, base, S, inv_s2, force, lap, t3) ? 1 : 0;
        next = a + 1;
    }
    return spinodal_row(in, j, t3, scratch + 4 * row, scratch + 5 * row);
}

}  // namespace

namespace {

// The spinodal fields of a start cell from its two draws, the next two uniform values of `cells`.
struct SpinodalCell {
    double es, mu, c;
};

SpinodalCell spinodal_start_cell(core::SeededRng& cells, const GrainSpinodalParams& p) {
    const double A = p.noise_factor * 0.1;
    const double dc = p.c_beta - p.c_alpha;
    const double u1 = gp_grain::uniform(cells);
    const double es = std::fmin(1.0, std::fmax(0.0, ((u1 + u1) - 1.0) * A + 0.5));
    const double u2 = gp_grain::uniform(cells);
    const double mu = ((u2 + u2) - 1.0) * A;
    const double e = std::fmin(1.0, std::fmax(0.0, es));
    const double h = (3.0 - (e + e)) * (e * e);
    return {es, mu, mu / p.eps + (h * dc + p.c_alpha)};
}

}  // namespace

GrainSpinodalState init_grain_spinodal_fields(const GrainSpinodalParams& p, std::vector<gp_grain::Seed>& seeds) {
    GrainSpinodalState st;
    GridDims& g = st.grid;
    g.nx = static_cast<std::size_t>(p.grid.nx);
    g.ny = static_cast<std::size_t>(p.grid.ny);
    g.dx = p.grid.Lx / static_cast<double>(p.grid.nx);
    g.dy = p.grid.Ly / static_cast<double>(p.grid.ny);
    const std::size_t n = g.cells();
    st.eta_spinodal.assign(n, 0.0);
    st.mu.assign(n, 0.0);
    st.concentration.assign(n, 0.0);

    core::SeededRng rng = core::SeededRng::from_seed_u64(p.seed);
    const auto grains = static_cast<std::size_t>(p.n_grains);
    seeds = gp_grain::draw_seeds(rng, grains, p.grid.Lx, p.grid.Ly);

    // Two draws per cell, in cell order, after the seeds: cell k takes the four words from
    // 4·(grains + k) on, so each row is drawn from its first cell's words.
    core::for_rows(g.ny, g.nx, [&](std::size_t j) {
        core::SeededRng cells = rng;
        cells.seek(4 * (grains + g.nx * j));
        for (std::size_t k = g.nx * j; k < g.nx * (j + 1); ++k) {
            const SpinodalCell v = spinodal_start_cell(cells, p);
            st.eta_spinodal[k] = v.es;
            st.mu[k] = v.mu;
            st.concentration[k] = v.c;
        }
    });
    return st;
}

void build_start_grains(const GrainSpinodalParams& p, const std::vector<gp_grain::Seed>& seeds,
                        GrainSpinodalState& st) {
    st.etas.resize(seeds.size());
    gp_grain::size_grain_arrays(st.etas, st.grid.cells());
    gp_grain::fill_voronoi(st.etas, seeds, st.grid, p.grid.Lx, p.grid.Ly, p.interface_width,
                           gp_grain::BlendGrouping::WidthFirst);
}

GrainSpinodalState init_grain_spinodal_state(const GrainSpinodalParams& p) {
    return gp_grain::whole_start(p, init_grain_spinodal_fields, build_start_grains);
}

std::string GrainSpinodalSolver::description() const {
    return "Multi-grain + spinodal decomposition grand potential solver (2D, periodic BC, Voronoi init)";
}

// ---------------------------------------------------------------------------------------------------------
// Configuration

namespace {

// The fastest rate of the coupled step of eta_spinodal (e) and mu, linearised about mu = 0, where the two
// phases coexist, at a value e of eta_spinodal, for the Laplacian's mode of eigenvalue -modes. The step
// moves e by mobility (kappa_s lap e + h'(e) mu - m g'(e)) and mu by eps (D lap mu - h'(e) dc de/dt)
// (h = 3e^2 - 2e^3, g = e^2 (1 - e)^2, dc = c_beta - c_alpha), so a perturbation (de, dmu) changes by
//   de'  = -a de + mobility h' dmu,             a = mobility (kappa_s modes + m g''(e)),
//   dmu' = -d dmu - eps h' dc de',              d = eps D modes,
// an exchange k = eps dc mobility h'^2 of solute that e's change makes (core::coupled_decay_rate), which
// makes the step faster across an interface than either the order parameter's or mu's own limit says.
// With c_beta below c_alpha the exchange is a growth of the model, not of the step, and adds nothing.
double coupled_rate(const GrainSpinodalParams& p, double e, double modes) {
    const double slope = 6.0 * e * (1.0 - e);
    const double well = 2.0 - 12.0 * e + 12.0 * (e * e);
    const double a = p.mobility * (p.kappa_spinodal * modes + p.m * well);
    const double d = p.eps * p.diffusivity * modes;
    const double k = std::max(0.0, p.eps * (p.c_beta - p.c_alpha) * p.mobility * (slope * slope));
    return core::coupled_decay_rate(a, k, d);
}

// The limit of the coupled step above over the values of eta_spinodal across an interface, sampled finely
// enough that the largest rate is found to a fraction of a per cent (the ends, e = 0 and 1, are the bulk
// states: there it is the smaller of the Allen-Cahn limit with the bulk term and that of mu's diffusion).
// Every run whose phases separate has interfaces, so the limit is sharp.
core::StepLimit coupled_spinodal_limit(const GrainSpinodalParams& p, double hx, double hy) {
    const double modes = 4.0 * (1.0 / (hx * hx) + 1.0 / (hy * hy));
    constexpr int kSamples = 1000;
    double fastest = 0.0;
    for (int q = 0; q <= kSamples; ++q) {
        fastest = std::max(fastest, coupled_rate(p, static_cast<double>(q) / kSamples, modes));
    }
    const double d = p.diffusivity * p.eps;
    return {fastest > 0.0 ? 2.0 / fastest : std::numeric_limits<double>::infinity(),
            "diffusion of mu and growth of eta_spinodal, coupled across the interfaces, D/chi = " +
                core::format_readable(d) + ", mobility*kappa_spinodal = " +
                core::format_readable(p.mobility * p.kappa_spinodal),
            true};
}

// The answer of the coupled step above is that of a fifth of it only well within its stability limit.
// The separation pattern grows from the start's noise and from what the grains' motion feeds mu, and it
// amplifies the step's first-order error in that growth: at 0.99 of the stability limit, over the
// example's t = 20, the example ends 1.8 % of the composition's range off a run at a fifth of the
// advice, kappa_grain = 0.5 and 10 3.7 and 4.5 % (with the grains held still, 1.8 %: the grains change
// the pattern's seeds, not the step's error). At 0.99 of kCoupledAccuracy of the stability limit the
// example ends 0.83 % off, and kappa_grain from 0.5 to 10, gamma = 4.5, L_ac = 0.01, mobility = 0.05 and
// compositions 0.001 of the example's within 1.95 % (every array, at four times of the run).
constexpr double kCoupledAccuracy = 0.45;

core::StepLimit coupled_spinodal_accuracy_limit(const GrainSpinodalParams& p, double hx, double hy) {
    core::StepLimit l = coupled_spinodal_limit(p, hx, hy);
    l.limit *= kCoupledAccuracy;
    l.term = "accuracy of " + l.term;
    l.kind = core::LimitKind::Accuracy;
    return l;
}

// The coupled step of the grains and mu where grains meet, the same exchange as above with the grains'
// weights φ_k = η_k²/S in place of h(e). A perturbation changes by
//   dη_k' = -a dη_k - 2 L_ac m dφ_k d/eps dmu,       a = L_ac (kappa_grain modes + m curvature),
//   dmu'  = -dd dmu - eps dc Σ dφ_k dη_k',            dd = eps D modes,
// (d = c - c_mid, dφ_k = ∂φ_k/∂η_k), whose fastest rate is that of coupled_rate with
// k = -2 L_ac m dc d Σ dφ_k². Where d lies on the other side of c_mid than dc's sign (below it when
// c_beta > c_alpha) the exchange speeds the decay; on the same side, it is a growth of the model, not of
// the step. k is largest at the composition farthest from c_mid a mole fraction reaches, taken on either
// side, |d| <= max(c_mid, 1 - c_mid), and where most grains meet: at a triple junction of equal grains,
// η² = 1/(1 + 4 gamma) (the balance of each grain's well with its two neighbours), Σ dφ_k² =
// 16 (1 + 4 gamma) / 27, more than along a boundary of two, (1 + 2 gamma) / 2. The curvature is that of
// the grains' wells at their bulk states, which exceeds the junction's. grain_exchange is k.
double grain_exchange(const GrainSpinodalParams& p) {
    const double dc = std::fabs(p.c_beta - p.c_alpha);
    const double farthest = std::max(0.5 * (p.c_alpha + p.c_beta), 1.0 - 0.5 * (p.c_alpha + p.c_beta));
    const double weights = 16.0 * (1.0 + 4.0 * p.gamma) / 27.0;
    return 2.0 * p.L_ac * p.m * dc * farthest * weights;
}

core::StepLimit coupled_grain_limit(const GrainSpinodalParams& p, double hx, double hy) {
    const double modes = 4.0 * (1.0 / (hx * hx) + 1.0 / (hy * hy));
    const double curvature = p.m * std::max(2.0, 2.0 * p.gamma - 1.0);
    const double a = p.L_ac * (p.kappa_grain * modes + curvature);
    const double dd = p.eps * p.diffusivity * modes;
    const double fastest = core::coupled_decay_rate(a, grain_exchange(p), dd);
    return {fastest > 0.0 ? 2.0 / fastest : std::numeric_limits<double>::infinity(),
            "growth of the grains and diffusion of mu, coupled where grains meet, L_ac*kappa_grain = " +
                core::format_readable(p.L_ac * p.kappa_grain) + ", D/chi = " +
                core::format_readable(p.diffusivity * p.eps),
            true};
}

// The same exchange sets how far the step's first-order error carries the composition where grains
// meet while the start's boundaries collapse: over the first steps the largest composition (c_max of
// the statistics) ends some 7 % of itself off a run at a fifth of the step per unit of k·dt, whatever
// eps, kappa_grain or mu's diffusion (gamma = 15, L_ac = 1: 0.95 % at k·dt = 0.13, 2.7 % at 0.33;
// gamma = 45 3.1 % at 0.39; c_beta - c_alpha = 0.2 0.36 % at 0.043; gamma = 150 and 1500 at the
// example's L_ac 2.7 % and 6.8 % at the other limits' advice), while the arrays stay within 0.4 %: the
// error lies on the few cells of the junctions. At 0.99 of kExchangeStep over k the starts above end
// within 0.87 %. At the example (k = 0.373) the limit lies far above its others.
constexpr double kExchangeStep = 0.12;

// How much the collapse carries the composition depends on how far the start's boundaries lie from the
// grains' balance: the start's blend holds two grains at 1/2 each in a boundary's middle, the balance
// eta^2 (1 + 2 gamma) = 1 of two grains at gamma = 1.5, so there they hardly collapse and the
// composition where they meet spikes little (c_max 0.07 above the start's at L_ac = 20 against 0.26 at
// gamma = 15, L_ac = 1). The collapse's size is the log of the balance's eta over the blend's,
// ln((1 + 2 gamma)/4)/2, counted kOverlapWeight times where gamma is below 1.5 (the grains then grow
// into each other and carry the smallest composition, c_min, down faster); the share of the rule above
// is (kCollapseFloor + size) over its value at kFullCollapseGamma, and the whole rule from there on:
// broad boundaries (the example's kappa_grain) spike as far at gamma = 4.5 and 8 as at 15 (7.2 % of c_max
// per unit of k·dt). Per unit of k·dt, over the first steps, at L_ac = 20 with kappa_grain = 0.05
// (narrow boundaries, whose own limits lie above this one): c_max 1.7 % at gamma = 1.5, 2.7 % at 2.5,
// 3.6 % at 3, 4.7 % at 4.5; c_min 3.8 % at gamma = 1 and 9.6 % at 0.6. With broad boundaries and gamma
// below 2.5 the accuracy of the grains' gradient term binds first.
constexpr double kCollapseFloor = 0.11, kOverlapWeight = 1.3, kBlendBalanceGamma = 1.5, kFullCollapseGamma = 3.0;

double collapse_size(double gamma) {
    const double size = 0.5 * std::log((1.0 + 2.0 * gamma) / (1.0 + 2.0 * kBlendBalanceGamma));
    return gamma < kBlendBalanceGamma ? -kOverlapWeight * size : size;
}

double collapse_share(double gamma) {
    if (!(gamma < kFullCollapseGamma)) return 1.0;
    return (kCollapseFloor + collapse_size(gamma)) / (kCollapseFloor + collapse_size(kFullCollapseGamma));
}

core::StepLimit grain_exchange_accuracy_limit(const GrainSpinodalParams& p) {
    const double k = grain_exchange(p);
    const double share = collapse_share(p.gamma);
    std::string term = "accuracy of the grains' exchange with mu where grains meet, 2*L_ac*m*|c_beta - c_alpha|*"
                       "max(c_mid, 1 - c_mid)*16*(1 + 4*gamma)/27 = " +
                       core::format_readable(k);
    if (share != 1.0) term += ", " + core::format_readable(share) + " of it in the start's collapse at gamma = " +
                              core::format_readable(p.gamma);
    return {k > 0.0 ? kExchangeStep / (k * share) : std::numeric_limits<double>::infinity(), std::move(term), true,
            std::nullopt, core::LimitKind::Accuracy};
}

// The start holds eta_spinodal at 1/2, on the top of its double well (curvature -m there). A uniform
// change of it moves no solute, so mu takes it up at once: by coupled_rate's exchange at that point,
// k = (9/4) eps dc mobility, against the well's growth, m mobility. Where the well wins, the phases
// separate in place at the rate `growth` below, with no diffusion to wait for, and the composition
// follows h(eta_spinodal) without diffusing either; where the exchange wins (the example's eps = 1),
// they separate only as fast as mu diffuses. The explicit step grows a mode by 1 + rate dt instead of
// e^(rate dt), an error first order in dt that decides which cells end in which phase and where the
// interfaces stand, and that nothing smooths out afterwards. It is a limit of accuracy, not of
// stability: over the example's run, a step whose growth·dt is kSeparationStep keeps the answer of a
// fifth of it within 2 % of every array's range at 0.99 of it, at eps from 0.7 down to 0.003 and with
// c_beta - c_alpha = 0.0006 at eps = 1, where the separation in place sets the error (eps = 0.1 and 0.01
// with mobility, diffusivity, L_ac and kappa_grain 10 times off the example's both ways, and gamma and
// kappa_spinodal 10 times above it); at 0.99 of the stability limits alone, eps = 0.01 ends 70 % of
// eta_spinodal's range off. At the example's eps = 1 it lies above the stability limits (0.04 against
// 0.02478). A reversed gap whose box separates into both phases holds well beyond it (c_beta - c_alpha =
// -0.1992, whose exchange feeds the growth: c_min within 1 % of a fifth of the step up to growth·dt =
// 0.0107), but the rate does not tell it from those it holds: with a reversed gap the uniform mode grows
// fastest, and at every gamma measured but the start's blend balance (1, 2, 3 and 4.5 against 1.5) the
// grains' feed of mu at the start tips the whole box into one phase. Its composition then ends uniform
// within 0.002-0.006, offset by the step's first-order error in the solute h(eta_spinodal) moves beyond
// what mu takes up, 0.077·|c_beta - c_alpha|·growth·dt (c_beta - c_alpha = -0.6 and -0.1992 agree within
// 3 %): 1.5-5.3 % of that range at this limit's advice, twice it at twice the step. How far the
// composition moves once the phases have separated sets the rest (still_pattern_factor).
constexpr double kSeparationStep = 0.003;

// The fastest growth of eta_spinodal and mu about the start's eta_spinodal = 1/2 over the grid's modes
// up to `finest`, with coupled_rate's exchange where the well curves by -m: a perturbation grows at the
// larger root of r^2 + (a + d + k) r + a d = 0, positive wherever the well outgrows the gradient term
// (a < 0). At the uniform mode it is the separation in place; a finer mode that mu's diffusion relieves
// of the exchange may grow faster. (Written so that no difference of near-equal terms loses its digits.)
double fastest_separation(const GrainSpinodalParams& p, double finest) {
    const double k = 2.25 * p.eps * (p.c_beta - p.c_alpha) * p.mobility;
    const auto growth = [&](double modes) {
        const double a = p.mobility * (p.kappa_spinodal * modes - p.m);
        const double d = p.eps * p.diffusivity * modes;
        const double half = -0.5 * (a + d + k), disc = half * half - a * d;
        if (!(disc > 0.0)) return half;
        const double root = std::sqrt(disc);
        return half >= 0.0 ? half + root : (-a * d) / (root - half);
    };
    // The growing band ends where the gradient term takes over the well, m/kappa_spinodal, often far
    // below the finest mode: it is sampled on its own as well.
    const double band = std::fmin(finest, p.m / p.kappa_spinodal);
    constexpr int kSamples = 1000;
    double fastest = -std::numeric_limits<double>::infinity();
    for (int q = 0; q <= kSamples; ++q) {
        const double x = static_cast<double>(q) / kSamples;
        fastest = std::fmax(fastest, std::fmax(growth(x * finest), growth(x * band)));
    }
    return fastest;
}

// The step's error in the separation grows with the e-folds the pattern takes from the start's noise
// (amplitude A = noise_factor/10 in eta_spinodal and mu) to the phases, ln(1/(2A)): a run that ends
// before its fastest growth has taken them carries the share of that error its own e-folds make
// (diffusivity a hundredth of the example's, 1.9 of 5.5 e-folds over t = 20: at 0.99 of the limit with
// that share every array lies within 0.12 % of a fifth of the step and every statistics column within
// 0.24 %, and at 0.99 of the next limit, 4.5 times the whole rule's advice, within 0.17 % and 0.34 %;
// a thousandth, ten times the noise or t = 40 keep 0.23 % and 0.39 %). A start with less noise than the example's
// (kExampleNoise) is counted as the example's, since the grains' feed seeds the pattern as well, and one
// with none keeps the whole rule. So does an eps below the one that holds the composition where grains
// meet (junction_eps), or where none is known to: there the start's collapsing boundaries carry that
// composition off a smaller step's within the first time units, an error the separation's share does
// not measure (gamma = 15, L_ac = 0.3, eps = 0.01 over t = 6: c_max 5.7 % off at the whole rule's advice
// and 4.7 % at the share's, both warned; gamma = 4.5, L_ac = 1 over t = 1.5 runs away at either).
// Returns the factor of the limit, 1 where the run takes every e-fold.
constexpr double kExampleNoise = 0.002;

double separation_share(const GrainSpinodalParams& p, double fastest) {
    const double A = 0.1 * std::fabs(p.noise_factor);
    const double run_time = p.time.dt * static_cast<double>(p.time.num_steps);
    if (!(A > 0.0 && A < 0.5 && fastest > 0.0 && run_time > 0.0)) return 1.0;
    const std::optional<double> junction = junction_eps(p);
    if (!junction || p.eps < *junction) return 1.0;
    const double needed = std::log(0.5 / std::fmax(A, kExampleNoise));
    const double taken = fastest * run_time;
    return taken < needed ? needed / taken : 1.0;
}

double separation_growth(const GrainSpinodalParams& p) {
    return p.mobility * p.m - 2.25 * p.eps * (p.c_beta - p.c_alpha) * p.mobility;
}

// Once the phases have separated in place, the pattern changes its shape (a droplet dissolving, a neck
// pinching off) only as far as the composition diffuses, at D*eps, and the step's error in the
// separation lies off a smaller step's mostly at those instants, late in the run. A run over which the
// composition spreads little, D*eps*t within kStillSpread times the interfaces' profile length squared,
// kappa_spinodal/(2m), passes none, and keeps the answer at twice the rule's step: eps = 0.01 and
// eps = 0.1 with diffusivity 1 (D*eps*t = 2 over t = 20, 6 profile lengths squared) both end every
// statistics column within 0.91 % and every array within 0.3 % of a fifth of the step at growth·dt =
// 0.0081, 2.7 times the rule, and eps = 0.01 within 0.67 % at 0.99 of the doubled limit. At twice that
// spread (eps = 0.02) c_min ends up to 0.66 % off at the rule's own advice, and beyond it up to 1.25 %
// (eps = 0.05; 1.15 % at eps = 0.01 with diffusivity 100, the same spread as eps = 0.1): the rule holds
// there in full. In between the factor falls as 1/spread (eps = 0.015 0.76 % at 0.99 of its limit).
// Where grains meet, the start's collapsing boundaries carry the composition off a smaller step's
// within the first time units whatever the pattern does afterwards: the factor counts only at an eps
// kJunctionMargin above the one that holds that composition (junction_eps, which lies within 2x below
// the least eps that holds), and nowhere that none is known to (gamma = 15 at the eps it names, 0.0133:
// c_max 1.55 % off at the rule's advice with seed 8, 2.5 % at 1.5 times it).
constexpr double kStillSpread = 6.0, kJunctionMargin = 2.0;

double still_pattern_factor(const GrainSpinodalParams& p) {
    const std::optional<double> junction = junction_eps(p);
    if (!junction || p.eps < kJunctionMargin * *junction) return 1.0;
    const double run_time = p.time.dt * static_cast<double>(p.time.num_steps);
    const double spread = p.diffusivity * p.eps * run_time / (p.kappa_spinodal / (2.0 * p.m));
    const double factor = 2.0 * kStillSpread / spread;
    if (!(factor > 1.0)) return 1.0;
    return factor < 2.0 ? factor : 2.0;
}

// The limit of a run that takes the separation's every e-fold.
double whole_separation_limit(const GrainSpinodalParams& p) {
    const double growth = separation_growth(p);
    return growth > 0.0 ? kSeparationStep / growth : std::numeric_limits<double>::infinity();
}

core::StepLimit phase_separation_limit(const GrainSpinodalParams& p, double finest) {
    const double growth = separation_growth(p);
    const double share = growth > 0.0 ? separation_share(p, fastest_separation(p, finest)) : 1.0;
    std::string term = "accuracy of the phases' separation in place from eta_spinodal = 1/2, "
                       "mobility*(m - 2.25*eps*(c_beta - c_alpha)) = " +
                       core::format_readable(growth);
    if (share != 1.0) {
        term += ", " + core::format_readable(1.0 / share) + " of the separation's e-folds taken by t = " +
                core::format_readable(p.time.dt * static_cast<double>(p.time.num_steps));
    }
    const double still = still_pattern_factor(p);
    if (still != 1.0) {
        term += ", " + core::format_readable(still) + " times it where the composition spreads D*eps*t = " +
                core::format_readable(p.diffusivity * p.eps * p.time.dt * static_cast<double>(p.time.num_steps)) +
                " over the run";
    }
    return {whole_separation_limit(p) * share * still, std::move(term), true, std::nullopt,
            core::LimitKind::Accuracy};
}

// The grains' motion feeds mu where their boundaries move (the grains' term of mu's rate), and the
// separating composition carries what the step makes of that feed into its pattern. The gradient term
// of the grains' step moves their boundaries at rates up to L_ac*kappa_grain times the grid's finest
// mode, and the step's first-order error in that motion grows with dt times that rate, whatever the
// spinodal's own limits say: at the advice of those alone (0.01003), the example with kappa_grain = 100
// and L_ac = 0.04215 ends 2.5 % of the composition's range off a run at a fifth of the step, kappa_grain
// = 1000 with L_ac = 0.0118 6.4 %, and L_ac = 10 2.2 % of mu's over t = 10, while kappa_grain = 10 keeps
// 1.7 %. At 0.99 of kGrainAccuracy of the gradient term's limit they end within 1.45 %, 0.39 % (over
// t = 10) and 0.51 %, every array at four times of the run.
constexpr double kGrainAccuracy = 0.1;

core::StepLimit grain_gradient_accuracy_limit(const core::StepLimit& gradient) {
    return {gradient.limit * kGrainAccuracy, "accuracy of the grains' " + gradient.term, true, std::nullopt,
            core::LimitKind::Accuracy};
}

// The explicit step's stability limits: the Allen–Cahn steps of the grains and of eta_spinodal (whose
// double well has curvature 2m at 0 and 1), the diffusion of mu, D/chi = D*eps, and the coupled step of
// the grains with mu, which lies below the last two; the accuracy of the coupled step of eta_spinodal
// and mu, of the phases' separation in place and of the grains' motion; then the limit of the start,
// `start(advised, spanned)` for the dt those advise (GrainSpinodalSolver::start_limit), and the accuracy of the
// grains' exchange with mu where they meet.
template <class Start>
std::optional<std::string> refuse_unstable_step(const GrainSpinodalParams& p, Start start) {
    const double hx = core::axis_spacing(p.grid.nx, p.grid.Lx / static_cast<double>(p.grid.nx));
    const double hy = core::axis_spacing(p.grid.ny, p.grid.Ly / static_cast<double>(p.grid.ny));
    const auto grains = core::allen_cahn_limits(p.L_ac, p.kappa_grain, p.m, p.gamma, "L_ac*kappa_grain", {hx, hy});
    const auto spinodal = core::allen_cahn_limits(p.mobility, p.kappa_spinodal, p.m, 0.0, "mobility*kappa_spinodal",
                                                  {hx, hy});
    const double d = p.diffusivity * p.eps;
    std::vector<core::StepLimit> limits{
        grains[0], grains[1], spinodal[0], spinodal[1],
        {core::diffusion_limit(d, {hx, hy}), "diffusion of mu, D/chi = " + core::format_readable(d), true},
        coupled_spinodal_accuracy_limit(p, hx, hy), coupled_grain_limit(p, hx, hy),
        phase_separation_limit(p, 4.0 * (1.0 / (hx * hx) + 1.0 / (hy * hy))),
        grain_gradient_accuracy_limit(grains[0])};
    double smallest = std::numeric_limits<double>::infinity();
    for (const core::StepLimit& l : limits) smallest = std::fmin(smallest, l.limit);
    // The start's boundaries collapse over the same first steps however long the run: the probe spans
    // the steps of the dt the limits advise for a run that takes the separation's every e-fold.
    const double whole_run = std::fmin(smallest, whole_separation_limit(p));
    if (std::isfinite(smallest)) {
        limits.push_back({start(core::advised_time_step(smallest), core::advised_time_step(whole_run)),
                          "the collapse of the start's grain boundaries, L_ac*kappa_grain = " +
                              core::format_readable(p.L_ac * p.kappa_grain) + ", gamma = " + core::format_readable(p.gamma),
                          true});
    }
    // The start's probe is stepped from the advice of the limits above: the exchange's accuracy, which
    // may lie below them, bounds the step's error where grains meet, not whether the start holds.
    limits.push_back(grain_exchange_accuracy_limit(p));
    const auto refused = gp_support::check_time_step(p.time.dt, std::move(limits), kTarget);
    if (refused) return refused->payload();
    return std::nullopt;
}

}  // namespace

Result<> GrainSpinodalSolver::load_config(const ConfigValue& config) {
    // What a run holds at its peak, the retry of a runaway: the grain fields four times (state, next
    // state, and the state a runaway is retried from, kept from the first step on, with the next state
    // of the retry's steps) and twelve further arrays (eta_spinodal, mu and the composition in each of
    // those four). The grains' arrays of the start are built at the first use of the state and those of
    // the next state by the first step: a load that only answers whether the configuration holds
    // (validate-config) does not fault in memory it never uses.
    // The load may take a while (the probe of the start, the arrays of many grains): a stop signal during
    // it waits for its end, and the load then fails with the interruption.
    const core::StopWindow stop_after_the_load;
    int stopped = 0;
    const auto refuse = [&stopped](const GrainSpinodalParams& p) -> std::optional<std::string> {
        auto refused = refuse_unstable_step(
            p, [&](double advised, double spanned) { return start_limit(p, advised, spanned, stopped); });
        if (stopped != 0) return core::interrupted_line(stopped, 0, std::nullopt);
        return refused;
    };
    std::vector<gp_grain::Seed> seeds;
    auto loaded = gp_grain::load_checked(config, read_grain_spinodal_params, refuse, 12,
                                         [&seeds](const GrainSpinodalParams& p) {
                                             return init_grain_spinodal_fields(p, seeds);
                                         },
                                         [](const GrainSpinodalParams& p, const GrainSpinodalState& st) {
                                             // Any composition evolves; one beyond a mole fraction's
                                             // range is the noise's doing.
                                             return core::check_start(
                                                 st.concentration, {"concentration", 0.0, 1.0, core::Beyond::Warn},
                                                 {{"noise_factor", p.noise_factor}}, kTarget);
                                         },
                                         params_, state_, current_step_, 4);
    live_known_ = false;
    if (const int sig = core::stop_signal(); sig != 0 && stopped == 0) {
        params_.reset();
        state_.reset();
        pending_seeds_.drop();
        return std::unexpected(
            core::CoreError::configuration(core::interrupted_line(sig, 0, std::nullopt)).to_error());
    }
    if (loaded) {
        pending_seeds_.keep(std::move(seeds));
        runaway_.reset();
        outside_ = false;
        stepped_ = left_after_ = 0;
        left_from_.reset();
        mu_bound_ = mu_bound_of(*params_, *state_);
    }
    return loaded;
}

core::CoreResult<> GrainSpinodalSolver::build_pending() const {
    if (!params_ || !state_) return {};
    const GrainSpinodalParams& p = *params_;
    return pending_seeds_.build(
        p.grid.nx, p.grid.ny, 1, core::ArrayCount{"n_grains", p.n_grains},
        [&](const std::vector<gp_grain::Seed>& seeds) {
            build_start_grains(p, seeds, *state_);
            live_known_ = false;
        },
        [&] { state_->etas = {}; });
}

double GrainSpinodalSolver::mu_bound_of(const GrainSpinodalParams& p, const GrainSpinodalState& st) {
    // mu moves by eps * (c_beta - c_alpha) as eta_spinodal crosses [0, 1], and by as much again as the
    // grains' weights do; diffusion only narrows its range.
    return gp_support::runaway_bound(gp_support::largest_magnitude(st.mu), 2.0 * p.eps * (p.c_beta - p.c_alpha));
}

namespace {

// Calls f(k) for the index k of every edge cell of a sample whose edges hold their values.
template <class F>
void for_held_edges(const GrainSpinodalSolver::StartSample& w, F f) {
    const std::size_t nx = w.state.grid.nx, ny = w.state.grid.ny;
    for (std::size_t j = 0; j < ny; ++j) {
        const bool edge_row = w.held_y && (j == 0 || j + 1 == ny);
        for (std::size_t i = 0; i < nx; ++i)
            if (edge_row || (w.held_x && (i == 0 || i + 1 == nx))) f(i + nx * j);
    }
}

// The start's values back on the held edges of `st`.
void hold_edges(const GrainSpinodalSolver::StartSample& w, GrainSpinodalState& st) {
    for_held_edges(w, [&](std::size_t k) {
        for (std::size_t a = 0; a < st.etas.size(); ++a) st.etas[a][k] = w.state.etas[a][k];
        st.eta_spinodal[k] = w.state.eta_spinodal[k];
        st.mu[k] = w.state.mu[k];
        st.concentration[k] = w.state.concentration[k];
    });
}

// Whether every mu of the cells the probe judges lies within ±bound.
bool inner_mu_holds(const GrainSpinodalSolver::StartSample& w, const GrainSpinodalState& st, double bound) {
    for (std::size_t j = w.j0; j < w.j1; ++j)
        for (std::size_t i = w.i0; i < w.i1; ++i)
            if (!(std::fabs(st.mu[i + st.grid.nx * j]) <= bound)) return false;
    return true;
}

}  // namespace

// The start's Voronoi boundaries are sharper than the model's: where gamma holds the grains apart and
// L_ac is large, they collapse within the first steps and carry the composition where grains meet
// beyond [0, 1] (to 1.4 at gamma = 15, L_ac = 10), where the coupling of the grains and mu is faster
// than the model's limits above hold for. The start (or its windows, start_cuts) is stepped at the
// dt those advise over kStartSteps steps of `spanned` (at most the run's own time): where mu runs away,
// at half that dt, and so on down to kStartFloor of it, and between the last dt that runs away and the first that
// holds once more. The limit is the largest dt that holds over the whole span, over the advice's
// margin, so that the advice is that dt; none (+inf) when the first holds, and when none does, since
// then it is not the step that runs away but the model, which the run reports. The start holds at a dt
// where each of its windows does, and a window that holds at a dt is not stepped at the smaller ones.
// A stop signal ends the probe; the load then fails with the interruption (`stopped`).
// The collapse runs away through the grains' exchange with mu where they meet, k of coupled_grain_limit
// (grain_exchange): no start ran away where the advised step moves mu by less than a tenth of itself
// through it (k·dt below 0.1; over some 300 starts with gamma from 0.6 to 150, L_ac from 0.01 to 100 and
// the other coefficients 10-1000 times off the example's, on 24² to 200² grids with 4 to 1000 grains).
// Where it moves mu by less than kQuietExchange, ten times less again, the probe is not stepped.
double GrainSpinodalSolver::start_limit(const GrainSpinodalParams& p, double advised, double spanned, int& stopped) {
    constexpr double kStartSteps = 100.0, kStartFloor = 1.0 / 64.0, kQuietExchange = 0.01;
    constexpr double kNone = std::numeric_limits<double>::infinity();
    if (grain_exchange(p) * advised < kQuietExchange) return kNone;
    const double run = p.time.dt * static_cast<double>(p.time.num_steps);
    const double span = std::fmin(kStartSteps * spanned, run);
    if (!(span > 0.0) || !std::isfinite(span)) return kNone;
    const bool whole = probes_whole_start(p);
    const std::vector<StartCut> cuts = whole ? std::vector<StartCut>{} : start_cuts(p);
    // The whole start is built anew for every try: the probe holds no more arrays than the run. So is
    // each window, from its cut: the probe holds the arrays of one window at a time.
    std::optional<StartSample> window;
    GrainSpinodalSolver probe;
    probe.retry_ = false;
    // The time at which start k runs away at dt, +inf where it holds over the span.
    const auto away_after = [&](std::size_t k, double dt) {
        if (whole) {
            probe.params_ = p;
            probe.state_ = init_grain_spinodal_state(p);
        } else {
            window = window_of(p, cuts[k]);
            probe.params_ = window->params;
            probe.state_ = window->state;
        }
        probe.params_->time.dt = dt;
        probe.live_known_ = false;
        probe.size_next_state(*probe.state_);
        probe.mu_bound_ = mu_bound_of(*probe.params_, *probe.state_);
        probe.runaway_.reset();
        const auto steps = static_cast<std::uint64_t>(std::ceil(span / dt));
        const double ran = static_cast<double>(steps) * dt;
        if (whole) {
            for (std::uint64_t s = 0; s < steps; ++s) {
                if ((stopped = core::stop_signal()) != 0) return 0.0;
                (void)probe.step();
                if (probe.runaway_) return static_cast<double>(s + 1) * dt;
            }
            return probe.fields_hold(0) ? kNone : ran;
        }
        for (std::uint64_t s = 0; s < steps; ++s) {
            if ((stopped = core::stop_signal()) != 0) return 0.0;
            (void)probe.step();
            // The edges' new values come from cells across the window, not from the start's: they take
            // the start's values again, and only the cells within them are judged.
            probe.runaway_.reset();
            hold_edges(*window, *probe.state_);
            probe.live_known_ = false;
            if (!inner_mu_holds(*window, *probe.state_, probe.mu_bound_)) return static_cast<double>(s + 1) * dt;
        }
        return probe.fields_hold(0) ? kNone : ran;
    };
    // The starts that run away at the first dt, each stepped over the whole span, the soonest to run
    // away first: those that hold leave the ladder there, at the cost of a span of the largest dt.
    const auto away_at = [&](double dt, std::size_t count) {
        std::vector<std::pair<double, std::size_t>> away;
        for (std::size_t k = 0; k < count && stopped == 0; ++k)
            if (const double t = away_after(k, dt); t < kNone) away.emplace_back(t, k);
        std::stable_sort(away.begin(), away.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::size_t> out;
        for (const auto& a : away) out.push_back(a.second);
        return out;
    };
    // Whether one of `left` runs away at dt. A rung below fails with the first start that runs away
    // there, so they are stepped in turn, the soonest to run away so far first, until one does: it
    // moves to the front, and those that held leave `left` (they hold at smaller steps too); those not
    // stepped stay, to be stepped at the next rung. The ladder's answer is that of stepping every start
    // at every rung, while a rung that runs away costs the starts stepped before the first that does.
    const auto one_away = [&](double dt, std::vector<std::size_t>& left) {
        for (std::size_t n = 0; n < left.size();) {
            const double t = away_after(left[n], dt);
            if (stopped != 0) return false;
            if (t < kNone) {
                std::rotate(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(n),
                            left.begin() + static_cast<std::ptrdiff_t>(n) + 1);
                return true;
            }
            left.erase(left.begin() + static_cast<std::ptrdiff_t>(n));
        }
        return false;
    };
    std::vector<std::size_t> left = away_at(advised, whole ? 1 : cuts.size());
    if (left.empty() || stopped != 0) return kNone;
    double away = advised;
    for (double dt = advised / 2.0; dt >= advised * kStartFloor; dt /= 2.0) {
        std::vector<std::size_t> at_away = left;
        const bool one = one_away(dt, left);
        if (stopped != 0) return kNone;
        if (!one) {
            const double between = std::sqrt(away * dt);
            const double held = one_away(between, at_away) ? dt : between;
            return stopped != 0 ? kNone : held / core::kAdviceMargin;
        }
        away = dt;
    }
    return kNone;
}

// The probe's cost grows with the cells times the grains present in them, and a grain's values spread
// as its steps go on: the whole start is stepped where its cells times its grains are at most kWhole.
bool GrainSpinodalSolver::probes_whole_start(const GrainSpinodalParams& p) {
    constexpr double kWhole = 131072.0;
    return static_cast<double>(p.grid.nx) * static_cast<double>(p.grid.ny) * static_cast<double>(p.n_grains) <=
           kWhole;
}

// The start runs away first where three grains meet: there the start's cells hold two grains each, and
// which two changes from cell to cell, a step in each grain's values that collapses faster than any
// boundary of two. Those places differ from start to start, and the limit is that of the worst of them:
// a smaller start drawn anew has other ones, and its limit lies anywhere from far below to far above
// the configured start's. So the probe steps the configured start's own places. Over the span of the
// probe the collapse moves mu within a few cells of where it starts, so a window of kMargin cells about
// each block of kBlock x kBlock cells that holds such a place steps as the start does there (the whole
// axis where a window spans it). A window holds only the grains present in it, in the start's order,
// so a step of it costs what its own cells and grains do. Its edges take the start's values again after
// every step (their new values come from cells across the window), and only the block's own cells are
// judged. A start without a place where three grains meet is stepped about its boundaries. Every such
// window is kept: the limit is that of the worst junction, and a share of them, however spread, may
// miss it and advise a step at which the whole start runs away.
std::vector<GrainSpinodalSolver::StartCut> GrainSpinodalSolver::start_cuts(const GrainSpinodalParams& p) {
    constexpr std::size_t kBlock = 8, kMargin = 6;
    const std::size_t nx = p.grid.nx, ny = p.grid.ny, grains = p.n_grains;
    const double dx = p.grid.Lx / static_cast<double>(nx), dy = p.grid.Ly / static_cast<double>(ny);
    core::SeededRng rng = core::SeededRng::from_seed_u64(p.seed);
    const std::vector<gp_grain::Seed> seeds = gp_grain::draw_seeds(rng, grains, p.grid.Lx, p.grid.Ly);
    const core::NearestCentres search = gp_grain::seed_search(seeds, p.grid.Lx, p.grid.Ly);
    const auto start_grains = [&](std::size_t i, std::size_t j) {
        const gp_grain::VoronoiValues v = gp_grain::voronoi_values(
            search.nearest_two({static_cast<double>(i) * dx, static_cast<double>(j) * dy, 0.0}), p.interface_width,
            gp_grain::BlendGrouping::WidthFirst);
        return v;
    };
    const auto present = [](const gp_grain::VoronoiValues& v, std::size_t* out) {
        out[0] = v.k1;
        return v.k2 != v.k1 && v.e2 != 0.0 ? (out[1] = v.k2, std::size_t{2}) : std::size_t{1};
    };
    // The most grains present in a cell and its neighbours right and up, per block: row j's blocks.
    const std::size_t bx = (nx + kBlock - 1) / kBlock, by = (ny + kBlock - 1) / kBlock;
    std::vector<std::uint8_t> meeting(bx * ny, 0);
    core::for_rows(ny, nx * 32, [&](std::size_t j) {
        const std::size_t up = j + 1 == ny ? 0 : j + 1;
        gp_grain::VoronoiValues here = start_grains(0, j);
        for (std::size_t i = 0; i < nx; ++i) {
            const gp_grain::VoronoiValues right = start_grains(i + 1 == nx ? 0 : i + 1, j), above = start_grains(i, up);
            std::size_t ids[6];
            std::size_t n = present(here, ids);
            n += present(right, ids + n);
            n += present(above, ids + n);
            std::uint8_t distinct = 0;
            for (std::size_t a = 0; a < n; ++a)
                distinct += static_cast<std::uint8_t>(std::find(ids, ids + a, ids[a]) == ids + a);
            std::uint8_t& m = meeting[bx * j + i / kBlock];
            m = std::max(m, distinct);
            here = right;
        }
    });
    std::vector<std::uint8_t> block(bx * by, 0);
    for (std::size_t j = 0; j < ny; ++j)
        for (std::size_t b = 0; b < bx; ++b) {
            std::uint8_t& m = block[bx * (j / kBlock) + b];
            m = std::max(m, meeting[bx * j + b]);
        }
    const std::uint8_t most = block.empty() ? 0 : *std::max_element(block.begin(), block.end());
    if (most < 2) return {};
    std::vector<std::size_t> chosen;
    for (std::size_t q = 0; q < block.size(); ++q)
        if (block[q] >= std::min<std::uint8_t>(most, 3)) chosen.push_back(q);

    // A window's sides: the block with its margins, or the whole axis.
    const std::size_t wx = std::min(kBlock + 2 * kMargin, nx), wy = std::min(kBlock + 2 * kMargin, ny);
    std::vector<StartCut> out;
    for (const std::size_t q : chosen) {
        StartCut cut;
        cut.wx = wx;
        cut.wy = wy;
        // The window's first cell, kMargin before its block (the whole axis from 0 where it spans it).
        cut.ox = wx == nx ? 0 : ((q % bx) * kBlock + nx - kMargin % nx) % nx;
        cut.oy = wy == ny ? 0 : ((q / bx) * kBlock + ny - kMargin % ny) % ny;
        if (wx < nx) cut.i0 = kMargin, cut.i1 = kMargin + kBlock;
        else cut.i0 = 0, cut.i1 = wx;
        if (wy < ny) cut.j0 = kMargin, cut.j1 = kMargin + kBlock;
        else cut.j0 = 0, cut.j1 = wy;
        cut.grains.resize(wx * wy);
        cut.spinodal.resize(3 * wx * wy);
        for (std::size_t b = 0; b < wy; ++b)
            for (std::size_t a = 0; a < wx; ++a) {
                const std::size_t i = (cut.ox + a) % nx, j = (cut.oy + b) % ny;
                gp_grain::VoronoiValues& c = cut.grains[a + wx * b];
                c = start_grains(i, j);
                core::SeededRng cell = rng;
                cell.seek(4 * (grains + i + nx * j));
                const SpinodalCell f = spinodal_start_cell(cell, p);
                double* to = cut.spinodal.data() + 3 * (a + wx * b);
                to[0] = f.es, to[1] = f.mu, to[2] = f.c;
                std::size_t two[2];
                cut.ids.insert(cut.ids.end(), two, two + present(c, two));
            }
        std::sort(cut.ids.begin(), cut.ids.end());
        cut.ids.erase(std::unique(cut.ids.begin(), cut.ids.end()), cut.ids.end());
        out.push_back(std::move(cut));
    }
    return out;
}

GrainSpinodalSolver::StartSample GrainSpinodalSolver::window_of(const GrainSpinodalParams& p, const StartCut& cut) {
    const std::size_t nx = p.grid.nx, ny = p.grid.ny, sx = cut.wx, sy = cut.wy;
    const double dx = p.grid.Lx / static_cast<double>(nx), dy = p.grid.Ly / static_cast<double>(ny);
    const std::vector<std::size_t>& ids = cut.ids;
    StartSample w{p, {}, sx < nx, sy < ny, cut.ox, cut.oy, cut.i0, cut.i1, cut.j0, cut.j1};
    w.params.grid = {sx, sy, dx * static_cast<double>(sx), dy * static_cast<double>(sy)};
    w.params.n_grains = ids.size();
    GrainSpinodalState& st = w.state;
    st.grid = {sx, sy, dx, dy};
    st.etas.assign(ids.size(), std::vector<double>(sx * sy, 0.0));
    st.eta_spinodal.resize(sx * sy);
    st.mu.resize(sx * sy);
    st.concentration.resize(sx * sy);
    const auto index = [&](std::size_t k) { return std::lower_bound(ids.begin(), ids.end(), k) - ids.begin(); };
    for (std::size_t k = 0; k < sx * sy; ++k) {
        const gp_grain::VoronoiValues& c = cut.grains[k];
        st.etas[index(c.k1)][k] = c.e1;
        if (c.k2 != c.k1 && c.e2 != 0.0) st.etas[index(c.k2)][k] = c.e2;
        st.eta_spinodal[k] = cut.spinodal[3 * k];
        st.mu[k] = cut.spinodal[3 * k + 1];
        st.concentration[k] = cut.spinodal[3 * k + 2];
    }
    return w;
}

void GrainSpinodalSolver::size_next_state(const GrainSpinodalState& st) const {
    const std::size_t n = st.grid.cells();
    eta_new_.resize(st.etas.size());
    gp_grain::size_grain_arrays(eta_new_, n);
    for (auto* v : {&es_new_, &mu_new_, &c_new_}) v->resize(n);
    live_rows_.resize(st.etas.size() * st.grid.ny);
    live_next_.resize(live_rows_.size());
    away_rows_.resize(st.grid.ny);
}

namespace {

// Whether, at cell (i, j) of `st`, the grains' term of mu's rate, −Σ dφ_k·Δc·∂η_k/∂t, pushes mu toward
// `toward` and outweighs the rest of the rate (diffusion and the change of eta_spinodal). The terms are
// those of the step. Where grains meet with mu above their reference composition, that term grows with
// mu: mu raises d = c − c_mid, d² drives the grains' weights apart faster, and their change feeds mu
// again, at a gain proportional to L_ac. Beyond what mu's diffusion carries off, the model itself runs
// away, at the same time whatever the step.
bool grains_drive_mu(const GrainSpinodalParams& p, const GrainSpinodalState& st, std::size_t i, std::size_t j,
                     double toward) {
    const GridDims& g = st.grid;
    const std::size_t nx = g.nx, ny = g.ny, k = i + nx * j;
    const std::size_t right = (i + 1 == nx ? 0 : i + 1) + nx * j, left = (i == 0 ? nx - 1 : i - 1) + nx * j;
    const std::size_t up = i + nx * (j + 1 == ny ? 0 : j + 1), down = i + nx * (j == 0 ? ny - 1 : j - 1);
    const double ax = 1.0 / (g.dx * g.dx), ay = 1.0 / (g.dy * g.dy);
    const auto lap = [&](const std::vector<double>& v) {
        return ay * ((v[up] - 2.0 * v[k]) + v[down]) + ax * ((v[right] - 2.0 * v[k]) + v[left]);
    };
    const double dc = p.c_beta - p.c_alpha, d = st.concentration[k] - 0.5 * (p.c_alpha + p.c_beta);
    const double e = st.eta_spinodal[k], eh = std::clamp(e, 0.0, 1.0);
    const double dh = -6.0 * eh * (1.0 - eh);
    const double rate_s =
        (lap(st.eta_spinodal) * p.kappa_spinodal - (dh * st.mu[k] + (1.0 - 2.0 * e) * (1.0 - e) * 2.0 * e * p.m)) *
        p.mobility;
    const double rest = lap(st.mu) * p.diffusivity + dh * dc * rate_s;
    double S = 0.0;
    for (const auto& eta : st.etas) S += eta[k] * eta[k];
    double grains = 0.0;
    if (!(1e-30 > S)) {
        for (std::size_t a = 0; a < st.etas.size(); ++a) {
            const double ea = st.etas[a][k];
            const double dphi = 2.0 * ea * (S - ea * ea) / (S * S);
            const double force = (ea * ea * ea - ea + 2.0 * p.gamma * ea * (S - ea * ea)) * p.m + dphi * p.m * d * d;
            grains -= dphi * dc * (force - lap(st.etas[a]) * p.kappa_grain) * (-p.L_ac);
        }
    }
    return grains * toward > 0.0 && std::fabs(grains) > std::fabs(rest);
}

// Where a run at a fifth of the step from the last kept state passes the run's end without running away.
constexpr std::string_view kSmallerStep = "; a smaller time step may help";

// The sum of eta^2 below which the grains have left a cell (within a grain it is 1).
constexpr double kVacated = 0.01;

// The grains' sum of eta^2 and the composition at cell `at`, where the grains have left a junction
// whose composition left their range; nothing otherwise.
struct LeftJunction {
    double S, c;
};

// A runaway's account goes on below the failure's first line, one fact a line, so that every line
// stays short enough to read whatever the values.
constexpr std::string_view kNextLine = "\n  ";

std::string junction_left(const LeftJunction& left) {
    return "c = " + core::format_readable(left.c) + " drives the grains out of this junction (sum of eta^2 = " +
           core::format_readable(left.S, 2) + ")";
}

std::optional<LeftJunction> left_junction(const GrainSpinodalParams& p, const GrainSpinodalState& st, std::size_t at) {
    double S = 0.0;
    for (const auto& eta : st.etas) S += eta[at] * eta[at];
    const double c_mid = 0.5 * (p.c_alpha + p.c_beta), c = st.concentration[at];
    if (!(S < kVacated) || !(std::fabs(c - c_mid) > std::fmax(c_mid, 1.0 - c_mid))) return std::nullopt;
    return LeftJunction{S, c};
}

// The failure's account of a runaway at a junction the grains have left, at an eps below the one that
// holds for gamma; nothing where that eps is not known to hold.
std::optional<std::string> eps_that_holds(const GrainSpinodalParams& p, const LeftJunction& left) {
    const std::optional<double> holds = junction_eps(p);
    if (!holds || !(p.eps < *holds)) return std::nullopt;
    return std::string(kNextLine) + junction_left(left) + ", which a smaller step may only delay" +
           std::string(kNextLine) + "eps = " + core::format_readable(*holds * 1.001) + " or more holds it";
}

// The L_ac that moves the grains over the run's t_end half as far as they had moved by t_fail, where
// their motion carried the composition out of range and drove mu's runaway. Every such L_ac tried runs
// over the example's t = 20 at its advised dt: for kappa_grain = 100 at the example's eps, and for the
// 17 of the 18 runs with eps = 0.004018, kappa_grain = 3, 10 and 30, gamma = 4.5, 15 and 45 and
// L_ac = 0.1 and 1 that fail (at t = 0.08 to 15.6; kappa_grain = 3, gamma = 4.5, L_ac = 0.1 runs), at the
// failing run's dt as well (kappa_grain = 10, gamma = 15, L_ac = 1: 5.645e-5). Those runs end within
// 1.3 % of every array's range of a run at a fifth of the step (kappa_grain = 10, gamma = 15 and
// kappa_grain = 3, gamma = 45 at L_ac = 0.1).
// The fraction t_fail/t_end (at most 1) comes first, so that the product never overflows.
double vacated_lac(const GrainSpinodalParams& p, double t_fail, double t_end) {
    return p.L_ac * (t_fail / t_end) / 2.0;
}

// Below the smallest normal number (2.2e-308) vacated_lac keeps too few digits to be written as an L_ac
// that moves the grains no further (at 0 none is left): no L_ac is advised below the first power of ten
// above it.
constexpr double kSmallestLac = 1e-307;

// The advice of vacated_lac, or that none is known.
std::string lac_that_holds(const GrainSpinodalParams& p, double t_fail, double t_end) {
    const double lac = vacated_lac(p, t_fail, t_end);
    const std::string half = " moves the grains over the run's t = " + core::format_readable(t_end) +
                             " half as far as they had moved here";
    if (lac >= kSmallestLac) return "L_ac = " + core::format_readable_down(lac) + ", which" + half + ", holds it";
    return "no L_ac is known to hold it: the one that" + half + " is below " + core::format_readable(kSmallestLac);
}

// What a run at a fifth of the step from t = `from` tells where it passed t = `until` without running
// away and stopped short of the run's end t = `end`.
std::string fifth_passes(double from, double until, double end) {
    return "a run at a fifth of the step from t = " + core::format_readable(from) + " passes t = " +
           core::format_readable(until) + ", and whether a smaller step holds to t = " + core::format_readable(end) +
           " is not known";
}

}  // namespace

// A copy of the solver steps from the kept state; its own runaways are not judged again. Where the kept
// state's composition lies within [0, 1], the range the copy's steps carry it through goes to `reached`
// (otherwise `reached` stays empty).
bool GrainSpinodalSolver::runs_away_at_a_fifth(gp_grain::RangeStats& reached) const {
    if (!left_from_) return false;
    GrainSpinodalSolver fine;
    fine.params_ = params_;
    fine.params_->time.dt = params_->time.dt / 5.0;
    // The kept state moves to the copy: a runaway is judged once, and the run ends with it.
    fine.state_ = std::move(*left_from_);
    left_from_.reset();
    fine.size_next_state(*fine.state_);
    fine.mu_bound_ = mu_bound_;
    fine.retry_ = false;
    // The kept state's composition is the one its mu and eta_spinodal give.
    const GrainSpinodalParams& p = *params_;
    const GrainSpinodalState& from = *fine.state_;
    bool inside = true;
    for (std::size_t k = 0; k < from.mu.size(); ++k) {
        const double e = std::clamp(from.eta_spinodal[k], 0.0, 1.0);
        const double c = from.mu[k] / p.eps + (3.0 - 2.0 * e) * e * e * (p.c_beta - p.c_alpha) + p.c_alpha;
        inside = inside && c >= 0.0 && c <= 1.0;
    }
    const std::uint64_t steps = 2 * 5 * (stepped_ + 1 - left_after_);
    for (std::uint64_t k = 0; k < steps && !fine.runaway_; ++k) {
        (void)fine.step();
        if (!inside) continue;
        const gp_grain::RangeStats now = gp_grain::range_stats(fine.state_->concentration);
        reached.min = std::fmin(reached.min, now.min);
        reached.max = std::fmax(reached.max, now.max);
    }
    return fine.runaway_.has_value();
}

core::CoreError GrainSpinodalSolver::runaway_error(std::uint64_t step_number) const {
    const GrainSpinodalParams& p = *params_;
    const GrainSpinodalState& st = *state_;
    std::size_t at = 0;
    while (at + 1 < mu_new_.size() && std::fabs(mu_new_[at]) <= mu_bound_) ++at;
    const double v = mu_new_[at];
    const std::size_t i = at % st.grid.nx, j = at / st.grid.nx;
    std::string text = std::isfinite(v) ? core::out_of_range_message(step_number, "mu", v, -mu_bound_, mu_bound_, i, j, 0)
                                        : core::unstable_message(step_number, "mu", i, j, 0);
    // Near a runaway of the model every step overshoots at last; only a run at a smaller step tells
    // whether the step had a part in it.
    if (!text.ends_with(core::kSmallerStepUnknown) || !grains_drive_mu(p, st, i, j, v) || !retry_)
        return core::CoreError::execution(std::move(text));
    text.resize(text.size() - core::kSmallerStepUnknown.size());
    const std::optional<LeftJunction> left = left_junction(p, st, at);
    if (left) {
        if (auto eps = eps_that_holds(p, *left)) return core::CoreError::execution(std::move(text) + *eps);
    }
    // The runaway comes once the grains have moved far enough (broad boundaries of a large kappa_grain
    // drive the composition where they meet beyond [0, 1]); the grains move as L_ac·t, so an L_ac that
    // moves them over the whole run half as far as they had moved here ends short of it.
    const double t_fail = static_cast<double>(step_number) * p.time.dt;
    const double t_end = static_cast<double>(p.time.num_steps) * p.time.dt;
    // The run at a fifth of the step goes on from the kept state for twice the time this run took from
    // there; only where that passes the run's end does its holding say that a smaller step may.
    const std::uint64_t fifth_reach = step_number + (stepped_ + 1 - left_after_);
    const bool fifth_ends = fifth_reach >= p.time.num_steps;
    const std::string fifth = fifth_passes(static_cast<double>(left_after_) * p.time.dt,
                                           static_cast<double>(fifth_reach) * p.time.dt, t_end);
    gp_grain::RangeStats reached{};
    const bool model = runs_away_at_a_fifth(reached);
    std::string line(kNextLine);
    if (model) {
        text += line + "where grains meet, their coupling to mu at L_ac = " + core::format_readable(p.L_ac) +
                " (kappa_grain = " + core::format_readable(p.kappa_grain) + ", gamma = " +
                core::format_readable(p.gamma) +
                ") feeds it faster than it diffuses: the model itself runs away there after t = " +
                core::format_readable(t_fail) + ", which a smaller time step does not stop";
        text += line + lac_that_holds(p, t_fail, t_end);
    } else if (left && !fifth_ends) {
        // The grains' weights at the vacated cell change at a rate of order 1/(sum of eta^2): a smaller
        // step follows them longer, and a run at a fifth of it passing this instant does not tell
        // whether it reaches the run's end (kappa_grain = 10, gamma = 15, L_ac = 1 fails at t = 0.139 at
        // the advised dt, and its fifth, which passes t = 0.142 here, fails at t = 1.05 over the whole run).
        text += line + junction_left(*left) + ": " + fifth;
        text += line + lac_that_holds(p, t_fail, t_end);
    } else if (reached.min < 0.0 || reached.max > 1.0) {
        // The model's limits hold while the composition stays a mole fraction; where collapsing
        // boundaries carry it beyond, the coupling of the grains and mu is faster than they say.
        const double far = reached.max > 1.0 ? reached.max : reached.min;
        text += line + "where grains meet, their motion carries the composition to " + core::format_readable(far) +
                " (a run at a fifth of the step, dt = " + core::format_readable(p.time.dt / 5.0) +
                ", passes here), beyond the range [0, 1] that the model's time-step limits hold for";
        text += fifth_ends ? std::string(kSmallerStep) : line + fifth;
    } else if (fifth_ends) {
        text += kSmallerStep;
    } else {
        // The grains' term drives mu here, and a run at a fifth of the step from a state the larger step
        // has already carried past the grains' first runaway may pass it for good: over the whole run a
        // fifth of the step runs away at the same instant (L_ac = 10: t = 12.34 at dt = 0.01, whose fifth
        // from t = 12.29 passes t = 22.3; t = 12.26 at dt = 0.002). The grains' mobility holds it.
        text += line + "where grains meet, their coupling to mu at L_ac = " + core::format_readable(p.L_ac) +
                " (kappa_grain = " + core::format_readable(p.kappa_grain) + ", gamma = " +
                core::format_readable(p.gamma) + ") drives it out of its range after t = " +
                core::format_readable(t_fail);
        text += line + fifth;
        text += line + lac_that_holds(p, t_fail, t_end);
    }
    return core::CoreError::execution(std::move(text));
}

// ---------------------------------------------------------------------------------------------------------
// Time step

core::CoreResult<> GrainSpinodalSolver::step() const {
    if (!params_ || !state_) return std::unexpected(core::CoreError::execution("Solver not initialized"));
    if (auto built = build_pending(); !built) return built;
    const GrainSpinodalParams& p = *params_;
    GrainSpinodalState& st = *state_;
    const GridDims g = st.grid;
    const auto& eta = st.etas;
    const auto& es = st.eta_spinodal;
    const auto& mu = st.mu;
    const auto& c = st.concentration;

    size_next_state(st);
    if (stepped_ == 0 && retry_) {
        left_from_ = st;
        left_after_ = 0;
    }

    const double dt = p.time.dt;
    const double c_mid = (p.c_alpha + p.c_beta) * 0.5;
    const double dc = p.c_beta - p.c_alpha;
    const double chi = 1.0 / p.eps;
    const double two_gamma = 2.0 * p.gamma;

    // Every update of a cell reads only the state before the step, so the rows are independent. Each
    // thread works in row buffers of its own.
    const RowInputs in{g,  eta, es,  mu,    c,  eta_new_, es_new_, mu_new_,   c_new_, live_rows_, live_next_,
                       p,  dt,  c_mid, dc, chi, two_gamma, mu_bound_};
    // The blocks of rows go back to the workers that had them in the last step. A row updates every
    // grain, eta_spinodal, mu and the composition. The grains each row holds, for the sums of the rows
    // next to it as well, are those the last step wrote; for a state the step did not write, they are
    // found first.
    const std::size_t row_work = g.nx * (eta.size() + 3);
    if (!live_known_) {
        core::for_row_blocks(g.ny, row_work, affinity_, [&](std::size_t j0, std::size_t j1) {
            for (std::size_t j = j0; j < j1; ++j) presence_row(eta, g, j, live_rows_.data());
        });
    }
    core::for_row_blocks(g.ny, row_work, affinity_, [&](std::size_t j0, std::size_t j1) {
        double* scratch = core::thread_scratch(kRowBuffers * core::padded(g.nx));
        std::size_t* lists = core::thread_scratch<std::size_t>(2 * eta.size());
        const double** rows = core::thread_scratch<const double*>(2 * eta.size());
        for (std::size_t j = j0; j < j1; ++j)
            away_rows_[j] = static_cast<std::uint8_t>(step_row(in, j, scratch, lists, rows));
    });
    // The first runaway of mu is judged where it happens, from the state it grew from; the run's next
    // check reports it.
    if (!runaway_) {
        unsigned flags = 0;
        for (std::uint8_t f : away_rows_) flags |= f;
        const bool out = (flags & kLeft) != 0;
        if (out && !outside_ && retry_ && stepped_ >= kEarlySteps) {
            left_from_ = st;
            left_after_ = stepped_;
        }
        outside_ = out;
        if ((flags & kAway) != 0) runaway_ = runaway_error(current_step_ + 1);
    }

    ++stepped_;
    st.etas.swap(eta_new_);
    st.eta_spinodal.swap(es_new_);
    st.mu.swap(mu_new_);
    st.concentration.swap(c_new_);
    live_rows_.swap(live_next_);
    live_known_ = true;
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Output

core::CoreResult<> GrainSpinodalSolver::fields_hold(std::uint64_t step) const {
    if (!params_ || !state_) return std::unexpected(core::CoreError::execution("Solver not initialized"));
    if (auto built = build_pending(); !built) return built;
    if (runaway_) return std::unexpected(*runaway_);
    const GrainSpinodalState& st = *state_;
    return gp_grain::check_fields(
        step, st.grid,
        gp_grain::with_grains(
            {{"eta_spinodal", st.eta_spinodal}, {"mu", st.mu, -mu_bound_, mu_bound_}, {"concentration", st.concentration}},
            st.etas));
}

core::CoreResult<> GrainSpinodalSolver::check_state(std::uint64_t step) const {
    auto checked = fields_hold(step);
    if (checked) {
        const GrainSpinodalState& st = *state_;
        // The statistics' avg_c, summed in the same order.
        kept_mean_.watch(step, params_->time.num_steps, gp_grain::range_stats(st.concentration).mean);
        contents_.observe_values(step, params_->time.num_steps, {st.concentration}, {st.grid.nx, st.grid.ny, 1});
    }
    return checked;
}

core::CoreResult<> GrainSpinodalSolver::write_vtk_snapshot(std::uint64_t step) const {
    if (!params_ || !state_) return std::unexpected(core::CoreError::execution("Solver not initialized"));
    if (auto built = build_pending(); !built) return built;
    const GrainSpinodalParams& p = *params_;
    const GrainSpinodalState& st = *state_;
    const GridDims& g = st.grid;
    return gp_grain::write_snapshot_file(p.output, step, g, "grain_id, eta_spinodal, mu, concentration",
                                         [&](core::output::VtkImageWriter& out) {
                                             const std::vector<std::int32_t> ids =
                                                 gp_grain::grain_map(st.etas, g.cells());
                                             gp_grain::write_vtk_int_array(out, "grain_id", ids, g);
                                             gp_grain::write_vtk_float_array(out, "eta_spinodal", st.eta_spinodal, g);
                                             gp_grain::write_vtk_float_array(out, "mu", st.mu, g);
                                             gp_grain::write_vtk_float_array(out, "concentration", st.concentration,
                                                                             g);
                                         });
}

core::CoreResult<> GrainSpinodalSolver::write_statistics(std::uint64_t step) const {
    if (!params_ || !state_) return std::unexpected(core::CoreError::execution("Solver not initialized"));
    if (auto built = build_pending(); !built) return built;
    const GrainSpinodalParams& p = *params_;
    if (!p.output.save_csv) return {};
    const GrainSpinodalState& st = *state_;
    const std::size_t grains = static_cast<std::size_t>(p.n_grains);

    const std::vector<std::int32_t> ids = gp_grain::grain_map(st.etas, st.concentration.size());
    std::vector<double> counts(grains, 0.0);
    for (std::int32_t id : ids) counts[static_cast<std::uint32_t>(id)] += 1.0;
    const gp_grain::RangeStats cs = gp_grain::range_stats(st.concentration);
    const double cells = static_cast<double>(st.concentration.size());
    std::uint64_t active = 0;
    for (double count : counts)
        if (count / cells > 0.001) ++active;

    const double time = p.time.dt * static_cast<double>(step);
    if (auto bad = core::check_finite_numbers(
            step, {{"time", time}, {"avg_c", cs.mean}, {"c_min", cs.min}, {"c_max", cs.max}})) {
        return std::unexpected(std::move(*bad));
    }
    std::string row = std::to_string(step) + "," + format_shortest(time) + "," +
                      std::to_string(active) + "," + format_fixed(cs.mean, 6) + "," + format_fixed(cs.min, 6) + "," +
                      format_fixed(cs.max, 6);
    for (double count : counts) {
        row += ',';
        row += format_fixed(count / cells, 6);
    }
    row += '\n';
    return gp_grain::append_statistics_file(p.output, [&] {
        std::string header = "# step,time,active_grains,avg_c,c_min,c_max";
        for (std::size_t k = 0; k < grains; ++k) header += ",grain_" + std::to_string(k);
        return header + "\n";
    }, row);
}

ProgressMetrics GrainSpinodalSolver::progress_stats() const {
    ProgressMetrics m{0.0, 1.0, 0.5, 0, 0};
    if (!state_ || !build_pending()) return m;
    const gp_grain::RangeStats r = gp_grain::range_stats(state_->eta_spinodal);
    m.eta_min = r.min;
    m.eta_max = r.max;
    m.eta_mean = r.mean;
    m.active_grains = threshold_active(*state_);
    return m;
}

void GrainSpinodalSolver::print_status() const {
    if (!state_ || !build_pending()) return;
    const gp_grain::RangeStats es = gp_grain::range_stats(state_->eta_spinodal);
    const gp_grain::RangeStats mu = gp_grain::range_stats(state_->mu);
    gp_grain::print_out("Step " + gp_grain::right_aligned(current_step_, 6) + ": eta_s=[" + format_fixed(es.min, 4) +
                        ", " + format_fixed(es.max, 4) + "], mu=[" + format_fixed(mu.min, 4) + ", " +
                        format_fixed(mu.max, 4) + "], active_grains=" + std::to_string(threshold_active(*state_)) +
                        "\n");
}

// ---------------------------------------------------------------------------------------------------------
// Runs

namespace {

constexpr const char* kSolverName = "grand_potential_grain_spinodal";
constexpr const char* kTitle = "Grand Potential Grain + Spinodal Solver";

}  // namespace

Result<> GrainSpinodalSolver::run_mut(const ProgressReporter& reporter) {
    return gp_grain::run_solver_with_events(*this, current_step_, params_, kTarget, kSolverName, kTitle, reporter);
}

Result<> GrainSpinodalSolver::run() const {
    if (!params_) return std::unexpected(not_initialized());
    const GrainSpinodalParams& p = *params_;
    auto f = [](double v) { return format_shortest(v); };
    std::string banner = gp_grain::banner_head(kTitle, p);
    auto line = [&](const std::string& s) { banner += s + "\n"; };
    line("dx: " + format_fixed(p.grid.Lx / static_cast<double>(p.grid.nx), 4) +
         ", dy: " + format_fixed(p.grid.Ly / static_cast<double>(p.grid.ny), 4));
    line("Time steps: " + std::to_string(p.time.num_steps) + ", dt: " + f(p.time.dt));
    line("Grains: n=" + std::to_string(p.n_grains) + ", kappa_g=" + f(p.kappa_grain) + ", kappa_s=" +
         f(p.kappa_spinodal) + ", L_ac=" + f(p.L_ac) + ", gamma=" + f(p.gamma));
    line("Spinodal: m=" + f(p.m) + ", eps=" + f(p.eps) + ", mobility=" + f(p.mobility) +
         ", diffusivity=" + f(p.diffusivity));
    line("c_alpha=" + f(p.c_alpha) + ", c_beta=" + f(p.c_beta));
    line("seed=" + std::to_string(p.seed) + ", interface_width=" + f(p.interface_width));
    line("Output: " + p.output.directory + "/" + p.output.prefix + " (VTK every " + std::to_string(p.output.interval) +
         ", stats every " + std::to_string(p.output.stats_interval) + ")");
    line(kRule);
    line("");
    gp_grain::print_out(banner);

    if (auto r = gp_grain::run_solver_console(*this, current_step_, p, kSolverName); !r) return r;
    gp_grain::print_out(std::string("\n") + kRule + "\nSimulation completed successfully!\n" + kRule + "\n");
    return {};
}

std::unique_ptr<AppPlugin> create_grain_spinodal_solver() { return std::make_unique<GrainSpinodalSolver>(); }

}  // namespace tessalume::grain_spinodal
