#include "solvers/grand_potential/one_d_binary/one_d_binary_solver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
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

namespace tessalume::gp_one_d_binary {

namespace {

// The key of the random profile's generator: the same on every load.
constexpr std::uint64_t kProfileSeed = 42;

double g_of(const OneDBinaryParams& p) { return (p.va * p.va) * p.eps; }

// The explicit step's stability limits: the Allen–Cahn step of eta (and the lower one at which its
// finest mode stops ringing, gp_one_d::ringing_limit), the diffusion of mu, D/chi, and the two coupled
// across the interfaces, where eta's change moves mu by (c_alpha - c_beta)/chi and mu drives
// eta through its bulk force. The coupled limit, at which mu's finest mode stops ringing
// (gp_one_d::coupled_limit), lies below the others wherever mu diffuses faster at the grid's scale than
// eta relaxes there, or the exchange counts (a steep well of mu next to a slow eta, a small Va or chi);
// it is named only then. `mu_start` is the largest magnitude of mu at the start, which sets the grand
// potentials' largest gap, |c_alpha - c_beta| |mu| / Va (gp_one_d::ringing_limit).
std::optional<core::CoreError> check_step_limits(const OneDBinaryParams& p, double mu_start) {
    const double h = core::axis_spacing(p.grid.nx, p.grid.Lx / static_cast<double>(p.grid.nx));
    const double m_eff = (p.interface_energy * 6.0) / p.interface_width;
    const auto ac = core::allen_cahn_limits(p.mobility, p.kappa, m_eff, p.gamma_val, "L*kappa", {h});
    const double d = p.d / p.chi;
    std::vector<core::StepLimit> limits{
        ac[0], ac[1], {core::diffusion_limit(d, {h}), "diffusion of mu, D/chi = " + core::format_readable(d), true}};
    const double jump = p.c_alpha - p.c_beta;
    const double gap = std::fabs(jump) * mu_start / p.va;
    limits.push_back(gp_one_d::ringing_limit(p, m_eff, gap, h));
    const double coupled = gp_one_d::coupled_limit(p, m_eff, h, [&](double eta, double modes) {
        const double k = p.mobility * gp_one_d::interpolation_derivative(eta) * (jump * jump) / (p.va * p.chi);
        return std::pair{k, d * modes};
    });
    double others = std::numeric_limits<double>::infinity();
    for (const core::StepLimit& l : limits) others = std::min(others, l.limit);
    if (coupled < others * (1.0 - 1e-9)) {
        limits.push_back({coupled,
                          "growth of eta and diffusion of mu, coupled across the interfaces, L*kappa = " +
                              core::format_readable(p.mobility * p.kappa) + ", D/chi = " + core::format_readable(d) +
                              ", (c_alpha - c_beta)^2/(Va*chi) = " +
                              core::format_readable((jump * jump) / (p.va * p.chi)),
                          true});
    }
    return gp_support::check_time_step(p.time.dt, std::move(limits), kSolverName);
}

// The keys that set the start's chemical potential under each init_type.
std::vector<core::StartKey> start_keys(const OneDBinaryParams& p) {
    switch (p.init_type) {
        case InitType::Step:
        case InitType::SingleInterface: return {{"mu_left", p.mu_left}, {"mu_right", p.mu_right}};
        case InitType::Sinusoidal: return {{"mu_left", p.mu_left}};
        case InitType::Random: return {{"mu_left", p.mu_left}, {"noise_amplitude", p.noise_amplitude}};
        case InitType::Uniform: return {{"c_initial", p.c_initial}};
    }
    return {};
}

// The model evolves any composition; a start beyond a mole fraction's range is the chemical
// potential's doing. A work array holds the concentration meanwhile and is cleared again.
std::optional<core::CoreError> judge_start(const OneDBinaryParams& p, const std::vector<double>& eta,
                                           const std::vector<double>& mu, OneDBinaryScratch& scratch) {
    const double g = g_of(p);
    std::vector<double>& c = scratch.omega_alpha;
    for (std::size_t i = 0; i < eta.size(); ++i) c[i] = binary_concentration(eta[i], mu[i], g, p.c_alpha, p.c_beta);
    auto judged = core::check_start(c, {"concentration", 0.0, 1.0, core::Beyond::Warn}, start_keys(p), kSolverName);
    std::fill(c.begin(), c.end(), 0.0);
    return judged;
}

// The step keeps chi·mu + (c_alpha - c_beta)·eta on the periodic line, while the written c counts mu by
// 1/(eps·Va²) and eta by h(eta): the two agree in mu only where chi = 1/(eps·Va²), and otherwise the mean
// of c moves by (1/(chi·eps·Va²) - 1)·(c_alpha - c_beta) times the change of mean eta as the phases
// grow. Equal up to rounding counts as equal.
bool susceptibilities_agree(const OneDBinaryParams& p) {
    return std::fabs(p.chi * g_of(p) - 1.0) <= 1e-9;
}

// What moves the written mean of c: the term of the step that c does not count.
std::string mean_mover(const OneDBinaryParams& p) {
    std::string text = "the step keeps chi*mu + (c_alpha - c_beta)*eta, while c counts ";
    if (!susceptibilities_agree(p)) {
        text += "mu by 1/(eps*Va^2) = " + core::format_readable(1.0 / g_of(p)) + " where the step has chi = " +
                core::format_readable(p.chi) + ", and ";
    }
    return text + "eta by h(eta)";
}

// The load's warning when chi and 1/(eps·Va²) disagree, naming the three keys as the road spells them.
void warn_susceptibilities(const OneDBinaryParams& p, gp_one_d::Spelling spelling) {
    if (susceptibilities_agree(p)) return;
    const char* va = gp_one_d::key_of(spelling, "va", "Va");
    core::config::warn_once_per_entry(
        kSolverName, "chi = " + core::format_readable(p.chi) + " differs from 1/(eps*" + va + "^2) = " +
                         core::format_readable(1.0 / g_of(p)) + " (eps = " + core::format_readable(p.eps) + ", " + va +
                         " = " + core::format_readable(p.va) +
                         "): the step keeps chi*mu + (c_alpha - c_beta)*eta, while the written concentration c counts "
                         "mu by 1/(eps*" + va + "^2), so the mean of c moves as the phases grow although the "
                         "periodic line keeps its composition; chi = 1/(eps*" + va + "^2) makes the two agree");
}

}  // namespace

BinaryProfiles initial_profiles(const OneDBinaryParams& p) {
    const std::size_t n = static_cast<std::size_t>(p.grid.nx);
    const double Lx = p.grid.Lx;
    const double dx = Lx / static_cast<double>(n);
    const std::uint64_t left = gp_one_d::interface_index(p.interface_position, p.grid.nx);
    const double g = p.eps * (p.va * p.va);
    std::optional<core::SeededRng> rng;
    if (p.init_type == InitType::Random) rng = core::SeededRng::from_seed_u64(kProfileSeed);

    BinaryProfiles out{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
    for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i) * dx;
        double eta = 0.0, mu = 0.0;
        switch (p.init_type) {
            case InitType::Step: {
                const bool is_left = i < left;
                eta = is_left ? p.eta_left : p.eta_right;
                mu = is_left ? p.mu_left : p.mu_right;
                break;
            }
            case InitType::SingleInterface:
                eta = gp_one_d::tanh_profile(x, Lx, p.interface_width);
                mu = p.mu_left + (1.0 - eta) * (p.mu_right - p.mu_left);
                break;
            case InitType::Sinusoidal:
                eta = gp_one_d::sine_profile(x, Lx);
                mu = p.mu_left;
                break;
            case InitType::Random: {
                eta = rng->next_f64();
                const double u2 = rng->next_f64();
                mu = p.mu_left + (u2 - 0.5) * p.noise_amplitude;
                break;
            }
            case InitType::Uniform: {
                eta = gp_one_d::tanh_profile(x, Lx, p.interface_width);
                const double h = gp_one_d::interpolation_h(eta);
                mu = (p.c_initial - (h * p.c_alpha + (1.0 - h) * p.c_beta)) * g;
                break;
            }
        }
        out.eta[i] = core::clamp_unit_keep_nan(eta);
        out.mu[i] = mu;
    }
    return out;
}

