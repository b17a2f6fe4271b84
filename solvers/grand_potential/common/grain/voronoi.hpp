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

// The nearest and second-nearest seed of a point and their periodic distances (minimum image, the
// root of ddx² + ddy²): the first two seeds in the order of (distance, index), so ties go to the lower
// index. With a single seed the second is seed 0 at the largest finite double.
struct NearestTwo {
    double d1 = 0.0, d2 = 0.0;
    std::size_t k1 = 0, k2 = 0;
};

// The seeds binned into a periodic grid of about one seed per bin, so that the nearest two of a point
// are found among the bins around it: the bins are examined in growing square shells until every
// unexamined seed lies farther than the second-nearest found. The distances are computed exactly as a
// pass over every seed computes them, so the result is the same.
class SeedBins {
public:
    SeedBins(const std::vector<Seed>& seeds, double Lx, double Ly);
    NearestTwo nearest_two(double px, double py) const;

private:
    std::size_t bin_of(double v, std::size_t axis) const;
    const std::vector<Seed>& seeds_;
    double side_[2];
    std::size_t bins_[2];
    double narrowest_;
    std::vector<std::ptrdiff_t> order_[2];  // offsets 0, +1, -1, +2, -2, ...: each bin of an axis once
    std::vector<std::size_t> start_, members_;
};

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

}  // namespace tessalume::gp_grain
