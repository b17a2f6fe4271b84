#include "solvers/grand_potential/three_phase/initial_state.hpp"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/config_road.hpp"
#include "core/holding_value.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/reporters.hpp"
#include "core/rng.hpp"
#include "core/rows.hpp"

namespace tessalume::three_phase {

namespace {

constexpr double kPi = std::numbers::pi;
// Half-width of every blended edge of the allotriomorph, in units of length.
constexpr double kHalfWidth = 2.0;
constexpr std::uint64_t kGammaSeedOffset = 0x9E3779B97F4A7C15ull;
constexpr int kAttemptsPerCircle = 1000;

// Uniform in [a, b) for finite a < b with b - a finite.
double uniform(core::SeededRng& rng, double a, double b) {
    const double v = a + (b - a) * rng.next_f64();
    return v < b ? v : std::nextafter(b, a);  // rounding can reach b
}

struct Range {
    double x_min, x_max, y_min, y_max;
    bool usable() const {
        return std::isfinite(x_min) && std::isfinite(x_max) && std::isfinite(y_min) && std::isfinite(y_max) &&
               x_min < x_max && y_min < y_max && std::isfinite(x_max - x_min) && std::isfinite(y_max - y_min);
    }
    std::string describe() const {
        using core::format_readable;
        return "x in [" + format_readable(x_min) + ", " + format_readable(x_max) + "), y in [" +
               format_readable(y_min) + ", " + format_readable(y_max) + ")";
    }
};

void print_circles(const char* phase, const std::vector<PhaseCircle>& circles) {
    std::string text = "Generated " + std::to_string(circles.size()) + " " + phase + " circles:\n";
    for (std::size_t i = 0; i < circles.size(); ++i) {
        const PhaseCircle& c = circles[i];
        text += "  " + std::string(phase) + "[" + std::to_string(i) + "]: center=(" + core::format_shortest(c.center_x) +
                ", " + core::format_shortest(c.center_y) + "), radius=" + core::format_shortest(c.radius) + "\n";
    }
    // Human-readable: on standard error when standard output carries JSON lines.
    core::write_console(text);
}

// A placement that left out some of the circles asked for runs with those placed: the warning names the
// count asked for, the count placed and what limits it.
void warn_short_placement(const char* key, std::uint64_t asked, const char* phase, std::size_t placed,
                          const Range& range, double radius) {
    if (placed >= asked) return;
    core::config::warn_once_per_entry(
        "three_phase", std::string(key) + " = " + std::to_string(asked) + " asks for " + std::to_string(asked) + " " +
                           phase + " circles, but only " + std::to_string(placed) + " were placed: centres lie in " +
                           range.describe() + " at least 2.5*particle_radius = " +
                           core::format_readable(2.5 * radius) + " apart, and a circle that misses that " +
                           std::to_string(kAttemptsPerCircle) + " times is left out; the run goes on with " +
                           std::to_string(placed));
}

// The circle whose centre is nearest to (x, y), the first of equally near ones. A circle whose
// distance is not a number (a centre coordinate that is not a number) is never the nearest.
struct Nearest {
    const PhaseCircle* circle = nullptr;
    double distance = 0.0;
};
Nearest nearest_circle(const std::vector<PhaseCircle>& circles, double x, double y) {
    Nearest best;
    for (const PhaseCircle& c : circles) {
        const double ddx = x - c.center_x;
        const double ddy = y - c.center_y;
        const double d = std::sqrt(ddx * ddx + ddy * ddy);
        if (std::isnan(d)) continue;
        if (!best.circle || d < best.distance) best = Nearest{&c, d};
    }
    return best;
}

// What a cell counts for in the pool's threshold (core::kParallelWorkThreshold) when its shapes are
// drawn (a square root, a cosine and a few comparisons) and when its weights and potentials follow.
// Every cell is set from its own values alone, so the result does not depend on the workers.
constexpr std::size_t kShapeWork = 16;
constexpr std::size_t kCellWork = 4;

}  // namespace

core::Field3D zero_field(const Grid3PParams& grid) {
    const double dx = grid.Lx / static_cast<double>(grid.nx);
    const double dy = grid.Ly / static_cast<double>(grid.ny);
    return core::Field3D::zeros(static_cast<std::size_t>(grid.nx), static_cast<std::size_t>(grid.ny), 1, dx, dy, 1.0);
}

// Each array is made zero on its own: copies of one would read it as often as they write.
ThreePhaseFields zero_fields(const Grid3PParams& grid) {
    auto z = [&] { return zero_field(grid); };
    return ThreePhaseFields{z(), z(), z(), z(), z(), z(), z(), z(), z(), z(), z()};
}

ThreePhaseWork zero_work(const Grid3PParams& grid) {
    auto z = [&] { return zero_field(grid); };
    return ThreePhaseWork{z(), z(), z(), z(), z(), z(), z(), z(), z()};
}

namespace {

// The accepted centres by square buckets a little wider than the least distance, so that a draw is
// judged against the centres of the nine buckets around its own (every centre nearer than the least
// distance lies there) and a placement of thousands of circles takes no longer than one of a few.
// Bucket indices far beyond the grid are clamped, which only puts more centres in a bucket.
class CentreBuckets {
public:
    CentreBuckets(double x_min, double y_min, double min_distance)
        : x_min_(x_min), y_min_(y_min), width_(1.01 * min_distance) {}

