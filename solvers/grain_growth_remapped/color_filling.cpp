#include "solvers/grain_growth_remapped/color_filling.hpp"

#include <algorithm>
#include <cstddef>
#include <numeric>

namespace tessalume::grain_growth_remapped {

namespace {

constexpr std::uint64_t kUncoloured = ~std::uint64_t{0};

// Grain indices by degree, highest first; equal degrees keep ascending index order.
std::vector<std::size_t> degree_order(const CollisionGraph& graph) {
    const std::size_t n = graph.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return graph[a].size() > graph[b].size(); });
    return order;
}

// Whether a neighbour of g already holds colour c.
bool neighbour_holds(const CollisionGraph& graph, const std::vector<std::uint64_t>& colour, std::size_t g,
                     std::uint64_t c) {
    return std::any_of(graph[g].begin(), graph[g].end(), [&](std::uint32_t j) { return colour[j] == c; });
}

// Every uncoloured grain, in `order`, takes the smallest colour none of its coloured neighbours has. The
// marks of one grain's neighbours are cleared after it, so a grain costs its degree, not the grain count.
void fill_uncoloured(const CollisionGraph& graph, const std::vector<std::size_t>& order,
                     std::vector<std::uint64_t>& colour) {
    const std::size_t n = graph.size();
    std::vector<bool> marked(n + 1, false);
    auto mark = [&](std::size_t g, bool value) {
        for (std::uint32_t j : graph[g]) {
            if (colour[j] != kUncoloured && colour[j] < marked.size()) marked[colour[j]] = value;
        }
    };
    for (std::size_t g : order) {
        if (colour[g] != kUncoloured) continue;
        mark(g, true);
        std::uint64_t c = 0;
        while (c < n && marked[c]) ++c;
        mark(g, false);
        colour[g] = c;
    }
}

}  // namespace

std::vector<std::uint64_t> greedy_coloring(const CollisionGraph& graph) {
    std::vector<std::uint64_t> colour(graph.size(), kUncoloured);
    fill_uncoloured(graph, degree_order(graph), colour);
    return colour;
}

std::vector<std::uint64_t> coloring_keeping(const CollisionGraph& graph, std::span<const std::uint64_t> previous) {
    const std::vector<std::size_t> order = degree_order(graph);
    std::vector<std::uint64_t> colour(graph.size(), kUncoloured);
    for (std::size_t g : order) {
        if (g >= previous.size() || previous[g] == kUncoloured) continue;
        if (!neighbour_holds(graph, colour, g, previous[g])) colour[g] = previous[g];
    }
    fill_uncoloured(graph, order, colour);
    return colour;
}

}  // namespace tessalume::grain_growth_remapped
