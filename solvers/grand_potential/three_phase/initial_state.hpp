// Fields of the three-phase model and the two initial set-ups: a grain-boundary allotriomorph and a
// diffusion couple with given or randomly placed particles.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/field.hpp"
#include "solvers/grand_potential/three_phase/params.hpp"

namespace tessalume::three_phase {

// Every field of the model, each nx * ny values with x varying fastest (nz = 1, dz = 1).
struct ThreePhaseFields {
    core::Field3D eta_alpha, eta_beta, eta_gamma;  // order parameters
    core::Field3D mu;                              // chemical potential
    core::Field3D concentration;
    core::Field3D h_alpha, h_beta, h_gamma;              // interpolation weights
    core::Field3D omega_alpha, omega_beta, omega_gamma;  // grand potentials per cell
};

// Scratch arrays of the time step; all zero after configuration.
struct ThreePhaseWork {
    core::Field3D driving_alpha, driving_beta, driving_gamma;
    core::Field3D lap_alpha, lap_beta, lap_gamma;
    core::Field3D rate_alpha, rate_beta, rate_gamma;
};

// A field of the configured grid, all zeros: dx = Lx / nx, dy = Ly / ny. The grid must have been
// validated.
core::Field3D zero_field(const Grid3PParams& grid);

ThreePhaseFields zero_fields(const Grid3PParams& grid);
ThreePhaseWork zero_work(const Grid3PParams& grid);

// Up to `count` circles of `radius` with centres drawn uniformly from [x_min, x_max) x [y_min, y_max)
// by a generator seeded with `seed`; a centre closer than 2.5 radii to an accepted one is drawn again,
// at most 1000 times per circle, after which that circle is left out. The first draw is always taken.
// The ranges must be finite and non-empty.
std::vector<PhaseCircle> generate_random_circles(std::uint64_t count, double radius, double x_min, double x_max,
                                                 double y_min, double y_max, std::uint64_t seed);

// Grand potential of a phase at chemical potential mu: -0.5 mu^2 / (k Va^2) - (mu / Va) c_min.
inline double grand_potential(double mu, const PhaseParams& phase, double Va) {
    return -0.5 * mu * mu / (phase.k * (Va * Va)) - (mu / Va) * phase.c_min;
}
// Concentration of a phase at chemical potential mu: mu / (Va k) + c_min.
inline double phase_concentration(double mu, const PhaseParams& phase, double Va) {
    return mu / (Va * phase.k) + phase.c_min;
}

// h_p = eta_p^2 / S with S the sum of the three squares; all 0 where S < 1e-10.
void compute_weights(ThreePhaseFields& f);

// The start's potential (initial.mu_initial, or mu_left and mu_right across the couple) written into
// `f` with each phase's grand potential and the concentration, over order parameters and weights that
// are set: the fields of another potential, c_min or Va over the same phases. It prints nothing.
void set_start_potentials(const ThreePhaseParams& p, ThreePhaseFields& f);

// An alpha disc of initial.radius at (center_x, center_y) on the horizontal boundary y = Ly / 2
// between a beta grain above and a gamma grain below, every edge a cosine blend of half-width 2.
void init_allotriomorph(const ThreePhaseParams& p, ThreePhaseFields& f);

// Beta particles in the left half and gamma particles in the right half of an alpha matrix, mu
// stepping from mu_left to mu_right across x = Lx / 2. Circles are placed at random (and listed on
// standard output) when a list is empty and its count is positive; that fails when the placement
// range is empty or not finite. Nothing is printed unless both ranges needed are usable.
std::expected<void, std::string> init_diffusion_couple(const ThreePhaseParams& p, ThreePhaseFields& f);

}  // namespace tessalume::three_phase