    bool clear_of_all(const std::vector<PhaseCircle>& accepted, double x, double y, double min_distance) const {
        const auto [bx, by] = bucket(x, y);
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
            for (std::int64_t dy = -1; dy <= 1; ++dy) {
                const auto it = buckets_.find(key(bx + dx, by + dy));
                if (it == buckets_.end()) continue;
                for (std::size_t i : it->second) {
                    const double ddx = x - accepted[i].center_x;
                    const double ddy = y - accepted[i].center_y;
                    if (std::sqrt(ddx * ddx + ddy * ddy) < min_distance) return false;
                }
            }
        }
        return true;
    }

    void add(double x, double y, std::size_t index) {
        const auto [bx, by] = bucket(x, y);
        buckets_[key(bx, by)].push_back(index);
    }

private:
    static constexpr double kMostIndex = 1e9;
    std::pair<std::int64_t, std::int64_t> bucket(double x, double y) const {
        auto index = [&](double v, double lo) {
            const double b = std::floor((v - lo) / width_);
            return static_cast<std::int64_t>(std::fmin(std::fmax(b, -kMostIndex), kMostIndex));
        };
        return {index(x, x_min_), index(y, y_min_)};
    }
    static std::uint64_t key(std::int64_t bx, std::int64_t by) {
        return (static_cast<std::uint64_t>(bx) << 32) ^ static_cast<std::uint64_t>(by);
    }
    double x_min_, y_min_, width_;
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> buckets_;
};

}  // namespace

std::vector<PhaseCircle> generate_random_circles(std::uint64_t count, double radius, double x_min, double x_max,
                                                 double y_min, double y_max, std::uint64_t seed) {
    core::SeededRng rng = core::SeededRng::from_seed_u64(seed);
    std::vector<PhaseCircle> out;
    const double min_distance = 2.5 * radius;
    CentreBuckets buckets(x_min, y_min, min_distance);
    for (std::uint64_t n = 0; n < count; ++n) {
        for (int attempt = 0; attempt < kAttemptsPerCircle; ++attempt) {
            const double x = uniform(rng, x_min, x_max);
            const double y = uniform(rng, y_min, y_max);
            if (out.empty() || buckets.clear_of_all(out, x, y, min_distance)) {
                buckets.add(x, y, out.size());
                out.push_back(PhaseCircle{x, y, radius});
                break;
            }
        }
    }
    return out;
}

