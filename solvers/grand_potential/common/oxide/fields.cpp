/*
 * Holds the out-of-line shared field code of the oxidation solvers. It builds the grid geometry
 * from the configuration and computes the Laplacian and the single order parameter's driving force
 * and explicit Allen-Cahn update. It paints tanh nuclei and the planar Wagner layer and helps with
 * random draws, gas columns and surface values. It also does the boundary copies, the oxide
 * fractions as the step leaves them, and the largest rate and adaptive time step. Parallel loops
 * go through for_cells and for_grid_rows, whose bodies write only their own cell or row.
 * fractions_as_left runs x faces, gas columns, y image rows, then z planes, so the later copies
 * carry the earlier values into edges and corners.
 */
#include "solvers/grand_potential/common/oxide/fields.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/number_text.hpp"
#include "core/numeric.hpp"
#include "core/panic.hpp"

namespace tessalume::gp_oxide {

Geometry geometry_of(const core::GridParamsExtent& g) {
    Geometry out;
    out.nx = static_cast<std::size_t>(g.nx);
    out.ny = static_cast<std::size_t>(g.ny);
    out.nz = static_cast<std::size_t>(g.nz);
    out.dx = g.Lx / static_cast<double>(g.nx);
    out.dy = g.Ly / static_cast<double>(g.ny);
    // With one layer row_neighbours wraps z to the cell itself, so the z second difference is 0
    // and dz = 1.0 keeps cz finite.
    out.dz = g.nz >= 2 ? g.Lz / static_cast<double>(g.nz) : 1.0;
    return out;
}

core::Field3D zero_field(const Geometry& g) { return core::Field3D::zeros(g.nx, g.ny, g.nz, g.dx, g.dy, g.dz); }

void laplacian_into(const core::Field3D& f, std::vector<double>& out) {
    const std::size_t nx = f.nx, ny = f.ny, nz = f.nz;
    // An empty grid writes nothing; otherwise `out` must already hold f.len() values, since rows
    // write straight into it.
    if (nx == 0 || ny == 0 || nz == 0) return;
    const double cx = 1.0 / (f.dx * f.dx), cy = 1.0 / (f.dy * f.dy), cz = 1.0 / (f.dz * f.dz);
    const double* d = f.data.data();
    for_grid_rows(nx, ny, nz, [&](std::size_t j, std::size_t k, std::size_t first) {
        const RowNeighbours r = row_neighbours(d, nx, ny, nz, j, k);
        double* o = out.data() + first;
        for (std::size_t i = 0; i < nx; ++i) o[i] = row_laplacian(r, nx, i, cx, cy, cz);
    });
}

void single_driving_force(const core::Field3D& xi, const core::Field3D& omega_matrix,
                                 const core::Field3D& omega_oxide, core::Field3D& dF, double Vm, double w) {
    const double inv_Vm = 1.0 / Vm;
    const double* x = xi.data.data();
    const double* om = omega_matrix.data.data();
    const double* oo = omega_oxide.data.data();
    double* f = dF.data.data();
    for_cells(dF.len(), [&](std::size_t c) { f[c] = single_driving_force_at(oo[c], om[c], x[c], inv_Vm, w); });
}

void single_allen_cahn(core::Field3D& xi, const core::Field3D& dF, core::Field3D& lap, core::Field3D& rate,
                              double kappa, double L, double dt) {
    // The Laplacian is taken of xi before any cell changes, so every cell's rate reads its
    // neighbours' old values, as an explicit step needs.
    laplacian_into(xi, lap.data);
    double* x = xi.data.data();
    double* r = rate.data.data();
    const double* f = dF.data.data();
    const double* l = lap.data.data();
    for_cells(xi.len(), [&](std::size_t c) {
        // The rate is stored before clamping, so it keeps the unclamped value: xi = 0.98, rate 5
        // and dt = 0.01 give 1.03, stored as 1 with the rate still 5.
        r[c] = (f[c] - l[c] * kappa) * (-L);
        x[c] = core::clamp_unit_keep_nan(x[c] + r[c] * dt);
    });
}

// A w at or below 1e-12 is replaced by 1e-12, avoiding a division by zero.
double profile_length(double kappa, double w) { return std::sqrt(kappa / std::fmax(w, 1e-12)); }

// Gives 0.5 at r = R, tending to 1 inside and 0 outside; r = R - 2 delta gives 0.5 (1 + tanh 1),
// about 0.881.
double tanh_profile(double R, double r, double delta) { return 0.5 * (1.0 + std::tanh((R - r) / (2.0 * delta))); }

void paint_tanh_nucleus(core::Field3D& f, double cx, double cy, double cz, double R, double delta) {
    for (std::size_t k = 0; k < f.nz; ++k) {
        // With one layer the z distance is dropped and the nucleus becomes a disc; positions are
        // taken at index times spacing.
        const double dz2 = f.nz >= 2 ? (static_cast<double>(k) * f.dz - cz) * (static_cast<double>(k) * f.dz - cz) : 0.0;
        for (std::size_t j = 0; j < f.ny; ++j) {
            const double y = static_cast<double>(j) * f.dy - cy;
            for (std::size_t i = 0; i < f.nx; ++i) {
                const double x = static_cast<double>(i) * f.dx - cx;
                const double r = std::sqrt((x * x + y * y) + dz2);
                const double v = tanh_profile(R, r, delta);
                double& cell = f.data[i + f.nx * (j + f.ny * k)];
                // A cell already above the profile keeps its value, so nuclei combine by their
                // maximum in any order.
                if (v > cell) cell = core::clamp_unit_keep_nan(v);
            }
        }
    }
}

void init_wagner_oxide_layer(core::Field3D& xi, double W, double kappa, double w) {
    const double delta = profile_length(kappa, w);
    for (std::size_t k = 0; k < xi.nz; ++k) {
        for (std::size_t j = 0; j < xi.ny; ++j) {
            for (std::size_t i = 0; i < xi.nx; ++i) {
                // Only the distance along x counts, so every row gets the same profile; cells at
                // 0.001 or below keep their value.
                const double v = tanh_profile(W, static_cast<double>(i) * xi.dx, delta);
                if (v > 0.001) xi.data[i + xi.nx * (j + xi.ny * k)] = std::fmin(1.0, v);
            }
        }
    }
}

double uniform_below(core::SeededRng& rng, double upper, std::string_view what) {
    // The negated test also rejects NaN; the panic comes before any draw.
    if (!(upper > 0.0) || !std::isfinite(upper)) {
        core::panic(std::string(what) + " must be positive and finite to place random nuclei (it is " +
                    core::format_readable(upper) + ")");
    }
    return rng.next_f64() * upper;
}

std::size_t gas_columns(double width, double dx, std::size_t nx) {
    // A NaN width also gives 0 columns.
    if (!(width > 0.0)) return 0;
    // The saturating cast keeps a huge or infinite ratio countable; width 2.5 with dx = 1 gives 3
    // columns.
    const std::uint64_t m = core::saturating_cast<std::uint64_t>(std::ceil(width / dx));
    return m < nx ? static_cast<std::size_t>(m) : nx;
}

bool surface_holds(const core::Field3D& f, double v) {
    bool holds = true;
    for_surface(f, [&](std::size_t c) {
        // Compares bits, so -0.0 differs from 0.0 and a NaN matches only the same NaN bits; a grid
        // without cells holds.
        holds = holds && std::bit_cast<std::uint64_t>(f.data[c]) == std::bit_cast<std::uint64_t>(v);
    });
    return holds;
}

void fill_surface(core::Field3D& f, double v) {
    for_surface(f, [&](std::size_t c) { f.data[c] = v; });
}

void fix_oxygen_surface(core::Field3D& mu_O, core::Field3D& cO, double mu_surf, double c_surf) {
    for_surface(mu_O, [&](std::size_t c) {
        mu_O.data[c] = mu_surf;
        cO.data[c] = c_surf;
    });
}

void require_boundary_grid(const core::Field3D& f) {
    // The copies read index nx - 2 and row ny - 2, which need two cells along each.
    if (f.nx < 2 || f.ny < 2) {
        core::panic("the boundary step needs at least 2 cells along x and along y (grid is " + std::to_string(f.nx) +
                    " x " + std::to_string(f.ny) + ")");
    }
}

void copy_x_faces(core::Field3D& f, bool low_face) {
    const std::size_t nx = f.nx;
    for (std::size_t r = 0; r < f.ny * f.nz; ++r) copy_row_x_faces(f.data.data() + r * nx, nx, low_face);
}

void copy_y_rows(core::Field3D& f, bool keep_x0) {
    const std::size_t nx = f.nx, ny = f.ny;
    for (std::size_t k = 0; k < f.nz; ++k) {
        double* plane = f.data.data() + nx * ny * k;
        // Row 0 first, then row ny - 1 from row 1.
        for (std::size_t i = keep_x0 ? 1 : 0; i < nx; ++i) plane[i] = plane[i + nx * (ny - 2)];
        for (std::size_t i = 0; i < nx; ++i) plane[i + nx * (ny - 1)] = plane[i + nx];
    }
}

void copy_z_planes(core::Field3D& f, bool keep_x0) {
    if (f.nz < 2) return;
    const std::size_t nx = f.nx, plane = f.nx * f.ny, nz = f.nz;
    double* d = f.data.data();
    for (std::size_t c = 0; c < plane; ++c) {
        // With keep_x0 the surface cells of plane 0 keep their own value.
        if (!(keep_x0 && c % nx == 0)) d[c] = d[c + plane];
    }
    for (std::size_t c = 0; c < plane; ++c) d[c + plane * (nz - 1)] = d[c + plane * (nz - 2)];
}

void fractions_as_left(core::Field3D& frac, std::size_t gas) {
    // On a grid the boundary step refuses, the fractions are left unchanged.
    if (frac.nx < 2 || frac.ny < 2) return;
    copy_x_faces(frac, true);
    // Gas columns are zeroed after the x copy, so the y and z copies carry those zeros too.
    for_columns(frac, gas, [&](std::size_t c) { frac.data[c] = 0.0; });
    copy_y_rows(frac, false);
    copy_z_planes(frac, false);
}

void fill_fractions_as_left(core::Field3D& frac, const double* x, const double* y, std::size_t gas) {
    const std::size_t nx = frac.nx;
    if (frac.len() == 0) return;
    for_grid_rows(nx, frac.ny, frac.nz, [&](std::size_t, std::size_t, std::size_t first) {
        // A null y means a single oxide.
        oxide_fractions_of(nx, x + first, y ? y + first : nullptr, frac.data.data() + first);
    });
    fractions_as_left(frac, gas);
}

double largest_rate(const core::Field3D& rates, std::vector<double>& row_largest) {
    const std::size_t nx = rates.nx, rows = rates.ny * rates.nz;
    if (rates.len() == 0) return 0.0;
    const double* v = rates.data.data();
    // `row_largest` must hold ny nz values, one written by each row.
    core::for_rows(rows, nx * kCellWork, [&](std::size_t row) {
        double r = 0.0;
        const double* d = v + nx * row;
        for (std::size_t i = 0; i < nx; ++i) {
            // Starting from 0 with a strict greater-than skips NaN, and an all-negative field
            // gives 0.
            if (d[i] > r) r = d[i];
        }
        row_largest[row] = r;
    });
    double r = 0.0;
    for (std::size_t row = 0; row < rows; ++row) {
        if (row_largest[row] > r) r = row_largest[row];
    }
    return r;
}

double adaptive_time_step(const core::GridParamsExtent& g, double dt_safety, double dt_min, double dt_max,
                                 double largest) {
    // h is the smallest spacing; z counts only with two or more layers.
    double h = std::fmin(g.Lx / static_cast<double>(g.nx), g.Ly / static_cast<double>(g.ny));
    if (g.nz >= 2) h = std::fmin(h, g.Lz / static_cast<double>(g.nz));
    const double diffusion = 0.25 * h * h;
    // The negated test also catches a NaN bound.
    if (!(dt_min <= dt_max)) {
        core::panic("the adaptive time step needs dt_min <= dt_max, both numbers (dt_min = " +
                    core::format_readable(dt_min) + ", dt_max = " + core::format_readable(dt_max) + ")");
    }
    // Example: largest = 20, h = 0.5 and safety 0.5 give min(0.005, 0.0625) times 0.5, that is
    // 0.0025, before clamping.
    const double reaction = largest > 0.0 ? 0.1 / largest : dt_max;
    const double dt = dt_safety * std::fmin(reaction, diffusion);
    if (dt < dt_min) return dt_min;
    if (dt > dt_max) return dt_max;
    return dt;
}

// Uses the same rule as largest_rate's final loop: from 0, NaN skipped.
double largest_of_rows(const std::vector<double>& row_largest) {
    double r = 0.0;
    for (double v : row_largest) {
        if (v > r) r = v;
    }
    return r;
}

}  // namespace tessalume::gp_oxide
