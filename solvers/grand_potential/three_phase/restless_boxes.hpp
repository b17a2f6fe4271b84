// Where the phases of a start of the three-phase model meet, or can come to meet. A cell that holds one
// phase whole (its order parameter 1, the others 0) and whose neighbours hold the same order parameters
// keeps them over the step, whatever mu does there: its driving forces and Laplacians are exactly 0, and
// so is the source of its mu. Such cells only change where an interface reaches them, so the relaxation
// at load (ThreePhaseSolver::relaxed_interface_limit) steps boxes around the others and leaves the rest of
// a large grid, where mu alone may still diffuse, as it is.
#pragma once

#include <cstddef>
#include <vector>

#include "solvers/grand_potential/three_phase/initial_state.hpp"

namespace tessalume::three_phase {

// The cells [i0, i1) x [j0, j1) of a grid.
struct CellBox {
    std::size_t i0 = 0, i1 = 0, j0 = 0, j1 = 0;
    std::size_t width() const { return i1 - i0; }
    std::size_t height() const { return j1 - j0; }
    friend bool operator==(const CellBox&, const CellBox&) = default;
};

// Whether the order parameters of cell (i, j) of `f` are a fixed point of the step as above.
bool at_rest(const ThreePhaseFields& f, std::size_t i, std::size_t j);

// Disjoint boxes, in the order of their lowest row and then column, that hold every cell of `f` not at
// rest with at least `margin` cells of the grid around it on every side; none when every cell is at
// rest. A box that reaches over the whole grid is the grid itself.
std::vector<CellBox> restless_boxes(const ThreePhaseFields& f, std::size_t margin);

}  // namespace tessalume::three_phase
