#include "solvers/grand_potential/one_d_ternary/one_d_ternary_solver.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "core/config_road.hpp"
#include "core/initial_state_checks.hpp"
#include "core/number_text.hpp"
#include "core/numeric.hpp"
#include "core/periodic.hpp"
#include "core/rng.hpp"
#include "core/stability.hpp"
#include "core/step_limits.hpp"
#include "solvers/grand_potential/common/gp_run_support.hpp"

namespace tessalume::gp_one_d_ternary {

namespace {

// The key of the random profile's generator: the same on every load.
constexpr std::uint64_t kProfileSeed = 42;

// c_A and c_B of a point with order parameter eta and chemical potentials a and b.
std::array<double, 2> point_concentrations(const OneDTernaryParams& p, double eta, double a, double b) {
    return {species_concentration(eta, a, p.va, p.k_a_alpha, p.c_a_alpha, p.k_a_beta, p.c_a_beta),
            species_concentration(eta, b, p.va, p.k_b_alpha, p.c_b_alpha, p.k_b_beta, p.c_b_beta)};
}

// The diffusion of one chemical potential, D/chi with chi = h/(Va² k_alpha) + (1 - h)/(Va² k_beta): its
// coefficient lies between D·Va²·k of the two phases. Beyond the smaller one's limit every phase is
// unstable (refused); beyond the larger one's the phase that has it (warned).
std::array<core::StepLimit, 2> mu_diffusion_limits(const std::string& species, double d, double va, double k_alpha,
                                                   double k_beta, double h) {
    const std::string term = "diffusion of mu_" + species + ", D_" + species + "/chi_" + species + " = ";
    const double low = d * (va * va) * std::min(k_alpha, k_beta);
    const double high = d * (va * va) * std::max(k_alpha, k_beta);
    return {core::StepLimit{core::diffusion_limit(low, {h}), term + core::format_readable(low), true},
            core::StepLimit{core::diffusion_limit(high, {h}), term + core::format_readable(high), false}};
}

// omega_alpha - omega_beta at chemical potentials a and b, as the step computes the two.
double potential_gap(const OneDTernaryParams& p, double a, double b) {
    const double va2 = p.va * p.va;
    const double alpha = ((-0.5 * (a * a) / (va2 * p.k_a_alpha) - 0.5 * (b * b) / (va2 * p.k_b_alpha)) -
                          p.c_a_alpha * (a / p.va)) -
                         p.c_b_alpha * (b / p.va);
    const double beta = ((-0.5 * (a * a) / (va2 * p.k_a_beta) - 0.5 * (b * b) / (va2 * p.k_b_beta)) -
                         p.c_a_beta * (a / p.va)) -
                        p.c_b_beta * (b / p.va);
    return alpha - beta;
}

// A start whose chemical potentials are so large that the grand potentials overflow (they take mu's
// square) leaves the step nothing finite to compute with: refused, naming the keys that set it and the
// magnitude of mu that keeps mu² finite and every term below a quarter of DBL_MAX.
std::optional<core::CoreError> judge_potentials(const OneDTernaryParams& p, std::span<const core::StartKey> keys,
                                                const std::vector<double>& mu_a, const std::vector<double>& mu_b,
                                                std::vector<double>& gaps) {
    for (std::size_t i = 0; i < mu_a.size(); ++i) gaps[i] = potential_gap(p, mu_a[i], mu_b[i]);
    const core::StartExtremes found = core::start_extremes(gaps);
    std::fill(gaps.begin(), gaps.end(), 0.0);
    if (!found.non_finite) return std::nullopt;
    const double most = std::numeric_limits<double>::max();
    const double k_min = std::min({p.k_a_alpha, p.k_b_alpha, p.k_a_beta, p.k_b_beta});
    // mu's square itself, and each term 0.5·mu²/(Va²·k) with the smallest k.
    const double bound = std::sqrt(most) * std::fmin(0.999, 0.5 * (p.va * std::sqrt(k_min)));
    auto text = core::start_text(found, {"omega_alpha - omega_beta", -most, most, core::Beyond::Refuse}, keys);
    return core::CoreError::configuration(*text + "; |mu_A| and |mu_B| up to " + core::format_readable_down(bound) +
                                          " keep it finite");
}

// The largest |omega_alpha - omega_beta| over the points of a state.
double grand_potential_gap(const OneDTernaryParams& p, const std::vector<double>& mu_a, const std::vector<double>& mu_b) {
    double gap = 0.0;
    for (std::size_t i = 0; i < mu_a.size(); ++i) gap = std::fmax(gap, std::fabs(potential_gap(p, mu_a[i], mu_b[i])));
    return gap;
}

// The fastest rate at which a chemical potential moves itself through eta's change at the start. Where
// the phases' k differ, their difference of a species' concentration grows with mu by slope = (1/k_alpha -
// 1/k_beta)/Va, so mu's term jump(mu)·(de/dt)/chi changes by slope·(de/dt)/chi per unit of mu: a rate of mu
// itself, largest where eta moves fastest, at the start that lies farthest from equilibrium.
double start_self_rate(const OneDTernaryParams& p, const std::vector<double>& eta, const std::vector<double>& mu_a,
                       const std::vector<double>& mu_b) {
    const double slope_a = std::fabs(1.0 / p.k_a_alpha - 1.0 / p.k_a_beta) / p.va;
    const double slope_b = std::fabs(1.0 / p.k_b_alpha - 1.0 / p.k_b_beta) / p.va;
    if (!(slope_a > 0.0 || slope_b > 0.0) || eta.size() < 3) return 0.0;
    const double va2 = p.va * p.va;
    const double dx = p.grid.Lx / static_cast<double>(p.grid.nx);
    const double m_eff = (p.interface_energy * 6.0) / p.interface_width;
    double fastest = 0.0;
    for (std::size_t i = 0; i < eta.size(); ++i) {
        const double force = potential_gap(p, mu_a[i], mu_b[i]) * gp_one_d::interpolation_derivative(eta[i]) +
                             m_eff * gp_one_d::double_well(eta[i], p.gamma_val);
        const double rate =
            std::fabs(p.mobility * (p.kappa * gp_one_d::periodic_laplacian_lr(eta, i, dx * dx) - force));
        const double hh = gp_one_d::interpolation_h(eta[i]);
        const double chi_a = hh / (va2 * p.k_a_alpha) + (1.0 - hh) / (va2 * p.k_a_beta);
        const double chi_b = hh / (va2 * p.k_b_alpha) + (1.0 - hh) / (va2 * p.k_b_beta);
        fastest = std::fmax(fastest, std::fmax(slope_a * rate / chi_a, slope_b * rate / chi_b));
    }
    return fastest;
}

// The limits above and that of eta and both chemical potentials coupled across the interfaces: eta's
// change moves each mu by (c_alpha - c_beta)/chi of its species, with chi of the value of eta there, and
// each mu drives eta through the bulk force. The coupled limit, at which the potentials' finest mode
// stops ringing (gp_one_d::coupled_limit), lies below the sharp ones and eta's ringing limit wherever a
// potential diffuses faster at the grid's scale than eta relaxes there, or the exchange counts, and is
// named then. The phases' difference of a species' concentration, mu/Va (1/k_alpha - 1/k_beta) +
// c_alpha - c_beta, grows with mu where the phases' k differ; it is taken at its largest over mu between
// the start's extremes (`mu_a`, `mu_b`) and 0, as `gap` is the largest magnitude of omega_alpha -
// omega_beta at the start (gp_one_d::ringing_limit): the run starts farthest from equilibrium.
// `self_rate` is start_self_rate's, whose limit is named where it lies below the sharp ones.
std::optional<core::CoreError> check_step_limits(const OneDTernaryParams& p, double gap, std::array<double, 2> mu_a,
                                                 std::array<double, 2> mu_b, double self_rate) {
    const double h = core::axis_spacing(p.grid.nx, p.grid.Lx / static_cast<double>(p.grid.nx));
    const double m_eff = (p.interface_energy * 6.0) / p.interface_width;
    const auto ac = core::allen_cahn_limits(p.mobility, p.kappa, m_eff, p.gamma_val, "L*kappa", {h});
    const auto a = mu_diffusion_limits("A", p.d_a, p.va, p.k_a_alpha, p.k_a_beta, h);
    const auto b = mu_diffusion_limits("B", p.d_b, p.va, p.k_b_alpha, p.k_b_beta, h);
    std::vector<core::StepLimit> limits{ac[0], ac[1], a[0], a[1], b[0], b[1]};
    const core::StepLimit ringing = gp_one_d::ringing_limit(p, m_eff, gap, h);
    limits.push_back(ringing);
    const double va2 = p.va * p.va;
    auto largest_jump = [&p](std::array<double, 2> mu, double k_alpha, double k_beta, double c_alpha, double c_beta) {
        const double slope = (1.0 / k_alpha - 1.0 / k_beta) / p.va;
        double jump = std::fabs(c_alpha - c_beta);
        for (double m : mu) jump = std::fmax(jump, std::fabs(m * slope + (c_alpha - c_beta)));
        return jump;
    };
    const double jump_a = largest_jump(mu_a, p.k_a_alpha, p.k_a_beta, p.c_a_alpha, p.c_a_beta);
    const double jump_b = largest_jump(mu_b, p.k_b_alpha, p.k_b_beta, p.c_b_alpha, p.c_b_beta);
    const double coupled = gp_one_d::coupled_limit(p, m_eff, h, [&](double eta, double modes) {
        const double hh = gp_one_d::interpolation_h(eta);
        const double chi_a = hh / (va2 * p.k_a_alpha) + (1.0 - hh) / (va2 * p.k_a_beta);
        const double chi_b = hh / (va2 * p.k_b_alpha) + (1.0 - hh) / (va2 * p.k_b_beta);
        const double drive = p.mobility * gp_one_d::interpolation_derivative(eta) / p.va;
        const double k = drive * ((jump_a * jump_a) / chi_a + (jump_b * jump_b) / chi_b);
        // Each diffusion rate is held to that of the phase of the smaller k, as the sharp limits hold it:
        // the other phase's faster rate is an estimate (it applies only where that phase is).
        const double d_a = std::min(p.d_a / chi_a, p.d_a * va2 * std::min(p.k_a_alpha, p.k_a_beta));
        const double d_b = std::min(p.d_b / chi_b, p.d_b * va2 * std::min(p.k_b_alpha, p.k_b_beta));
        return std::pair{k, std::max(d_a, d_b) * modes};
    });
    double others = ac[1].limit;
    for (const core::StepLimit& l : {a[0], b[0]}) others = std::min(others, l.limit);
    if (coupled < std::min(others, ringing.limit) * (1.0 - 1e-9)) {
        limits.push_back({coupled,
                          "growth of eta and diffusion of mu_A and mu_B, coupled across the interfaces, L*kappa = " +
                              core::format_readable(p.mobility * p.kappa) + ", D_A/chi_A = " +
                              core::format_readable(p.d_a * va2 * std::max(p.k_a_alpha, p.k_a_beta)) +
                              ", D_B/chi_B = " + core::format_readable(p.d_b * va2 * std::max(p.k_b_alpha, p.k_b_beta)),
                          true});
    }
    if (self_rate > 0.0 && 2.0 / self_rate < others * (1.0 - 1e-9)) {
        limits.push_back({2.0 / self_rate,
                          "mu_A and mu_B moved by eta's change at the start, where the phases' k differ, "
                          "|1/k_A_alpha - 1/k_A_beta|/Va = " +
                              core::format_readable(std::fabs(1.0 / p.k_a_alpha - 1.0 / p.k_a_beta) / p.va) +
                              ", |1/k_B_alpha - 1/k_B_beta|/Va = " +
                              core::format_readable(std::fabs(1.0 / p.k_b_alpha - 1.0 / p.k_b_beta) / p.va) +
                              ", rate " + core::format_readable(self_rate),
                          true});
    }
    return gp_support::check_time_step(p.time.dt, std::move(limits), kSolverName);
}

// A chemical potential moves, as eta crosses [0, 1], by the phases' difference of its concentration over
// chi: Va²·k·(c_alpha - c_beta) at most, and the part of that difference that grows with mu itself scales
// it by at most (k_max/k_min)^Va per crossing.
double mu_bound(const std::vector<double>& initial, double va, double k_alpha, double k_beta, double c_alpha,
                double c_beta) {
    const double k_max = std::max(k_alpha, k_beta);
    const double growth = std::pow(k_max / std::min(k_alpha, k_beta), va);
    return gp_support::runaway_bound(growth * gp_support::largest_magnitude(initial),
                                     growth * (va * va) * k_max * (c_alpha - c_beta));
}

// The keys that set the start's chemical potentials under each init_type, spelled as the road spells them.
std::vector<core::StartKey> start_keys(const OneDTernaryParams& p, core::KeySpelling spelling) {
    const auto key = [spelling](const char* file, const char* inline_key) {
        return gp_one_d::key_of(spelling, file, inline_key);
    };
    const core::StartKey a_left{key("mu_a_left", "mu_A_left"), p.mu_a_left};
    const core::StartKey b_left{key("mu_b_left", "mu_B_left"), p.mu_b_left};
    switch (p.init_type) {
        case InitType::Step:
        case InitType::SingleInterface:
            return {a_left, {key("mu_a_right", "mu_A_right"), p.mu_a_right}, b_left,
                    {key("mu_b_right", "mu_B_right"), p.mu_b_right}};
        case InitType::Sinusoidal: return {a_left, b_left};
        case InitType::Random: return {a_left, b_left, {"noise_amplitude", p.noise_amplitude}};
        case InitType::Uniform:
            return {{key("c_a_initial", "c_A_initial"), p.c_a_initial}, {key("c_b_initial", "c_B_initial"), p.c_b_initial}};
    }
    return {};
}

// The model evolves any composition; a start whose c_A, c_B or solvent c_C = 1 - c_A - c_B leaves a
// mole fraction's range is the chemical potentials' doing. Work arrays hold the concentrations
// meanwhile and are cleared again.
std::optional<core::CoreError> judge_start(const OneDTernaryParams& p, core::KeySpelling spelling,
                                           const std::vector<double>& eta, const std::vector<double>& a,
                                           const std::vector<double>& b, OneDTernaryScratch& scratch) {
    const std::size_t n = eta.size();
    std::vector<double>&c_a = scratch.omega_alpha, &c_b = scratch.omega_beta, &c_c = scratch.h_new;
    for (std::size_t i = 0; i < n; ++i) {
        const auto [ca, cb] = point_concentrations(p, eta[i], a[i], b[i]);
        c_a[i] = ca;
        c_b[i] = cb;
        c_c[i] = (1.0 - ca) - cb;
    }
    const std::vector<core::StartKey> keys = start_keys(p, spelling);
    std::optional<core::CoreError> judged;
    for (const auto& [name, c] : {std::pair{"c_A", &c_a}, std::pair{"c_B", &c_b}, std::pair{"c_C", &c_c}}) {
        if (!judged) judged = core::check_start(*c, {name, 0.0, 1.0, core::Beyond::Warn}, keys, kSolverName);
    }
    for (std::vector<double>* c : {&c_a, &c_b, &c_c}) std::fill(c->begin(), c->end(), 0.0);
    return judged;
}

// Phase beta (eta = 0) holds while the double well's slope there, m_eff (2 gamma_val - 1), outweighs the
// grand potentials' pull p(eta)·(omega_alpha - omega_beta), whose slope at eta = 0 is twice the gap;
// phase alpha always holds, since p has a double zero at eta = 1. Where the start's chemical potentials
// put the gap below -m_eff (2 gamma_val - 1)/2 in beta (eta < 0.5), beta is unstable: eta grows there
// from its tails and beta turns to alpha by fronts and bulk growth whose pace the explicit step sets off
// a smaller step's, mid-run by 2.4-34 % of a field's range at the advice against a fifth of it (dilute
// compositions, curvatures k 10 times apart), where the stable starts of those cases hold within 1 %.
// The run goes on as the model runs; the warning names the gap, the keys that set it and the bound.
std::optional<std::string> unstable_beta(const OneDTernaryParams& p, std::span<const core::StartKey> keys,
                                         const std::vector<double>& eta, const std::vector<double>& mu_a,
                                         const std::vector<double>& mu_b) {
    const double hold = ((p.interface_energy * 6.0) / p.interface_width) * (2.0 * p.gamma_val - 1.0);
    double gap = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < eta.size(); ++i) {
        if (eta[i] < 0.5) gap = std::fmin(gap, potential_gap(p, mu_a[i], mu_b[i]));
    }
    // Beyond rounding: a start whose gap sits at the bound (the example's) neither grows nor decays there.
    if (!(-2.0 * gap - hold > 1e-9 * (2.0 * std::fabs(gap) + std::fabs(hold)))) return std::nullopt;
    std::string set_by;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        set_by += (k == 0 ? "" : k + 1 == keys.size() ? " and " : ", ") + std::string(keys[k].name);
    }
    return "Phase beta is unstable at the start: its omega_alpha - omega_beta, set by " + set_by + ", reaches " +
           core::format_readable(gap) + ", below -3*interface_energy*(2*gamma_val - 1)/interface_width = " +
           core::format_readable(-0.5 * hold) +
           "; profiles written as it turns to alpha lie off a smaller dt's";
}

