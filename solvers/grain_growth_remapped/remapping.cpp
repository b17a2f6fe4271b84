#include "solvers/grain_growth_remapped/remapping.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/numeric.hpp"
#include "core/panic.hpp"
#include "core/parallel.hpp"
#include "core/rows.hpp"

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

namespace {

// One leaf box's claim on the voxels it covers: the grain, the field of the grain's old colour, and the
// x-coordinates the box covers.
struct Claim {
    std::int32_t grain = 0;
    std::int32_t colour = 0;
    std::vector<std::size_t> xs;
};

// The claims of all grains, and for every x-row (y + ny * z) the claims that cover it, in ascending
// order of grain.
struct RowClaims {
    std::vector<Claim> claims;
    std::vector<std::size_t> first;   // row r's claims are at of_row[first[r] .. first[r + 1])
    std::vector<std::size_t> of_row;  // indices into claims
};

RowClaims claims_by_row(const std::vector<GrainAabb>& roots, std::span<const std::uint64_t> old_colors,
                        std::size_t fields, std::size_t nx, std::size_t ny, std::size_t nz) {
    RowClaims out;
    std::vector<std::vector<std::size_t>> rows_of;  // per claim, the rows it covers
    for (std::size_t g = 0; g < roots.size() && g < old_colors.size(); ++g) {
        if (old_colors[g] >= fields) continue;
        for (const LeafBox& leaf : roots[g].leaf_boxes) {
            if (inverted(leaf)) continue;
            Claim claim{static_cast<std::int32_t>(g), static_cast<std::int32_t>(old_colors[g]),
                        axis_coordinates(leaf.expanded_min[0], leaf.expanded_max[0], nx)};
            const std::vector<std::size_t> ys = axis_coordinates(leaf.expanded_min[1], leaf.expanded_max[1], ny);
            const std::vector<std::size_t> zs = axis_coordinates(leaf.expanded_min[2], leaf.expanded_max[2], nz);
            if (claim.xs.empty() || ys.empty() || zs.empty()) continue;
            std::vector<std::size_t> rows;
            rows.reserve(ys.size() * zs.size());
            for (std::size_t z : zs) {
                for (std::size_t y : ys) rows.push_back(y + ny * z);
            }
            out.claims.push_back(std::move(claim));
            rows_of.push_back(std::move(rows));
        }
    }
    out.first.assign(ny * nz + 1, 0);
    for (const std::vector<std::size_t>& rows : rows_of) {
        for (std::size_t r : rows) ++out.first[r + 1];
    }
    for (std::size_t r = 0; r < ny * nz; ++r) out.first[r + 1] += out.first[r];
    out.of_row.resize(out.first.back());
    std::vector<std::size_t> next(out.first.begin(), out.first.end() - 1);
    for (std::size_t c = 0; c < rows_of.size(); ++c) {
        for (std::size_t r : rows_of[c]) out.of_row[next[r]++] = c;
    }
    return out;
}

// The dominant field of every voxel of a row, or -1 where no field exceeds the threshold.
void dominant_fields(std::span<const std::span<const double>> etas, std::size_t base, std::size_t nx,
                     std::int32_t* out) {
    for (std::size_t x = 0; x < nx; ++x) {
        const std::size_t v = base + x;
        std::size_t best = 0;
        double best_value = etas[0][v];
        for (std::size_t k = 1; k < etas.size(); ++k) {
            if (etas[k][v] > best_value) {
                best_value = etas[k][v];
                best = k;
            }
        }
        out[x] = best_value > kDominanceThreshold ? static_cast<std::int32_t>(best) : -1;
    }
}

}  // namespace

std::vector<std::int32_t> rebuild_grain_identity(const std::vector<GrainAabb>& roots,
                                                 std::span<const std::uint64_t> old_colors,
                                                 std::span<const std::span<const double>> etas, std::size_t nx,
                                                 std::size_t ny, std::size_t nz) {
    const std::size_t count = nx * ny * nz;
    std::vector<std::int32_t> identity(count, -1);
    if (etas.empty() || roots.empty()) return identity;
    for (std::span<const double> f : etas) {
        if (f.size() < count) core::panic("order-parameter field holds fewer values than the grid");
    }

    // Each row takes the claims that cover it in ascending order of grain, a later grain overwriting an
    // earlier one: the rows are independent, and each voxel ends with the highest grain that claims it.
    const RowClaims claims = claims_by_row(roots, old_colors, etas.size(), nx, ny, nz);
    core::for_rows(ny * nz, nx * etas.size(), [&](std::size_t row) {
        if (claims.first[row] == claims.first[row + 1]) return;
        const std::size_t base = row * nx;
        std::int32_t* dominant = core::thread_scratch<std::int32_t>(nx);
        dominant_fields(etas, base, nx, dominant);
        for (std::size_t i = claims.first[row]; i < claims.first[row + 1]; ++i) {
            const Claim& claim = claims.claims[claims.of_row[i]];
            for (std::size_t x : claim.xs) {
                if (dominant[x] == claim.colour) identity[base + x] = claim.grain;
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
    // Each grain's region is its own: the regions are found side by side.
    core::parallel_for(0, moves.size(), count / (moves.size() + 1) + 1, [&](std::size_t i) {
        Move& mv = moves[i];
        mv.region = moving_region(previous_roots[mv.grain], new_roots[mv.grain], nx, ny, nz);
    });
    // A value leaves its field once, taken and cleared in grain order, so every value is carried by at
    // most one grain.
    for (Move& mv : moves) {
        mv.values.reserve(mv.region.size());
        for (std::size_t v : mv.region) {
            double& from = fields[mv.from][v];
            mv.values.push_back(from);
            from = 0.0;
        }
    }
    // A moved value joins what its new field keeps at the voxel. That field may hold the tail of a grain
    // that reaches beyond that grain's own boxes, so no collision keeps it apart from the mover, or what
    // is left of a grain that has vanished; overwriting it would take it out of the sum of the fields.
    // Where the new field holds nothing, this is the moved value itself.
    for (const Move& mv : moves) {
        for (std::size_t j = 0; j < mv.region.size(); ++j) fields[mv.to][mv.region[j]] += mv.values[j];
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
