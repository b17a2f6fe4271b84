// The periodic Voronoi polycrystal that the grain solvers start from.
#pragma once

#include <cstddef>
#include <vector>

#include "core/nearest_centres.hpp"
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

// The nearest and second-nearest seed of a point and their periodic distances, ties to the lower index.
using core::NearestTwo;

// The periodic search of the seeds' nearest two, in the plane of the box [0, Lx) × [0, Ly).
core::NearestCentres seed_search(const std::vector<Seed>& seeds, double Lx, double Ly);

// A cell's values in the Voronoi start: e1 of the nearest seed's grain k1 and, where k2 differs from k1,
// e2 of the second-nearest seed's grain k2 (0 beyond the band of width w about their boundary); every
// other grain is 0 there.
struct VoronoiValues {
    std::size_t k1 = 0, k2 = 0;
    double e1 = 0.0, e2 = 0.0;
};

VoronoiValues voronoi_values(const NearestTwo& n, double w, BlendGrouping grouping);

// Every array of `etas` resized to n values (new values 0), the arrays spread over the worker pool: with
// many grains, making the arrays is mostly the first touch of their memory, which the threads share.
void size_grain_arrays(std::vector<std::vector<double>>& etas, std::size_t n);

// Fills etas[g][cell] for every grain from the nearest and second-nearest seed of each cell (periodic
// distances, ties to the lower index). Every other value is left as it is (zero on entry).
void fill_voronoi(std::vector<std::vector<double>>& etas, const std::vector<Seed>& seeds, const GridDims& g,
                         double Lx, double Ly, double w, BlendGrouping grouping);

// A grain solver's whole start, built in the two parts a load splits it into (the second waits for the
// first use of the state, core::DeferredStart): fields(p, seeds) makes every field of the grid but the
// grains' and draws the seeds into `seeds`; grains(p, seeds, state) then makes the grains' arrays from
// them. The state of both parts is the whole start.
template <class P, class Fields, class Grains>
auto whole_start(const P& p, Fields fields, Grains grains) {
    std::vector<Seed> seeds;
    auto st = fields(p, seeds);
    grains(p, seeds, st);
    return st;
}

}  // namespace tessalume::gp_grain
