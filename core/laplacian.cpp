#include "core/laplacian.hpp"

#include <cstdint>
#include <string>

#include "core/kernel_clones.hpp"
#include "core/panic.hpp"
#include "core/rows.hpp"

namespace tessalume::core {
namespace {

enum class Term { None, Central, Mirror };

// Central: ((p[i] - 2f) + m[i]) * c. Mirror: 2 (p[i] - f) * c, with p the row or plane inside.
#define TESSALUME_INLINE inline __attribute__((always_inline))

template <Term T>
TESSALUME_INLINE double axis_term(const double* p, const double* m, std::size_t i, double f, double c) {
    if constexpr (T == Term::Central) {
        return ((p[i] - 2.0 * f) + m[i]) * c;
    } else {
        (void)m;
        return (2.0 * (p[i] - f)) * c;
    }
}

// One row of nx >= 2 points. yp/ym and zp/zm are the neighbouring rows along y and z (for a mirror
// term only the first one, the inner neighbour, is used).
template <Term Y, Term Z>
TESSALUME_INLINE void row(const double* __restrict r, const double* __restrict yp, const double* __restrict ym,
         const double* __restrict zp, const double* __restrict zm, double* __restrict o, std::size_t nx,
         double cx, double cy, double cz) {
    auto finish = [&](double xt, std::size_t i) __attribute__((always_inline)) {
        const double f = r[i];
        const double s = xt + axis_term<Y>(yp, ym, i, f, cy);
        if constexpr (Z == Term::None) {
            (void)zp; (void)zm; (void)cz;
            return s;
        } else {
            return s + axis_term<Z>(zp, zm, i, f, cz);
        }
    };
    o[0] = finish((2.0 * (r[1] - r[0])) * cx, 0);
    for (std::size_t i = 1; i + 1 < nx; ++i) {
        o[i] = finish(((r[i + 1] - 2.0 * r[i]) + r[i - 1]) * cx, i);
    }
    o[nx - 1] = finish((2.0 * (r[nx - 2] - r[nx - 1])) * cx, nx - 1);
}

template <Term Z>
TESSALUME_KERNEL_CLONES void plane(const double* f, const double* zp, const double* zm, double* o, std::size_t nx, std::size_t ny,
           double cx, double cy, double cz) {
    // Row j = 0 and j = ny - 1 take the mirrored y term toward rows 1 and ny - 2.
    row<Term::Mirror, Z>(f, f + nx, nullptr, zp, zm, o, nx, cx, cy, cz);
    for (std::size_t j = 1; j + 1 < ny; ++j) {
        const std::size_t at = j * nx;
        row<Term::Central, Z>(f + at, f + at + nx, f + at - nx, zp ? zp + at : nullptr, zm ? zm + at : nullptr,
                              o + at, nx, cx, cy, cz);
    }
    const std::size_t last = (ny - 1) * nx;
    row<Term::Mirror, Z>(f + last, f + last - nx, nullptr, zp ? zp + last : nullptr, zm ? zm + last : nullptr,
                         o + last, nx, cx, cy, cz);
}

// The checks of Laplacian::apply; returns nx * ny * nz.
std::size_t checked_points(const Field3D& field, std::span<double> out) {
    const std::size_t nx = field.nx, ny = field.ny, nz = field.nz;
    if (nx < 2 || ny < 2 || nz < 1) {
        panic("Laplacian needs at least 2 x 2 x 1 grid points, got " + std::to_string(nx) + " x " +
              std::to_string(ny) + " x " + std::to_string(nz));
    }
    const auto n = checked_grid_size(nx, ny, nz);
    if (!n || field.data.size() != *n) {
        panic("Laplacian: field data holds " + std::to_string(field.data.size()) + " values, not " +
              std::to_string(nx) + " x " + std::to_string(ny) + " x " + std::to_string(nz));
    }
    if (out.size() != *n) {
        panic("Laplacian: output holds " + std::to_string(out.size()) + " values, expected " + std::to_string(*n));
    }

    const auto in_begin = reinterpret_cast<std::uintptr_t>(field.data.data());
    const auto out_begin = reinterpret_cast<std::uintptr_t>(out.data());
    const std::uintptr_t bytes = *n * sizeof(double);
    if (*n != 0 && in_begin < out_begin + bytes && out_begin < in_begin + bytes) {
        panic("Laplacian: output array overlaps the field it is computed from");
    }
    return *n;
}

// Plane k, computed in full (faces, edges and corners included).
void plane_at(const Field3D& field, double* dst, std::size_t k, double cx, double cy, double cz) {
    const std::size_t nx = field.nx, ny = field.ny, nz = field.nz;
    const std::size_t plane_size = nx * ny;
    const double* f = field.data.data() + k * plane_size;
    double* o = dst + k * plane_size;
    if (nz == 1) {
        plane<Term::None>(f, nullptr, nullptr, o, nx, ny, cx, cy, cz);
    } else if (k == 0) {
        plane<Term::Mirror>(f, f + plane_size, nullptr, o, nx, ny, cx, cy, cz);
    } else if (k == nz - 1) {
        plane<Term::Mirror>(f, f - plane_size, nullptr, o, nx, ny, cx, cy, cz);
    } else {
        plane<Term::Central>(f, f + plane_size, f - plane_size, o, nx, ny, cx, cy, cz);
    }
}

}  // namespace

void Laplacian::apply(const Field3D& field, std::span<double> out) const {
    checked_points(field, out);
    // Every point is written exactly once, so no clearing pass is needed. Each z-plane is one unit
    // of work and is computed in full by one worker; small grids stay on the calling thread (the
    // planes are the same work on either road).
    double* dst = out.data();
    for_rows(field.nz, field.nx * field.ny, [&, dst](std::size_t k) { plane_at(field, dst, k, cx, cy, cz); });
}

void Laplacian::apply_plane(const Field3D& field, std::span<double> out, std::size_t k) const {
    checked_points(field, out);
    if (k >= field.nz) {
        panic("Laplacian: plane " + std::to_string(k) + " of a grid of " + std::to_string(field.nz) + " planes");
    }
    plane_at(field, out.data(), k, cx, cy, cz);
}

}  // namespace tessalume::core
