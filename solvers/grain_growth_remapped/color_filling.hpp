// Greedy colouring of the collision graph: grains by degree, highest first (ties in ascending index order),
// each taking the smallest colour none of its already coloured neighbours has.
#pragma once

#include <cstdint>
#include <vector>

#include "solvers/grain_growth_remapped/collision.hpp"

namespace tessalume::grain_growth_remapped {

// One colour per grain, in grain order. The colours used are 0 .. max without gaps.
std::vector<std::uint64_t> greedy_coloring(const CollisionGraph& graph);

}  // namespace tessalume::grain_growth_remapped
