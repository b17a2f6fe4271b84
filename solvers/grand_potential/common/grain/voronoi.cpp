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
    if (d > L * 0.5) d = d - L;
    if (d < -0.5 * L) d = d + L;
    return d;
}

double cosine_blend(double t) {
    const double m = std::fmax(t, 0.0);
    if (m > 1.0) return 0.0;
    return (std::cos(std::numbers::pi * m) + 1.0) * 0.5;
}

SeedBins::SeedBins(const std::vector<Seed>& seeds, double Lx, double Ly) : seeds_(seeds), side_{Lx, Ly} {
    const double n = static_cast<double>(std::max<std::size_t>(seeds.size(), 1));
    const double width = std::sqrt(Lx * Ly / n);
    // One bin at least along an axis, and about as many bins as seeds in all (twice at most, whatever
    // the sides); a width that is not a number leaves a single bin, which holds every seed.
    for (std::size_t a = 0; a < 2; ++a) {
        const double m = std::floor(side_[a] / width);
        bins_[a] = m >= 1.0 ? static_cast<std::size_t>(std::min(m, n)) : 1;
    }
    bins_[1] = std::min(bins_[1], std::max<std::size_t>(1, 2 * static_cast<std::size_t>(n) / bins_[0]));
    narrowest_ = std::numeric_limits<double>::max();
    for (std::size_t a = 0; a < 2; ++a) {
        if (bins_[a] > 1) narrowest_ = std::min(narrowest_, side_[a] / static_cast<double>(bins_[a]));
        for (std::size_t t = 0; t < bins_[a]; ++t) {
            const auto o = static_cast<std::ptrdiff_t>((t + 1) / 2);
            order_[a].push_back(t % 2 == 1 ? o : -o);
        }
    }
    start_.assign(bins_[0] * bins_[1] + 1, 0);
    for (const Seed& s : seeds) ++start_[bin_of(s.x, 0) + bins_[0] * bin_of(s.y, 1) + 1];
    for (std::size_t q = 1; q < start_.size(); ++q) start_[q] += start_[q - 1];
    members_.resize(seeds.size());
    std::vector<std::size_t> next(start_.begin(), start_.end() - 1);
    for (std::size_t k = 0; k < seeds.size(); ++k)
        members_[next[bin_of(seeds[k].x, 0) + bins_[0] * bin_of(seeds[k].y, 1)]++] = k;
}

std::size_t SeedBins::bin_of(double v, std::size_t axis) const {
    const double q = std::floor(v * static_cast<double>(bins_[axis]) / side_[axis]);
    if (!(q >= 0.0)) return 0;
    return std::min(static_cast<std::size_t>(std::min(q, 1e18)), bins_[axis] - 1);
}

NearestTwo SeedBins::nearest_two(double px, double py) const {
    NearestTwo r{std::numeric_limits<double>::max(), std::numeric_limits<double>::max(), 0, 0};
    const std::size_t bx = bin_of(px, 0), by = bin_of(py, 1);
    const auto wrap = [](std::size_t at, std::ptrdiff_t o, std::size_t m) {
        const auto mm = static_cast<std::ptrdiff_t>(m);
        return static_cast<std::size_t>(((static_cast<std::ptrdiff_t>(at) + o) % mm + mm) % mm);
    };
    for (std::size_t shell = 0;; ++shell) {
        const std::size_t now_x = std::min(2 * shell + 1, bins_[0]), now_y = std::min(2 * shell + 1, bins_[1]);
        const std::size_t before_x = shell == 0 ? 0 : std::min(2 * shell - 1, bins_[0]);
        const std::size_t before_y = shell == 0 ? 0 : std::min(2 * shell - 1, bins_[1]);
        for (std::size_t ty = 0; ty < now_y; ++ty) {
            const std::size_t row = bins_[0] * wrap(by, order_[1][ty], bins_[1]);
            for (std::size_t tx = 0; tx < now_x; ++tx) {
                if (tx < before_x && ty < before_y) continue;
                const std::size_t bin = row + wrap(bx, order_[0][tx], bins_[0]);
                for (std::size_t q = start_[bin]; q < start_[bin + 1]; ++q) {
                    const std::size_t k = members_[q];
                    const double ddx = min_image(px - seeds_[k].x, side_[0]);
                    const double ddy = min_image(py - seeds_[k].y, side_[1]);
                    const double dist = std::sqrt(ddx * ddx + ddy * ddy);
                    if (dist < r.d1 || (dist == r.d1 && k < r.k1)) {
                        r.d2 = r.d1;
                        r.k2 = r.k1;
                        r.d1 = dist;
                        r.k1 = k;
                    } else if (dist < r.d2 || (dist == r.d2 && k < r.k2)) {
                        r.d2 = dist;
                        r.k2 = k;
                    }
                }
            }
        }
        // An unexamined seed lies at least shell + 1 bins away along some axis, so farther than shell
        // bin widths; the margin keeps rounding of the bound from ending the search early.
        const bool all = now_x == bins_[0] && now_y == bins_[1];
        if (all || r.d2 < static_cast<double>(shell) * narrowest_ * (1.0 - 1e-9)) return r;
    }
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
    return {n.k1, n.k2, d2 - w > d1 ? 1.0 : cosine_blend(t_near), d1 + w > d2 ? cosine_blend(t_second) : 0.0};
}

void size_grain_arrays(std::vector<std::vector<double>>& etas, std::size_t n) {
    core::for_rows(etas.size(), n, [&](std::size_t g) { etas[g].resize(n); });
}

void fill_voronoi(std::vector<std::vector<double>>& etas, const std::vector<Seed>& seeds, const GridDims& g,
                         double Lx, double Ly, double w, BlendGrouping grouping) {
    const SeedBins bins(seeds, Lx, Ly);
    core::for_rows(g.ny, g.nx * 16, [&](std::size_t j) {
        const double py = static_cast<double>(j) * g.dy;
        for (std::size_t i = 0; i < g.nx; ++i) {
            const VoronoiValues v = voronoi_values(bins.nearest_two(static_cast<double>(i) * g.dx, py), w, grouping);
            const std::size_t idx = i + g.nx * j;
            etas[v.k1][idx] = v.e1;
            if (v.k2 != v.k1) etas[v.k2][idx] = v.e2;
        }
    });
}

}  // namespace tessalume::gp_grain
