#include "solvers/grand_potential/three_phase/params.hpp"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <utility>

#include "core/coefficient_rules.hpp"
#include "core/config_road.hpp"
#include "core/number_text.hpp"
#include "core/stability.hpp"
#include "core/step_limits.hpp"

namespace tessalume::three_phase {

// ---------------------------------------------------------------------------------------------------------
// TOML records

const core::Record<Grid3PParams>& Grid3PParams::toml_record() {
    static const auto r = core::Record<Grid3PParams>("Grid3PParams")
                              .required("nx", &Grid3PParams::nx)
                              .required("ny", &Grid3PParams::ny)
                              .required("Lx", &Grid3PParams::Lx)
                              .required("Ly", &Grid3PParams::Ly);
    return r;
}

Output3PParams default_three_phase_output() { return Output3PParams{}; }

const core::Record<Output3PParams>& Output3PParams::toml_record() {
    const Output3PParams d = default_three_phase_output();
    static const auto r = core::Record<Output3PParams>("Output3PParams")
                              .defaulted("directory", &Output3PParams::directory, d.directory)
                              .defaulted("prefix", &Output3PParams::prefix, d.prefix)
                              .defaulted("interval", &Output3PParams::interval, d.interval)
                              .defaulted("stats_interval", &Output3PParams::stats_interval, d.stats_interval)
                              .defaulted("save_vtk", &Output3PParams::save_vtk, d.save_vtk)
                              .defaulted("save_csv", &Output3PParams::save_csv, d.save_csv)
                              .defaulted("clean_output", &Output3PParams::clean_output, d.clean_output);
    return r;
}

const core::Record<PhaseParams>& PhaseParams::toml_record() {
    static const auto r = core::Record<PhaseParams>("PhaseParams")
                              .defaulted("k", &PhaseParams::k, 10.0)
                              .defaulted("c_min", &PhaseParams::c_min, 0.1)
                              .defaulted("D", &PhaseParams::D, 1.0);
    return r;
}

const core::Record<PhaseCircle>& PhaseCircle::toml_record() {
    static const auto r = core::Record<PhaseCircle>("PhaseCircle")
                              .defaulted("center_x", &PhaseCircle::center_x, 20.0)
                              .defaulted("center_y", &PhaseCircle::center_y, 20.0)
                              .defaulted("radius", &PhaseCircle::radius, 10.0);
    return r;
}

const char* display_name(Condition3P c) {
    return c == Condition3P::DiffusionCouple ? "DiffusionCouple" : "Allotriomorph";
}

const core::Record<Initial3PParams>& Initial3PParams::toml_record() {
    using I = Initial3PParams;
    static const auto r = core::Record<I>("Initial3PParams")
                              .defaulted("condition", &I::condition, Condition3P::Allotriomorph)
                              .defaulted("interface_width", &I::interface_width, 2.0)
                              .defaulted("radius", &I::radius, 10.0)
                              .defaulted("center_x", &I::center_x, 20.0)
                              .defaulted("center_y", &I::center_y, 20.0)
                              .defaulted("c_initial", &I::c_initial, 0.15)
                              .defaulted("mu_initial", &I::mu_initial, 0.0)
                              .defaulted("beta_circles", &I::beta_circles, std::vector<PhaseCircle>{})
                              .defaulted("gamma_circles", &I::gamma_circles, std::vector<PhaseCircle>{})
                              .defaulted("mu_left", &I::mu_left, 0.0)
                              .defaulted("mu_right", &I::mu_right, 0.0)
                              .defaulted("n_beta", &I::n_beta, std::uint64_t{1})
                              .defaulted("n_gamma", &I::n_gamma, std::uint64_t{1})
                              .defaulted("particle_radius", &I::particle_radius, 10.0)
                              .defaulted("seed", &I::seed, std::uint64_t{42});
    return r;
}

const core::Record<ThreePhaseParams>& ThreePhaseParams::toml_record() {
    using P = ThreePhaseParams;
    static const auto r = core::Record<P>("ThreePhaseParams")
                              .required("grid", &P::grid)
                              .required("time", &P::time)
                              .defaulted("output", &P::output, default_three_phase_output())
                              .defaulted("kappa", &P::kappa, 1.0)
                              .defaulted("m", &P::m, 1.0)
                              .defaulted("mobility", &P::mobility, 1.0)
                              .defaulted("gamma_alpha_beta", &P::gamma_alpha_beta, 4.5)
                              .defaulted("gamma_alpha_gamma", &P::gamma_alpha_gamma, 4.5)
                              .defaulted("gamma_beta_gamma", &P::gamma_beta_gamma, 1.5)
                              .defaulted("Va", &P::Va, 1.0)
                              .defaulted("phase_alpha", &P::phase_alpha, PhaseParams::alpha_default())
                              .defaulted("phase_beta", &P::phase_beta, PhaseParams::beta_default())
                              .defaulted("phase_gamma", &P::phase_gamma, PhaseParams::gamma_default())
                              .defaulted("initial", &P::initial, Initial3PParams{});
    return r;
}

// ---------------------------------------------------------------------------------------------------------
// Validation

namespace {

using core::Domain;
using core::format_readable;

// Each circle's radius (positive) and centre (finite, inside [0, Lx] x [0, Ly]), circle by circle.
std::optional<std::string> check_circles(const std::vector<PhaseCircle>& circles, std::string_view list,
                                         double Lx, double Ly) {
    for (std::size_t i = 0; i < circles.size(); ++i) {
        const PhaseCircle& c = circles[i];
        const std::string item = std::string(list) + "[" + std::to_string(i) + "]";
        const std::string radius = item + ".radius", center_x = item + ".center_x", center_y = item + ".center_y";
        if (auto bad = core::domain_rules({{radius, c.radius, Domain::Positive},
                                           {center_x, c.center_x, Domain::Finite},
                                           {center_y, c.center_y, Domain::Finite}})) {
            return bad;
        }
        if (c.center_x < 0.0 || c.center_x > Lx) {
            return center_x + " out of bounds [0, " + format_readable(Lx) + "], got " + format_readable(c.center_x);
        }
        if (c.center_y < 0.0 || c.center_y > Ly) {
            return center_y + " out of bounds [0, " + format_readable(Ly) + "], got " + format_readable(c.center_y);
        }
    }
    return std::nullopt;
}

// A phase's curvature k (positive: its susceptibility 1 / (k Va^2) is), its concentration at mu = 0 (a
// mole fraction) and its diffusivity (zero freezes the phase's solute).
std::optional<std::string> phase_rules(const std::string& phase, const PhaseParams& p) {
    const std::string k = phase + ".k", c_min = phase + ".c_min", D = phase + ".D";
    return core::domain_rules(
        {{k, p.k, Domain::Positive}, {c_min, p.c_min, Domain::Fraction}, {D, p.D, Domain::NonNegative}});
}

// The least profile length sqrt(kappa/(2 m)) of the interfaces, in spacings of the coarser axis. Below it
// the grid does not carry the profile: interfaces lock to the grid points, and the phase a cell ends in
// depends on dt. In the example's diffusion couple, at the advised step and at 0.99 of the limit, the
// largest change of h_alpha against a fifth of the advised step is 0.5 % of its range at 0.71 spacings,
// 1.7 % at 0.59, 2.4-3.0 % from 0.58 down to 0.56 and 3.6-8.3 % from 0.55 down to 0.5 (kappa lowered
// and m raised alike); at 0.32 and 0.22 a cell by a particle takes another phase. Over every array,
// kappa 0.6962 (0.59) lies 2.4 % off, 0.75 (0.612) 6.7 %, 0.794 (0.630) 1.7 % and 0.8 (0.632) 1.5 %: at
// the default couplings the phases reach into each other over half this length (kResolvedReach below),
// and the share is the one whose advised kappa or m keeps that reach.
constexpr double kResolvedProfile = 0.631;

std::optional<std::string> profile_refusal(const ThreePhaseParams& p) {
    return core::profile_rule({"kappa", p.kappa, "m", p.m, "phase", "interfaces", kResolvedProfile}, core::coarser_spacing(p.grid));
}

// The least reach of a pair's order parameters into each other, sqrt(kappa/(m (2 gamma - 1))), in
// spacings of the coarser axis. Below it a cell where the pair meets sits between the two wells, and the
// step's own error decides which one it falls into. In the example's diffusion couple, the largest change
// of an array against a fifth of the advised step at the advised step is 0.7 % of its range at 0.354
// spacings (the example), 0.7 % at 0.333 (gamma_alpha_gamma 5), 1.1 % and 1.5 % at 0.316 (5.5; kappa
// 0.8), 2.1 % at 0.310 (5.702), 3.2 % at 0.307 (5.8), 6.7 % at 0.306 (kappa 0.75), 10.7 % at 0.302 (6),
// 2.4 % at 0.295 (kappa 0.6962), 94 % at 0.106 (45) and its whole range at 0.033 (450), where a tenth of
// the step lies as far off a fifth; gamma_alpha_beta 45 lies 93 % off. The diffusion couple's beta and
// gamma do not meet: gamma_beta_gamma 15 gives the example's answer.
constexpr double kResolvedReach = 0.315;

double pair_reach(double kappa, double m, double gamma) { return std::sqrt(kappa / (m * (2.0 * gamma - 1.0))); }

double read_back(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

}  // namespace

std::vector<std::string> reach_warnings(const ThreePhaseParams& p, PhasePairs meet) {
    struct PairKeys {
        const char* key;
        double gamma;
        const char* phases;
    };
    const std::array<PairKeys, 3> pairs{{{"gamma_alpha_beta", p.gamma_alpha_beta, "alpha and beta"},
                                         {"gamma_alpha_gamma", p.gamma_alpha_gamma, "alpha and gamma"},
                                         {"gamma_beta_gamma", p.gamma_beta_gamma, "beta and gamma"}}};
    const double spacing = core::coarser_spacing(p.grid);
    const double least = kResolvedReach * spacing;
    std::vector<std::string> told;
    for (std::size_t q = 0; q < pairs.size(); ++q) {
        const auto& [key, gamma, phases] = pairs[q];
        const double reach = pair_reach(p.kappa, p.m, gamma);
        if (!meet[q] || !(reach < least)) continue;
        const std::string finer = core::holding_bound(reach / kResolvedReach, core::Holds::Below,
                                                      [&](double h) { return !(reach < kResolvedReach * h); });
        // The coupling whose reach is the least, rounded so that it holds; none when it is not above
        // 0.5, where the pair holds no phase. A larger kappa widens the whole profile, and particles
        // narrower than that vanish at a time that moves with the step (kappa 100 times the example's),
        // so it is not named.
        const std::string gamma_text =
            core::holding_bound(0.5 * (p.kappa / (p.m * (least * least)) + 1.0), core::Holds::Below,
                                [&](double g) { return !(pair_reach(p.kappa, p.m, g) < least); });
        const double held = read_back(gamma_text);
        const std::string k(key);
        const std::string coupling = held > 0.5 && std::isfinite(held) ? k + " <= " + gamma_text + " or " : "";
        told.push_back(k + " = " + format_readable(gamma) + " with kappa = " + format_readable(p.kappa) + " and m = " +
                       format_readable(p.m) + ": " + phases + " reach into each other over sqrt(kappa/(m*(2*" + k +
                       " - 1))) = " + format_readable(reach) + ", under " + format_readable(kResolvedReach) +
                       " of the grid spacing " + format_readable(spacing) +
                       "; a cell where they meet takes one phase or the other by the step's own error, and the fields "
                       "there may lie up to their whole range off a smaller step's answer: " + coupling +
                       "a grid spacing of at most " + finer + " keeps the reach");
    }
    return told;
}

std::optional<std::string> ThreePhaseParams::validate() const {
    if (grid.nx == 0 || grid.ny == 0) return "Grid dimensions must be positive";
    if (!(time.dt > 0.0) && !std::isnan(time.dt)) return "Time step must be positive, got " + format_readable(time.dt);
    // Ordered comparisons first (NaN passes them): the finiteness rules below name it.
    if (auto bad = core::sign_rules({{"kappa", kappa, core::Sign::Positive},
                                     {"mobility", mobility, core::Sign::Positive},
                                     {"interface_width", initial.interface_width, core::Sign::Positive}})) {
        return bad;
    }
    // Every value the model and the chosen set-up compute with, in the order of the keys (c_initial is
    // read by neither set-up). The well height m and the pair couplings gamma_* are positive: the
    // multi-well term holds each phase in a well of its own only when they are. Positions and chemical
    // potentials may take any finite value.
    const Initial3PParams& in = initial;
    if (auto bad = core::domain_rules({{"Lx", grid.Lx, Domain::Positive},
                                       {"Ly", grid.Ly, Domain::Positive},
                                       {"dt", time.dt, Domain::Positive},
                                       {"kappa", kappa, Domain::Positive},
                                       {"m", m, Domain::Positive},
                                       {"mobility", mobility, Domain::Positive},
                                       {"gamma_alpha_beta", gamma_alpha_beta, Domain::Positive},
                                       {"gamma_alpha_gamma", gamma_alpha_gamma, Domain::Positive},
                                       {"gamma_beta_gamma", gamma_beta_gamma, Domain::Positive},
                                       {"Va", Va, Domain::Positive},
                                       {"interface_width", in.interface_width, Domain::Positive}})) {
        return bad;
    }
    // The multi-well term's curvature in another phase's order parameter at a phase's bulk state is
    // m (2 gamma - 1), gamma the pair's coupling: at gamma <= 0.5 both order parameters of the pair grow
    // together until the clamp at 1 holds them, and the clamp takes solute out of the model.
    for (const auto& [key, gamma] : {std::pair{"gamma_alpha_beta", gamma_alpha_beta},
                                     std::pair{"gamma_alpha_gamma", gamma_alpha_gamma},
                                     std::pair{"gamma_beta_gamma", gamma_beta_gamma}}) {
        const std::string curvature = "m*(2*" + std::string(key) + " - 1)";
        if (auto bad = core::interaction_rule({key, gamma, core::Holder::PhaseOfPair, "multi-well term", curvature})) {
            return bad;
        }
    }
    if (auto bad = profile_refusal(*this)) return bad;
    for (const auto& rule : {phase_rules("phase_alpha", phase_alpha), phase_rules("phase_beta", phase_beta),
                             phase_rules("phase_gamma", phase_gamma)}) {
        if (rule) return rule;
    }
    if (in.condition == Condition3P::DiffusionCouple) {
        if (auto bad = core::domain_rules({{"initial.mu_left", in.mu_left, Domain::Finite},
                                           {"initial.mu_right", in.mu_right, Domain::Finite},
                                           {"initial.particle_radius", in.particle_radius, Domain::Positive}})) {
            return bad;
        }
        if (auto bad = check_circles(in.beta_circles, "beta_circles", grid.Lx, grid.Ly)) return bad;
        if (auto bad = check_circles(in.gamma_circles, "gamma_circles", grid.Lx, grid.Ly)) return bad;
        // Every circle asked for (without a list) is tried at load against those placed: at most one per
        // point of the grid.
        for (const auto& [key, count] : {std::pair{"initial.n_beta", in.beta_circles.empty() ? in.n_beta : 0},
                                         std::pair{"initial.n_gamma", in.gamma_circles.empty() ? in.n_gamma : 0}}) {
            if (auto bad = core::refuse_count_beyond_grid(key, count, "circles", grid.nx, grid.ny, 1)) return bad;
        }
    } else if (auto bad = core::domain_rules({{"initial.radius", in.radius, Domain::Positive},
                                              {"initial.center_x", in.center_x, Domain::Finite},
                                              {"initial.center_y", in.center_y, Domain::Finite},
                                              {"initial.mu_initial", in.mu_initial, Domain::Finite}})) {
        return bad;
    }
    // The solver keeps 24 arrays of nx * ny doubles; sizes whose byte count cannot be represented are
    // refused here, before any array exists.
    constexpr std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(double) / 32;
    if (grid.nx > limit || grid.ny > limit / grid.nx) return "Grid dimensions are too large to be held in memory";
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------
// Reading

std::expected<ThreePhaseParams, std::string> params_from_file(const std::filesystem::path& path) {
    return core::read_config_file<ThreePhaseParams>(path);
}

namespace {

using core::config::count_at;
using core::config::size_at;
using core::config::count_or;
using core::config::number_at;
using core::config::number_or;

// An object with at least one key.
const ConfigValue* non_empty_object(const ConfigValue* v) { return core::config::non_empty_table(v) ? v : nullptr; }

}  // namespace

std::expected<ThreePhaseParams, std::string> params_from_inline(const ConfigValue& config) {
    const ConfigValue* root = non_empty_object(&config);
    const ConfigValue* grid_value = root ? core::config::value_at(root, "grid") : nullptr;
    if (!grid_value) return std::unexpected("Missing 'grid' configuration");
    const ConfigValue* time_value = core::config::value_at(root, "time");
    if (!time_value) return std::unexpected("Missing 'time' configuration");

    const ConfigValue* grid = non_empty_object(grid_value);
    const ConfigValue* time = non_empty_object(time_value);
    ThreePhaseParams p;
    const auto nx = size_at(grid, "nx");
    if (!nx) return std::unexpected("Missing 'grid.nx'");
    const auto ny = size_at(grid, "ny");
    if (!ny) return std::unexpected("Missing 'grid.ny'");
    const auto Lx = number_at(grid, "Lx");
    if (!Lx) return std::unexpected("Missing 'grid.Lx'");
    const auto Ly = number_at(grid, "Ly");
    if (!Ly) return std::unexpected("Missing 'grid.Ly'");
    const auto dt = number_at(time, "dt");
    if (!dt) return std::unexpected("Missing 'time.dt'");
    const auto num_steps = count_at(time, "num_steps");
    if (!num_steps) return std::unexpected("Missing 'time.num_steps'");
    p.grid = Grid3PParams{*nx, *ny, *Lx, *Ly};
    p.time.dt = *dt;
    p.time.num_steps = *num_steps;

    // Optional keys: absent or of another kind, the default stays.
    p.kappa = number_or(root, "kappa", 1.0);
    p.m = number_or(root, "m", 1.0);
    p.mobility = number_or(root, "mobility", 1.0);
    p.gamma_alpha_beta = number_or(root, "gamma_alpha_beta", 4.5);
    p.gamma_alpha_gamma = number_or(root, "gamma_alpha_gamma", 4.5);
    p.gamma_beta_gamma = number_or(root, "gamma_beta_gamma", 1.5);
    p.Va = number_or(root, "Va", 1.0);
    p.output = default_three_phase_output();
    p.output.interval = count_or(root, "output_interval", p.output.interval);
    p.output.directory = core::config::text_or(root, "output_directory", p.output.directory);
    if (core::config::value_at(root, "clean_output")) p.output.clean_output = core::config::flag_or(root, "clean_output", true);

    // Fixed on this road; note alpha's c_min of 0.1.
    p.phase_alpha = PhaseParams{10.0, 0.1, 1.0};
    p.phase_beta = PhaseParams::beta_default();
    p.phase_gamma = PhaseParams::gamma_default();
    p.initial = Initial3PParams{};

    if (auto bad = p.validate()) return std::unexpected(std::move(*bad));
    return p;
}

std::expected<ThreePhaseParams, std::string> read_three_phase_params(const ConfigValue& config) {
    return core::read_config_road<ThreePhaseParams>(config, params_from_inline);
}

}  // namespace tessalume::three_phase

namespace tessalume::core {

ReadResult<three_phase::Condition3P> TomlRead<three_phase::Condition3P>::read(const toml::node& n) {
    using three_phase::Condition3P;
    static const auto form = EnumForm<Condition3P>("Condition3P")
                                 .unit("allotriomorph", Condition3P::Allotriomorph)
                                 .unit("diffusion_couple", Condition3P::DiffusionCouple);
    return form.read(n);
}

}  // namespace tessalume::core
