// The field pieces the three oxidation solvers share: the grid geometry, the stencil with its
// zero-flux x and periodic y/z neighbours, the loops over cells and rows on the worker pool, the
// order-parameter functions, the contents the chemical-potential step keeps and the cells it
// updates, the Laplacian, the flux form with its oxide fractions, and the one-order-parameter kernels
// (one by one and fused into one pass), the tanh nuclei, random nucleus placement and the planar
// Wagner layer, the gas zone, the boundary copies, the largest rate and the adaptive time step, and
// the reaction sub-steps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "core/config_records.hpp"
#include "core/core_error.hpp"
#include "core/field.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "core/rng.hpp"
#include "core/rows.hpp"
#include "solvers/grand_potential/common/oxide/config.hpp"

namespace tessalume::gp_oxide {

// ---------------------------------------------------------------------------------------------------------
// Grid

// Cell counts and spacings of the fields: dx = Lx / nx, dy = Ly / ny, dz = Lz / nz with two or more
// layers and 1.0 otherwise.
struct Geometry {
    std::size_t nx = 0, ny = 0, nz = 0;
    double dx = 1.0, dy = 1.0, dz = 1.0;
};

Geometry geometry_of(const core::GridParamsExtent& g);

core::Field3D zero_field(const Geometry& g);

// Makes each of `fields` a zero field on the grid of `shape` unless it already has its cells. The
// full-grid arrays that only the one-kernel-at-a-time operations use (driving forces, Laplacians) are
// made so when those operations first run: a step never needs them.
inline void make_on_first_use(const core::Field3D& shape, std::initializer_list<core::Field3D*> fields) {
    for (core::Field3D* f : fields) {
        if (f->len() != shape.len()) *f = core::Field3D::zeros(shape.nx, shape.ny, shape.nz, shape.dx, shape.dy, shape.dz);
    }
}

// The constants every transport row of the oxidation solvers reads: the squared spacings (x and y from
// the domain, z from the fields) and their inverses (the flux form's coefficients), the interface and
// oxide coefficients, the time step and the grid.
struct TransportConstants {
    double dx2, dy2, dz2, cx, cy, cz, eps, k_ox, chi_min, dt;
    std::size_t nx, ny, nz;

    template <class Params>
    TransportConstants(const Params& p, const core::Field3D& xi)
        : eps(p.epsilon), k_ox(p.k_oxide), chi_min(p.chi_min), dt(p.time.dt), nx(xi.nx), ny(xi.ny), nz(xi.nz) {
        const double dx = p.grid.Lx / static_cast<double>(p.grid.nx);
        const double dy = p.grid.Ly / static_cast<double>(p.grid.ny);
        dx2 = dx * dx;
        dy2 = dy * dy;
        dz2 = xi.dz * xi.dz;
        cx = 1.0 / dx2;
        cy = 1.0 / dy2;
        cz = 1.0 / dz2;
    }
};

// The three second differences (f(+1) - 2f) + f(-1) of a cell: along x a neighbour beyond a face is
// the cell itself, along y and z the indices wrap.
struct SecondDifferences {
    double xx, yy, zz;
};

// The row (j, k) of a field and its neighbour rows in y and z (wrapping), for stencils that walk a
// row at a time.
struct RowNeighbours {
    const double* c;
    const double* ym;
    const double* yp;
    const double* zm;
    const double* zp;
};

inline RowNeighbours row_neighbours(const double* f, std::size_t nx, std::size_t ny, std::size_t nz, std::size_t j,
                                    std::size_t k) {
    const std::size_t jm = j > 0 ? j - 1 : ny - 1, jp = j + 1 < ny ? j + 1 : 0;
    const std::size_t km = k > 0 ? k - 1 : nz - 1, kp = k + 1 < nz ? k + 1 : 0;
    return RowNeighbours{f + nx * (j + ny * k), f + nx * (jm + ny * k), f + nx * (jp + ny * k), f + nx * (j + ny * km),
                         f + nx * (j + ny * kp)};
}

// The second differences of cell i of a row.
inline SecondDifferences row_second_differences(const RowNeighbours& r, std::size_t nx, std::size_t i) {
    const std::size_t xm = i > 0 ? i - 1 : i, xp = i + 1 < nx ? i + 1 : i;
    const double two_f = 2.0 * r.c[i];
    return SecondDifferences{(r.c[xp] - two_f) + r.c[xm], (r.yp[i] - two_f) + r.ym[i], (r.zp[i] - two_f) + r.zm[i]};
}

// What one cell of these loops counts for in the pool's threshold (core::kParallelWorkThreshold): a
// cell updates two to four arrays, with logarithms and exponentials in the transport, so a loop goes
// to the pool from 2^14 cells (a 128 x 128 grid) on, where its rows pay for waking the workers.
inline constexpr std::size_t kCellWork = 4;

// Calls body(c) for every cell c < n, on the worker pool when the cells are enough work. Bodies write
// only their own cell, so the result does not depend on the number of workers.
template <class F>
void for_cells(std::size_t n, F&& body) {
    core::parallel_for(0, n, kCellWork, body);
}

// core::for_rows over the ny nz rows of a 3-D grid, body(j, k, first) with `first` the index of the
// row's cell i = 0. Bodies write only their own row.
template <class F>
void for_grid_rows(std::size_t nx, std::size_t ny, std::size_t nz, F&& body) {
    core::for_rows(ny * nz, nx * kCellWork, [&](std::size_t r) { body(r % ny, r / ny, nx * r); });
}

// The same over core::for_row_blocks: each block of rows goes back to the worker that ran it in the
// last loop given `affinity`, so that passes over the same rows, one after another and step after
// step, find a row's values in the cache of the worker that wrote them.
template <class F>
void for_grid_rows(std::size_t nx, std::size_t ny, std::size_t nz, F&& body, core::LoopAffinity& affinity) {
    core::for_row_blocks(ny * nz, nx * kCellWork, affinity, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t r = lo; r < hi; ++r) body(r % ny, r / ny, nx * r);
    });
}

