/*
 * Builds and reads a Field3D, checking every product of extents or indices for overflow with the
 * compiler's builtins: zeros sizes its zero-filled data through checked_grid_size, and get
 * rebuilds the flat index i + nx * (j + ny * k) one step at a time before testing it against the
 * data's size.
 */
#include "core/field.hpp"

#include <string>

#include "core/panic.hpp"

namespace tessalume::core {

std::optional<std::size_t> checked_grid_size(std::size_t nx, std::size_t ny, std::size_t nz) {
    std::size_t xy = 0, n = 0;
    if (__builtin_mul_overflow(nx, ny, &xy) || __builtin_mul_overflow(xy, nz, &n)) return std::nullopt;
    return n;
}

Field3D Field3D::zeros(std::size_t nx, std::size_t ny, std::size_t nz, double dx, double dy, double dz) {
    const auto n = checked_grid_size(nx, ny, nz);
    // A product that fits in size_t can still exceed what a vector of doubles may hold; both cases
    // panic and name the extents.
    if (!n || *n > std::vector<double>().max_size()) {
        panic("field of " + std::to_string(nx) + " x " + std::to_string(ny) + " x " + std::to_string(nz) +
              " values is too large to allocate");
    }
    Field3D f;
    f.data.assign(*n, 0.0);
    f.nx = nx;
    f.ny = ny;
    f.nz = nz;
    f.dx = dx;
    f.dy = dy;
    f.dz = dz;
    return f;
}

double Field3D::get(std::size_t i, std::size_t j, std::size_t k) const {
    std::size_t plane = 0, row = 0, index = 0;
    const bool overflow = __builtin_mul_overflow(ny, k, &plane) || __builtin_add_overflow(j, plane, &row) ||
                          __builtin_mul_overflow(nx, row, &index) || __builtin_add_overflow(i, index, &index);
    if (overflow || index >= data.size()) {
        panic("index out of bounds: point (" + std::to_string(i) + ", " + std::to_string(j) + ", " +
              std::to_string(k) + ") of a field holding " + std::to_string(data.size()) + " values");
    }
    return data[index];
}

}  // namespace tessalume::core
