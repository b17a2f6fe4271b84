#include "solvers/grain_growth_remapped/collision.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/parallel.hpp"

namespace tessalume::grain_growth_remapped {

bool leaf_boxes_overlap(const LeafBox& a, const LeafBox& b, const Vec3& lengths) {
    for (std::size_t k = 0; k < 3; ++k) {
        const double d = std::fabs(a.box_center[k] - b.box_center[k]);
        const double wrapped = lengths[k] - d;
        const double periodic = wrapped < d ? wrapped : d;
        if (!(periodic <= a.half_extents[k] + b.half_extents[k])) return false;
    }
    return true;
}

bool grains_collide(const GrainAabb& a, const GrainAabb& b, const Vec3& lengths) {
    for (const LeafBox& la : a.leaf_boxes) {
        for (const LeafBox& lb : b.leaf_boxes) {
            if (leaf_boxes_overlap(la, lb, lengths)) return true;
        }
    }
    return false;
}

namespace {

// The grains a grain may collide with, found without testing every pair. Leaf boxes are sorted into the
// cells of a periodic grid whose cells are at least twice as wide as the small leaves' largest half
// extent (with a margin for rounding): two small leaves that overlap lie in the same cell or in
// neighbouring ones. The few large leaves (a grain across the periodic edge keeps a box as long as the
// domain) and any leaf the cells cannot place are large: a grain with one is a candidate of every other
// grain. An axis with fewer than three cells is one cell.
class CollisionCandidates {
public:
    CollisionCandidates(const std::vector<GrainAabb>& roots, const Vec3& lengths) : lengths_(lengths) {
        std::vector<double> sizes;
        for (const GrainAabb& root : roots) {
            for (const LeafBox& leaf : root.leaf_boxes) {
                if (placeable(leaf)) sizes.push_back(size_of(leaf));
            }
        }
        // At most about the square root of the leaves are large, so testing them against all grains costs
        // no more than the cells do.
        double small = 0.0;
        if (!sizes.empty()) {
            const std::size_t large = static_cast<std::size_t>(std::sqrt(static_cast<double>(sizes.size())));
            std::nth_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() - 1 - large),
                             sizes.end());
            small = sizes[sizes.size() - 1 - large];
        }
        const double width = 2.0 * small * (1.0 + 1e-6) + 1e-6;
        for (std::size_t k = 0; k < 3; ++k) {
            const double cells = std::floor(lengths[k] / width);
            cells_[k] = !(cells >= 3.0) ? 1 : cells >= static_cast<double>(kMaxCells) ? kMaxCells
                                                                                     : static_cast<std::uint64_t>(cells);
        }
        large_.assign(roots.size(), false);
        distinct_.resize(roots.size());
        for (std::size_t g = 0; g < roots.size(); ++g) {
            distinct_[g] = distinct_leaves(roots[g]);
            for (const LeafBox* leaf : distinct_[g]) {
                if (placeable(*leaf) && size_of(*leaf) <= small) {
                    entries_.push_back({key_of(cell_of(*leaf)), g, leaf});
                } else {
                    large_[g] = true;
                }
            }
            if (large_[g]) large_grains_.push_back(static_cast<std::uint32_t>(g));
        }
        std::sort(entries_.begin(), entries_.end());
    }

    // Marks in `partner` (one entry per grain, none marked on entry) the grains above `first` that collide
    // with it and appends them to `out`. A grain with a large leaf is tested against every later grain;
    // the others test their leaves against the small leaves of the cells around them and against the
    // grains with a large leaf.
    void later_partners(const std::vector<GrainAabb>& roots, std::size_t first, std::vector<bool>& partner,
                        std::vector<std::uint32_t>& out) const {
        auto take = [&](std::size_t g) {
            partner[g] = true;
            out.push_back(static_cast<std::uint32_t>(g));
        };
        if (large_[first]) {
            for (std::size_t j = first + 1; j < roots.size(); ++j) {
                if (grains_collide(roots[first], roots[j], lengths_)) take(j);
            }
            return;
        }
        for (const LeafBox* at : distinct_[first]) {
            const LeafBox& leaf = *at;
            for_each_around(cell_of(leaf), [&](const std::array<std::uint64_t, 3>& cell) {
                const std::uint64_t key = key_of(cell);
                // A cell's entries run in grain order: start at the first grain above `first`.
                auto it = std::lower_bound(entries_.begin(), entries_.end(), Entry{key, first + 1, nullptr});
                for (; it != entries_.end() && it->key == key; ++it) {
                    if (!partner[it->grain] && leaf_boxes_overlap(leaf, *it->leaf, lengths_)) {
                        take(it->grain);
                    }
                }
            });
        }
        for (std::uint32_t g : large_grains_) {
            if (g > first && !partner[g] && grains_collide(roots[first], roots[g], lengths_)) take(g);
        }
    }

private:
    struct Entry {
        std::uint64_t key;
        std::size_t grain;
        const LeafBox* leaf;
        bool operator<(const Entry& o) const { return key != o.key ? key < o.key : grain < o.grain; }
    };