// ---------------------------------------------------------------------------------------------------------
// Order-parameter functions, on the value cut to [0, 1] (a NaN stays NaN)

// h = P^3 (6 P^2 - 15 P + 10) of the clamped value.
inline double interpolation(double v) {
    const double p = core::clamp_unit_keep_nan(v);
    return ((p * p) * p) * ((6.0 * (p * p) - 15.0 * p) + 10.0);
}

// h' = 30 P^2 (P - 1)^2 of the clamped value.
inline double interpolation_slope(double v) {
    const double p = core::clamp_unit_keep_nan(v);
    const double q = p - 1.0;
    return (30.0 * (p * p)) * (q * q);
}

// 2x - 6x^2 + 4x^3, the slope of the double well x^2 (1 - x)^2, on the unclamped value.
inline double double_well_slope(double x) { return ((2.0 * x) - 6.0 * (x * x)) + 4.0 * ((x * x) * x); }

// A concentration that counts only where positive (NaN counts 0).
inline double positive_part(double c) { return c > 0.0 ? c : 0.0; }

// An oxide's content of an element is c + mu / k_oxide at the cell's potential mu (the slope of its
// parabolic grand potential). What an oxide takes up from the alloy where it grows is its c less this:
// the alloy's content c_alloy less the oxides' shift mu / k_oxide. With it the chemical-potential step
// keeps total_content, whose slope in mu is the susceptibility chi the step divides by.
inline double alloy_less_oxide_shift(double c_alloy, double mu, double k_oxide) { return c_alloy - mu / k_oxide; }

// An oxide's fixed content c of an element and its fraction h in a cell.
struct OxideShare {
    double c, h;
};

// The total content of an element in a cell as the chemical-potential step counts it: the alloy's
// content c_alloy weighted by its fraction g, each oxide's c + mu / k_oxide by its fraction, and
// chi_min mu of the susceptibility's floor. The step changes the sum of it over the cells it updates
// only by the transport through the borders of the box (oxygen entering at the surface).
inline double total_content(double c_alloy, double g, std::initializer_list<OxideShare> oxides, double mu,
                            double k_oxide, double chi_min) {
    const double shift = mu / k_oxide;
    double t = c_alloy * g;
    for (const OxideShare& o : oxides) t += (o.c + shift) * o.h;
    return t + chi_min * mu;
}

