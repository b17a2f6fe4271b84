/*
 * Builds the periodic Voronoi start: seeds are drawn uniformly in the box, a core::NearestCentres
 * search finds each cell's nearest two seeds, and voronoi_values turns their distances into those
 * two grains' values. fill_voronoi writes these values row by row through core::for_rows, leaving
 * every other grain value untouched.
 */
#include "solvers/grand_potential/common/grain/voronoi.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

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
    // Moves d by at most one length each way: with L = 10, 7 becomes −3 and −7 becomes 3.
    if (d > L * 0.5) d = d - L;
    if (d < -0.5 * L) d = d + L;
    return d;
}

double cosine_blend(double t) {
    const double m = std::fmax(t, 0.0);
    if (m > 1.0) return 0.0;
    return (std::cos(std::numbers::pi * m) + 1.0) * 0.5;
}

core::NearestCentres seed_search(const std::vector<Seed>& seeds, double Lx, double Ly) {
    std::vector<core::BoxPoint> centres(seeds.size());
    for (std::size_t k = 0; k < seeds.size(); ++k) centres[k] = {seeds[k].x, seeds[k].y, 0.0};
    return core::NearestCentres(std::move(centres), {Lx, Ly, 0.0}, 0.0);
}

VoronoiValues voronoi_values(const NearestTwo& n, double w, BlendGrouping grouping) {
    const double two_w = w + w, d1 = n.d1, d2 = n.d2;
    double t_near, t_second;
    if (grouping == BlendGrouping::DifferenceFirst) {
        t_near = ((d1 - d2) + w) / two_w;
        t_second = ((d2 - d1) + w) / two_w;
    } else {
        t_near = (d1 - (d2 - w)) / two_w;
        t_second = (d2 - (d1 - w)) / two_w;
    }
    // Example with w = 2, d1 = 3, d2 = 4: t_near = 0.25 gives 0.854 and t_second = 0.75 gives
    // 0.146, summing to 1. The two groupings agree in exact arithmetic and differ only in
    // rounding.
    return {n.k1, n.k2, d2 - w > d1 ? 1.0 : cosine_blend(t_near), d1 + w > d2 ? cosine_blend(t_second) : 0.0};
}

void size_grain_arrays(std::vector<std::vector<double>>& etas, std::size_t n) {
    core::for_rows(etas.size(), n, [&](std::size_t g) { etas[g].resize(n); });
}

void fill_voronoi(std::vector<std::vector<double>>& etas, const std::vector<Seed>& seeds, const GridDims& g,
                         double Lx, double Ly, double w, BlendGrouping grouping) {
    const core::NearestCentres search = seed_search(seeds, Lx, Ly);
    core::for_rows(g.ny, g.nx * 16, [&](std::size_t j) {
        const double py = static_cast<double>(j) * g.dy;
        for (std::size_t i = 0; i < g.nx; ++i) {
            const VoronoiValues v = voronoi_values(search.nearest_two({static_cast<double>(i) * g.dx, py, 0.0}), w, grouping);
            const std::size_t idx = i + g.nx * j;
            etas[v.k1][idx] = v.e1;
            // Where the nearest two seeds are the same one (a single seed), only e1 is written.
            if (v.k2 != v.k1) etas[v.k2][idx] = v.e2;
        }
    });
}

}  // namespace tessalume::gp_grain
