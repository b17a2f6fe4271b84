// The finite-difference Laplacian with zero-flux (mirror) boundaries on every face.
#pragma once

#include <cstddef>
#include <span>

#include "core/field.hpp"

namespace tessalume::core {

struct Laplacian {
    // 1/(dx dx), 1/(dy dy), 1/(dz dz).
    double cx = 1.0, cy = 1.0, cz = 1.0;

    Laplacian() = default;
    Laplacian(double dx, double dy, double dz)
        : cx(1.0 / (dx * dx)), cy(1.0 / (dy * dy)), cz(1.0 / (dz * dz)) {}

    // Writes the Laplacian of `field` into `out`, which must hold exactly nx * ny * nz values.
    // Along each axis the term is ((f(+1) - 2f) + f(-1)) * c inside the grid and 2 (f(inner) - f) * c
    // on a face; the value is (x term + y term) + z term, with no z term when nz = 1.
    // The work is split by z-planes over the worker pool; a grid of fewer than
    // kParallelWorkThreshold points (core/parallel.hpp) stays on the calling thread. The result does
    // not depend on the number of workers. Panics, before touching `out`, when nx or ny is below 2,
    // nz is 0, the field's data does not hold nx * ny * nz values, `out` has another size or overlaps
    // the field's data.
    void apply(const Field3D& field, std::span<double> out) const;
    // The z-plane k of what apply writes, on the calling thread (for a caller that works plane by
    // plane on the pool). Panics as apply does, and when k is not below nz.
    void apply_plane(const Field3D& field, std::span<double> out, std::size_t k) const;
};

}  // namespace tessalume::core