// Whether cell c is one the step updates, not a copy the boundary conditions write (the first and
// last layer along each axis of three cells or more); on a thinner grid every cell counts. Sums of
// total_content over these cells are what the step keeps.
struct UpdatedCells {
    std::size_t nx, ny, nz;
    bool thin;
    explicit UpdatedCells(const core::Field3D& f)
        : nx(f.nx), ny(f.ny), nz(f.nz), thin(f.nx < 3 || f.ny < 3 || f.nz == 2) {}
    bool operator()(std::size_t c) const {
        if (thin) return true;
        const std::size_t i = c % nx, j = (c / nx) % ny, k = c / (nx * ny);
        const bool inner_z = nz == 1 || (k > 0 && k + 1 < nz);
        return i > 0 && i + 1 < nx && j > 0 && j + 1 < ny && inner_z;
    }
    // The counted cells of row (j, k): i from `lo` to below `hi`, none when lo >= hi.
    struct Span {
        std::size_t lo, hi;
    };
    Span row(std::size_t j, std::size_t k) const {
        if (thin) return {0, nx};
        const bool inner = j > 0 && j + 1 < ny && (nz == 1 || (k > 0 && k + 1 < nz));
        return inner ? Span{1, nx - 1} : Span{0, 0};
    }
};

// Oxygen with ln-type thermodynamics: the potential of a content c, epsilon ln(c / c_eq), and the
// content of a potential mu, c_eq exp(mu / epsilon); parabolic forms where the logarithm has no
// meaning (c_eq not above 0, or for the potential also c not above 0).
inline double ln_potential(double c, double c_eq, double eps) {
    return (c_eq > 0.0 && c > 0.0) ? eps * std::log(c / c_eq) : eps * (c - c_eq);
}
inline double ln_concentration(double mu, double c_eq, double eps) {
    return c_eq > 0.0 ? c_eq * std::exp(mu / eps) : mu / eps + c_eq;
}

// The 7-point Laplacian of cell i of a row with the coefficients c = 1 / d^2 of the three axes.
inline double row_laplacian(const RowNeighbours& r, std::size_t nx, std::size_t i, double cx, double cy, double cz) {
    const SecondDifferences s = row_second_differences(r, nx, i);
    return (cx * s.xx + cy * s.yy) + cz * s.zz;
}

// The mobility M_matrix + (M_oxide - M_matrix) h on the faces of a cell of oxide fraction `h_own`: a
// face takes the mean of its two cells' mobilities, and twice(h_n) gives twice that mean, with the
// neighbour's fraction h_n. Every flux through a face, in a cell's balance or across a border of the
// box, takes its mobility from here.
struct FaceMobility {
    double dM, twice_own;
    FaceMobility(double M_matrix, double M_oxide, double h_own)
        : dM(M_oxide - M_matrix), twice_own(2.0 * M_matrix + dM * h_own) {}
    double twice(double h_n) const { return twice_own + dM * h_n; }
};

// The divergence of M grad f at cell i of a row (flux form), M = M_oxide h + M_matrix (1 - h) with h
// the oxide fraction (h of the order parameter, or the sum of the oxides' h), each face taking the mean
// of the mobilities of its two cells: what leaves one cell through a face enters its neighbour, so the
// field's total changes only through the borders of the box. `h` holds the fractions of the cells
// (oxide_fractions_of), a neighbour beyond an x face being the cell itself; with the coefficients
// c = 1 / d^2 of the three axes.
inline double row_flux_divergence(const RowNeighbours& f, const RowNeighbours& h, std::size_t nx, std::size_t i,
                                  double M_matrix, double M_oxide, double cx, double cy, double cz) {
    const std::size_t xm = i > 0 ? i - 1 : i, xp = i + 1 < nx ? i + 1 : i;
    const FaceMobility m(M_matrix, M_oxide, h.c[i]);
    auto face = [&](double h_n, double f_n) { return m.twice(h_n) * (f_n - f.c[i]); };
    const double x = face(h.c[xm], f.c[xm]) + face(h.c[xp], f.c[xp]);
    const double y = face(h.ym[i], f.ym[i]) + face(h.yp[i], f.yp[i]);
    const double z = face(h.zm[i], f.zm[i]) + face(h.zp[i], f.zp[i]);
    return 0.5 * ((cx * x + cy * y) + cz * z);
}