std::string OneDBinarySolver::description() const {
    return "One-dimensional binary Grand Potential solver (periodic BC, Allen-Cahn + Cahn-Hilliard coupled)";
}

Result<> OneDBinarySolver::load_config(const ConfigValue& config) {
    auto read = read_one_d_binary_params(config);
    if (!read) return std::unexpected(core::CoreError::configuration(read.error()).to_error());
    OneDBinaryParams p = std::move(*read);
    if (auto bad = gp_one_d::refuse_zero_interval(config, p.time.num_steps, p.output)) {
        return std::unexpected(core::CoreError::configuration(std::move(*bad)).to_error());
    }
    struct Built {
        core::Field3D eta, mu;
        OneDBinaryScratch scratch;
    };
    // Two fields and six work arrays.
    auto built = core::allocate_grid(static_cast<std::size_t>(p.grid.nx), 1, 1, 8, [&p] {
        BinaryProfiles profiles = initial_profiles(p);
        Built b;
        b.eta = gp_one_d::profile_field(std::move(profiles.eta), p.grid);
        b.mu = gp_one_d::profile_field(std::move(profiles.mu), p.grid);
        b.scratch = OneDBinaryScratch::zeros(b.eta.data.size());
        return b;
    });
    if (!built) return std::unexpected(built.error().to_error());
    if (auto refused = check_step_limits(p, gp_support::largest_magnitude(built->mu.data))) return std::unexpected(refused->to_error());
    if (auto refused = judge_start(p, built->eta.data, built->mu.data, built->scratch)) return std::unexpected(refused->to_error());

    // mu moves by (c_alpha - c_beta) / chi as eta crosses [0, 1]; diffusion only narrows its range.
    mu_bound_ = gp_support::runaway_bound(gp_support::largest_magnitude(built->mu.data), (p.c_alpha - p.c_beta) / p.chi);
    warn_susceptibilities(p, core::config::text_at(config, "config_file") ? gp_one_d::Spelling::File
                                                                            : gp_one_d::Spelling::Inline);
    means_ = gp_one_d::WrittenMeans();
    means_.add(kSolverName, "c_avg", mean_mover(p));
    contents_.reset();
    halves_.reset(p, {"eta", "mu", "c"});
    params_ = std::move(p);
    eta_ = std::move(built->eta);
    mu_ = std::move(built->mu);
    scratch_ = std::move(built->scratch);
    current_step_ = 0;
    core::warn_axis_without_interior(kSolverName, {{"nx", static_cast<std::size_t>(params_->grid.nx)}});
    return {};
}