    static constexpr std::uint64_t kMaxCells = std::uint64_t{1} << 20;

    // The leaves of a grain without repeats: a leaf equal to an earlier one of its grain (a grain of one
    // voxel keeps eight) overlaps exactly what that one does.
    static std::vector<const LeafBox*> distinct_leaves(const GrainAabb& root) {
        std::vector<const LeafBox*> out;
        for (const LeafBox& leaf : root.leaf_boxes) {
            const bool seen = std::any_of(out.begin(), out.end(), [&](const LeafBox* o) {
                return o->box_center == leaf.box_center && o->half_extents == leaf.half_extents;
            });
            if (!seen) out.push_back(&leaf);
        }
        return out;
    }

    // The largest half extent of a leaf.
    static double size_of(const LeafBox& leaf) {
        return std::max({leaf.half_extents[0], leaf.half_extents[1], leaf.half_extents[2]});
    }

    // A leaf with finite extents and its centre within the periodic lengths.
    bool placeable(const LeafBox& leaf) const {
        for (std::size_t k = 0; k < 3; ++k) {
            const double c = leaf.box_center[k];
            if (!(c >= 0.0 && c <= lengths_[k]) || !std::isfinite(leaf.half_extents[k])) return false;
        }
        return true;
    }

    std::array<std::uint64_t, 3> cell_of(const LeafBox& leaf) const {
        std::array<std::uint64_t, 3> cell{};
        for (std::size_t k = 0; k < 3; ++k) {
            if (cells_[k] == 1) continue;
            const double at = std::floor(leaf.box_center[k] / lengths_[k] * static_cast<double>(cells_[k]));
            cell[k] = static_cast<std::uint64_t>(at) % cells_[k];  // a centre on the far end is on the near one
        }
        return cell;
    }

    std::uint64_t key_of(const std::array<std::uint64_t, 3>& cell) const {
        return (cell[2] * cells_[1] + cell[1]) * cells_[0] + cell[0];
    }

    // The cell and its neighbours round the periodic grid, each once.
    template <class F>
    void for_each_around(const std::array<std::uint64_t, 3>& at, F&& f) const {
        std::array<std::array<std::uint64_t, 3>, 3> steps{};
        std::array<std::size_t, 3> count{};
        for (std::size_t k = 0; k < 3; ++k) {
            const std::uint64_t n = cells_[k];
            count[k] = n == 1 ? 1 : 3;
            steps[k] = {at[k], (at[k] + n - 1) % n, (at[k] + 1) % n};
        }
        for (std::size_t z = 0; z < count[2]; ++z) {
            for (std::size_t y = 0; y < count[1]; ++y) {
                for (std::size_t x = 0; x < count[0]; ++x) f({steps[0][x], steps[1][y], steps[2][z]});
            }
        }
    }

    Vec3 lengths_;
    std::array<std::uint64_t, 3> cells_{1, 1, 1};
    std::vector<Entry> entries_;
    std::vector<bool> large_;
    std::vector<std::vector<const LeafBox*>> distinct_;
    std::vector<std::uint32_t> large_grains_;
};

}  // namespace

CollisionGraph build_collision_graph(const std::vector<GrainAabb>& roots, std::size_t nx, std::size_t ny, std::size_t nz) {
    const std::size_t n = roots.size();
    CollisionGraph graph(n);
    if (n == 0) return graph;
    const Vec3 lengths = {static_cast<double>(nx), static_cast<double>(ny), static_cast<double>(nz)};
    const CollisionCandidates candidates(roots, lengths);
    // Each first index keeps its own list of later partners; the rows are joined afterwards. A block of
    // first indices shares one mark per grain, cleared after each index from the list it found.
    std::vector<std::vector<std::uint32_t>> partners(n);
    core::parallel_for_blocks(0, n, 4096, [&](std::size_t lo, std::size_t hi) {
        std::vector<bool> partner(n, false);
        for (std::size_t i = lo; i < hi; ++i) {
            if (roots[i].leaf_boxes.empty()) continue;
            candidates.later_partners(roots, i, partner, partners[i]);
            for (std::uint32_t j : partners[i]) partner[j] = false;
            std::sort(partners[i].begin(), partners[i].end());
        }
    });
    // Row i receives its earlier partners while the earlier rows are joined, in ascending order, and then
    // its later ones: every row ends ascending.
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::uint32_t>& row = graph[i];
        row.insert(row.end(), partners[i].begin(), partners[i].end());
        for (std::uint32_t j : partners[i]) graph[j].push_back(static_cast<std::uint32_t>(i));
        std::vector<std::uint32_t>().swap(partners[i]);
    }
    return graph;
}

}  // namespace tessalume::grain_growth_remapped