// The oxide fraction of a cell: h of its order parameter, or with a second oxide the sum of both h.
inline double oxide_fraction(double x) { return interpolation(x); }
inline double oxide_fraction(double x, double y) { return interpolation(x) + interpolation(y); }

// The oxide fractions of `n` cells of the order parameters `x` (and, with `y`, a second oxide's) into
// `out`: the mobilities on the faces of the flux form read them, each cell's once per step rather than
// once for each of its seven faces' cells. Every road that fills the fraction buffer writes it row by
// row through here (a reaction pass as it goes, a step without one beside its grand potentials, the
// one-kernel-at-a-time transport over the whole grid), then takes the boundary copies
// (fractions_as_left).
inline void oxide_fractions_of(std::size_t n, const double* x, const double* y, double* out) {
    if (y) {
        for (std::size_t c = 0; c < n; ++c) out[c] = oxide_fraction(x[c], y[c]);
    } else {
        for (std::size_t c = 0; c < n; ++c) out[c] = oxide_fraction(x[c]);
    }
}

// The 7-point Laplacian of `f` with its own spacings (coefficients 1/d^2), zero flux in x and
// periodic in y and z, into `out`; nothing is written for a grid without cells. Rows are independent
// and may run on the worker pool.
void laplacian_into(const core::Field3D& f, std::vector<double>& out);

// The driving force of one cell (see single_driving_force).
inline double single_driving_force_at(double omega_oxide, double omega_matrix, double xi, double inv_Vm, double w) {
    return ((omega_oxide - omega_matrix) * interpolation_slope(xi)) * inv_Vm + w * double_well_slope(xi);
}

// One order parameter, one oxide: the driving force
// (omega_oxide - omega_matrix) h'(xi) / Vm + w (2 xi - 6 xi^2 + 4 xi^3), on the worker pool.
void single_driving_force(const core::Field3D& xi, const core::Field3D& omega_matrix,
                                 const core::Field3D& omega_oxide, core::Field3D& dF, double Vm, double w);

// The explicit Allen-Cahn update of one order parameter: its Laplacian into `lap`, then
// rate = (dF - lap kappa) (-L) and xi = min(1, max(0, xi + rate dt)).
void single_allen_cahn(core::Field3D& xi, const core::Field3D& dF, core::Field3D& lap, core::Field3D& rate,
                              double kappa, double L, double dt);

// The two reaction kernels of a solver with one order parameter, on its configured state (none: the
// not-configured failure): the driving force into work.dF_dxi from the matrix grand potential
// `matrix` and work.omega_oxide, and the Allen-Cahn update of xi with work.lap_xi and work.dxi_dt.
template <class State, class Work>
core::CoreResult<> single_driving_forces(std::optional<State>& state, core::Field3D Work::*matrix) {
    if (!state) return not_configured();
    Work& w = state->work;
    make_on_first_use(state->xi, {&w.dF_dxi, &w.lap_xi});
    single_driving_force(state->xi, w.*matrix, w.omega_oxide, w.dF_dxi, state->params.Vm, state->params.w);
    return {};
}

template <class State>
core::CoreResult<> single_order_update(std::optional<State>& state) {
    if (!state) return not_configured();
    auto& w = state->work;
    const auto& p = state->params;
    make_on_first_use(state->xi, {&w.dF_dxi, &w.lap_xi});
    single_allen_cahn(state->xi, w.dF_dxi, w.lap_xi, w.dxi_dt, p.kappa, p.L_xi, p.time.dt);
    return {};
}

// The constants of an explicit Allen-Cahn step of one order parameter, its mobility L_xi times
// `mobility_factor` (the reduced factor of the reaction sub-steps, else 1).
struct AllenCahn {
    double inv_Vm, w, kappa, L, dt;
};

template <class P>
AllenCahn allen_cahn_of(const P& p, double mobility_factor) {
    return AllenCahn{1.0 / p.Vm, p.w, p.kappa, p.L_xi * mobility_factor, p.time.dt};
}

