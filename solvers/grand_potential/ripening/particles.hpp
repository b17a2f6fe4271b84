// Particle placement of the ripening solver and the initial fields built from the particles.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/field.hpp"
#include "solvers/grand_potential/ripening/params.hpp"

namespace tessalume::gp_ripening {

// The SplitMix64 generator; all arithmetic wraps.
class SplitMix64 {
public:
    // The state becomes seed * 0x2545F4914F6CDD1D + 1 (seed 0 is an ordinary seed).
    explicit SplitMix64(std::uint64_t seed) : state_(seed * 0x2545F4914F6CDD1Dull + 1) {}
    std::uint64_t next_u64() {
        state_ += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The top 53 bits as a double in [0, 1).
    double next_f64() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

private:
    std::uint64_t state_;
};

struct Particle {
    double x = 0.0, y = 0.0, radius = 0.0;
};

// Exactly n_particles particles in placement order (Grid: a regular arrangement; Random: rejection
// of overlapping candidates), or the text of an exhausted Random placement.
std::expected<std::vector<Particle>, std::string> place_particles(const RipeningParams& p);

// The fields of a load: order parameters with a cosine band around the nearest particle, mu_initial
// everywhere, and zero concentration.
struct InitialFields {
    core::Field3D eta_matrix, eta_precipitate, mu, concentration;
};
InitialFields build_initial_fields(const RipeningParams& p, const std::vector<Particle>& particles);

}  // namespace tessalume::gp_ripening
