// The periodic Voronoi polycrystal that the grain solvers start from.
#pragma once

#include <cstddef>
#include <vector>

#include "core/rng.hpp"
#include "solvers/grand_potential/common/grain/grid.hpp"

namespace tessalume::gp_grain {

struct Seed {
    double x = 0.0, y = 0.0;
};

// One uniform double in [0, 1) from one 64-bit output.
double uniform(core::SeededRng& rng);

// n seeds in [0, Lx) × [0, Ly), two draws each, x first.
std::vector<Seed> draw_seeds(core::SeededRng& rng, std::size_t n, double Lx, double Ly);

// Minimum image of a difference along an axis of length L.
double min_image(double d, double L);

// The cosine blend: 0 beyond 1, falling from 1 (t <= 0) to 0 (t = 1).
double cosine_blend(double t);

// How the blend arguments are grouped: ((d1 − d2) + w) / 2w (grain + Cahn-Hilliard) or
// (d1 − (d2 − w)) / 2w (grain + spinodal).
enum class BlendGrouping { DifferenceFirst, WidthFirst };

// Fills etas[g][cell] for every grain from the nearest and second-nearest seed of each cell (periodic
// distances, ties to the lower index). Every other value is left as it is (zero on entry).
void fill_voronoi(std::vector<std::vector<double>>& etas, const std::vector<Seed>& seeds, const GridDims& g,
                         double Lx, double Ly, double w, BlendGrouping grouping);

}  // namespace tessalume::gp_grain
