// Initial states of the three-phase solver: the allotriomorph's bands and grain boundary, the diffusion
// couple's nearest-circle rule, middle column and mu step, and the placement of random circles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>

#include "core/number_text.hpp"
#include "core/parallel.hpp"
#include "core/rng.hpp"
#include "solvers/grand_potential/three_phase/initial_state.hpp"

namespace tessalume::three_phase {
namespace {

ThreePhaseParams grid_params(std::uint64_t nx, std::uint64_t ny, double Lx, double Ly) {
    ThreePhaseParams p;
    p.grid = Grid3PParams{nx, ny, Lx, Ly};
    p.time.dt = 0.01;
    p.time.num_steps = 1;
    return p;
}

double at(const core::Field3D& f, std::size_t i, std::size_t j) { return f.data[i + f.nx * j]; }

TEST(ThreePhaseInitial, AllotriomorphBandsAndGrainBoundary) {
    ThreePhaseParams p = grid_params(40, 40, 40.0, 40.0);  // dx = dy = 1, y_mid = 20
    p.initial.mu_initial = 0.3;
    p.phase_gamma = PhaseParams{99.0, 0.01, 5.0};  // not read by this set-up
    ThreePhaseFields f = zero_fields(p.grid);
    init_allotriomorph(p, f);
    const double pi = std::numbers::pi;

    struct Cell {
        std::size_t i, j;
        double a, b, g;
    };
    const Cell cells[] = {
        {20, 20, 1.0, 0.0, 0.0},                                      // centre
        {20, 35, 0.0, 1.0, 0.0},                                      // beta grain
        {20, 5, 0.0, 0.0, 1.0},                                       // gamma grain
        {32, 20, 0.0, 0.5 * (1 - std::cos(pi / 2)), 0.5 * (1 + std::cos(pi / 2))},  // r = R + 2 on the boundary
        {29, 20, 0.5 * (1 + std::cos(pi / 4)), 0.0, 0.5 * (1 - std::cos(pi / 4))},  // ring at y = y_mid: gamma
        {20, 29, 0.5 * (1 + std::cos(pi / 4)), 0.5 * (1 - std::cos(pi / 4)), 0.0},  // ring above: beta
        {20, 28, 0.5 * (1 + std::cos(0.0)), 0.0, 0.0},                              // r = R - 2: no grain
        {2, 21, 0.0, 0.5 * (1 - std::cos(pi * 3 / 4)), 0.5 * (1 + std::cos(pi * 3 / 4))},  // boundary band
    };
    for (const Cell& c : cells) {
        SCOPED_TRACE(testing::Message() << "cell " << c.i << "," << c.j);
        EXPECT_DOUBLE_EQ(at(f.eta_alpha, c.i, c.j), c.a);
        EXPECT_DOUBLE_EQ(at(f.eta_beta, c.i, c.j), c.b);
        EXPECT_DOUBLE_EQ(at(f.eta_gamma, c.i, c.j), c.g);
    }

    // Everywhere: uniform mu, omega_gamma from beta's constants, the concentration of the weights.
    const double ca = 0.9 + 0.3 / 10.0, cb = 0.9 + 0.3 / 10.0;
    const double omega = -0.5 * 0.3 * 0.3 / 10.0 - 0.3 * 0.9;
    for (std::size_t q = 0; q < f.mu.len(); ++q) {
        ASSERT_EQ(f.mu.data[q], 0.3);
        ASSERT_EQ(f.omega_gamma.data[q], f.omega_beta.data[q]);
        ASSERT_DOUBLE_EQ(f.omega_alpha.data[q], omega);
        const double a = f.eta_alpha.data[q], b = f.eta_beta.data[q], g = f.eta_gamma.data[q];
        const double s = a * a + b * b + g * g;
        ASSERT_DOUBLE_EQ(f.h_alpha.data[q], a * a / s);
        ASSERT_DOUBLE_EQ(f.concentration.data[q], f.h_alpha.data[q] * ca + (f.h_beta.data[q] + f.h_gamma.data[q]) * cb);
    }
}

TEST(ThreePhaseInitial, DiffusionCoupleNearestCircleMiddleColumnAndMu) {
    ThreePhaseParams p = grid_params(101, 40, 101.0, 40.0);  // mid = 50, Lx/2 = 50.5
    Initial3PParams& in = p.initial;
    in.condition = Condition3P::DiffusionCouple;
    in.interface_width = 1.0;
    in.mu_left = -1.0;
    in.mu_right = 1.0;
    // A large circle and, nearer to some of its cells, a small one; a circle reaching over column 50.
    in.beta_circles = {{20.0, 20.0, 12.0}, {30.0, 20.0, 2.0}, {50.0, 5.0, 4.0}};
    in.gamma_circles = {{80.0, 20.0, 5.0}};
    ThreePhaseFields f = zero_fields(p.grid);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(init_diffusion_couple(p, f).has_value());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // given circles are not listed

    auto etas = [&](std::size_t i, std::size_t j) {
        return std::tuple{at(f.eta_alpha, i, j), at(f.eta_beta, i, j), at(f.eta_gamma, i, j)};
    };
    EXPECT_EQ(etas(20, 20), std::tuple(0.0, 1.0, 0.0));  // inside the large circle
    // (26, 20): 6 from the large centre (inside it) but 4 from the small one, which alone counts.
    EXPECT_EQ(etas(26, 20), std::tuple(1.0, 0.0, 0.0));
    EXPECT_EQ(etas(80, 20), std::tuple(0.0, 0.0, 1.0));
    EXPECT_EQ(etas(50, 5), std::tuple(1.0, 0.0, 0.0));  // middle column: alpha whatever the circles
    EXPECT_EQ(etas(49, 5), std::tuple(0.0, 1.0, 0.0));
    // Band of a gamma circle.
    ThreePhaseParams q = p;
    q.initial.gamma_circles = {{80.0, 20.0, 4.5}};  // cell (85, 20): d = 5, r_c - w = 3.5
    ThreePhaseFields g = zero_fields(q.grid);
    ASSERT_TRUE(init_diffusion_couple(q, g).has_value());
    const double th = std::numbers::pi * (5.0 - 3.5) / 2.0;
    EXPECT_DOUBLE_EQ(at(g.eta_alpha, 85, 20), 0.5 * (1 - std::cos(th)));
    EXPECT_DOUBLE_EQ(at(g.eta_gamma, 85, 20), 0.5 * (1 + std::cos(th)));
    EXPECT_EQ(at(g.eta_beta, 85, 20), 0.0);

    // mu: the left value, the right value, and the cosine step within w of Lx / 2 (x = 50 is 0.5 away).
    EXPECT_EQ(at(f.mu, 10, 3), -1.0);
    EXPECT_EQ(at(f.mu, 90, 3), 1.0);
    EXPECT_DOUBLE_EQ(at(f.mu, 50, 3), -1.0 + 0.5 * 2.0 * (1 - std::cos(std::numbers::pi * 0.5 / 2.0)));
    // With a narrow interface column 50 lies outside the step and takes the mean.
    ThreePhaseParams narrow = p;
    narrow.initial.interface_width = 0.25;
    ThreePhaseFields n = zero_fields(narrow.grid);
    ASSERT_TRUE(init_diffusion_couple(narrow, n).has_value());
    EXPECT_EQ(at(n.mu, 50, 3), 0.0);

    // A given circle whose centre is not a number is never the nearest; the others still count.
    ThreePhaseParams nan_centre = p;
    nan_centre.initial.beta_circles.insert(nan_centre.initial.beta_circles.begin(), PhaseCircle{std::nan(""), 5.0, 30.0});
    ThreePhaseFields h = zero_fields(nan_centre.grid);
    ASSERT_TRUE(init_diffusion_couple(nan_centre, h).has_value());
    EXPECT_EQ(h.eta_beta.data, f.eta_beta.data);
    EXPECT_EQ(h.eta_alpha.data, f.eta_alpha.data);

    // Grand potentials with each phase's own constants, concentration from the weights.
    for (std::size_t k = 0; k < f.mu.len(); ++k) {
        const double mu = f.mu.data[k];
        ASSERT_EQ(f.omega_gamma.data[k], grand_potential(mu, p.phase_gamma, p.Va));
        const double c = f.h_alpha.data[k] * phase_concentration(mu, p.phase_alpha, p.Va) +
                         f.h_beta.data[k] * phase_concentration(mu, p.phase_beta, p.Va) +
                         f.h_gamma.data[k] * phase_concentration(mu, p.phase_gamma, p.Va);
        ASSERT_EQ(f.concentration.data[k], c);
    }
}

TEST(ThreePhaseInitial, GeneratedCirclesAreListedAndReproducible) {
    ThreePhaseParams p = grid_params(100, 60, 100.0, 60.0);
    p.initial.condition = Condition3P::DiffusionCouple;
    p.initial.particle_radius = 5.0;  // margin 7: beta x in [7, 43), gamma x in [57, 93), y in [7, 53)
    ThreePhaseFields f = zero_fields(p.grid);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(init_diffusion_couple(p, f).has_value());
    const std::string text = testing::internal::GetCapturedStdout();

    const auto beta = generate_random_circles(1, 5.0, 7.0, 43.0, 7.0, 53.0, 42);
    const auto gamma = generate_random_circles(1, 5.0, 57.0, 93.0, 7.0, 53.0, 42 + 0x9E3779B97F4A7C15ull);
    ASSERT_EQ(beta.size(), 1u);
    ASSERT_EQ(gamma.size(), 1u);
    auto line = [](const char* phase, const PhaseCircle& c) {
        return std::string("  ") + phase + "[0]: center=(" + core::format_shortest(c.center_x) + ", " +
               core::format_shortest(c.center_y) + "), radius=5\n";
    };
    EXPECT_EQ(text, "Generated 1 beta circles:\n" + line("beta", beta[0]) + "Generated 1 gamma circles:\n" +
                        line("gamma", gamma[0]));
    // The cell nearest the generated beta centre lies inside it.
    const auto ci = static_cast<std::size_t>(std::lround(beta[0].center_x));
    const auto cj = static_cast<std::size_t>(std::lround(beta[0].center_y));
    EXPECT_EQ(at(f.eta_beta, ci, cj), 1.0);

    // n_beta = 0 with no list: no beta circle, no text, the left half is alpha.
    p.initial.n_beta = 0;
    ThreePhaseFields g = zero_fields(p.grid);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(init_diffusion_couple(p, g).has_value());
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Generated 1 gamma circles:\n", 0), 0u);
    for (std::size_t j = 0; j < 60; ++j) {
        for (std::size_t i = 0; i < 50; ++i) ASSERT_EQ(at(g.eta_alpha, i, j), 1.0);
    }
}

TEST(ThreePhaseInitial, RandomCirclePlacement) {
    const auto a = generate_random_circles(6, 2.0, 10.0, 30.0, 5.0, 25.0, 7);
    EXPECT_EQ(a, generate_random_circles(6, 2.0, 10.0, 30.0, 5.0, 25.0, 7));
    EXPECT_NE(a, generate_random_circles(6, 2.0, 10.0, 30.0, 5.0, 25.0, 8));
    ASSERT_EQ(a.size(), 6u);
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].radius, 2.0);
        EXPECT_TRUE(a[i].center_x >= 10.0 && a[i].center_x < 30.0);
        EXPECT_TRUE(a[i].center_y >= 5.0 && a[i].center_y < 25.0);
        for (std::size_t k = 0; k < i; ++k) {
            EXPECT_GE(std::hypot(a[i].center_x - a[k].center_x, a[i].center_y - a[k].center_y), 5.0);
        }
    }
    // A box that holds only a few centres 2.5 radii apart: fewer circles, the first always placed.
    const auto crowded = generate_random_circles(10, 4.0, 0.0, 12.0, 0.0, 12.0, 3);
    EXPECT_GE(crowded.size(), 1u);
    EXPECT_LT(crowded.size(), 10u);
    EXPECT_EQ(generate_random_circles(1, 100.0, 0.0, 1.0, 0.0, 1.0, 3).size(), 1u);
    EXPECT_TRUE(generate_random_circles(0, 1.0, 0.0, 1.0, 0.0, 1.0, 3).empty());
}

