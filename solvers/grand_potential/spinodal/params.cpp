#include "solvers/grand_potential/spinodal/params.hpp"


#include <cmath>
#include <utility>

#include "core/coefficient_rules.hpp"
#include "core/number_text.hpp"
#include "core/step_limits.hpp"
#include "solvers/grand_potential/common/gp_run_support.hpp"

namespace tessalume::spinodal {

// ---------------------------------------------------------------------------------------------------------
// File records

const core::Record<SpinodalGridParams>& SpinodalGridParams::toml_record() {
    using G = SpinodalGridParams;
    static const auto r = core::Record<G>("GridParams")
                              .required("nx", &G::nx)
                              .required("ny", &G::ny)
                              .required("Lx", &G::Lx)
                              .defaulted("Ly", &G::Ly, 100.0);
    return r;
}

const core::Record<SpinodalOutputParams>& SpinodalOutputParams::toml_record() {
    using O = SpinodalOutputParams;
    static const auto r = core::Record<O>("OutputParams")
                              .defaulted("directory", &O::directory, std::string(kDefaultOutputDirectory))
                              .defaulted("prefix", &O::prefix, std::string("spinodal"))
                              .defaulted("interval", &O::interval, std::uint64_t{5000})
                              .defaulted("stats_interval", &O::stats_interval, std::uint64_t{1000})
                              .defaulted("save_vtk", &O::save_vtk, true)
                              .defaulted("save_csv", &O::save_csv, true);
    return r;
}

SpinodalOutputParams default_spinodal_output() { return SpinodalOutputParams{}; }

const core::Record<SpinodalParams>& SpinodalParams::toml_record() {
    using P = SpinodalParams;
    static const auto r = core::Record<P>("SpinodalParams")
                              .required("grid", &P::grid)
                              .required("time", &P::time)
                              .defaulted("output", &P::output, default_spinodal_output())
                              .defaulted("kappa", &P::kappa, 1.0)
                              .defaulted("m", &P::m, 1.5)
                              .defaulted("eps", &P::eps, 1.0)
                              .defaulted("mobility", &P::mobility, 1.0)
                              .defaulted("diffusivity", &P::diffusivity, 1.0)
                              .defaulted("c_alpha", &P::c_alpha, 0.2)
                              .defaulted("c_beta", &P::c_beta, 0.8)
                              .defaulted("noise_factor", &P::noise_factor, 0.02)
                              .defaulted("c_spinodal", &P::c_spinodal, std::nullopt)
                              .defaulted("num_threads", &P::num_threads, std::uint64_t{8});
    return r;
}

core::ReadResult<SpinodalParams> visit_spinodal_params_map(const toml::table& t) {
    return SpinodalParams::toml_record().read_table(t);
}
core::ReadResult<SpinodalGridParams> visit_spinodal_grid_params_map(const toml::table& t) {
    return SpinodalGridParams::toml_record().read_table(t);
}
core::ReadResult<SpinodalGridParams> visit_spinodal_grid_params_seq(const toml::array& a) {
    return SpinodalGridParams::toml_record().read_array(a);
}
core::ReadResult<SpinodalOutputParams> visit_spinodal_output_params_map(const toml::table& t) {
    return SpinodalOutputParams::toml_record().read_table(t);
}
core::ReadResult<SpinodalOutputParams> visit_spinodal_output_params_seq(const toml::array& a) {
    return SpinodalOutputParams::toml_record().read_array(a);
}
core::ReadResult<SpinodalGridParams> deserialize_spinodal_grid_params(const toml::node& n) {
    return SpinodalGridParams::toml_record().read(n);
}
core::ReadResult<TimeParams> deserialize_spinodal_time_params(const toml::node& n) {
    return TimeParams::toml_record().read(n);
}
core::ReadResult<SpinodalOutputParams> deserialize_spinodal_output_params(const toml::node& n) {
    return SpinodalOutputParams::toml_record().read(n);
}

// ---------------------------------------------------------------------------------------------------------
// Validation

namespace {

// The least profile length sqrt(kappa/(2*m)) of eta's interfaces, in spacings of the coarser axis, at
// which the grid carries the profile: below it the interfaces lock to the grid points and the pattern
// the step leaves is another, whatever dt. Over a 32 x 32 run of the example's other keys to t = 50 from
// three seeds, at the advised step against a fifth of it, the concentration lies 0.09-0.23 % of its
// range off on average (the largest cell 1.2-7 %) at the example's 0.577 spacings and 0.16-0.45 % (4-24 %)
// at 0.5, kappa lowered or m raised; at 0.4 one seed lies 4.5 % off (a cell 75 %), at 0.3 and below the
// largest cell 57-99 % off with every seed. The grain spinodal's composition profile holds at the same
// share.
constexpr double kResolvedProfile = 0.5;

std::optional<std::string> profile_refusal(const SpinodalParams& p) {
    return core::profile_rule({"kappa", p.kappa, "m", p.m, "phase", "interfaces", kResolvedProfile},
                              core::coarser_spacing(p.grid));
}

}  // namespace

std::expected<void, std::string> SpinodalParams::validate() const {
    using core::Domain;
    auto refuse = [](std::string text) { return std::unexpected(std::move(text)); };
    if (grid.nx == 0 || grid.ny == 0) return refuse("Grid dimensions must be positive");
    if (!(time.dt > 0.0) && !std::isnan(time.dt)) {
        return refuse("Time step must be positive, got " + core::format_readable(time.dt));
    }
    // Every value the model computes with. The well height m is positive (eta keeps its two wells),
    // eps the inverse susceptibility, c_alpha and c_beta mole fractions; the noise's amplitude may take
    // either sign (its draws are symmetric about 0.5). c_spinodal is kept, not used.
    // Ordered comparisons first (NaN passes them): the finiteness rules below name it.
    if (auto bad = core::sign_rules({{"kappa", kappa, core::Sign::Positive},
                                     {"mobility", mobility, core::Sign::Positive},
                                     {"epsilon", eps, core::Sign::Positive}})) {
        return refuse(std::move(*bad));
    }
    if (auto bad = core::domain_rules({{"Lx", grid.Lx, Domain::Positive},
                                       {"Ly", grid.Ly, Domain::Positive},
                                       {"dt", time.dt, Domain::Positive},
                                       {"kappa", kappa, Domain::Positive},
                                       {"m", m, Domain::Positive},
                                       {"eps", eps, Domain::Positive},
                                       {"mobility", mobility, Domain::Positive},
                                       {"diffusivity", diffusivity, Domain::NonNegative},
                                       {"c_alpha", c_alpha, Domain::Fraction},
                                       {"c_beta", c_beta, Domain::Fraction},
                                       {"noise_factor", noise_factor, Domain::Finite}})) {
        return refuse(std::move(*bad));
    }
    if (auto bad = profile_refusal(*this)) return refuse(std::move(*bad));
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// The two roads

namespace {

using core::config::count_or;
using gp_support::fail;
using core::config::number_or;

// The flat keys of the entry's table, with this road's own defaults.
std::expected<SpinodalParams, std::string> read_inline(const ConfigValue& config) {
    auto head = gp_support::read_inline_grid_head(config);
    if (!head) return fail(std::move(head.error()));
    const double lx = number_or(*head->grid, "Lx", 100.0);
    auto time = gp_support::read_inline_time(*head->time);
    if (!time) return fail(std::move(time.error()));

    SpinodalParams p;
    p.grid = SpinodalGridParams{head->nx, head->ny, lx, number_or(config, "Ly", lx)};
    p.time = *time;
    p.kappa = number_or(config, "kappa", 1.0);
    p.m = number_or(config, "m", 1.5);
    p.eps = number_or(config, "eps", 1.0);
    p.mobility = number_or(config, "mobility", 1.0);
    p.diffusivity = number_or(config, "diffusivity", 1.0);
    p.c_alpha = number_or(config, "c_alpha", 0.2);
    p.c_beta = number_or(config, "c_beta", 0.8);
    p.noise_factor = number_or(config, "noise_factor", 0.02);
    p.output = default_spinodal_output();
    p.output.directory = core::config::text_or(config, "output_directory", p.output.directory);
    p.output.interval = count_or(config, "output_interval", 5000);
    p.output.stats_interval = count_or(config, "stats_interval", 1000);
    p.c_spinodal = std::nullopt;
    p.num_threads = 8;
    if (auto ok = p.validate(); !ok) return fail(ok.error());
    return p;
}

}  // namespace

std::expected<SpinodalParams, std::string> read_spinodal_config(const ConfigValue& config) {
    return core::read_config_road<SpinodalParams>(config, read_inline);
}

}  // namespace tessalume::spinodal