// The driving force and the Allen-Cahn update of one order parameter, one row at a time, from the
// values `in` (on the grid of `shape`) into `out`, a buffer of their own: per cell the driving force
// from the grand potentials, the Laplacian of `in`, the rate (kept in `rate`) and
// min(1, max(0, xi + rate dt)). The numbers are those of single_driving_force followed by
// single_allen_cahn; only the driving force and the Laplacian are not stored. With `row_largest` the
// largest rate of each row (see largest_rate) goes there, one value per row.
struct SingleReactionRows {
    std::size_t nx, ny, nz;
    double cx, cy, cz;
    const double* in;
    double* out;
    const double* omega_matrix;
    const double* omega_oxide;
    double* rate;
    double* row_largest;
    AllenCahn a;
    // With it, the oxide fraction of each new value (oxide_fraction) goes there.
    double* fraction = nullptr;

    SingleReactionRows(const core::Field3D& shape, const double* in_, double* out_, const double* omega_matrix_,
                       const double* omega_oxide_, double* rate_, double* row_largest_, const AllenCahn& a_,
                       double* fraction_ = nullptr)
        : nx(shape.nx), ny(shape.ny), nz(shape.nz), cx(1.0 / (shape.dx * shape.dx)), cy(1.0 / (shape.dy * shape.dy)),
          cz(1.0 / (shape.dz * shape.dz)), in(in_), out(out_), omega_matrix(omega_matrix_), omega_oxide(omega_oxide_),
          rate(rate_), row_largest(row_largest_), a(a_), fraction(fraction_) {}

    void operator()(std::size_t j, std::size_t k, std::size_t first) const {
        const RowNeighbours r = row_neighbours(in, nx, ny, nz, j, k);
        double largest = 0.0;
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t c = first + i;
            const double x = in[c];
            const double f = single_driving_force_at(omega_oxide[c], omega_matrix[c], x, a.inv_Vm, a.w);
            const double v = (f - row_laplacian(r, nx, i, cx, cy, cz) * a.kappa) * (-a.L);
            rate[c] = v;
            if (v > largest) largest = v;
            out[c] = core::clamp_unit_keep_nan(x + v * a.dt);
        }
        if (fraction) oxide_fractions_of(nx, out + first, nullptr, fraction + first);
        if (row_largest) row_largest[first / nx] = largest;
    }
};

// The rows of SingleReactionRows in one pass over the grid (nothing for a grid without cells).
inline void single_reaction_pass(const core::Field3D& shape, const double* in, double* out, const double* omega_matrix,
                                 const double* omega_oxide, double* rate, double* row_largest, const AllenCahn& a) {
    if (shape.nx == 0 || shape.ny == 0 || shape.nz == 0) return;
    for_grid_rows(shape.nx, shape.ny, shape.nz,
                  SingleReactionRows(shape, in, out, omega_matrix, omega_oxide, rate, row_largest, a));
}

// ---------------------------------------------------------------------------------------------------------
// Initial-state pieces

// sqrt(kappa / max(w, 1e-12)), the length of the tanh profiles.
double profile_length(double kappa, double w);

// 0.5 (1 + tanh((R - r) / (2 delta))).
double tanh_profile(double R, double r, double delta);

// Paints a spherical (or, with one layer, circular) nucleus into `f` on the whole grid: a cell takes
// the profile value, clamped to [0, 1], where it exceeds the cell's value, so overlapping nuclei
// combine by their maximum.
void paint_tanh_nucleus(core::Field3D& f, double cx, double cy, double cz, double R, double delta);

// The planar oxide layer of thickness W at the face x = 0: a cell takes min(1, v) where its profile
// value v exceeds 0.001 and keeps its value elsewhere.
void init_wagner_oxide_layer(core::Field3D& xi, double W, double kappa, double w);

// A uniform draw from [0, upper); the range must be a positive finite length.
double uniform_below(core::SeededRng& rng, double upper, std::string_view what);

// Draws random_nuclei_count centres from the seeded generator (x below random_zone_width, y below Ly,
// z below Lz with two or more layers and 0 otherwise, drawn in this order) and calls
// place(rng, x, y, z) for each; `place` may draw further values from the generator.
template <class Phase, class F>
void place_random_nuclei(const InitialParamsT<Phase>& init, const core::GridParamsExtent& grid, std::size_t nz,
                         F&& place) {
    if (init.random_nuclei_count == 0) return;
    core::SeededRng rng = core::SeededRng::from_seed_u64(init.seed);
    for (std::uint64_t q = 0; q < init.random_nuclei_count; ++q) {
        const double cx = uniform_below(rng, init.random_zone_width, "random_zone_width");
        const double cy = uniform_below(rng, grid.Ly, "grid.Ly");
        const double cz = nz >= 2 ? uniform_below(rng, grid.Lz, "grid.Lz") : 0.0;
        place(rng, cx, cy, cz);
    }
}