// The placement judges a draw against the centres near it only; it places what the rule "at least 2.5
// radii from every accepted centre" places, draw for draw: boxes crowded to the full, off the origin,
// with radii that are not round.
TEST(ThreePhaseInitial, RandomPlacementMatchesTheRuleAgainstEveryCentre) {
    auto plain = [](std::uint64_t count, double r, double x0, double x1, double y0, double y1, std::uint64_t seed) {
        core::SeededRng rng = core::SeededRng::from_seed_u64(seed);
        std::vector<PhaseCircle> out;
        for (std::uint64_t n = 0; n < count; ++n) {
            for (int attempt = 0; attempt < 1000; ++attempt) {
                double x = x0 + (x1 - x0) * rng.next_f64();
                if (!(x < x1)) x = std::nextafter(x1, x0);
                double y = y0 + (y1 - y0) * rng.next_f64();
                if (!(y < y1)) y = std::nextafter(y1, y0);
                const bool clear = std::ranges::all_of(out, [&](const PhaseCircle& c) {
                    return !(std::sqrt((x - c.center_x) * (x - c.center_x) + (y - c.center_y) * (y - c.center_y)) < 2.5 * r);
                });
                if (clear) {
                    out.push_back({x, y, r});
                    break;
                }
            }
        }
        return out;
    };
    const struct {
        std::uint64_t count;
        double r, x0, x1, y0, y1;
        std::uint64_t seed;
    } cases[] = {{400, 1.0, 0.0, 40.0, 0.0, 30.0, 1}, {300, 0.7317, -25.5, 3.25, 1e3, 1e3 + 17.0, 99},
                 {60, 7.0, 9.0, 55.0, 9.0, 55.0, 42}, {400, 1e-3, 0.0, 0.05, 0.0, 0.05, 5}};
    for (const auto& c : cases) {
        const auto placed = generate_random_circles(c.count, c.r, c.x0, c.x1, c.y0, c.y1, c.seed);
        EXPECT_EQ(placed, plain(c.count, c.r, c.x0, c.x1, c.y0, c.y1, c.seed)) << c.count << " " << c.r;
        EXPECT_LT(placed.size(), c.count);
    }
}