void compute_weights(ThreePhaseFields& f) {
    core::parallel_for(0, f.eta_alpha.len(), kCellWork, [&](std::size_t q) {
        const double a = f.eta_alpha.data[q];
        const double b = f.eta_beta.data[q];
        const double g = f.eta_gamma.data[q];
        const double s = a * a + b * b + g * g;
        if (s < 1e-10) {
            f.h_alpha.data[q] = 0.0;
            f.h_beta.data[q] = 0.0;
            f.h_gamma.data[q] = 0.0;
        } else {
            f.h_alpha.data[q] = a * a / s;
            f.h_beta.data[q] = b * b / s;
            f.h_gamma.data[q] = g * g / s;
        }
    });
}

namespace {

// The allotriomorph's uniform potential mu_initial and what it gives each phase, the gamma grain
// taking beta's constants.
void allotriomorph_potentials(const ThreePhaseParams& p, ThreePhaseFields& f) {
    const Initial3PParams& in = p.initial;
    const double mu0 = in.mu_initial;
    const double Va = p.Va;
    const double omega_alpha = grand_potential(mu0, p.phase_alpha, Va);
    // The gamma grain takes beta's constants in this set-up.
    const double omega_beta = grand_potential(mu0, p.phase_beta, Va);
    const double c_alpha = phase_concentration(mu0, p.phase_alpha, Va);
    const double c_beta = phase_concentration(mu0, p.phase_beta, Va);

    core::parallel_for(0, f.eta_alpha.len(), kCellWork, [&](std::size_t q) {
        f.mu.data[q] = mu0;
        f.omega_alpha.data[q] = omega_alpha;
        f.omega_beta.data[q] = omega_beta;
        f.omega_gamma.data[q] = omega_beta;
        f.concentration.data[q] = f.h_alpha.data[q] * c_alpha + (f.h_beta.data[q] + f.h_gamma.data[q]) * c_beta;
    });
}

// The couple's potential, mu_left in the left half and mu_right in the right one with a cosine step of
// half-width interface_width across x = Lx / 2, and what it gives each phase.
void couple_potentials(const ThreePhaseParams& p, ThreePhaseFields& f) {
    const Initial3PParams& in = p.initial;
    const double w = in.interface_width;
    const double half = p.grid.Lx / 2.0;
    const std::size_t nx = f.eta_alpha.nx;
    const std::size_t ny = f.eta_alpha.ny;
    const double dx = f.eta_alpha.dx;
    const std::size_t mid = nx / 2;
    core::for_rows(ny, nx * kShapeWork, [&](std::size_t j) {
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t q = i + nx * j;
            const double x = static_cast<double>(i) * dx;
            double mu;
            if (std::fabs(x - half) < w) {
                mu = in.mu_left + 0.5 * (in.mu_right - in.mu_left) * (1.0 - std::cos(kPi * (x - (half - w)) / (2.0 * w)));
            } else if (i < mid) {
                mu = in.mu_left;
            } else if (i > mid) {
                mu = in.mu_right;
            } else {
                mu = (in.mu_left + in.mu_right) / 2.0;
            }
            f.mu.data[q] = mu;
        }
    });
    const double Va = p.Va;
    core::parallel_for(0, f.eta_alpha.len(), kCellWork, [&](std::size_t q) {
        const double mu = f.mu.data[q];
        f.omega_alpha.data[q] = grand_potential(mu, p.phase_alpha, Va);
        f.omega_beta.data[q] = grand_potential(mu, p.phase_beta, Va);
        f.omega_gamma.data[q] = grand_potential(mu, p.phase_gamma, Va);
        f.concentration.data[q] = f.h_alpha.data[q] * phase_concentration(mu, p.phase_alpha, Va) +
                                  f.h_beta.data[q] * phase_concentration(mu, p.phase_beta, Va) +
                                  f.h_gamma.data[q] * phase_concentration(mu, p.phase_gamma, Va);
    });
}

}  // namespace

