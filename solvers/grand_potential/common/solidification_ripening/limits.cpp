#include "solvers/grand_potential/common/solidification_ripening/limits.hpp"

#include <algorithm>
#include <cmath>
#include <span>

namespace tessalume::gp_two_phase {

double anisotropy_gradient_factor(double sigma, double mu_param) {
    // A quadratic in a: its largest value on [-1, 1] is at an end or at its vertex.
    auto factor = [&](double a) { return (1.0 + sigma * a) * (1.0 - mu_param * a); };
    double largest = std::max(factor(-1.0), factor(1.0));
    const double curvature = -sigma * mu_param;
    if (curvature < 0.0) {
        const double vertex = (sigma - mu_param) / (2.0 * sigma * mu_param);
        if (vertex > -1.0 && vertex < 1.0) largest = std::max(largest, factor(vertex));
    }
    return largest;
}

double interface_feedback_weight(double wa, double wb) {
    // A scan of the path fine enough for an estimate.
    constexpr int kPoints = 10000;
    double largest = 0.0;
    for (int k = 1; k < kPoints; ++k) {
        const double a = static_cast<double>(k) / kPoints, b = 1.0 - a;
        const double a2 = a * a, b2 = b * b, s2 = a2 + b2;
        const double h = a2 / s2;
        const double grad2 = 4.0 * a2 * b2 / (s2 * s2 * s2);
        largest = std::fmax(largest, grad2 / (h * wa + (1.0 - h) * wb));
    }
    return largest;
}

std::optional<core::StepLimit> coupling_limit(double gradient_rate, double diffusion_rate, double coupling) {
    if (!(coupling > 0.0)) return std::nullopt;
    const double sum = gradient_rate + diffusion_rate + coupling;
    // The larger root, written so that no square of a rate near the largest double overflows.
    const double product = (2.0 * gradient_rate / sum) * (2.0 * diffusion_rate / sum);
    const double fastest = 0.5 * sum * (1.0 + std::sqrt(std::fmax(0.0, 1.0 - product)));
    return core::StepLimit{2.0 / fastest,
                           "coupling of mu and the phase fraction with the Allen-Cahn gradient term and the "
                           "diffusion of mu, mobility*feedback = " + core::format_readable(coupling),
                           false};
}

std::optional<core::ConservedMean> conserved_concentration(const ModelConstants& c, const Grid2D& g, BoundaryKind b,
                                                           std::span<const double> concentration) {
    if (c.energy_model == core::EnergyModel::Parabolic &&
        c.chi.value_or(FreeEnergy(c).susceptibility()) != 1.0 / (c.Va * c.epsilon)) {
        return std::nullopt;
    }
    return core::conserved_mean(concentration, c.c0 - c.c1,
                                core::node_weights(g.nx, g.ny, 1, b == BoundaryKind::ZeroFlux),
                                core::kExactConservedDrift);
}

core::CoreResult<> check_conserved(std::uint64_t step, std::span<const double> concentration,
                                   const std::optional<core::ConservedMean>& kept) {
    if (!kept) return {};
    if (auto bad = core::check_conserved_mean(step, "concentration", concentration, *kept)) return std::unexpected(*bad);
    return {};
}

core::CoreResult<> check_state_fields(std::uint64_t step, const std::array<NamedField, 4>& fields, std::size_t nx,
                                      std::size_t ny, const gp_support::FieldRange& keep) {
    if (auto r = check_fields(step, std::span(fields).first(2), nx, ny); !r) return r;
    if (auto bad = core::check_range(step, fields[2].name, fields[2].values, nx, ny, keep.lo, keep.hi)) {
        return std::unexpected(*bad);
    }
    return check_fields(step, std::span(fields).last(1), nx, ny);
}

}  // namespace tessalume::gp_two_phase