// A count that cannot be placed is warned, naming the key, the count asked for and the count placed; the
// set-up goes on with those placed.
TEST(ThreePhaseInitial, ACountThatCannotBePlacedIsWarned) {
    ThreePhaseParams p = grid_params(128, 64, 128.0, 64.0);
    p.initial.condition = Condition3P::DiffusionCouple;
    p.initial.particle_radius = 7.0;
    p.initial.n_beta = 40;
    p.initial.n_gamma = 3;
    ThreePhaseFields f = zero_fields(p.grid);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(init_diffusion_couple(p, f).has_value());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string both = out + err;
    const std::size_t at = both.find("initial.n_beta = 40 asks for 40 beta circles, but only ");
    ASSERT_NE(at, std::string::npos) << both;
    const std::string placed = both.substr(at + 55, both.find(' ', at + 55) - (at + 55));
    EXPECT_NE(both.find("Generated " + placed + " beta circles:"), std::string::npos) << both;
    EXPECT_LT(std::stoi(placed), 40);
    EXPECT_EQ(both.find("n_gamma"), std::string::npos) << both;
}

// A placement one circle short is warned as well: in a box that holds a few circles, the first count
// whose last circle finds no room names that count and one fewer placed; the count below it, all placed,
// is not warned.
TEST(ThreePhaseInitial, APlacementOneCircleShortIsWarned) {
    ThreePhaseParams p = grid_params(128, 64, 128.0, 64.0);
    p.initial.condition = Condition3P::DiffusionCouple;
    p.initial.particle_radius = 7.0;
    p.initial.n_gamma = 1;
    // The beta range of this grid: x and y in [9, 55).
    std::uint64_t short_count = 1;
    while (generate_random_circles(short_count, 7.0, 9.0, 55.0, 9.0, 55.0, p.initial.seed).size() == short_count) {
        ++short_count;
        ASSERT_LT(short_count, 40u);
    }
    ASSERT_EQ(generate_random_circles(short_count, 7.0, 9.0, 55.0, 9.0, 55.0, p.initial.seed).size(), short_count - 1);
    for (const std::uint64_t asked : {short_count - 1, short_count}) {
        SCOPED_TRACE(asked);
        p.initial.n_beta = asked;
        ThreePhaseFields f = zero_fields(p.grid);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ASSERT_TRUE(init_diffusion_couple(p, f).has_value());
        const std::string both = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        const std::string warning = "initial.n_beta = " + std::to_string(asked) + " asks for " + std::to_string(asked) +
                                    " beta circles, but only " + std::to_string(short_count - 1) + " were placed";
        EXPECT_EQ(both.find(warning) != std::string::npos, asked == short_count) << both;
        EXPECT_NE(both.find("Generated " + std::to_string(short_count - 1) + " beta circles:"), std::string::npos) << both;
    }
}

