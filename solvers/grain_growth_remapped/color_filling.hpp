// Greedy colouring of the collision graph: grains by degree, highest first (ties in ascending index order),
// each taking the smallest colour none of its already coloured neighbours has.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "solvers/grain_growth_remapped/collision.hpp"

namespace tessalume::grain_growth_remapped {

// One colour per grain, in grain order. The colours used are 0 .. max without gaps.
std::vector<std::uint64_t> greedy_coloring(const CollisionGraph& graph);

// A colouring that moves as few grains as it can: in the same degree order, every grain first keeps its
// previous colour unless a neighbour has already kept that colour; the grains left (and grains beyond
// `previous`) then take the smallest colour that none of their coloured neighbours has. A grain whose
// field changes loses its values to the move, so keeping a colour is the cheapest and most faithful
// choice wherever the graph allows it. The colours used may have gaps.
std::vector<std::uint64_t> coloring_keeping(const CollisionGraph& graph, std::span<const std::uint64_t> previous);

}  // namespace tessalume::grain_growth_remapped