void set_start_potentials(const ThreePhaseParams& p, ThreePhaseFields& f) {
    if (p.initial.condition == Condition3P::DiffusionCouple) {
        couple_potentials(p, f);
    } else {
        allotriomorph_potentials(p, f);
    }
}

void init_allotriomorph(const ThreePhaseParams& p, ThreePhaseFields& f) {
    const Initial3PParams& in = p.initial;
    const double R = in.radius;
    const double cx = in.center_x;
    const double cy = in.center_y;
    const double y_mid = p.grid.Ly / 2.0;
    const double inner = R - kHalfWidth;
    const double outer = R + kHalfWidth;
    const std::size_t nx = f.eta_alpha.nx;
    const std::size_t ny = f.eta_alpha.ny;
    const double dx = f.eta_alpha.dx;
    const double dy = f.eta_alpha.dy;

    core::for_rows(ny, nx * kShapeWork, [&](std::size_t j) {
        const double y = static_cast<double>(j) * dy;
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t q = i + nx * j;
            const double x = static_cast<double>(i) * dx;
            const double ddx = x - cx;
            const double ddy = y - cy;
            const double r = std::sqrt(ddx * ddx + ddy * ddy);

            double a = 0.0;
            if (r < inner) a = 1.0;
            else if (r <= outer) a = 0.5 * (1.0 + std::cos(kPi * (r - inner) / 4.0));

            double b = 0.0, g = 0.0;
            if (inner < r && r < outer) {
                const double rest = 0.5 * (1.0 - std::cos(kPi * (r - inner) / 4.0));
                if (y > y_mid) b = rest;
                else g = rest;
            } else if (r <= inner) {
                // inside the disc: neither grain
            } else if (y > y_mid + kHalfWidth) {
                b = 1.0;
            } else if (y < y_mid - kHalfWidth) {
                g = 1.0;
            } else {
                const double t = kPi * (y - (y_mid - kHalfWidth)) / 4.0;
                b = 0.5 * (1.0 - std::cos(t));
                g = 0.5 * (1.0 + std::cos(t));
            }
            f.eta_alpha.data[q] = a;
            f.eta_beta.data[q] = b;
            f.eta_gamma.data[q] = g;
        }
    });

    compute_weights(f);
    allotriomorph_potentials(p, f);
}

namespace {

// The ranges of the centres of the circles placed at random: beta's in the left half, gamma's in the
// right, each kept interface_width + particle_radius from the edges of its half.
struct PlacementRanges {
    Range beta, gamma;
};
PlacementRanges placement_ranges(const ThreePhaseParams& p, double interface_width, double particle_radius) {
    const double margin = interface_width + particle_radius;
    const double Lx = p.grid.Lx;
    const double Ly = p.grid.Ly;
    const double half = Lx / 2.0;
    return {{margin, half - margin, margin, Ly - margin}, {half + margin, Lx - margin, margin, Ly - margin}};
}

// The value of particle_radius (or interface_width) nearest to the record's with which every range that
// circles are placed in has room, found by the placement's own check; null where none does (the other
// key alone leaves no room). A value well inside the room is where the search starts from.
std::optional<double> placing_value(const ThreePhaseParams& p, bool radius, bool place_beta, bool place_gamma) {
    const Initial3PParams& in = p.initial;
    const double other = radius ? in.interface_width : in.particle_radius;
    const double room = std::fmin(p.grid.Lx / 4.0, p.grid.Ly / 2.0) - other;
    if (!(room > 0.0) || !std::isfinite(room)) return std::nullopt;
    const auto places = [&](double v) {
        if (!(v > 0.0)) return false;
        const PlacementRanges r = radius ? placement_ranges(p, other, v) : placement_ranges(p, v, other);
        return (!place_beta || r.beta.usable()) && (!place_gamma || r.gamma.usable());
    };
    return core::nearest_holding(radius ? in.particle_radius : in.interface_width, 0.5 * room, places);
}

}  // namespace