// Each species' step keeps chi·mu + (c_alpha(mu) - c_beta(mu))·eta per change, with chi =
// h/(Va²·k_alpha) + (1 - h)/(Va²·k_beta), while the written concentration counts mu by h/(Va·k_alpha) +
// (1 - h)/(Va·k_beta) and eta by h(eta): the susceptibilities agree only at Va = 1 (the k of each phase
// enters both alike), and the rest moves the mean where h(eta) changes otherwise than eta, weighted by
// the phases' difference of the concentration, which grows with mu where the phases' k differ.
bool susceptibilities_agree(const OneDTernaryParams& p) { return std::fabs(p.va - 1.0) <= 1e-9; }

std::string mean_mover(const OneDTernaryParams& p, const char* species, double k_alpha, double k_beta) {
    const std::string s(species);
    std::string text = "the step moves mu_" + s + " by eta's rate, while c_" + s + " counts eta by h(eta)";
    if (k_alpha != k_beta) {
        text += ", weighted by the phases' difference of c_" + s + ", which grows with mu_" + s + " as k_" + s +
                "_alpha = " + core::format_readable(k_alpha) + " and k_" + s + "_beta = " + core::format_readable(k_beta) +
                " differ";
    }
    if (!susceptibilities_agree(p)) {
        text += ", and c_" + s + " counts mu_" + s + " by Va = " + core::format_readable(p.va) +
                " times the step's susceptibility";
    }
    return text;
}

