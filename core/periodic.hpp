// Periodic boundaries on a flat x-fastest array: the wrap-around Laplacian and the ghost-layer
// refresh. All are serial.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessalume::core {

// 7-point Laplacian whose neighbours wrap around the array's ends along each axis. Each axis term is
// ((f(+1) - 2f) + f(-1)) * c with 2f computed as f + f; the value is (x term + y term) + z term.
// Returns a new array of nx * ny * nz values (empty when a size is 0). Panics when `values` holds
// fewer than nx * ny * nz values or a size is 2^63 or more.
std::vector<double> periodic_laplacian_3d(std::span<const double> values, std::size_t nx, std::size_t ny,
                                          std::size_t nz, double cx, double cy, double cz);

// Refreshes the outermost layer at both ends of every axis (z, then y, then x) from the opposite
// side of the interior: layer 0 takes layer n-2, then layer n-1 takes layer 1. An axis of size 1 is
// left alone. Panics when `values` holds fewer than nx * ny * nz values.
void apply_periodic_ghost_layers(std::span<double> values, std::size_t nx, std::size_t ny, std::size_t nz);

// The two parts of apply_periodic_ghost_layers, for a caller that refreshes each z-plane as soon as it is
// final: the y and x layers of one plane of nx * ny values (y, then x), and the z layers (whole planes).
// Refreshing every plane, then the z layers, gives the same array as apply_periodic_ghost_layers: a
// z layer is a copy of a plane, whose own y and x layers are refreshed alike.
void apply_periodic_ghost_rows(double* plane, std::size_t nx, std::size_t ny);
void apply_periodic_ghost_planes(std::span<double> values, std::size_t nx, std::size_t ny, std::size_t nz);

// An axis of a periodic grid with ghost layers, by the key that sets its number of points.
struct GhostAxis {
    std::string_view key;
    std::size_t n = 0;
};

// The periodic domain of such a grid is points 1 to n-2 of each axis, between the ghost layers: an axis
// of two points holds none of it, so a run has no domain to evolve, whatever it computes on the ghost
// layers. The warning for the first such axis of `axes` ("Grid nx = 2 holds no cell between the periodic
// ghost layers: ..."), or nothing. An axis of one point carries no ghost layers (the refresh leaves it
// alone) and is not warned here.
std::optional<std::string> axis_without_interior(std::initializer_list<GhostAxis> axes);

// That warning, once per configuration entry, under `target`.
void warn_axis_without_interior(std::string_view target, std::initializer_list<GhostAxis> axes);

}  // namespace tessalume::core