std::expected<void, std::string> init_diffusion_couple(const ThreePhaseParams& p, ThreePhaseFields& f) {
    const Initial3PParams& in = p.initial;
    const double w = in.interface_width;
    const double r_p = in.particle_radius;

    const bool place_beta = in.beta_circles.empty() && in.n_beta > 0;
    const bool place_gamma = in.gamma_circles.empty() && in.n_gamma > 0;
    const auto [beta_range, gamma_range] = placement_ranges(p, w, r_p);
    // Both ranges are checked before anything is drawn or printed.
    for (const auto& [needed, range, phase] : {std::tuple{place_beta, beta_range, "beta"},
                                               std::tuple{place_gamma, gamma_range, "gamma"}}) {
        if (needed && !range.usable()) {
            std::string advice;
            for (const auto& [radius, key] : {std::pair{true, "initial.particle_radius"}, std::pair{false, "initial.interface_width"}}) {
                if (const auto v = placing_value(p, radius, place_beta, place_gamma)) {
                    advice += (advice.empty() ? "; use " : " or ") + std::string(key) + " <= " + core::format_readable(*v);
                }
            }
            return std::unexpected(std::string("Cannot place ") + phase + " circles: the range " + range.describe() +
                                   " is empty or not finite (particle_radius and interface_width leave no room)" +
                                   advice);
        }
    }

    std::vector<PhaseCircle> beta = in.beta_circles;
    if (place_beta) {
        beta = generate_random_circles(in.n_beta, r_p, beta_range.x_min, beta_range.x_max, beta_range.y_min,
                                       beta_range.y_max, in.seed);
        print_circles("beta", beta);
        warn_short_placement("initial.n_beta", in.n_beta, "beta", beta.size(), beta_range, r_p);
    }
    std::vector<PhaseCircle> gamma = in.gamma_circles;
    if (place_gamma) {
        gamma = generate_random_circles(in.n_gamma, r_p, gamma_range.x_min, gamma_range.x_max, gamma_range.y_min,
                                        gamma_range.y_max, in.seed + kGammaSeedOffset);  // wraps modulo 2^64
        print_circles("gamma", gamma);
        warn_short_placement("initial.n_gamma", in.n_gamma, "gamma", gamma.size(), gamma_range, r_p);
    }

    const std::size_t nx = f.eta_alpha.nx;
    const std::size_t ny = f.eta_alpha.ny;
    const double dx = f.eta_alpha.dx;
    const double dy = f.eta_alpha.dy;
    const std::size_t mid = nx / 2;

    core::for_rows(ny, nx * kShapeWork, [&](std::size_t j) {
        const double y = static_cast<double>(j) * dy;
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t q = i + nx * j;
            const double x = static_cast<double>(i) * dx;
            double a = 1.0, b = 0.0, g = 0.0;
            if (i != mid) {
                const bool left = i < mid;
                const Nearest near = nearest_circle(left ? beta : gamma, x, y);
                double particle = 0.0;  // eta of the particle's phase
                if (near.circle) {
                    const double r_c = near.circle->radius;
                    if (near.distance < r_c - w) {
                        particle = 1.0;
                        a = 0.0;
                    } else if (near.distance > r_c + w) {
                        // matrix
                    } else {
                        const double theta = kPi * (near.distance - (r_c - w)) / (2.0 * w);
                        a = 0.5 * (1.0 - std::cos(theta));
                        particle = 0.5 * (1.0 + std::cos(theta));
                    }
                }
                if (left) b = particle;
                else g = particle;
            }
            f.eta_alpha.data[q] = a;
            f.eta_beta.data[q] = b;
            f.eta_gamma.data[q] = g;
        }
    });

    compute_weights(f);
    couple_potentials(p, f);
    return {};
}

}  // namespace tessalume::three_phase
