// The nearest centres of a point in a periodic box: the search that tessellates a grid into Voronoi grains.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <vector>

namespace tessalume::core {

// A position in a periodic box of up to three axes; an axis the box does not have holds 0.
using BoxPoint = std::array<double, 3>;

// A centre and its periodic distance from the point searched; without centres the index is the count
// of centres and the distance the largest finite double.
struct NearestCentre {
    std::size_t k = 0;
    double d = std::numeric_limits<double>::max();
};

// The nearest and second-nearest centre of a point and their distances: the first two centres in the
// order of (distance, index), so ties go to the lower index. With a single centre the second is centre 0
// at the largest finite double.
struct NearestTwo {
    double d1 = 0.0, d2 = 0.0;
    std::size_t k1 = 0, k2 = 0;
};

// The periodic distance of two positions: along each axis the minimum image |a - b|, or side - |a - b|
// where that exceeds half the side, and the root of (x² + y²) + z². An axis of side 0 adds 0.
double periodic_distance(const BoxPoint& a, const BoxPoint& b, const BoxPoint& sides);

// The centres binned into a periodic grid of cells, about one centre per cell, so that the nearest
// centres of a point are found among the cells around its own: the cells are examined in growing
// shells until every unexamined centre lies farther than the centres the search keeps. The distances
// are periodic_distance's, so the result is that of a pass over every centre, whatever the binning.
class NearestCentres {
public:
    // `sides`: the period of each axis, 0 for an axis the box does not have. `spacing`: the step of the
    // lattice the points lie on (1 for grid indices), 0 where they lie anywhere. An axis no longer than
    // `spacing` holds every position at one coordinate and is not binned; a cell is never narrower than
    // `spacing`, since a narrower one would hold no more points.
    NearestCentres(std::vector<BoxPoint> centres, const BoxPoint& sides, double spacing);

    // The nearest centre of p, ties to the lower index.
    NearestCentre nearest(const BoxPoint& p) const;
    // The nearest two centres of p.
    NearestTwo nearest_two(const BoxPoint& p) const;

private:
    // Calls visit(k, distance) for the centres of the cells around p, shell by shell, until `found(reach)`
    // holds: every unexamined centre then lies farther than `reach`.
    template <class Visit, class Found>
    void search(const BoxPoint& p, Visit visit, Found found) const;
    // The search of a box whose z is `Flat` or not.
    template <bool Flat, class Visit, class Found>
    void walk(const BoxPoint& p, Visit visit, Found found) const;
    std::size_t cell_along(double v, std::size_t axis) const;

    std::vector<BoxPoint> centres_;
    BoxPoint sides_{};
    bool flat_ = false;  // every position has the same z, which adds nothing to a distance
    std::array<std::size_t, 3> cells_{1, 1, 1};
    double narrowest_ = std::numeric_limits<double>::max();
    std::array<std::vector<std::ptrdiff_t>, 3> order_;  // offsets 0, +1, -1, +2, -2, ...: each cell of an axis once
    std::vector<std::size_t> start_, members_;
};

}  // namespace tessalume::core
