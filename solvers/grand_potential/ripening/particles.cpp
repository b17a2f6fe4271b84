#include "solvers/grand_potential/ripening/particles.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/numeric.hpp"
#include "core/rows.hpp"
#include "solvers/grand_potential/common/solidification_ripening/run.hpp"

namespace tessalume::gp_ripening {

namespace {

constexpr double kPi = 3.141592653589793;

// The placed particles, bucketed in a uniform grid of cells at least as wide as the largest reach
// 2·r_max + min_gap: a centre within reach of a candidate lies in the candidate's cell or one of the
// eight around it, so a candidate is tested against those cells alone, with the same answer as against
// every placed particle. The width carries a margin far beyond rounding, and the cells stay no more
// numerous than about four per particle; centres outside the domain go to its edge cells. Each cell
// holds copies of its particles side by side, and the candidate's own cell, where an overlap is most
// likely, is tested first.
class PlacedCells {
public:
    PlacedCells(double Lx, double Ly, double reach, std::uint64_t n) {
        const double width = reach * (1.0 + 1e-9) + std::numeric_limits<double>::min();
        const double most = 2.0 * std::ceil(std::sqrt(static_cast<double>(n))) + 1.0;
        auto cells_along = [&](double L) {
            return static_cast<std::size_t>(std::clamp(std::floor(L / width), 1.0, most));
        };
        cols_ = cells_along(Lx);
        rows_ = cells_along(Ly);
        wx_ = Lx / static_cast<double>(cols_);
        wy_ = Ly / static_cast<double>(rows_);
        cells_.resize(cols_ * rows_);
    }

    // Whether `overlaps` holds for a placed particle near (x, y).
    template <class Test>
    bool any_near(double x, double y, Test&& overlaps) const {
        const std::size_t ci = cell(x, wx_, cols_), cj = cell(y, wy_, rows_);
        auto in = [&](std::size_t i, std::size_t j) {
            for (const Particle& q : cells_[i + cols_ * j]) {
                if (overlaps(q)) return true;
            }
            return false;
        };
        if (in(ci, cj)) return true;
        for (std::size_t j = cj > 0 ? cj - 1 : 0; j <= std::min(cj + 1, rows_ - 1); ++j) {
            for (std::size_t i = ci > 0 ? ci - 1 : 0; i <= std::min(ci + 1, cols_ - 1); ++i) {
                if ((i != ci || j != cj) && in(i, j)) return true;
            }
        }
        return false;
    }

    void add(const Particle& q) { cells_[cell(q.x, wx_, cols_) + cols_ * cell(q.y, wy_, rows_)].push_back(q); }

private:
    static std::size_t cell(double v, double w, std::size_t count) {
        return static_cast<std::size_t>(std::clamp(std::floor(v / w), 0.0, static_cast<double>(count - 1)));
    }
    std::size_t cols_ = 1, rows_ = 1;
    double wx_ = 1.0, wy_ = 1.0;
    std::vector<std::vector<Particle>> cells_;
};

}  // namespace

std::expected<std::vector<Particle>, std::string> place_particles(const RipeningParams& p) {
    const ParticlesParams& pp = p.particles;
    const std::uint64_t n = pp.n_particles;
    const double r_min = pp.r_min, r_max = pp.r_max;
    const double Lx = p.grid.Lx, Ly = p.grid.Ly;
    SplitMix64 rng(pp.seed);
    std::vector<Particle> out;
    out.reserve(static_cast<std::size_t>(n));

    if (pp.mode == ParticleMode::Grid) {
        std::uint64_t cols = core::saturating_cast<std::uint64_t>(std::ceil(std::sqrt(static_cast<double>(n))));
        if (cols == 0) cols = 1;
        const std::uint64_t rows = n / cols + (n % cols != 0 ? 1 : 0);
        const double step_x = cols == 1 ? 0.0 : (Lx - 2.0 * r_max) / static_cast<double>(cols - 1);
        const double step_y = rows <= 1 ? 0.0 : (Ly - 2.0 * r_max) / static_cast<double>(rows - 1);
        for (std::uint64_t k = 0; k < n; ++k) {
            const std::uint64_t col = k % cols, row = k / cols;
            Particle q;
            q.x = static_cast<double>(col) * step_x + r_max;
            q.y = static_cast<double>(row) * step_y + r_max;
            q.radius = rng.next_f64() * (r_max - r_min) + r_min;
            out.push_back(q);
        }
        return out;
    }

    const std::uint64_t base = std::max<std::uint64_t>(n, 1);
    const std::uint64_t max_attempts =
        base > std::numeric_limits<std::uint64_t>::max() / 10000 ? std::numeric_limits<std::uint64_t>::max() : base * 10000;
    std::uint64_t attempts = 0;
    PlacedCells placed(Lx, Ly, r_max + r_max + pp.min_gap, n);
    while (out.size() < n) {
        if (attempts > max_attempts) {
            return std::unexpected("place_particles: rejected sampling exceeded " + std::to_string(max_attempts) +
                                   " attempts after placing " + std::to_string(out.size()) + "/" + std::to_string(n) +
                                   " particles. Increase domain or reduce n_particles/r_max/min_gap.");
        }
        ++attempts;
        Particle c;
        c.x = rng.next_f64() * (Lx - 2.0 * r_max) + r_max;
        c.y = rng.next_f64() * (Ly - 2.0 * r_max) + r_max;
        c.radius = rng.next_f64() * (r_max - r_min) + r_min;
        const bool overlaps = placed.any_near(c.x, c.y, [&](const Particle& q) {
            const double reach = q.radius + c.radius + pp.min_gap;
            return reach * reach > (c.x - q.x) * (c.x - q.x) + (c.y - q.y) * (c.y - q.y);
        });
        if (!overlaps) {
            placed.add(c);
            out.push_back(c);
        }
    }
    return out;
}

InitialFields build_initial_fields(const RipeningParams& p, const std::vector<Particle>& particles) {
    InitialFields f;
    f.eta_matrix = gp_two_phase::zero_field(p);
    f.eta_precipitate = gp_two_phase::zero_field(p);
    f.mu = gp_two_phase::zero_field(p);
    const std::size_t nx = f.mu.nx, ny = f.mu.ny;
    const double dx = f.mu.dx, dy = f.mu.dy;
    const double W = p.particles.interface_width;
    // Every point on its own: the rows go to the worker pool.
    core::for_rows(ny, nx * std::max<std::size_t>(particles.size(), 1), [&](std::size_t j) {
        for (std::size_t i = 0; i < nx; ++i) {
            const double x = static_cast<double>(i) * dx, y = static_cast<double>(j) * dy;
            double best = std::numeric_limits<double>::infinity();
            double R = 0.0;
            for (const Particle& q : particles) {
                const double d2 = (x - q.x) * (x - q.x) + (y - q.y) * (y - q.y);
                if (d2 < best) {
                    best = d2;
                    R = q.radius;
                }
            }
            const double d = std::sqrt(best);
            double eta_p;
            if (R - W > d) {
                eta_p = 1.0;
            } else if (d > R + W) {
                eta_p = 0.0;
            } else {
                eta_p = (std::cos(((d - (R - W)) / (2.0 * W)) * kPi) + 1.0) * 0.5;
            }
            const std::size_t q = i + nx * j;
            f.eta_precipitate.data[q] = eta_p;
            f.eta_matrix.data[q] = 1.0 - eta_p;
            f.mu.data[q] = p.mu_initial;
        }
    });
    f.concentration = gp_two_phase::zero_field(p);
    return f;
}

}  // namespace tessalume::gp_ripening