core::CoreResult<> OneDBinarySolver::step() const {
    if (!params_ || !eta_ || !mu_ || !scratch_) return std::unexpected(core::CoreError::execution("Solver not initialized"));
    halves_.step(*params_, current_step_, {&eta_->data, &mu_->data},
                 [this](const OneDBinaryParams& p, auto state) { binary_step(p, *state[0], *state[1], *scratch_); });
    return {};
}

core::CoreResult<> OneDBinarySolver::write_profile(std::uint64_t step) const {
    const OneDBinaryParams& p = *params_;
    if (!p.output.save_csv) return {};
    const std::vector<double>& eta = eta_->data;
    const std::vector<double>& mu = mu_->data;
    const double dx = p.grid.Lx / static_cast<double>(p.grid.nx);
    const double g = g_of(p);
    return gp_one_d::write_profile_file<4>(p.output, step, "# x,eta,mu,c\n", eta.size(), [&](std::size_t i, auto& v) {
        v = {static_cast<double>(i) * dx, eta[i], mu[i], binary_concentration(eta[i], mu[i], g, p.c_alpha, p.c_beta)};
    });
}

BinaryCensus OneDBinarySolver::census() const {
    const OneDBinaryParams& p = *params_;
    const std::vector<double>& eta = eta_->data;
    const std::vector<double>& mu = mu_->data;
    BinaryCensus c;
    c.watch.keep(1, -mu_bound_, mu_bound_);
    const double g = g_of(p);
    for (std::size_t i = 0; i < eta.size(); ++i) {
        if (eta[i] > 0.5) ++c.alpha;
        c.eta_sum += eta[i];
        const double conc = binary_concentration(eta[i], mu[i], g, p.c_alpha, p.c_beta);
        c.c_sum += conc;
        c.c.add(conc);
        c.watch.see(0, i, eta[i]);
        c.watch.see(1, i, mu[i]);
    }
    return c;
}

