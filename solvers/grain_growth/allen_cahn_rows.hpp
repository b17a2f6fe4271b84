// The explicit multi-well Allen-Cahn step of a polycrystal as both grain-growth solvers take it, one
// x-row at a time: the Laplacian and the square of every order parameter on the row, then, field by
// field, the sum of the squares of the other fields that the interaction term needs, and the update of
// one value. Each solver strings these stages together with its own gradient coefficient and its own
// treatment of the new values; this header also holds the time-step check that guards them.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/coefficient_rules.hpp"
#include "core/core_error.hpp"
#include "core/laplacian_rows.hpp"
#include "core/number_text.hpp"
#include "core/rows.hpp"
#include "core/step_limits.hpp"

namespace tessalume::grain_growth {

// The explicit step's stability limits. The step keeps every order parameter within [0, 1] (clamped, or
// snapped to its ends), so a time step beyond them leaves no trace of divergence in the fields: these
// limits at load are the run's guard. A local gradient coefficient (anisotropic boundaries) never
// exceeds kappa, so kappa sets the limit.
template <class Params>
std::optional<core::CoreError> check_step_limits(const Params& p, const char* target) {
    const auto limits = core::allen_cahn_limits(
        p.mobility, p.kappa, p.omega, p.gamma, "L*kappa",
        {core::axis_spacing(p.grid.nx, p.grid.dx), core::axis_spacing(p.grid.ny, p.grid.dy),
         core::axis_spacing(p.grid.nz, p.grid.dz)});
    return core::check_time_step(p.time.dt, limits, target);
}

// The first of the values the step computes with that leaves its domain (core::domain_rules), in the
// order of the keys: the spacings positive, the coefficients non-negative, every value finite.
template <class Params>
std::optional<std::string> model_value_refusal(const Params& p) {
    using core::Domain;
    return core::domain_rules({
        {"time.dt", p.time.dt, Domain::Finite},
        {"kappa", p.kappa, Domain::NonNegative},
        {"omega", p.omega, Domain::NonNegative},
        {"mobility", p.mobility, Domain::NonNegative},
        {"grid.dx", p.grid.dx, Domain::Positive},
        {"grid.dy", p.grid.dy, Domain::Positive},
        {"grid.dz", p.grid.dz, Domain::Positive},
        // The coupling that makes a grain boundary cost energy: at zero or below two grains overlap at no
        // cost, and the boundaries the model is about do not form.
        {"gamma", p.gamma, Domain::Positive},
    });
}

// The same for the grains the run starts from: a positive radius, a non-negative noise.
template <class Start>
std::optional<std::string> start_value_refusal(const Start& start) {
    using core::Domain;
    return core::domain_rules({
        {"initial_condition.grain_radius", start.grain_radius, Domain::Positive},
        {"initial_condition.noise_amplitude", start.noise_amplitude, Domain::NonNegative},
    });
}

// At a grain's bulk state (its own order parameter 1, the others 0) the bulk energy's curvature in
// every other order parameter is omega (2 gamma - 1): at gamma <= 0.5 the other fields grow into the
// grain and the grains the run ends with depend on the time step. Such a gamma is refused at load,
// after its domain rule.
inline std::optional<std::string> gamma_refusal(double gamma) {
    return core::interaction_rule({"gamma", gamma, core::Holder::Grain, "bulk energy", "omega*(2*gamma - 1)"});
}

// The share of the grid spacing below which the boundaries' profile length sqrt(kappa / (2 omega)) is
// refused. Below it the grid does not carry the profile: boundaries lock to the grid points, and where
// they lie depends on dt. At the advised step and at 0.99 of the limit, the mean change of kappa_local
// against a fifth of the advised step is 0.7 % of kappa at 1 spacing, 2 % at 0.7, 3.1-4.4 % from 0.5
// down to 0.42, and 4.6-8.4 % from 0.40 down, with kappa lowered and with omega raised alike; the grain
// ids agree throughout.
inline constexpr double kResolvedProfile = 0.42;

// The refusal of boundaries narrower than kResolvedProfile of the coarser spacing of the axes with two
// points or more, naming kappa, omega and the spacing.
template <class Params>
std::optional<std::string> profile_refusal(const Params& p) {
    return core::profile_rule(
        {"kappa", p.kappa, "omega", p.omega, "boundary", "boundaries", kResolvedProfile}, core::coarser_spacing(p.grid));
}

// Above gamma = 1.5 the coupling narrows the boundaries further: where another grain is whole, an order
// parameter's bulk curvature is omega (2 gamma - 1), more than the 2 omega of profile_refusal, and its
// tail into that grain falls off over sqrt(kappa / (omega (2 gamma - 1))). Below kResolvedProfile of the
// spacing that tail too locks to the grid: against a fifth of the advised step (the grain_growth example
// over t = 40), the largest change of the fields at a point, taken largest first, is 1.1 % at gamma = 1.5
// and 1.0 % at 3, both shrinking with dt; at 6 (tail 0.43 of the spacing) 0.8 % at the advice and at half
// of it alike, at 15 (0.26) 4 % and at 150 (0.08) 30-40 %, whatever the step. The refusal names gamma and
// the largest value whose tail is long enough; at gamma <= 1.5 profile_refusal has the same length.
template <class Params>
std::optional<std::string> coupling_profile_refusal(const Params& p) {
    if (!(p.gamma > 1.5)) return std::nullopt;
    const double spacing = core::coarser_spacing(p.grid);
    const double least = kResolvedProfile * spacing;
    auto tail = [&](double gamma) { return std::sqrt(p.kappa / (p.omega * (2.0 * gamma - 1.0))); };
    if (!(spacing > 0.0) || !(tail(p.gamma) < least)) return std::nullopt;
    // The exact bound is gamma = (kappa / (omega least^2) + 1) / 2.
    const std::string most = core::holding_bound((p.kappa / (p.omega * (least * least)) + 1.0) / 2.0, core::Holds::Below,
                                                 [&](double gamma) { return !(tail(gamma) < least); });
    return "gamma = " + core::format_readable(p.gamma) + " narrows the boundaries to a profile length "
           "sqrt(kappa/(omega*(2*gamma - 1))) = " + core::format_readable(tail(p.gamma)) + " (kappa = " +
           core::format_readable(p.kappa) + ", omega = " + core::format_readable(p.omega) + "), under " +
           core::format_readable(kResolvedProfile) + " of the grid spacing " + core::format_readable(spacing) +
           ": boundaries this narrow lock to the grid and move with dt; lower gamma to at most " + most +
           ", or refine the grid";
}

// The refusals of boundaries the model or the grid cannot carry, after the values' domains: gamma_refusal,
// profile_refusal, coupling_profile_refusal, the first that applies.
template <class Params>
std::optional<std::string> boundary_refusal(const Params& p) {
    if (auto bad = gamma_refusal(p.gamma)) return bad;
    if (auto bad = profile_refusal(p)) return bad;
    return coupling_profile_refusal(p);
}

// The row buffers of one row of `fields` order parameters, nx points each: every field's Laplacian and
// square, the sum of the other fields' squares and its running prefix, and `extra_values` more for the
// caller. They lie in the running thread's scratch, each on its own cache lines; a row takes them once.
class OrderParameterRows {
public:
    OrderParameterRows(std::size_t fields, std::size_t nx, std::size_t extra_values)
        : fields_(fields), nx_(nx), stride_(core::padded(nx)),
          room_(core::thread_scratch((2 * fields + 2) * stride_ + extra_values)), present_(present_list()) {
        present_.clear();
    }