// The load's warning when Va sets the step's susceptibilities apart from the written concentrations'.
void warn_susceptibilities(const OneDTernaryParams& p, core::KeySpelling spelling) {
    if (susceptibilities_agree(p)) return;
    const std::string va = gp_one_d::key_of(spelling, "va", "Va");
    const std::string k = gp_one_d::key_of(spelling, "k_a_alpha", "k_A_alpha");
    core::config::warn_once_per_entry(
        kSolverName, va + " = " + core::format_readable(p.va) + " sets the step's susceptibility of mu_A, 1/(" + va +
                         "^2*" + k + ") = " + core::format_readable(1.0 / ((p.va * p.va) * p.k_a_alpha)) +
                         " in phase alpha, apart from the written c_A's 1/(" + va + "*" + k +
                         ") = " + core::format_readable(1.0 / (p.va * p.k_a_alpha)) +
                         " (likewise in phase beta and for mu_B): the mean of c_A and c_B moves as the phases grow "
                         "although the periodic line keeps its composition; " + va + " = 1 makes the two agree");
}

}  // namespace

TernaryProfiles initial_profiles(const OneDTernaryParams& p) {
    const std::size_t n = static_cast<std::size_t>(p.grid.nx);
    const double L = p.grid.Lx;
    const double dx = L / static_cast<double>(n);
    const std::uint64_t left = gp_one_d::interface_index(p.interface_position, p.grid.nx);
    std::optional<core::SeededRng> rng;
    if (p.init_type == InitType::Random) rng = core::SeededRng::from_seed_u64(kProfileSeed);

    TernaryProfiles out{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
    for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i) * dx;
        double eta = 0.0, a = 0.0, b = 0.0;
        switch (p.init_type) {
            case InitType::Step: {
                const bool is_left = i < left;
                eta = is_left ? p.eta_left : p.eta_right;
                a = is_left ? p.mu_a_left : p.mu_a_right;
                b = is_left ? p.mu_b_left : p.mu_b_right;
                break;
            }
            case InitType::SingleInterface:
                eta = gp_one_d::tanh_profile(x, L, p.interface_width);
                a = (1.0 - eta) * (p.mu_a_right - p.mu_a_left) + p.mu_a_left;
                b = (1.0 - eta) * (p.mu_b_right - p.mu_b_left) + p.mu_b_left;
                break;
            case InitType::Sinusoidal:
                eta = gp_one_d::sine_profile(x, L);
                a = p.mu_a_left;
                b = p.mu_b_left;
                break;
            case InitType::Random: {
                eta = rng->next_f64();
                const double u2 = rng->next_f64();
                const double u3 = rng->next_f64();
                a = (u2 - 0.5) * p.noise_amplitude + p.mu_a_left;
                b = (u3 - 0.5) * p.noise_amplitude + p.mu_b_left;
                break;
            }
            case InitType::Uniform: {
                eta = gp_one_d::tanh_profile(x, L, p.interface_width);
                const double h = gp_one_d::interpolation_h(eta);
                const double s_a = h / p.k_a_alpha + (1.0 - h) / p.k_a_beta;
                const double s_b = h / p.k_b_alpha + (1.0 - h) / p.k_b_beta;
                a = (1.0 / s_a) * p.va * (p.c_a_initial - (h * p.c_a_alpha + (1.0 - h) * p.c_a_beta));
                b = (1.0 / s_b) * p.va * (p.c_b_initial - (h * p.c_b_alpha + (1.0 - h) * p.c_b_beta));
                break;
            }
        }
        out.eta[i] = core::clamp_unit_keep_nan(eta);
        out.mu_a[i] = a;
        out.mu_b[i] = b;
    }
    return out;
}