// Number of gas columns at x = 0: ceil(width / dx) as a saturating count, at most nx; 0 when the
// width is not above 0.
std::size_t gas_columns(double width, double dx, std::size_t nx);

// Calls body(index) for every cell with i < columns, in index order.
template <class F>
void for_columns(const core::Field3D& shape, std::size_t columns, F&& body) {
    for (std::size_t k = 0; k < shape.nz; ++k) {
        for (std::size_t j = 0; j < shape.ny; ++j) {
            const std::size_t row = shape.nx * (j + shape.ny * k);
            for (std::size_t i = 0; i < columns; ++i) body(row + i);
        }
    }
}

// Calls body(index) for every cell of the surface x = 0 (none on a grid without columns), in index order.
template <class F>
void for_surface(const core::Field3D& shape, F&& body) {
    for_columns(shape, shape.nx < 1 ? shape.nx : 1, body);
}

// True when every cell of the surface x = 0 of `f` holds `v`, bit for bit: setting them to `v`
// would change nothing.
bool surface_holds(const core::Field3D& f, double v);

// Sets every cell of the surface x = 0 of `f` to `v`.
void fill_surface(core::Field3D& f, double v);

// The fixed surface x = 0 of the oxygen fields: potential mu_surf and content c_surf in every cell.
void fix_oxygen_surface(core::Field3D& mu_O, core::Field3D& cO, double mu_surf, double c_surf);

// ---------------------------------------------------------------------------------------------------------
// Boundary copies (the boundary step needs two cells along x and along y)

void require_boundary_grid(const core::Field3D& f);

// Zero gradient at the x faces: f(nx-1) = f(nx-2), and with `low_face` first f(0) = f(1).
void copy_x_faces(core::Field3D& f, bool low_face);

// The same for one row of nx >= 2 values.
inline void copy_row_x_faces(double* row, std::size_t nx, bool low_face) {
    if (low_face) row[0] = row[1];
    row[nx - 1] = row[nx - 2];
}

// A row of a field (from its cell i = 0) and the value the gas zone gives it.
struct GasRow {
    double* row;
    double gas;
};

// What a row's boundary values depend on: its cells along x, the gas columns at x = 0, and the oxygen
// potential and content fixed at the surface x = 0 (the content is also the gas zone's).
struct RowBoundary {
    std::size_t nx, gas;
    double mu_O_surface, cO_surface;
};

// The surface and boundary values a step sets in one row right after its transport, on the row's new
// values, for grids of two cells or more along x and along y. In this order: the oxygen potential
// `mu_O` and content `cO` take their fixed values at the surface x = 0; the rows of `copied` take zero
// gradient at both x faces, the oxygen potential at the face x = nx - 1 only (its surface value
// stays); then the first `gas` cells of every row take its gas value (the content its surface value).
// The row then holds what the whole-grid boundary step would leave there: the copies between rows and
// planes follow the pass, and the gas zone going before them here rather than after gives the same
// result, as they copy each column into the same column and the gas columns hold the same values in
// every row. On a smaller grid the boundary step runs after the passes instead, and fails there.
template <std::size_t N, std::size_t M>
void set_row_boundaries(const RowBoundary& b, GasRow mu_O, double* cO, const std::array<GasRow, N>& copied,
                        const std::array<GasRow, M>& gas_only) {
    mu_O.row[0] = b.mu_O_surface;
    cO[0] = b.cO_surface;
    for (const GasRow& f : copied) copy_row_x_faces(f.row, b.nx, true);
    copy_row_x_faces(mu_O.row, b.nx, false);
    auto gas_zone = [&](double* row, double v) {
        for (std::size_t i = 0; i < b.gas; ++i) row[i] = v;
    };
    for (const GasRow& f : copied) gas_zone(f.row, f.gas);
    for (const GasRow& f : gas_only) gas_zone(f.row, f.gas);
    gas_zone(cO, b.cO_surface);
    gas_zone(mu_O.row, mu_O.gas);
}

