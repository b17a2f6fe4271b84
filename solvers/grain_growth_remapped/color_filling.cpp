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
    std::vector<std::size_t> degree(n, 0);
    for (std::size_t g = 0; g < n; ++g) {
        degree[g] = static_cast<std::size_t>(std::count(graph[g].begin(), graph[g].end(), true));
    }
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return degree[a] > degree[b]; });
    return order;
}

// Whether a neighbour of g already holds colour c.
bool neighbour_holds(const CollisionGraph& graph, const std::vector<std::uint64_t>& colour, std::size_t g,
                     std::uint64_t c) {
    const std::vector<bool>& row = graph[g];
    for (std::size_t j = 0; j < colour.size() && j < row.size(); ++j) {
        if (row[j] && colour[j] == c) return true;
    }
    return false;
}

// Every uncoloured grain, in `order`, takes the smallest colour none of its coloured neighbours has.
void fill_uncoloured(const CollisionGraph& graph, const std::vector<std::size_t>& order,
                     std::vector<std::uint64_t>& colour) {
    const std::size_t n = graph.size();
    std::vector<bool> marked(n + 1, false);
    for (std::size_t g : order) {
        if (colour[g] != kUncoloured) continue;
        std::fill(marked.begin(), marked.end(), false);
        const std::vector<bool>& row = graph[g];
        for (std::size_t j = 0; j < n && j < row.size(); ++j) {
            if (row[j] && colour[j] != kUncoloured && colour[j] < marked.size()) marked[colour[j]] = true;
        }
        std::uint64_t c = 0;
        while (c < n && marked[c]) ++c;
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