std::string OneDTernarySolver::description() const {
    return "One-dimensional ternary Grand Potential solver (periodic BC, two chemical potentials, solvent C derived)";
}

Result<> OneDTernarySolver::load_config(const ConfigValue& config) {
    auto read = read_one_d_ternary_params(config);
    if (!read) return std::unexpected(core::CoreError::configuration(read.error()).to_error());
    OneDTernaryParams p = std::move(*read);
    if (auto bad = gp_one_d::refuse_zero_interval(config, p.time.num_steps, p.output)) {
        return std::unexpected(core::CoreError::configuration(std::move(*bad)).to_error());
    }
    struct Built {
        core::Field3D eta, mu_a, mu_b;
        OneDTernaryScratch scratch;
    };
    // Three fields, eight work arrays and the two concentration profiles of the output.
    auto built = core::allocate_grid(static_cast<std::size_t>(p.grid.nx), 1, 1, 13, [&p] {
        TernaryProfiles profiles = initial_profiles(p);
        Built b;
        b.eta = gp_one_d::profile_field(std::move(profiles.eta), p.grid);
        b.mu_a = gp_one_d::profile_field(std::move(profiles.mu_a), p.grid);
        b.mu_b = gp_one_d::profile_field(std::move(profiles.mu_b), p.grid);
        b.scratch = OneDTernaryScratch::zeros(b.eta.data.size());
        return b;
    });
    if (!built) return std::unexpected(built.error().to_error());
    auto extremes = [](const std::vector<double>& mu) {
        const auto [lo, hi] = std::minmax_element(mu.begin(), mu.end());
        return std::array<double, 2>{*lo, *hi};
    };
    const core::KeySpelling spelling =
        core::config::text_at(config, "config_file") ? core::KeySpelling::File : core::KeySpelling::Inline;
    if (auto refused = judge_potentials(p, start_keys(p, spelling), built->mu_a.data, built->mu_b.data,
                                        built->scratch.omega_alpha)) {
        return std::unexpected(refused->to_error());
    }
    if (auto refused = check_step_limits(p, grand_potential_gap(p, built->mu_a.data, built->mu_b.data),
                                         extremes(built->mu_a.data), extremes(built->mu_b.data),
                                         start_self_rate(p, built->eta.data, built->mu_a.data, built->mu_b.data))) {
        return std::unexpected(refused->to_error());
    }
    if (auto refused = judge_start(p, spelling, built->eta.data, built->mu_a.data, built->mu_b.data, built->scratch)) {
        return std::unexpected(refused->to_error());
    }

    start_told_.clear();
    if (auto told = unstable_beta(p, start_keys(p, spelling), built->eta.data, built->mu_a.data, built->mu_b.data)) {
        core::config::warn_once_per_entry(kSolverName, *told);
        start_told_.push_back(std::move(*told));
    }
    mu_a_bound_ = mu_bound(built->mu_a.data, p.va, p.k_a_alpha, p.k_a_beta, p.c_a_alpha, p.c_a_beta);
    mu_b_bound_ = mu_bound(built->mu_b.data, p.va, p.k_b_alpha, p.k_b_beta, p.c_b_alpha, p.c_b_beta);
    warn_susceptibilities(p, spelling);
    means_ = gp_one_d::WrittenMeans();
    means_.add(kSolverName, "c_A_avg", mean_mover(p, "A", p.k_a_alpha, p.k_a_beta));
    means_.add(kSolverName, "c_B_avg", mean_mover(p, "B", p.k_b_alpha, p.k_b_beta));
    contents_.reset();
    halves_.reset(p, {"eta", "mu_A", "mu_B", "c_A", "c_B", "c_C"});
    params_ = std::move(p);
    eta_ = std::move(built->eta);
    mu_a_ = std::move(built->mu_a);
    mu_b_ = std::move(built->mu_b);
    scratch_ = std::move(built->scratch);
    current_step_ = 0;
    core::warn_axis_without_interior(kSolverName, {{"nx", static_cast<std::size_t>(params_->grid.nx)}});
    return {};
}