// Whether the values a pass leaves in row (j, k) of a grid of ny rows and nz planes stay as the step
// leaves them: copy_y_rows overwrites the image rows 0 and ny - 1 of three rows or more, copy_z_planes
// the first and last plane of three or more, and of two planes the first. Every value those copies
// write is one a kept row holds.
inline bool row_kept(std::size_t j, std::size_t k, std::size_t ny, std::size_t nz) {
    const bool row = ny < 3 || (j > 0 && j + 1 < ny);
    const bool plane = nz < 2 || (nz == 2 ? k == 1 : (k > 0 && k + 1 < nz));
    return row && plane;
}

// Periodic image rows: row 0 from row ny-2, then row ny-1 from row 1. With `keep_x0` the cells with
// i = 0 take only the second copy.
void copy_y_rows(core::Field3D& f, bool keep_x0);

// Zero gradient in z (only with more than one layer): plane 0 from plane 1, then plane nz-1 from
// plane nz-2. With `keep_x0` the cells with i = 0 take only the second copy.
void copy_z_planes(core::Field3D& f, bool keep_x0);

// The oxide fractions `frac` of updated order parameters as the step leaves them: the boundary step
// gives the x faces, the image rows and planes the values of the cells they copy, and the `gas`
// columns none, so a face's mobility in the flux form never comes from a boundary cell's own update,
// which the step discards. At the surface x = 0 that update follows the fixed oxygen potential and
// runs ahead of the oxide beside it by a step's growth; a face whose mobility follows the fraction
// would carry that into the oxygen the surface hands the next cells, first order in dt (where the
// oxide lets little oxygen through, 2.7 % of mu_O's range from a fifth of the advised step at t = 120
// on the single-oxide example's grid). Nothing on a grid the boundary step refuses.
void fractions_as_left(core::Field3D& frac, std::size_t gas);

// The fractions of the order parameters `x` (and `y`) in every cell, as the step leaves them
// (oxide_fractions_of by rows on the worker pool, then fractions_as_left): what the one-kernel-at-a-time
// transport reads.
void fill_fractions_as_left(core::Field3D& frac, const double* x, const double* y, std::size_t gas);

// ---------------------------------------------------------------------------------------------------------
// Time control

// The largest value of a rate field, from 0, NaN skipped, signs kept: the largest of each row on the
// worker pool into `row_largest` (one value per row, ny nz of them), then the largest of those. The
// largest value does not depend on the order of comparison, so neither does the result.
double largest_rate(const core::Field3D& rates, std::vector<double>& row_largest);

// The largest of the row values a pass left in `row_largest` (from 0, NaN skipped): the largest rate
// of the whole field, as largest_rate gives it.
double largest_of_rows(const std::vector<double>& row_largest);

// The adaptive time step: dt_safety times the smaller of the reaction limit 0.1 / R (dt_max when R
// is 0) and the diffusion limit h^2 / 4 of the smallest spacing, clamped to [dt_min, dt_max].
double adaptive_time_step(const core::GridParamsExtent& g, double dt_safety, double dt_min, double dt_max,
                                 double largest);

// The reaction part in sub-steps: the grand potentials once, then at most reaction_substeps passes
// (`pass(q, mobility_factor)`, q counted from 0: driving forces and order-parameter update, every
// order-parameter mobility multiplied by mobility_factor = reaction_reduced_factor), ending after a
// pass where settled(reaction_tolerance) holds. (A step runs the same numbers through
// reaction_and_transport, in fewer passes.)
template <class S, class P, class Pass, class Settled>
core::CoreResult<> reaction_substeps(const S& s, const P& p, Pass&& pass, Settled&& settled) {
    const std::uint64_t passes = p.reaction_substeps;
    const double tol = p.reaction_tolerance, f = p.reaction_reduced_factor;
    if (auto r = s.compute_grand_potentials(); !r) return r;
    for (std::uint64_t q = 0; q < passes; ++q) {
        pass(q, f);
        if (settled(tol)) break;
    }
    return {};
}

