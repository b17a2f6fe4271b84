// Field3D: a scalar field on a regular grid, x varying fastest.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace tessalume::core {

// nx * ny * nz, or nothing when the product does not fit in std::size_t.
std::optional<std::size_t> checked_grid_size(std::size_t nx, std::size_t ny, std::size_t nz);

struct Field3D {
    // Value of point (i, j, k) at index i + nx * (j + ny * k).
    std::vector<double> data;
    std::size_t nx = 0, ny = 0, nz = 0;
    double dx = 1.0, dy = 1.0, dz = 1.0;

    // A field of nx * ny * nz zeros. Panics when the value count or its size in bytes cannot be
    // represented.
    static Field3D zeros(std::size_t nx, std::size_t ny, std::size_t nz, double dx, double dy, double dz);

    // The value at index i + nx * (j + ny * k). Panics when that index lies beyond the data
    // (or cannot be represented).
    double get(std::size_t i, std::size_t j, std::size_t k) const;

    std::size_t len() const { return data.size(); }
};

}  // namespace tessalume::core