core::CoreResult<> OneDTernarySolver::step() const {
    if (!params_ || !eta_ || !mu_a_ || !mu_b_ || !scratch_) {
        return std::unexpected(core::CoreError::execution("Solver not initialized"));
    }
    halves_.step(*params_, current_step_, {&eta_->data, &mu_a_->data, &mu_b_->data},
                 [this](const OneDTernaryParams& p, auto state) {
                     ternary_step(p, *state[0], *state[1], *state[2], *scratch_);
                 });
    return {};
}

Concentrations OneDTernarySolver::compute_concentrations() const {
    const OneDTernaryParams& p = *params_;
    const std::vector<double>& eta = eta_->data;
    const std::vector<double>& a = mu_a_->data;
    const std::vector<double>& b = mu_b_->data;
    Concentrations c{std::vector<double>(eta.size()), std::vector<double>(eta.size())};
    for (std::size_t i = 0; i < eta.size(); ++i) {
        const auto [c_a, c_b] = point_concentrations(p, eta[i], a[i], b[i]);
        c.c_a[i] = c_a;
        c.c_b[i] = c_b;
    }
    return c;
}

core::CoreResult<> OneDTernarySolver::write_profile(std::uint64_t step) const {
    const OneDTernaryParams& p = *params_;
    if (!p.output.save_csv) return {};
    const std::vector<double>& eta = eta_->data;
    const std::vector<double>& a = mu_a_->data;
    const std::vector<double>& b = mu_b_->data;
    const double dx = p.grid.Lx / static_cast<double>(p.grid.nx);
    return gp_one_d::write_profile_file<7>(
        p.output, step, "# x,eta,mu_A,mu_B,c_A,c_B,c_C\n", eta.size(), [&](std::size_t i, auto& v) {
            const auto [c_a, c_b] = point_concentrations(p, eta[i], a[i], b[i]);
            v = {static_cast<double>(i) * dx, eta[i], a[i], b[i], c_a, c_b, (1.0 - c_a) - c_b};
        });
}

