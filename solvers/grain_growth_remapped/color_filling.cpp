#include "solvers/grain_growth_remapped/color_filling.hpp"

#include <algorithm>
#include <cstddef>
#include <numeric>

namespace tessalume::grain_growth_remapped {

std::vector<std::uint64_t> greedy_coloring(const CollisionGraph& graph) {
    const std::size_t n = graph.size();
    std::vector<std::size_t> degree(n, 0);
    for (std::size_t g = 0; g < n; ++g) {
        degree[g] = static_cast<std::size_t>(std::count(graph[g].begin(), graph[g].end(), true));
    }
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return degree[a] > degree[b]; });

    constexpr std::uint64_t kUncoloured = ~std::uint64_t{0};
    std::vector<std::uint64_t> colour(n, kUncoloured);
    std::vector<bool> marked(n + 1, false);
    for (std::size_t g : order) {
        std::fill(marked.begin(), marked.end(), false);
        const std::vector<bool>& row = graph[g];
        for (std::size_t j = 0; j < n && j < row.size(); ++j) {
            if (row[j] && colour[j] != kUncoloured && colour[j] < marked.size()) marked[colour[j]] = true;
        }
        std::uint64_t c = 0;
        while (c < n && marked[c]) ++c;
        colour[g] = c;
    }
    return colour;
}

}  // namespace tessalume::grain_growth_remapped
