#include "solvers/grand_potential/three_phase/restless_boxes.hpp"

#include <algorithm>

#include "core/parallel.hpp"

namespace tessalume::three_phase {

namespace {

// The grid is judged in square tiles of this many cells a side: a tile is busy when one of its cells
// is not at rest, and boxes are built from busy tiles, so that the search costs one pass over the cells.
constexpr std::size_t kTile = 32;

bool whole_phase(double a, double b, double g) {
    return (a == 1.0 && b == 0.0 && g == 0.0) || (a == 0.0 && b == 1.0 && g == 0.0) ||
           (a == 0.0 && b == 0.0 && g == 1.0);
}

bool overlap(const CellBox& x, const CellBox& y) {
    return x.i0 < y.i1 && y.i0 < x.i1 && x.j0 < y.j1 && y.j0 < x.j1;
}

}  // namespace

bool at_rest(const ThreePhaseFields& f, std::size_t i, std::size_t j) {
    const std::size_t nx = f.eta_alpha.nx, ny = f.eta_alpha.ny, q = i + nx * j;
    const auto& a = f.eta_alpha.data;
    const auto& b = f.eta_beta.data;
    const auto& g = f.eta_gamma.data;
    if (!whole_phase(a[q], b[q], g[q])) return false;
    auto same = [&](std::size_t r) { return a[r] == a[q] && b[r] == b[q] && g[r] == g[q]; };
    return (i == 0 || same(q - 1)) && (i + 1 == nx || same(q + 1)) && (j == 0 || same(q - nx)) &&
           (j + 1 == ny || same(q + nx));
}

std::vector<CellBox> restless_boxes(const ThreePhaseFields& f, std::size_t margin) {
    const std::size_t nx = f.eta_alpha.nx, ny = f.eta_alpha.ny;
    if (nx == 0 || ny == 0) return {};
    const std::size_t tx = (nx + kTile - 1) / kTile, ty = (ny + kTile - 1) / kTile;
    // Busy tiles; each row of tiles is judged by one worker and writes only its own entries.
    std::vector<unsigned char> busy(tx * ty, 0);
    core::parallel_for(0, ty, kTile * nx, [&](std::size_t tj) {
        for (std::size_t j = tj * kTile; j < std::min(ny, (tj + 1) * kTile); ++j) {
            for (std::size_t i = 0; i < nx; ++i) {
                if (!at_rest(f, i, j)) busy[tj * tx + i / kTile] = 1;
            }
        }
    });
    // Every tile within `reach` tiles of a busy one joins it: a tile's cells then lie at least
    // `margin` cells inside the union.
    const std::size_t reach = (margin + kTile - 1) / kTile;
    std::vector<unsigned char> wide(tx * ty, 0);
    for (std::size_t tj = 0; tj < ty; ++tj) {
        for (std::size_t ti = 0; ti < tx; ++ti) {
            if (!busy[tj * tx + ti]) continue;
            for (std::size_t v = tj - std::min(tj, reach); v <= std::min(ty - 1, tj + reach); ++v) {
                for (std::size_t u = ti - std::min(ti, reach); u <= std::min(tx - 1, ti + reach); ++u) {
                    wide[v * tx + u] = 1;
                }
            }
        }
    }
    // The bounding box of each group of joined tiles (side by side or corner to corner).
    std::vector<CellBox> boxes;
    std::vector<std::size_t> stack;
    for (std::size_t start = 0; start < wide.size(); ++start) {
        if (wide[start] != 1) continue;
        CellBox t{start % tx, start % tx + 1, start / tx, start / tx + 1};  // in tiles
        wide[start] = 2;
        stack.assign(1, start);
        while (!stack.empty()) {
            const std::size_t k = stack.back();
            stack.pop_back();
            const std::size_t ti = k % tx, tj = k / tx;
            t = {std::min(t.i0, ti), std::max(t.i1, ti + 1), std::min(t.j0, tj), std::max(t.j1, tj + 1)};
            for (std::size_t v = tj - std::min<std::size_t>(tj, 1); v <= std::min(ty - 1, tj + 1); ++v) {
                for (std::size_t u = ti - std::min<std::size_t>(ti, 1); u <= std::min(tx - 1, ti + 1); ++u) {
                    if (wide[v * tx + u] != 1) continue;
                    wide[v * tx + u] = 2;
                    stack.push_back(v * tx + u);
                }
            }
        }
        boxes.push_back({t.i0 * kTile, std::min(nx, t.i1 * kTile), t.j0 * kTile, std::min(ny, t.j1 * kTile)});
    }
    // Boxes of groups that reach around each other overlap: each such pair becomes their common box.
    for (bool merged = true; merged;) {
        merged = false;
        for (std::size_t x = 0; x < boxes.size() && !merged; ++x) {
            for (std::size_t y = x + 1; y < boxes.size() && !merged; ++y) {
                if (!overlap(boxes[x], boxes[y])) continue;
                boxes[x] = {std::min(boxes[x].i0, boxes[y].i0), std::max(boxes[x].i1, boxes[y].i1),
                            std::min(boxes[x].j0, boxes[y].j0), std::max(boxes[x].j1, boxes[y].j1)};
                boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(y));
                merged = true;
            }
        }
    }
    std::ranges::sort(boxes, {}, [](const CellBox& b) { return std::pair{b.j0, b.i0}; });
    return boxes;
}

}  // namespace tessalume::three_phase
