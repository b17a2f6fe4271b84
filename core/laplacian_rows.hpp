// Laplacians one x-row at a time, for kernels that fuse the stencil into their per-row update instead of
// computing whole Laplacian arrays first. The values are those of the whole-array operators: with
// periodic neighbours, periodic_laplacian_3d (core/periodic.hpp); with zero-flux (mirror) faces,
// Laplacian::apply (core/laplacian.hpp).
#pragma once

#include <cstddef>

namespace tessalume::core {

class RowLaplacian {
public:
    // A grid of nx * ny * nz points (x fastest) with weights cx, cy, cz (1/dx^2 ...). Zero-flux needs
    // nx, ny >= 2 (no z term when nz = 1); periodic takes any size of 1 or more.
    RowLaplacian(std::size_t nx, std::size_t ny, std::size_t nz, bool periodic, double cx, double cy, double cz);

    // Writes the Laplacian of row `row` (= j + ny * k) of the field `f` into out[0, nx).
    void operator()(const double* f, std::size_t row, double* out) const;

    // The neighbour rows of `row` and how each axis treats them; the same for every field, so a kernel
    // that takes several fields' Laplacians of one row can work it out once.
    enum class Axis { Central, Mirror, None };
    struct Plan {
        std::size_t row = 0;
        std::size_t ya = 0, yb = 0, za = 0, zb = 0;  // neighbour rows (a mirrored axis uses only *a)
        Axis y = Axis::Central, z = Axis::Central;
    };
    Plan plan(std::size_t row) const;
    void apply(const double* f, const Plan& p, double* out) const;

private:
    std::size_t nx_, ny_, nz_;
    bool periodic_;
    double cx_, cy_, cz_;
};

}  // namespace tessalume::core
