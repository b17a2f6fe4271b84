#include "solvers/grain_growth_remapped/remapping.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "core/numeric.hpp"
#include "core/panic.hpp"
#include "core/parallel.hpp"

namespace tessalume::grain_growth_remapped {

namespace {

// The coordinates of one axis covered by [ceil(lo), ceil(hi)), wrapped into 0 .. n-1. A range of n or more
// coordinates covers the whole axis once: claiming a voxel is idempotent, so visiting it again changes
// nothing.
std::vector<std::size_t> axis_coordinates(double lo_value, double hi_value, std::size_t n) {
    const std::int64_t lo = core::saturating_cast<std::int32_t>(std::ceil(lo_value));
    const std::int64_t hi = core::saturating_cast<std::int32_t>(std::ceil(hi_value));
    std::vector<std::size_t> out;
    if (lo >= hi || n == 0) return out;
    const std::uint64_t count = static_cast<std::uint64_t>(hi - lo);
    const std::int64_t sn = n > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())
                                ? std::numeric_limits<std::int64_t>::max()
                                : static_cast<std::int64_t>(n);
    const std::uint64_t visits = count < static_cast<std::uint64_t>(sn) ? count : static_cast<std::uint64_t>(sn);
    out.reserve(static_cast<std::size_t>(visits));
    for (std::uint64_t k = 0; k < visits; ++k) {
        std::int64_t c = (lo + static_cast<std::int64_t>(k)) % sn;
        if (c < 0) c += sn;
        out.push_back(static_cast<std::size_t>(c));
    }
    return out;
}

}  // namespace

std::vector<std::int32_t> rebuild_grain_identity(const std::vector<GrainAabb>& roots,
                                                 std::span<const std::uint64_t> old_colors,
                                                 const std::vector<std::vector<double>>& etas, std::size_t nx,
                                                 std::size_t ny, std::size_t nz) {
    const std::vector<std::span<const double>> spans(etas.begin(), etas.end());
    return rebuild_grain_identity(roots, old_colors, spans, nx, ny, nz);
}

std::vector<std::int32_t> rebuild_grain_identity(const std::vector<GrainAabb>& roots,
                                                 std::span<const std::uint64_t> old_colors,
                                                 std::span<const std::span<const double>> etas, std::size_t nx,
                                                 std::size_t ny, std::size_t nz) {
    const std::size_t count = nx * ny * nz;
    std::vector<std::int32_t> identity(count, -1);
    const std::size_t k_fields = etas.size();
    if (k_fields == 0 || roots.empty()) return identity;
    for (std::span<const double> f : etas) {
        if (f.size() < count) core::panic("order-parameter field holds fewer values than the grid");
    }

    // The dominant field of every voxel, or -1 where no field exceeds the threshold. It does not depend on
    // the grain, so it is found once per voxel.
    std::vector<std::int32_t> dominant(count, -1);
    constexpr std::size_t kChunk = 16384;
    core::parallel_for(0, (count + kChunk - 1) / kChunk, kChunk * k_fields, [&](std::size_t chunk) {
        const std::size_t end = std::min(count, (chunk + 1) * kChunk);
        for (std::size_t v = chunk * kChunk; v < end; ++v) {
            std::size_t best = 0;
            double best_value = etas[0][v];
            for (std::size_t k = 1; k < k_fields; ++k) {
                if (etas[k][v] > best_value) {
                    best_value = etas[k][v];
                    best = k;
                }
            }
            if (best_value > kDominanceThreshold) dominant[v] = static_cast<std::int32_t>(best);
        }
    });

    // Grains claim in ascending order and a later grain overwrites an earlier one, so a voxel ends with
    // the highest grain that claims it. The grains therefore claim side by side, each keeping the higher
    // of its number and what the voxel holds: the same map for any order of the claims.
    // A grain visits a few times the voxels of its share of the grid.
    const std::size_t per_grain = 1 + (4 * count) / roots.size();
    core::parallel_for(0, roots.size(), per_grain, [&](std::size_t g) {
        if (g >= old_colors.size()) return;
        const std::uint64_t c = old_colors[g];
        if (c >= k_fields) return;
        const std::int32_t colour = static_cast<std::int32_t>(c);
        const std::int32_t grain = static_cast<std::int32_t>(g);
        for (const LeafBox& leaf : roots[g].leaf_boxes) {
            bool inverted = false;
            for (std::size_t a = 0; a < 3; ++a) inverted = inverted || leaf.expanded_min[a] > leaf.expanded_max[a];
            if (inverted) continue;
            const std::vector<std::size_t> xs = axis_coordinates(leaf.expanded_min[0], leaf.expanded_max[0], nx);
            const std::vector<std::size_t> ys = axis_coordinates(leaf.expanded_min[1], leaf.expanded_max[1], ny);
            const std::vector<std::size_t> zs = axis_coordinates(leaf.expanded_min[2], leaf.expanded_max[2], nz);
            for (std::size_t x : xs) {
                for (std::size_t y : ys) {
                    for (std::size_t z : zs) {
                        const std::size_t v = x + nx * (y + ny * z);
                        if (dominant[v] != colour) continue;
                        std::atomic_ref<std::int32_t> cell(identity[v]);
                        std::int32_t held = cell.load(std::memory_order_relaxed);
                        while (held < grain && !cell.compare_exchange_weak(held, grain, std::memory_order_relaxed)) {
                        }
                    }
                }
            }
        }
    });
    return identity;
}