TernaryCensus OneDTernarySolver::census() const {
    const OneDTernaryParams& p = *params_;
    const std::vector<double>& eta = eta_->data;
    const std::vector<double>& a = mu_a_->data;
    const std::vector<double>& b = mu_b_->data;
    TernaryCensus s;
    s.watch.keep(1, -mu_a_bound_, mu_a_bound_);
    s.watch.keep(2, -mu_b_bound_, mu_b_bound_);
    for (std::size_t i = 0; i < eta.size(); ++i) {
        const auto [c_a, c_b] = point_concentrations(p, eta[i], a[i], b[i]);
        if (eta[i] > 0.5) ++s.alpha;
        s.eta_sum += eta[i];
        s.c_a_sum += c_a;
        s.c_b_sum += c_b;
        s.c_a.add(c_a);
        s.c_b.add(c_b);
        s.watch.see(0, i, eta[i]);
        s.watch.see(1, i, a[i]);
        s.watch.see(2, i, b[i]);
    }
    return s;
}

std::optional<core::CoreError> OneDTernarySolver::check_state(std::uint64_t step) const {
    constexpr double inf = std::numeric_limits<double>::infinity();
    return gp_one_d::check_state_fields<3>(step, kStateFields, {&eta_->data, &mu_a_->data, &mu_b_->data},
                                           {{{-inf, inf}, {-mu_a_bound_, mu_a_bound_}, {-mu_b_bound_, mu_b_bound_}}});
}