TEST(ThreePhaseInitial, EmptyPlacementRangeIsRefusedBeforeAnythingIsPrinted) {
    ThreePhaseParams p = grid_params(40, 40, 40.0, 40.0);  // margin 12 > Lx/2 - 12: no room for beta
    p.initial.condition = Condition3P::DiffusionCouple;
    ThreePhaseFields f = zero_fields(p.grid);
    testing::internal::CaptureStdout();
    auto r = init_diffusion_couple(p, f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "Cannot place beta circles: the range x in [12, 8), y in [12, 28) is empty or not finite "
              "(particle_radius and interface_width leave no room); use initial.particle_radius <= 7.999");

    // Given circles need no room, and a count of 0 asks for none.
    p.initial.beta_circles = {{5.0, 5.0, 2.0}};
    p.initial.n_gamma = 0;
    ThreePhaseFields g = zero_fields(p.grid);
    EXPECT_TRUE(init_diffusion_couple(p, g).has_value());
}

// The refusal of a placement without room names the particle_radius and the interface_width that make
// room (each alone, where one does), and each of them places the circles; where neither alone does, it
// names none.
TEST(ThreePhaseInitial, EmptyPlacementRangeAdvisesValuesThatPlace) {
    struct Case {
        double Lx, Ly, radius, width;
        const char* advice;  // the text after "leave no room)"
    };
    for (const Case& c : {Case{128.0, 64.0, 700.0, 2.0, "; use initial.particle_radius <= 29.99"},
                          Case{128.0, 64.0, 7.0, 200.0, "; use initial.interface_width <= 24.99"},
                          Case{128.0, 64.0, 20.0, 20.0,
                               "; use initial.particle_radius <= 11.99 or initial.interface_width <= 11.99"},
                          Case{400.0, 20.0, 9.0, 2.0,
                               "; use initial.particle_radius <= 7.999 or initial.interface_width <= 0.9999"},
                          Case{128.0, 64.0, 1e300, 2.0, "; use initial.particle_radius <= 29.99"},
                          Case{128.0, 64.0, 700.0, 200.0, ""}}) {
        SCOPED_TRACE(std::to_string(c.radius) + " " + std::to_string(c.width));
        ThreePhaseParams p = grid_params(32, 16, c.Lx, c.Ly);
        p.initial.condition = Condition3P::DiffusionCouple;
        p.initial.particle_radius = c.radius;
        p.initial.interface_width = c.width;
        ThreePhaseFields f = zero_fields(p.grid);
        auto r = init_diffusion_couple(p, f);
        ASSERT_FALSE(r.has_value());
        const std::string room = "leave no room)";
        ASSERT_NE(r.error().find(room), std::string::npos) << r.error();
        EXPECT_EQ(r.error().substr(r.error().find(room) + room.size()), c.advice);
        for (const char* key : {"initial.particle_radius <= ", "initial.interface_width <= "}) {
            const auto at = r.error().find(key);
            if (at == std::string::npos) continue;
            ThreePhaseParams q = p;
            (key[8] == 'p' ? q.initial.particle_radius : q.initial.interface_width) =
                std::strtod(r.error().c_str() + at + std::string(key).size(), nullptr);
            ThreePhaseFields g = zero_fields(q.grid);
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            const auto placed = init_diffusion_couple(q, g);
            testing::internal::GetCapturedStdout();
            testing::internal::GetCapturedStderr();
            EXPECT_TRUE(placed.has_value()) << key << placed.error();
        }
    }
}