void transfer_eta_values(std::span<const std::int32_t> identity, std::span<const std::uint64_t> old_colors,
                         std::span<const std::uint64_t> new_colors, const std::vector<std::vector<double>>& etas,
                         std::vector<std::vector<double>>& scratch) {
    const std::size_t k_a = etas.size();
    const std::size_t k_b = scratch.size();
    for (std::size_t i = 0; i < k_b; ++i) {
        if (i < k_a) scratch[i].assign(etas[i].begin(), etas[i].end());
        else std::fill(scratch[i].begin(), scratch[i].end(), 0.0);
    }
    const std::size_t m = std::min(old_colors.size(), new_colors.size());
    for (std::size_t v = 0; v < identity.size(); ++v) {
        const std::int32_t g = identity[v];
        if (g < 0 || static_cast<std::size_t>(g) >= m) continue;
        const std::uint64_t a = old_colors[static_cast<std::size_t>(g)];
        const std::uint64_t b = new_colors[static_cast<std::size_t>(g)];
        if (a == b || a >= k_a || b >= k_b) continue;
        if (v >= etas[a].size() || v >= scratch[b].size()) continue;
        scratch[b][v] = etas[a][v];
        if (a < k_b && v < scratch[a].size()) scratch[a][v] = 0.0;
    }
}

}  // namespace tessalume::grain_growth_remapped

namespace tessalume::grain_growth_remapped {

void move_recoloured_values(std::span<const std::int32_t> identity, std::span<const std::uint64_t> old_colors,
                            std::span<const std::uint64_t> new_colors, std::span<const std::span<double>> fields) {
    const std::size_t k = fields.size();
    const std::size_t m = std::min(old_colors.size(), new_colors.size());
    const std::size_t count = identity.size();
    for (std::span<double> f : fields) {
        if (f.size() < count) core::panic("order-parameter field holds fewer values than the grid");
    }
    constexpr std::size_t kChunk = 16384;
    core::parallel_for(0, (count + kChunk - 1) / kChunk, kChunk, [&](std::size_t chunk) {
        const std::size_t end = std::min(count, (chunk + 1) * kChunk);
        for (std::size_t v = chunk * kChunk; v < end; ++v) {
            const std::int32_t g = identity[v];
            if (g < 0 || static_cast<std::size_t>(g) >= m) continue;
            const std::uint64_t a = old_colors[static_cast<std::size_t>(g)];
            const std::uint64_t b = new_colors[static_cast<std::size_t>(g)];
            if (a == b || a >= k || b >= k) continue;
            fields[b][v] = fields[a][v];
            fields[a][v] = 0.0;
        }
    });
}

}  // namespace tessalume::grain_growth_remapped
