#include "solvers/grain_growth_remapped/remapping.hpp"

#include <algorithm>
#include <array>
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

// A leaf whose expanded minimum exceeds its maximum on some axis covers nothing.
bool inverted(const LeafBox& leaf) {
    bool out = false;
    for (std::size_t a = 0; a < 3; ++a) out = out || leaf.expanded_min[a] > leaf.expanded_max[a];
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
            if (inverted(leaf)) continue;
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

std::vector<std::size_t> moving_region(const GrainAabb& previous, const GrainAabb& next, std::size_t nx,
                                       std::size_t ny, std::size_t nz) {
    const std::size_t sizes[3] = {nx, ny, nz};
    // Per new leaf and axis, which coordinates it covers.
    std::vector<std::array<std::vector<bool>, 3>> covers;
    for (const LeafBox& leaf : next.leaf_boxes) {
        if (inverted(leaf)) continue;
        std::array<std::vector<bool>, 3> mask;
        for (std::size_t a = 0; a < 3; ++a) {
            mask[a].assign(sizes[a], false);
            for (std::size_t c : axis_coordinates(leaf.expanded_min[a], leaf.expanded_max[a], sizes[a])) mask[a][c] = true;
        }
        covers.push_back(std::move(mask));
    }
    std::vector<std::size_t> region;
    if (covers.empty()) return region;
    for (const LeafBox& leaf : previous.leaf_boxes) {
        if (inverted(leaf)) continue;
        const std::vector<std::size_t> xs = axis_coordinates(leaf.expanded_min[0], leaf.expanded_max[0], nx);
        const std::vector<std::size_t> ys = axis_coordinates(leaf.expanded_min[1], leaf.expanded_max[1], ny);
        const std::vector<std::size_t> zs = axis_coordinates(leaf.expanded_min[2], leaf.expanded_max[2], nz);
        for (std::size_t z : zs) {
            for (std::size_t y : ys) {
                for (std::size_t x : xs) {
                    const bool covered = std::any_of(covers.begin(), covers.end(), [&](const auto& m) {
                        return m[0][x] && m[1][y] && m[2][z];
                    });
                    if (covered) region.push_back(x + nx * (y + ny * z));
                }
            }
        }
    }
    // Leaf boxes of one grain may overlap: each voxel moves once.
    std::sort(region.begin(), region.end());
    region.erase(std::unique(region.begin(), region.end()), region.end());
    return region;
}

void move_recoloured_values(const std::vector<GrainAabb>& previous_roots, const std::vector<GrainAabb>& new_roots,
                            std::span<const std::uint64_t> old_colors, std::span<const std::uint64_t> new_colors,
                            std::span<const std::span<double>> fields, std::size_t nx, std::size_t ny,
                            std::size_t nz) {
    const std::size_t count = nx * ny * nz;
    for (std::span<const double> f : fields) {
        if (f.size() < count) core::panic("order-parameter field holds fewer values than the grid");
    }
    const std::size_t k = fields.size();
    const std::size_t m =
        std::min({old_colors.size(), new_colors.size(), previous_roots.size(), new_roots.size()});
    struct Move {
        std::size_t grain;
        std::uint64_t from, to;
        std::vector<std::size_t> region;
        std::vector<double> values;
    };
    std::vector<Move> moves;
    for (std::size_t g = 0; g < m; ++g) {
        const std::uint64_t a = old_colors[g], b = new_colors[g];
        if (a != b && a < k && b < k) moves.push_back(Move{g, a, b, {}, {}});
    }
    // Each grain's region and values are its own: the grains are found side by side.
    core::parallel_for(0, moves.size(), count / (moves.size() + 1) + 1, [&](std::size_t i) {
        Move& mv = moves[i];
        mv.region = moving_region(previous_roots[mv.grain], new_roots[mv.grain], nx, ny, nz);
        mv.values.reserve(mv.region.size());
        for (std::size_t v : mv.region) mv.values.push_back(fields[mv.from][v]);
    });
    for (const Move& mv : moves) {
        for (std::size_t v : mv.region) fields[mv.from][v] = 0.0;
    }
    for (const Move& mv : moves) {
        for (std::size_t j = 0; j < mv.region.size(); ++j) fields[mv.to][mv.region[j]] = mv.values[j];
    }
}

void transfer_eta_values(const std::vector<GrainAabb>& previous_roots, const std::vector<GrainAabb>& new_roots,
                         std::span<const std::uint64_t> old_colors, std::span<const std::uint64_t> new_colors,
                         const std::vector<std::vector<double>>& etas, std::vector<std::vector<double>>& scratch,
                         std::size_t nx, std::size_t ny, std::size_t nz) {
    for (std::size_t i = 0; i < scratch.size(); ++i) {
        if (i < etas.size()) scratch[i].assign(etas[i].begin(), etas[i].end());
        else std::fill(scratch[i].begin(), scratch[i].end(), 0.0);
    }
    // A grain moves only between fields that were there before the pass.
    std::vector<std::span<double>> fields;
    for (std::size_t i = 0; i < scratch.size() && i < etas.size(); ++i) fields.emplace_back(scratch[i]);
    move_recoloured_values(previous_roots, new_roots, old_colors, new_colors, fields, nx, ny, nz);
}

}  // namespace tessalume::grain_growth_remapped
