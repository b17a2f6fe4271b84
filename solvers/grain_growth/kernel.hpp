// Numerical kernel of the grain growth model: the initial polycrystal, the explicit Allen-Cahn step, grain ids
// and statistics. Fields are flat arrays of nx*ny*nz doubles, x fastest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "solvers/grain_growth/anisotropy.hpp"

namespace tessalume::grain_growth {

struct GridShape {
    std::size_t nx = 0, ny = 0, nz = 0;
    std::size_t size() const { return nx * ny * nz; }
};

using FieldSet = std::vector<std::vector<double>>;

struct Centre {
    std::uint64_t x = 0, y = 0, z = 0;
};

// n random grain centres: below(nx), below(ny), below(nz) per grain from the generator seeded with `seed`.
std::vector<Centre> place_grain_centres(GridShape grid, std::size_t n, std::uint64_t seed);

// Label of the nearest centre under the periodic minimum image (ties to the lower index); -1 without centres.
std::vector<std::int32_t> assign_grains_voronoi(GridShape grid, std::span<const Centre> centres);

// num_order_params fields; field p < n is 1 (with optional clamped noise) on the points labelled p.
FieldSet build_order_parameters(GridShape grid, std::span<const std::int32_t> labels, std::size_t n,
                                std::size_t num_order_params, double noise_amplitude, std::uint64_t seed);

struct StepCoefficients {
    double dt = 0.0;
    double kappa = 0.0;
    double mobility = 0.0;
    double omega = 0.0;
    double gamma = 0.0;
    double cx = 0.0, cy = 0.0, cz = 0.0;  // 1/dx^2, 1/dy^2, 1/dz^2
    bool periodic = true;
};

// One forward-Euler step of every order parameter from `old` into `next` (same shapes, distinct arrays).
// The Laplacian is periodic or zero-flux (mirror) after `periodic`; with `kappa_matrix` the gradient
// coefficient is the local one of compute_kappa_local. With periodic boundaries the ghost layers of `next`
// are refreshed afterwards. Points are independent, so the result does not depend on the thread count.
// With `ids` (nx*ny*nz values) the grain ids of the new fields are written too, as compute_grain_ids would,
// while each row is still in cache (0 everywhere without fields).
void allen_cahn_step(GridShape grid, const StepCoefficients& c, const FieldSet& old, FieldSet& next,
                     const KappaMatrix* kappa_matrix, std::span<double> ids = {});

// Zero-flux Laplacian of one field (mirror boundaries; no z term when nz = 1). Needs nx, ny >= 2.
void zero_flux_laplacian(GridShape grid, std::span<const double> f, double cx, double cy, double cz,
                         std::span<double> out);
// Periodic Laplacian of one field (neighbours wrap around every axis).
void periodic_laplacian(GridShape grid, std::span<const double> f, double cx, double cy, double cz,
                        std::span<double> out);
// Copies the interior's opposite layers into the outermost layer of every axis (z, then y, then x).
void refresh_ghost_layers(GridShape grid, std::span<double> f);

// Index of the largest positive order parameter at every point (ties to the lower index, 0 when none).
void compute_grain_ids(const FieldSet& etas, std::span<double> ids);

// A value of one field: field index and point index.
struct FieldPoint {
    std::size_t field = 0, point = 0;
};

struct EtaSummary {
    double min = 0.0, max = 0.0, mean = 0.0;
    // The first value that is NaN or infinite, in field order and then point order, if any.
    std::optional<FieldPoint> non_finite;
};

// Minimum and maximum (ignoring NaN), mean and first non-finite value over all fields, in one pass. The
// sums are taken over fixed chunks and combined in order, so the result is the same for any thread count.
// `zero_fields` more fields, after these, hold 0 at every point: they count in the mean's divisor and
// bring 0 into the range, exactly as summing their zeros would.
EtaSummary summarize_etas(const FieldSet& etas, std::size_t zero_fields = 0);

// The first value of the fields that is NaN or infinite, in field order and then point order, if any.
std::optional<FieldPoint> first_non_finite_value(const FieldSet& etas);

// Number of distinct grain ids (each converted to an unsigned integer, saturating, NaN and negatives to 0).
std::uint64_t count_distinct_ids(std::span<const double> ids);

}  // namespace tessalume::grain_growth