    std::size_t fields() const { return fields_; }
    std::size_t nx() const { return nx_; }
    double* laplacian(std::size_t i) const { return room_ + i * stride_; }
    double* square(std::size_t i) const { return room_ + (fields_ + i) * stride_; }
    double* others() const { return room_ + 2 * fields_ * stride_; }
    double* prefix() const { return room_ + (2 * fields_ + 1) * stride_; }
    double* extra() const { return room_ + (2 * fields_ + 2) * stride_; }

    // The fields whose squares on the row are not all +0 (a NaN counts as present), in ascending order,
    // as laplacians_and_squares finds them.
    const std::vector<std::size_t>& present() const { return present_; }
    void mark_present(std::size_t i) const { present_.push_back(i); }

private:
    // The running thread's list, apart from thread_scratch, which a row's gradient coefficients take
    // for their own indices.
    static std::vector<std::size_t>& present_list() {
        thread_local std::vector<std::size_t> list;
        return list;
    }

    std::size_t fields_, nx_, stride_;
    double* room_;
    std::vector<std::size_t>& present_;
};

// The Laplacian and the square of every field on row `row` (= j + ny * k), and which fields are present
// on the row; fields[i] is field i's whole array. The presence is taken in the loop of the squares, with
// no branch per point, so that a row where every field is present pays next to nothing for it.
inline void laplacians_and_squares(const core::RowLaplacian& lap, std::size_t row, const double* const* fields,
                                   const OrderParameterRows& rows) {
    const core::RowLaplacian::Plan plan = lap.plan(row);
    const std::size_t nx = rows.nx();
    for (std::size_t i = 0; i < rows.fields(); ++i) {
        lap.apply(fields[i], plan, rows.laplacian(i));
        const double* e = fields[i] + row * nx;
        double* sq = rows.square(i);
        // A square is +0 or has bits set (a NaN too): the OR of the bits is 0 only on a row of +0.
        std::uint64_t bits = 0;
        for (std::size_t x = 0; x < nx; ++x) {
            const double s = e[x] * e[x];
            sq[x] = s;
            bits |= std::bit_cast<std::uint64_t>(s);
        }
        if (bits != 0) rows.mark_present(i);
    }
}

// update(i, others) for every field i in ascending order, where others[x] is the sum of the squares of
// all fields but i at point x, added in increasing field index: the fields below i come as a running
// prefix that all later fields share, those above i are added one by one. A field whose squares are 0 on
// the whole row adds nothing to any sum (adding +0 to a sum of squares leaves it as it is), so only the
// fields present on the row (rows.present()) are added: a grain covers few rows, and a row sees few grains.
template <class Update>
void with_squares_of_others(const OrderParameterRows& rows, Update&& update) {
    const std::size_t n = rows.fields(), nx = rows.nx();
    double* prefix = rows.prefix();
    double* others = rows.others();
    const std::vector<std::size_t>& present = rows.present();
    std::fill_n(prefix, nx, 0.0);
    std::size_t next = 0;  // the first present field above i
    for (std::size_t i = 0; i < n; ++i) {
        while (next < present.size() && present[next] <= i) ++next;
        std::copy_n(prefix, nx, others);
        for (std::size_t p = next; p < present.size(); ++p) {
            const double* sq = rows.square(present[p]);
            for (std::size_t x = 0; x < nx; ++x) others[x] += sq[x];
        }
        update(i, static_cast<const double*>(others));
        if (next == 0 || present[next - 1] != i) continue;
        const double* own = rows.square(i);
        for (std::size_t x = 0; x < nx; ++x) prefix[x] += own[x];
    }
}

// The constant coefficients of the update: time step, mobility L, bulk weight m and 2 gamma.
struct AllenCahnTerms {
    double dt = 0.0, mobility = 0.0, omega = 0.0, two_gamma = 0.0;
};

// One value after an explicit step, before any clamping:
// eta + dt L (kappa lap - m (eta^3 - eta + 2 gamma eta others)).
inline double explicit_update(const AllenCahnTerms& t, double eta, double kappa, double lap, double others) {
    const double bulk = (eta * eta) * eta - eta;
    const double driving = (t.two_gamma * eta) * others + bulk;
    const double rate = kappa * lap - t.omega * driving;
    return (rate * t.mobility) * t.dt + eta;
}

}  // namespace tessalume::grain_growth
