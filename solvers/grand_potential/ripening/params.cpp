#include "solvers/grand_potential/ripening/params.hpp"

#include <cmath>

#include "core/log.hpp"
#include "core/number_text.hpp"

namespace tessalume::core {

ReadResult<gp_ripening::ParticleMode> TomlRead<gp_ripening::ParticleMode>::read(const toml::node& n) {
    using M = gp_ripening::ParticleMode;
    static const auto form = EnumForm<M>("ParticleMode").unit("Grid", M::Grid).unit("Random", M::Random);
    return form.read(n);
}

}  // namespace tessalume::core

namespace tessalume::gp_ripening {

std::string_view to_text(ParticleMode m) { return m == ParticleMode::Grid ? "Grid" : "Random"; }

// ---------------------------------------------------------------------------------------------------------
// TOML records

const core::Record<ParticlesParams>& ParticlesParams::toml_record() {
    using P = ParticlesParams;
    static const auto r = core::Record<P>("ParticlesParams")
                              .defaulted("mode", &P::mode, ParticleMode::Random)
                              .defaulted("n_particles", &P::n_particles, std::uint64_t{40})
                              .defaulted("r_min", &P::r_min, 1.5)
                              .defaulted("r_max", &P::r_max, 3.0)
                              .defaulted("interface_width", &P::interface_width, 0.0)
                              .defaulted("min_gap", &P::min_gap, 0.0)
                              .defaulted("seed", &P::seed, std::uint64_t{0});
    return r;
}

const core::Record<RipeningParams>& RipeningParams::toml_record() {
    using P = RipeningParams;
    static const auto r = core::Record<P>("RipeningParams")
                              .required("grid", &P::grid)
                              .required("time", &P::time)
                              .defaulted("output", &P::output, core::default_solidification_output())
                              .defaulted("particles", &P::particles, ParticlesParams{})
                              .defaulted("boundary", &P::boundary, BoundaryKind::Periodic)
                              .defaulted("kappa", &P::kappa, 0.4242)
                              .defaulted("mobility", &P::mobility, 2.0)
                              .defaulted("m", &P::m, 1.0)
                              .defaulted("gamma", &P::gamma, 1.5)
                              .defaulted("Va", &P::Va, 1.0)
                              .defaulted("epsilon", &P::epsilon, 1.0)
                              .defaulted("D0", &P::D0, 1.0)
                              .defaulted("D1", &P::D1, 0.1)
                              .defaulted("c0", &P::c0, 0.3)
                              .defaulted("c1", &P::c1, 0.05)
                              .defaulted("chi", &P::chi, std::optional<double>())
                              .defaulted("mu_initial", &P::mu_initial, 0.0)
                              .defaulted("energy_model", &P::energy_model, EnergyModel::IdealSolution)
                              .defaulted("kT", &P::kT, 1.0)
                              .defaulted("mu_eq", &P::mu_eq, 0.0);
    return r;
}

// ---------------------------------------------------------------------------------------------------------
// Validation

std::optional<std::string> RipeningParams::validate() {
    using core::format_fixed;
    using core::format_shortest;
    constexpr double pi = 3.141592653589793;
    if (grid.nx == 0 || grid.ny == 0) return "Grid dimensions must be positive";
    if (grid.Lx <= 0.0) return "grid.Lx must be positive";
    if (time.dt <= 0.0) return "Time step must be positive";
    if (kappa <= 0.0) return "kappa must be positive";
    if (mobility <= 0.0) return "mobility must be positive";
    if (epsilon <= 0.0) return "epsilon must be positive";

    const double dx = grid.Lx / static_cast<double>(grid.nx);
    ParticlesParams& pp = particles;
    if (grid.Ly == 0.0 || std::isnan(grid.Ly)) grid.Ly = grid.Lx;
    if (pp.n_particles == 0) pp.n_particles = 40;
    if (!(pp.r_max > 0.0)) pp.r_max = 3.0;
    if (!(pp.r_min > 0.0)) pp.r_min = 1.5;
    if (!(pp.interface_width > 0.0)) pp.interface_width = dx + dx;

    if (pp.r_min > pp.r_max) {
        return "particles.r_max (" + format_shortest(pp.r_max) + ") must be >= particles.r_min (" +
               format_shortest(pp.r_min) + ")";
    }
    if (pp.r_min < 0.5 * dx) {
        return "particles.r_min (" + format_shortest(pp.r_min) + ") must be >= dx/2 (" + format_shortest(0.5 * dx) + ")";
    }
    if (pp.interface_width <= 0.0) return "particles.interface_width must be positive";
    if (boundary == BoundaryKind::Periodic) {
        const double w = pp.r_max + pp.r_max + pp.interface_width;
        const double half = 0.5 * std::fmin(grid.Lx, grid.Ly);
        if (w >= half) {
            return "particle too large for periodic domain: 2\xC2\xB7r_max+interface_width (" + format_shortest(w) +
                   ") must be < min(Lx,Ly)/2 (" + format_shortest(half) + ")";
        }
    }
    const double area = ((static_cast<double>(pp.n_particles) * pi) * pp.r_max) * pp.r_max;
    const double limit = (grid.Lx * grid.Ly) * 0.9;
    if (area >= limit) {
        return "particles may not fit: N\xC2\xB7\xCF\x80\xC2\xB7r_max\xC2\xB2 (" + format_fixed(area, 4) +
               ") must be < 0.9\xC2\xB7Lx\xC2\xB7Ly (" + format_fixed(limit, 4) + "); reduce n_particles or r_max";
    }
    if (output.stats_interval == 0) output.stats_interval = output.interval >= 1 ? output.interval : 1;
    if (energy_model == EnergyModel::IdealSolution) {
        if (kT <= 0.0) return "kT must be positive for IdealSolution, got " + format_shortest(kT);
        if (c0 <= 0.0 || c0 >= 1.0) return "c0 (c_eq_matrix) must be in (0,1) for IdealSolution, got " + format_shortest(c0);
        if (c1 <= 0.0 || c1 >= 1.0) {
            return "c1 (c_eq_precipitate) must be in (0,1) for IdealSolution, got " + format_shortest(c1);
        }
    }
    auto warn = [](const std::string& m) { core::log_message(LogLevel::Warn, "ripening", std::nullopt, m); };
    const double d = std::fabs(mu_initial - mu_eq);
    if (d > 0.5) {
        warn("Warning: |mu_initial - mu_eq| = " + format_fixed(d, 4) +
             " is large; ripening assumes near-equilibrium (mu_initial \xE2\x89\x88 mu_eq). Large driving force may "
             "trigger bulk phase change or IdealSolution blow-up.");
    }
    if (energy_model == EnergyModel::Parabolic) {
        const double q = (D0 * time.dt) / (dx * dx);
        if (q > 0.25) {
            warn("Warning: D0\xC2\xB7" "dt/dx\xC2\xB2 = " + format_fixed(q, 4) +
                 " > 0.25 (Parabolic diffusion CFL); may be unstable. Consider reducing dt.");
        }
        const double p = ((mobility * kappa) * time.dt) / (dx * dx);
        if (p > 0.5) {
            warn("Warning: mobility\xC2\xB7kappa\xC2\xB7" "dt/dx\xC2\xB2 = " + format_fixed(p, 4) +
                 " > 0.5 (Allen-Cahn CFL); may be unstable. Consider reducing dt.");
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------
// Reading

namespace {

std::optional<std::uint64_t> get_u64(const ConfigValue* obj, std::string_view key) {
    const ConfigValue* v = obj ? obj->get(key) : nullptr;
    return v ? v->as_u64() : std::nullopt;
}
std::optional<double> get_f64(const ConfigValue* obj, std::string_view key) {
    const ConfigValue* v = obj ? obj->get(key) : nullptr;
    return v ? v->as_f64() : std::nullopt;
}
const std::string* get_str(const ConfigValue* obj, std::string_view key) {
    const ConfigValue* v = obj ? obj->get(key) : nullptr;
    return v ? v->as_str() : nullptr;
}
bool str_is(const ConfigValue* obj, std::string_view key, std::string_view text) {
    const std::string* s = get_str(obj, key);
    return s && *s == text;
}

}  // namespace

std::expected<RipeningParams, std::string> read_inline_params(const ConfigValue& config) {
    const ConfigValue::Object* obj = config.as_object();
    if (!obj || obj->empty()) return std::unexpected("Missing 'grid' configuration");
    const ConfigValue* grid = config.get("grid");
    if (!grid) return std::unexpected("Missing 'grid' configuration");
    const ConfigValue* time = config.get("time");
    if (!time) return std::unexpected("Missing 'time' configuration");
    const auto nx = get_u64(grid, "nx");
    if (!nx) return std::unexpected("Missing 'grid.nx'");
    const auto ny = get_u64(grid, "ny");
    if (!ny) return std::unexpected("Missing 'grid.ny'");
    const auto Lx = get_f64(grid, "Lx");
    if (!Lx) return std::unexpected("Missing 'grid.Lx'");
    const auto dt = get_f64(time, "dt");
    if (!dt) return std::unexpected("Missing 'time.dt'");
    const auto num_steps = get_u64(time, "num_steps");
    if (!num_steps) return std::unexpected("Missing 'time.num_steps'");

    RipeningParams p;
    p.grid.nx = *nx;
    p.grid.ny = *ny;
    p.grid.Lx = *Lx;
    p.grid.Ly = get_f64(grid, "Ly").value_or(*Lx);
    p.time.dt = *dt;
    p.time.num_steps = *num_steps;

    const ConfigValue* r = &config;
    p.kappa = get_f64(r, "kappa").value_or(0.4242);
    p.mobility = get_f64(r, "mobility").value_or(2.0);
    p.m = get_f64(r, "m").value_or(1.0);
    p.gamma = get_f64(r, "gamma").value_or(1.5);
    p.Va = get_f64(r, "Va").value_or(1.0);
    p.epsilon = get_f64(r, "epsilon").value_or(1.0);
    p.D0 = get_f64(r, "D0").value_or(1.0);
    p.D1 = get_f64(r, "D1").value_or(0.1);
    p.c0 = get_f64(r, "c0").value_or(0.3);
    p.c1 = get_f64(r, "c1").value_or(0.05);
    p.chi = get_f64(r, "chi");
    p.mu_initial = get_f64(r, "mu_initial").value_or(0.0);
    p.kT = get_f64(r, "kT").value_or(1.0);
    p.mu_eq = get_f64(r, "mu_eq").value_or(0.0);
    p.energy_model = str_is(r, "energy_model", "Parabolic") ? EnergyModel::Parabolic : EnergyModel::IdealSolution;
    p.boundary = str_is(r, "boundary", "ZeroFlux") ? BoundaryKind::ZeroFlux : BoundaryKind::Periodic;
    p.output = core::default_solidification_output();
    if (const std::string* dir = get_str(r, "output_directory")) p.output.directory = *dir;
    if (auto v = get_u64(r, "output_interval")) p.output.interval = *v;
    if (auto v = get_u64(r, "stats_interval")) p.output.stats_interval = *v;
    p.particles.mode = str_is(r, "particles_mode", "Grid") ? ParticleMode::Grid : ParticleMode::Random;
    p.particles.n_particles = get_u64(r, "particles_n").value_or(40);
    p.particles.r_min = get_f64(r, "particles_r_min").value_or(1.5);
    p.particles.r_max = get_f64(r, "particles_r_max").value_or(3.0);
    p.particles.interface_width = get_f64(r, "particles_interface_width").value_or(0.0);
    p.particles.min_gap = get_f64(r, "particles_min_gap").value_or(0.0);
    p.particles.seed = get_u64(r, "particles_seed").value_or(0);
    return p;
}

std::expected<RipeningParams, std::string> read_ripening_params(const ConfigValue& config) {
    const ConfigValue::Object* obj = config.as_object();
    if (!obj || obj->empty()) return std::unexpected("Missing 'grid' configuration");
    if (const std::string* path = get_str(&config, "config_file")) {
        auto read = core::read_toml_file<RipeningParams>(*path);
        if (!read) return std::unexpected("Failed to load config file: " + read.error());
        if (auto bad = read->validate()) return std::unexpected("Failed to load config file: " + *bad);
        return std::move(*read);
    }
    auto read = read_inline_params(config);
    if (!read) return read;
    if (auto bad = read->validate()) return std::unexpected(std::move(*bad));
    return read;
}

}  // namespace tessalume::gp_ripening
