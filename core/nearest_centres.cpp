#include "core/nearest_centres.hpp"

#include <algorithm>
#include <cmath>

namespace tessalume::core {

namespace {

// The minimum image of a - b along an axis of length `side`, as a distance.
inline double image_distance(double a, double b, double side) {
    const double d = std::fabs(a - b);
    return d > 0.5 * side ? side - d : d;
}

// The periodic distance; `Flat` where the positions share their z, whose term (+0) then leaves the sum
// as it is.
template <bool Flat = false>
inline double distance_of(const BoxPoint& a, const BoxPoint& b, const BoxPoint& sides) {
    const double x = image_distance(a[0], b[0], sides[0]), y = image_distance(a[1], b[1], sides[1]);
    if constexpr (Flat) return std::sqrt(x * x + y * y);
    const double z = image_distance(a[2], b[2], sides[2]);
    return std::sqrt((x * x + y * y) + z * z);
}

}  // namespace

double periodic_distance(const BoxPoint& a, const BoxPoint& b, const BoxPoint& sides) { return distance_of(a, b, sides); }

NearestCentres::NearestCentres(std::vector<BoxPoint> centres, const BoxPoint& sides, double spacing)
    : centres_(std::move(centres)), sides_(sides) {
    const double n = static_cast<double>(std::max<std::size_t>(centres_.size(), 1));
    double volume = 1.0;
    std::size_t axes = 0;
    for (double s : sides_) {
        if (!(s > spacing)) continue;
        volume *= s;
        ++axes;
    }
    // About as many cells as centres in all (twice at most, whatever the sides), one at least along an
    // axis; a width that is not a number leaves a single cell, which holds every centre.
    double width = axes == 0 ? std::numeric_limits<double>::infinity()
                             : std::pow(volume / n, 1.0 / static_cast<double>(axes));
    if (width < spacing) width = spacing;
    // An axis that is not binned holds every position at one coordinate; a flat box is one whose z is such.
    flat_ = !(sides_[2] > spacing);
    double before = 1.0;
    for (std::size_t a = 0; a < 3; ++a) {
        const double m = std::floor(sides_[a] / width);
        cells_[a] = m >= 1.0 && sides_[a] > spacing ? static_cast<std::size_t>(std::min(m, n)) : 1;
        if (a > 0) cells_[a] = std::min(cells_[a], static_cast<std::size_t>(std::max(1.0, std::floor(2.0 * n / before))));
        before *= static_cast<double>(cells_[a]);
        if (cells_[a] > 1) narrowest_ = std::min(narrowest_, sides_[a] / static_cast<double>(cells_[a]));
        for (std::size_t t = 0; t < cells_[a]; ++t) {
            const auto o = static_cast<std::ptrdiff_t>((t + 1) / 2);
            order_[a].push_back(t % 2 == 1 ? o : -o);
        }
    }
    const auto key = [&](const BoxPoint& c) {
        return (cell_along(c[2], 2) * cells_[1] + cell_along(c[1], 1)) * cells_[0] + cell_along(c[0], 0);
    };
    start_.assign(cells_[0] * cells_[1] * cells_[2] + 1, 0);
    for (const BoxPoint& c : centres_) ++start_[key(c) + 1];
    for (std::size_t q = 1; q < start_.size(); ++q) start_[q] += start_[q - 1];
    members_.resize(centres_.size());
    std::vector<std::size_t> next(start_.begin(), start_.end() - 1);
    for (std::size_t k = 0; k < centres_.size(); ++k) members_[next[key(centres_[k])]++] = k;
}

// The cell of a coordinate; one outside [0, side), or not a number (an axis of side 0), falls into the
// nearest end cell.
std::size_t NearestCentres::cell_along(double v, std::size_t axis) const {
    const double q = std::floor(v * static_cast<double>(cells_[axis]) / sides_[axis]);
    if (!(q >= 0.0)) return 0;
    return std::min(static_cast<std::size_t>(std::min(q, 1e18)), cells_[axis] - 1);
}

template <bool Flat, class Visit, class Found>
void NearestCentres::walk(const BoxPoint& p, Visit visit, Found found) const {
    const std::array<std::size_t, 3> at{cell_along(p[0], 0), cell_along(p[1], 1), cell_along(p[2], 2)};
    const auto wrap = [&](std::size_t a, std::size_t t) {
        const auto m = static_cast<std::ptrdiff_t>(cells_[a]);
        return static_cast<std::size_t>(((static_cast<std::ptrdiff_t>(at[a]) + order_[a][t]) % m + m) % m);
    };
    for (std::size_t shell = 0;; ++shell) {
        std::array<std::size_t, 3> now{}, before{};
        bool all = true;
        for (std::size_t a = 0; a < 3; ++a) {
            now[a] = std::min(2 * shell + 1, cells_[a]);
            before[a] = shell == 0 ? 0 : std::min(2 * shell - 1, cells_[a]);
            all = all && now[a] == cells_[a];
        }
        for (std::size_t tz = 0; tz < now[2]; ++tz) {
            const std::size_t plane = wrap(2, tz) * cells_[1];
            for (std::size_t ty = 0; ty < now[1]; ++ty) {
                const std::size_t row = (plane + wrap(1, ty)) * cells_[0];
                for (std::size_t tx = 0; tx < now[0]; ++tx) {
                    if (tx < before[0] && ty < before[1] && tz < before[2]) continue;
                    const std::size_t cell = row + wrap(0, tx);
                    for (std::size_t q = start_[cell]; q < start_[cell + 1]; ++q) {
                        const std::size_t k = members_[q];
                        visit(k, distance_of<Flat>(p, centres_[k], sides_));
                    }
                }
            }
        }
        // An unexamined centre lies at least shell + 1 cells away along some axis, so farther than shell
        // cell widths; the margin keeps rounding of the bound from ending the search early.
        if (all || found(static_cast<double>(shell) * narrowest_ * (1.0 - 1e-9))) return;
    }
}

template <class Visit, class Found>
void NearestCentres::search(const BoxPoint& p, Visit visit, Found found) const {
    if (flat_) {
        walk<true>(p, visit, found);
    } else {
        walk<false>(p, visit, found);
    }
}

NearestCentre NearestCentres::nearest(const BoxPoint& p) const {
    NearestCentre r{centres_.size(), std::numeric_limits<double>::max()};
    const auto visit = [&](std::size_t k, double d) {
        if (d < r.d || (d == r.d && k < r.k)) r = {k, d};
    };
    const auto found = [&](double reach) { return r.d < reach; };
    search(p, visit, found);
    return r;
}

NearestTwo NearestCentres::nearest_two(const BoxPoint& p) const {
    NearestTwo r{std::numeric_limits<double>::max(), std::numeric_limits<double>::max(), 0, 0};
    const auto visit = [&](std::size_t k, double d) {
        if (d < r.d1 || (d == r.d1 && k < r.k1)) {
            r.d2 = r.d1;
            r.k2 = r.k1;
            r.d1 = d;
            r.k1 = k;
        } else if (d < r.d2 || (d == r.d2 && k < r.k2)) {
            r.d2 = d;
            r.k2 = k;
        }
    };
    const auto found = [&](double reach) { return r.d2 < reach; };
    search(p, visit, found);
    return r;
}

}  // namespace tessalume::core
