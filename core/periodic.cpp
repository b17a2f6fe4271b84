/*
 * Serial periodic-boundary helpers: a wrap-around 7-point Laplacian written into a new array,
 * ghost-layer refreshes that copy interior layers onto the outermost ones, and a warning for axes
 * of two points. Each entry point that takes a span first checks, through require_values, that the
 * span holds the whole grid, and panics otherwise. The full refresh copies the z ghost planes
 * first and then refreshes the y and x layers of every plane.
 */
#include "core/periodic.hpp"

#include <algorithm>
#include <string>

#include "core/config_road.hpp"
#include "core/field.hpp"
#include "core/panic.hpp"

namespace tessalume::core {
namespace {

// An empty result from checked_grid_size and a span shorter than the grid both panic, with the
// sizes in the message; otherwise the grid size is returned.
std::size_t require_values(std::size_t have, std::size_t nx, std::size_t ny, std::size_t nz, const char* what) {
    const auto n = checked_grid_size(nx, ny, nz);
    if (!n || have < *n) {
        panic(std::string(what) + ": array of " + std::to_string(have) + " values is too short for " +
              std::to_string(nx) + " x " + std::to_string(ny) + " x " + std::to_string(nz));
    }
    return *n;
}

// Copies a layer of `count` values; a layer copied onto itself (an axis of size 2) stays as it is.
void copy_layer(const double* from, double* to, std::size_t count) {
    if (from != to) std::copy_n(from, count, to);
}

}  // namespace

std::vector<double> periodic_laplacian_3d(std::span<const double> values, std::size_t nx, std::size_t ny,
                                          std::size_t nz, double cx, double cy, double cz) {
    constexpr std::size_t limit = std::size_t{1} << 63;
    if (nx >= limit || ny >= limit || nz >= limit) {
        panic("periodic Laplacian: grid size of 2^63 or more");
    }
    const std::size_t n = require_values(values.size(), nx, ny, nz, "periodic Laplacian");
    std::vector<double> result(n, 0.0);
    // From here on every size is at least 1.
    if (n == 0) return result;
    const double* v = values.data();
    const std::size_t plane = nx * ny;
    for (std::size_t z = 0; z < nz; ++z) {
        // Neighbour offsets are kept as whole plane starts. For example, with nz = 4, z = 3 wraps
        // forward to plane 0 and z = 0 wraps back to plane 3.
        const std::size_t zp = (z + 1 == nz ? 0 : z + 1) * plane;
        const std::size_t zm = (z == 0 ? nz - 1 : z - 1) * plane;
        for (std::size_t y = 0; y < ny; ++y) {
            const std::size_t yp = (y + 1 == ny ? 0 : y + 1) * nx;
            const std::size_t ym = (y == 0 ? ny - 1 : y - 1) * nx;
            const std::size_t row = z * plane + y * nx;
            for (std::size_t x = 0; x < nx; ++x) {
                const std::size_t xp = x + 1 == nx ? 0 : x + 1;
                const std::size_t xm = x == 0 ? nx - 1 : x - 1;
                const double f = v[row + x];
                // On an axis of size 1 both neighbours are the cell itself, so that term is (f -
                // 2f) + f = 0 exactly.
                const double two_f = f + f;
                const double xt = ((v[row + xp] - two_f) + v[row + xm]) * cx;
                const double yt = ((v[z * plane + yp + x] - two_f) + v[z * plane + ym + x]) * cy;
                const double zt = ((v[zp + y * nx + x] - two_f) + v[zm + y * nx + x]) * cz;
                result[row + x] = (xt + yt) + zt;
            }
        }
    }
    return result;
}

void apply_periodic_ghost_planes(std::span<double> values, std::size_t nx, std::size_t ny, std::size_t nz) {
    require_values(values.size(), nx, ny, nz, "periodic ghost layers");
    double* v = values.data();
    const std::size_t plane = nx * ny;
    // With nz = 5, plane 0 takes plane 3 and plane 4 takes plane 1. With nz = 2, both copies fall
    // on the same layer and are skipped.
    if (nz >= 2 && plane != 0) {
        copy_layer(v + (nz - 2) * plane, v, plane);
        copy_layer(v + plane, v + (nz - 1) * plane, plane);
    }
}

void apply_periodic_ghost_rows(double* plane, std::size_t nx, std::size_t ny) {
    if (ny >= 2 && nx != 0) {
        copy_layer(plane + (ny - 2) * nx, plane, nx);
        copy_layer(plane + nx, plane + (ny - 1) * nx, nx);
    }
    // This loop runs after the y copy and over every row, ghost rows included, so each row takes
    // its x ghosts from its own values.
    if (nx >= 2) {
        for (std::size_t r = 0; r < ny; ++r) {
            double* p = plane + r * nx;
            p[0] = p[nx - 2];
            p[nx - 1] = p[1];
        }
    }
}

void apply_periodic_ghost_layers(std::span<double> values, std::size_t nx, std::size_t ny, std::size_t nz) {
    apply_periodic_ghost_planes(values, nx, ny, nz);
    const std::size_t plane = nx * ny;
    // The ghost planes are copied while their y and x layers may still be stale. This loop then
    // refreshes every plane from its own values.
    for (std::size_t k = 0; k < nz; ++k) apply_periodic_ghost_rows(values.data() + k * plane, nx, ny);
}

std::optional<std::string> axis_without_interior(std::initializer_list<GhostAxis> axes) {
    for (const GhostAxis& a : axes) {
        // Only the first axis of exactly two points yields text. Axes of one point, or of three or
        // more, are passed over.
        if (a.n != 2) continue;
        const std::string key(a.key);
        return "Grid " + key + " = 2 holds no cell between the periodic ghost layers: the periodic domain is " + key +
               " - 2 = 0 cells wide, so the run evolves no part of it and every value it writes is a ghost "
               "layer's; use " + key + " >= 3 to give it a domain";
    }
    return std::nullopt;
}

void warn_axis_without_interior(std::string_view target, std::initializer_list<GhostAxis> axes) {
    // Nothing is sent when no axis has two points.
    if (auto text = axis_without_interior(axes)) config::warn_once_per_entry(target, std::move(*text));
}

}  // namespace tessalume::core