void OneDTernarySolver::watch_means(const core::OutputPoint& point, const Census& s) const {
    const double n = static_cast<double>(eta_->data.size());
    means_.watch(point, {s.c_a_sum / n, s.c_b_sum / n});
}

void OneDTernarySolver::watch_halves(const core::OutputPoint& point) const {
    const OneDTernaryParams& p = *params_;
    halves_.judge(p, point.step, point.last(), {&eta_->data, &mu_a_->data, &mu_b_->data},
                  [&](const auto& f, std::size_t i, auto& v) {
                      const double eta = (*f[0])[i], a = (*f[1])[i], b = (*f[2])[i];
                      const auto [c_a, c_b] = point_concentrations(p, eta, a, b);
                      v = {eta, a, b, c_a, c_b, (1.0 - c_a) - c_b};
                  },
                  kSolverName);
}

void OneDTernarySolver::watch_contents(std::uint64_t step) const {
    const OneDTernaryParams& p = *params_;
    const std::vector<double>& eta = eta_->data;
    std::array<core::ContentRange, 3> c;
    for (std::size_t i = 0; i < eta.size(); ++i) {
        const auto [c_a, c_b] = point_concentrations(p, eta[i], mu_a_->data[i], mu_b_->data[i]);
        c[0].add(c_a, i);
        c[1].add(c_b, i);
        c[2].add((1.0 - c_a) - c_b, i);
    }
    contents_.observe(step, p.time.num_steps, c, {eta.size(), 1, 1});
}

