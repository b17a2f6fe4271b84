#include "solvers/grand_potential/common/grain/voronoi.hpp"

#include "core/rows.hpp"

namespace tessalume::gp_grain {

double uniform(core::SeededRng& rng) { return rng.next_f64(); }

std::vector<Seed> draw_seeds(core::SeededRng& rng, std::size_t n, double Lx, double Ly) {
    std::vector<Seed> seeds(n);
    for (Seed& s : seeds) {
        s.x = Lx * uniform(rng);
        s.y = Ly * uniform(rng);
    }
    return seeds;
}

double min_image(double d, double L) {
    if (d > L * 0.5) d = d - L;
    if (d < -0.5 * L) d = d + L;
    return d;
}

double cosine_blend(double t) {
    const double m = std::fmax(t, 0.0);
    if (m > 1.0) return 0.0;
    return (std::cos(std::numbers::pi * m) + 1.0) * 0.5;
}

void fill_voronoi(std::vector<std::vector<double>>& etas, const std::vector<Seed>& seeds, const GridDims& g,
                         double Lx, double Ly, double w, BlendGrouping grouping) {
    const std::size_t n = seeds.size();
    const double two_w = w + w;
    core::for_rows(g.ny, g.nx, [&](std::size_t j) {
        const double py = static_cast<double>(j) * g.dy;
        for (std::size_t i = 0; i < g.nx; ++i) {
            const double px = static_cast<double>(i) * g.dx;
            double d1 = std::numeric_limits<double>::max(), d2 = d1;
            std::size_t k1 = 0, k2 = 0;
            for (std::size_t k = 0; k < n; ++k) {
                const double ddx = min_image(px - seeds[k].x, Lx);
                const double ddy = min_image(py - seeds[k].y, Ly);
                const double dist = std::sqrt(ddx * ddx + ddy * ddy);
                if (dist < d1) {
                    d2 = d1;
                    k2 = k1;
                    d1 = dist;
                    k1 = k;
                } else if (dist < d2) {
                    d2 = dist;
                    k2 = k;
                }
            }
            double t_near, t_second;
            if (grouping == BlendGrouping::DifferenceFirst) {
                t_near = ((d1 - d2) + w) / two_w;
                t_second = ((d2 - d1) + w) / two_w;
            } else {
                t_near = (d1 - (d2 - w)) / two_w;
                t_second = (d2 - (d1 - w)) / two_w;
            }
            const std::size_t idx = i + g.nx * j;
            etas[k1][idx] = d2 - w > d1 ? 1.0 : cosine_blend(t_near);
            if (k2 != k1) etas[k2][idx] = d1 + w > d2 ? cosine_blend(t_second) : 0.0;
        }
    });
}

}  // namespace tessalume::gp_grain
