/*
 * Computes the Laplacian of one x-row of a flattened grid field, so that kernels can fuse the
 * stencil into a per-row loop. plan maps a row index to its y and z neighbour rows and to how each
 * axis treats them: central, mirrored face, or absent. apply turns those rows into pointers and
 * dispatches to one of six instantiations of laplacian_row. operator() chains the two, and a plan
 * can be reused for every field of the same grid.
 */
#include "core/laplacian_rows.hpp"

namespace tessalume::core {

namespace {

using Axis = RowLaplacian::Axis;

// Term of one axis: central ((f+ - 2f) + f-) c, mirrored (2 (f_inner - f)) c.
inline double central(double fp, double f, double fm, double c) { return ((fp - (f + f)) + fm) * c; }
// The factor 2 comes from the mirrored outside neighbour equalling the inner one: (fin - 2f) +
// fin. For example, fin = 4, f = 1, c = 1 gives 6.
inline double mirrored(double fin, double f, double c) { return (2.0 * (fin - f)) * c; }

// One x-row of the Laplacian. For a central axis a/b are the rows below/above; for a mirrored one `a` is the
// inner neighbour row. With periodic_x the x neighbours wrap, otherwise the ends are mirrored (nx >= 2).
template <Axis Y, Axis Z>
void laplacian_row(const double* f, const double* ya, const double* yb, const double* za, const double* zb,
                   std::size_t nx, bool periodic_x, double cx, double cy, double cz, double* out) {
    // Adds the y and z terms to a given x term for the two end points. The interior loop below
    // repeats the same arithmetic in the same order, so ends and interior round identically.
    auto yz = [&](std::size_t x, double xt) {
        const double v = f[x];
        double yt;
        if constexpr (Y == Axis::Central) yt = central(yb[x], v, ya[x], cy);
        else yt = mirrored(ya[x], v, cy);
        if constexpr (Z == Axis::None) {
            return xt + yt;
        } else {
            double zt;
            if constexpr (Z == Axis::Central) zt = central(zb[x], v, za[x], cz);
            else zt = mirrored(za[x], v, cz);
            return (xt + yt) + zt;
        }
    };
    if (nx == 1) {
        // Only reachable with periodic boundaries: both x neighbours are the point itself.
        out[0] = yz(0, central(f[0], f[0], f[0], cx));
        return;
    }
    const std::size_t last = nx - 1;
    // Periodic ends wrap to the opposite end, so x = 0 uses f[1] and f[last]; otherwise the inner
    // neighbour f[1] is mirrored. With nx = 2 and periodic boundaries, both x neighbours of a
    // point are the other point.
    out[0] = yz(0, periodic_x ? central(f[1], f[0], f[last], cx) : mirrored(f[1], f[0], cx));
    for (std::size_t x = 1; x < last; ++x) {
        const double v = f[x];
        const double xt = ((f[x + 1] - (v + v)) + f[x - 1]) * cx;
        double yt;
        if constexpr (Y == Axis::Central) yt = ((yb[x] - (v + v)) + ya[x]) * cy;
        else yt = (2.0 * (ya[x] - v)) * cy;
        if constexpr (Z == Axis::None) {
            out[x] = xt + yt;
        } else {
            double zt;
            if constexpr (Z == Axis::Central) zt = ((zb[x] - (v + v)) + za[x]) * cz;
            else zt = (2.0 * (za[x] - v)) * cz;
            out[x] = (xt + yt) + zt;
        }
    }
    out[last] = yz(last, periodic_x ? central(f[0], f[last], f[last - 1], cx) : mirrored(f[last - 1], f[last], cx));
}

}  // namespace

RowLaplacian::RowLaplacian(std::size_t nx, std::size_t ny, std::size_t nz, bool periodic, double cx, double cy,
                           double cz)
    : nx_(nx), ny_(ny), nz_(nz), periodic_(periodic), cx_(cx), cy_(cy), cz_(cz) {}

RowLaplacian::Plan RowLaplacian::plan(std::size_t r) const {
    Plan p;
    p.row = r;
    const std::size_t j = r % ny_, k = r / ny_;
    auto row = [&](std::size_t jj, std::size_t kk) { return jj + ny_ * kk; };
    if (periodic_) {
        // Periodic: every axis stays central with wrapped neighbours. An axis of size 1 makes both
        // neighbours the row itself, which gives a zero term.
        const std::size_t jm = j == 0 ? ny_ - 1 : j - 1, jp = j + 1 == ny_ ? 0 : j + 1;
        const std::size_t km = k == 0 ? nz_ - 1 : k - 1, kp = k + 1 == nz_ ? 0 : k + 1;
        p.ya = row(jm, k);
        p.yb = row(jp, k);
        p.za = row(j, km);
        p.zb = row(j, kp);
        return p;
    }
    // Zero-flux: an end row keeps only ya, its inner neighbour, and yb stays 0 unread. Example
    // with ny = 4, nz = 3 and row 9: j = 1 and k = 2, so y is central on rows 8 and 10, and z is
    // mirrored on row 5 because k is the last plane.
    if (j == 0) {
        p.y = Axis::Mirror;
        p.ya = row(1, k);
    } else if (j + 1 == ny_) {
        p.y = Axis::Mirror;
        p.ya = row(ny_ - 2, k);
    } else {
        p.ya = row(j - 1, k);
        p.yb = row(j + 1, k);
    }
    if (nz_ == 1) {
        p.z = Axis::None;
    } else if (k == 0) {
        p.z = Axis::Mirror;
        p.za = row(j, 1);
    } else if (k + 1 == nz_) {
        p.z = Axis::Mirror;
        p.za = row(j, nz_ - 2);
    } else {
        p.za = row(j, k - 1);
        p.zb = row(j, k + 1);
    }
    return p;
}

void RowLaplacian::apply(const double* f, const Plan& p, double* out) const {
    const std::size_t nx = nx_;
    const double* c = f + p.row * nx;
    const double* ya = f + p.ya * nx;
    const double* yb = f + p.yb * nx;
    const double* za = f + p.za * nx;
    const double* zb = f + p.zb * nx;
    const bool periodic = periodic_;
    const double cx = cx_, cy = cy_, cz = cz_;
// Each branch fixes the axis treatment at compile time, so the per-point loop carries no axis
// test.
#define TL_ROW(Y, Z) laplacian_row<Axis::Y, Axis::Z>(c, ya, yb, za, zb, nx, periodic, cx, cy, cz, out)
    if (p.y == Axis::Central) {
        if (p.z == Axis::Central) TL_ROW(Central, Central);
        else if (p.z == Axis::Mirror) TL_ROW(Central, Mirror);
        else TL_ROW(Central, None);
    } else {
        if (p.z == Axis::Central) TL_ROW(Mirror, Central);
        else if (p.z == Axis::Mirror) TL_ROW(Mirror, Mirror);
        else TL_ROW(Mirror, None);
    }
#undef TL_ROW
}

void RowLaplacian::operator()(const double* f, std::size_t row, double* out) const { apply(f, plan(row), out); }

}  // namespace tessalume::core