core::CoreResult<> OneDTernarySolver::write_statistics(std::uint64_t step, const Census& s) const {
    const OneDTernaryParams& p = *params_;
    if (!p.output.save_csv) return {};
    const double n = static_cast<double>(eta_->data.size());
    const double alpha_fraction = static_cast<double>(s.alpha) / n;
    return gp_one_d::append_statistics_row(
        p.output, "# step,time,alpha_fraction,beta_fraction,eta_avg,c_A_min,c_A_max,c_A_avg,c_B_min,c_B_max,c_B_avg\n", step,
        {p.time.dt * static_cast<double>(step), alpha_fraction, 1.0 - alpha_fraction, s.eta_sum / n, s.c_a.min, s.c_a.max,
         s.c_a_sum / n, s.c_b.min, s.c_b.max, s.c_b_sum / n});
}

core::CoreResult<> OneDTernarySolver::write_summary(std::uint64_t step, const Census& s) const {
    const OneDTernaryParams& p = *params_;
    if (!p.output.save_summary) return {};
    const std::uint64_t n = eta_->data.size();
    ConfigValue::Object o;
    o["c_A_alpha"] = ConfigValue::real(p.c_a_alpha);
    o["c_A_beta"] = ConfigValue::real(p.c_a_beta);
    o["c_B_alpha"] = ConfigValue::real(p.c_b_alpha);
    o["c_B_beta"] = ConfigValue::real(p.c_b_beta);
    o["final_c_A_max"] = ConfigValue::real(s.c_a.max);
    o["final_c_A_min"] = ConfigValue::real(s.c_a.min);
    o["final_c_B_max"] = ConfigValue::real(s.c_b.max);
    o["final_c_B_min"] = ConfigValue::real(s.c_b.min);
    return gp_one_d::write_summary_file(p, std::move(o), step, n, s.alpha, s.eta_sum,
                                        gp_one_d::joined(gp_one_d::joined(gp_one_d::joined(start_told_, means_.told()), contents_.told()), halves_.told()));
}

ProgressMetrics OneDTernarySolver::progress_stats() const { return gp_one_d::eta_metrics(eta_ ? &eta_->data : nullptr); }

std::optional<gp_one_d::RunSettings> OneDTernarySolver::run_settings() const {
    if (!params_) return std::nullopt;
    return gp_one_d::run_settings_of(*params_);
}

std::string OneDTernarySolver::banner() const {
    const OneDTernaryParams& p = *params_;
    using core::format_shortest;
    return gp_one_d::one_d_banner(
        p, "Grand Potential 1D Ternary Solver", ", Va: " + format_shortest(p.va),
        {"D_A: " + format_shortest(p.d_a) + ", D_B: " + format_shortest(p.d_b),
         "alpha: k_A=" + format_shortest(p.k_a_alpha) + ", k_B=" + format_shortest(p.k_b_alpha) +
             ", c_A=" + format_shortest(p.c_a_alpha) + ", c_B=" + format_shortest(p.c_b_alpha),
         "beta:  k_A=" + format_shortest(p.k_a_beta) + ", k_B=" + format_shortest(p.k_b_beta) +
             ", c_A=" + format_shortest(p.c_a_beta) + ", c_B=" + format_shortest(p.c_b_beta)});
}

Result<> OneDTernarySolver::run() const { return gp_one_d::run_console(*this, kSolverName); }

Result<> OneDTernarySolver::run_mut(const ProgressReporter& reporter) {
    return gp_one_d::run_with_events(*this, reporter, kSolverName, "Grand Potential 1D Ternary Solver");
}

std::unique_ptr<AppPlugin> create_one_d_ternary_solver() { return std::make_unique<OneDTernarySolver>(); }

}  // namespace tessalume::gp_one_d_ternary