// Large grids are set up on the worker pool: every field comes out bit for bit the same with 1 and 8
// workers, for both set-ups.
TEST(ThreePhaseInitial, LargeGridsDoNotDependOnTheWorkers) {
    ThreePhaseParams p = grid_params(301, 240, 301.0, 240.0);
    p.initial.radius = 60.0;
    p.initial.center_x = 150.0;
    p.initial.center_y = 120.0;
    p.initial.mu_initial = 0.2;
    p.initial.beta_circles = {{40.0, 60.0, 20.0}, {100.0, 170.0, 25.0}};
    p.initial.gamma_circles = {{220.0, 80.0, 30.0}, {260.0, 190.0, 15.0}};
    p.initial.mu_left = 0.3;
    p.initial.mu_right = -0.2;
    for (Condition3P condition : {Condition3P::Allotriomorph, Condition3P::DiffusionCouple}) {
        p.initial.condition = condition;
        auto make = [&](std::size_t workers) {
            core::ScopedWorkerCount count(workers);
            ThreePhaseFields f = zero_fields(p.grid);
            if (condition == Condition3P::Allotriomorph) {
                init_allotriomorph(p, f);
            } else {
                EXPECT_TRUE(init_diffusion_couple(p, f).has_value());
            }
            return f;
        };
        const ThreePhaseFields one = make(1), many = make(8);
        for (auto m : {&ThreePhaseFields::eta_alpha, &ThreePhaseFields::eta_beta, &ThreePhaseFields::eta_gamma,
                       &ThreePhaseFields::mu, &ThreePhaseFields::concentration, &ThreePhaseFields::h_alpha,
                       &ThreePhaseFields::h_beta, &ThreePhaseFields::h_gamma, &ThreePhaseFields::omega_alpha,
                       &ThreePhaseFields::omega_beta, &ThreePhaseFields::omega_gamma}) {
            EXPECT_EQ((one.*m).data, (many.*m).data) << display_name(condition);
        }
    }
}

}  // namespace
}  // namespace tessalume::three_phase