std::optional<core::CoreError> OneDBinarySolver::check_state(std::uint64_t step) const {
    constexpr double inf = std::numeric_limits<double>::infinity();
    return gp_one_d::check_state_fields<2>(step, kStateFields, {&eta_->data, &mu_->data},
                                           {{{-inf, inf}, {-mu_bound_, mu_bound_}}});
}

void OneDBinarySolver::watch_means(const core::OutputPoint& point, const Census& c) const {
    means_.watch(point, {c.c_sum / static_cast<double>(eta_->data.size())});
}

void OneDBinarySolver::watch_contents(std::uint64_t step) const {
    const OneDBinaryParams& p = *params_;
    const std::vector<double>& eta = eta_->data;
    const std::vector<double>& mu = mu_->data;
    const double g = g_of(p);
    core::ContentRange c;
    for (std::size_t i = 0; i < eta.size(); ++i) c.add(binary_concentration(eta[i], mu[i], g, p.c_alpha, p.c_beta), i);
    contents_.observe(step, p.time.num_steps, {&c, 1}, {eta.size(), 1, 1});
}

void OneDBinarySolver::watch_halves(const core::OutputPoint& point) const {
    const OneDBinaryParams& p = *params_;
    const double g = g_of(p);
    halves_.judge(p, point.step, point.last(), {&eta_->data, &mu_->data},
                  [&](const auto& f, std::size_t i, auto& v) {
                      const double eta = (*f[0])[i], mu = (*f[1])[i];
                      v = {eta, mu, binary_concentration(eta, mu, g, p.c_alpha, p.c_beta)};
                  },
                  kSolverName);
}

core::CoreResult<> OneDBinarySolver::write_statistics(std::uint64_t step, const Census& c) const {
    const OneDBinaryParams& p = *params_;
    if (!p.output.save_csv) return {};
    const double n = static_cast<double>(eta_->data.size());
    const double alpha_fraction = static_cast<double>(c.alpha) / n;
    return gp_one_d::append_statistics_row(p.output, "# step,time,alpha_fraction,beta_fraction,eta_avg,c_min,c_max,c_avg\n",
                                           step,
                                           {p.time.dt * static_cast<double>(step), alpha_fraction, 1.0 - alpha_fraction,
                                            c.eta_sum / n, c.c.min, c.c.max, c.c_sum / n});
}

core::CoreResult<> OneDBinarySolver::write_summary(std::uint64_t step, const Census& c) const {
    const OneDBinaryParams& p = *params_;
    if (!p.output.save_summary) return {};
    const std::uint64_t n = eta_->data.size();
    ConfigValue::Object o;
    o["c_alpha"] = ConfigValue::real(p.c_alpha);
    o["c_beta"] = ConfigValue::real(p.c_beta);
    o["final_c_max"] = ConfigValue::real(c.c.max);
    o["final_c_min"] = ConfigValue::real(c.c.min);
    return gp_one_d::write_summary_file(p, std::move(o), step, n, c.alpha, c.eta_sum,
                                        gp_one_d::joined(gp_one_d::joined(means_.told(), contents_.told()), halves_.told()));
}

ProgressMetrics OneDBinarySolver::progress_stats() const { return gp_one_d::eta_metrics(eta_ ? &eta_->data : nullptr); }

std::optional<gp_one_d::RunSettings> OneDBinarySolver::run_settings() const {
    if (!params_) return std::nullopt;
    return gp_one_d::run_settings_of(*params_);
}

std::string OneDBinarySolver::banner() const {
    const OneDBinaryParams& p = *params_;
    using core::format_shortest;
    return gp_one_d::one_d_banner(
        p, "Grand Potential 1D Binary Solver",
        ", D: " + format_shortest(p.d) + ", chi: " + format_shortest(p.chi) + ", eps: " + format_shortest(p.eps) +
            ", Va: " + format_shortest(p.va),
        {"c_alpha: " + format_shortest(p.c_alpha) + ", c_beta: " + format_shortest(p.c_beta)});
}

Result<> OneDBinarySolver::run() const { return gp_one_d::run_console(*this, kSolverName); }

Result<> OneDBinarySolver::run_mut(const ProgressReporter& reporter) {
    return gp_one_d::run_with_events(*this, reporter, kSolverName, "Grand Potential 1D Binary Solver");
}

std::unique_ptr<AppPlugin> create_one_d_binary_solver() { return std::make_unique<OneDBinarySolver>(); }

}  // namespace tessalume::gp_one_d_binary