// The per-cell passes of an oxidation step, in as few passes over the grid as the data allow: the
// grand potentials, the reaction part (reaction_substeps' sub-steps with use_staggered, else one
// Allen-Cahn step at the full mobilities) and the transport, with the numbers of those kernels called
// one after another. A reaction pass reads the order parameters around a cell, the grand potentials
// and the transport only the cell itself; so the grand potentials go into the first reaction pass
// and the transport into the last, while each further sub-step, and the decision to stop them, waits
// for the whole pass before it. With one reaction pass the transport joins it when the surface
// already holds the potential the transport fixes there first (as after every step); otherwise, or
// with no reaction pass, the transport is a pass of its own. A row's grand potentials run in a loop
// of their own before its stencil loop, which stays as lean as in a pass of its own.
//
// `h` provides, for a grid with cells:
//   potentials_row(j, k, first, s)  the grand potentials of a row (first: the index of its cell i = 0);
//                                   with `s` it then sets the row's surface values that the transport
//                                   fixes first (no other row reads them before the transport)
//   surface_holds()                 whether the surface holds those values already
//   reaction(q, mobility_factor)    the row functor of reaction pass q (q from 0): rows(j, k, first),
//                                   every order-parameter mobility multiplied by mobility_factor
//                                   (reaction_reduced_factor in sub-steps, else 1)
//   finish(q)                       what follows pass q (buffer swaps)
//   settled(tol)                    whether the sub-steps end after the pass just run
//   transport_row(j, k, first, r)   the transport of a row, the order parameters of the row read
//                                   where the reaction rows `r` put them, or from the fields when `r`
//                                   is null; the row may change them after reading (no other row
//                                   reads them)
//   transported()                   what follows the transport (buffer swaps)
//   transport_reads_rows()          whether the transport reads the oxide fractions of the rows
//                                   around its own (the mobilities on the faces of the flux form):
//                                   the rows of every reaction pass then write the fractions of their
//                                   new order parameters, and the transport waits for the whole
//                                   reaction part, in a pass of its own
//   fractions_row(j, k, first)      with transport_reads_rows, the oxide fractions of a row's order
//                                   parameters as they stand, for a step without reaction passes
//   fractions_left()                with transport_reads_rows, after every pass that wrote the
//                                   fractions (each reaction pass, or fractions_row's): their
//                                   boundary copies (fractions_as_left), which the transport reads
// Every pass goes over the rows with `affinity`.
template <class P, class Hooks>
void reaction_and_transport(const P& p, const core::Field3D& shape, Hooks& h, core::LoopAffinity& affinity) {
    using Rows = decltype(h.reaction(0, 1.0));
    const std::size_t nx = shape.nx, ny = shape.ny, nz = shape.nz;
    if (nx == 0 || ny == 0 || nz == 0) return;
    const bool staggered = p.use_staggered;
    const std::uint64_t passes = staggered ? p.reaction_substeps : 1;
    const double tol = p.reaction_tolerance;
    const double mobility_factor = staggered ? p.reaction_reduced_factor : 1.0;
    const bool apart = h.transport_reads_rows();
    if (passes == 0) {
        for_grid_rows(nx, ny, nz, [&](std::size_t j, std::size_t k, std::size_t first) {
            h.potentials_row(j, k, first, true);
            if (apart) h.fractions_row(j, k, first);
        }, affinity);
        if (apart) h.fractions_left();
    }
    // One pass in all: the rows then read each other's potentials, so none may set its surface.
    const bool one_pass = passes == 1 && !apart && h.surface_holds();
    bool transported = false;
    for (std::uint64_t q = 0; q < passes; ++q) {
        const bool with_transport = one_pass || (!apart && q > 0 && q + 1 == passes);
        const Rows rows = h.reaction(q, mobility_factor);
        for_grid_rows(nx, ny, nz, [&](std::size_t j, std::size_t k, std::size_t first) {
            if (q == 0) h.potentials_row(j, k, first, !one_pass);
            rows(j, k, first);
            if (with_transport) h.transport_row(j, k, first, &rows);
        }, affinity);
        h.finish(q);
        if (apart) h.fractions_left();
        transported = with_transport;
        if (staggered && !transported && h.settled(tol)) break;
    }
    if (!transported) {
        for_grid_rows(nx, ny, nz, [&](std::size_t j, std::size_t k, std::size_t first) {
            h.transport_row(j, k, first, static_cast<const Rows*>(nullptr));
        }, affinity);
    }
    h.transported();
}

}  // namespace tessalume::gp_oxide
