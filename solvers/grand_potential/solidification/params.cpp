#include "solvers/grand_potential/solidification/params.hpp"

#include <cmath>

#include "core/log.hpp"
#include "core/number_text.hpp"

namespace tessalume::core {

ReadResult<gp_solidification::AnisotropyKind> TomlRead<gp_solidification::AnisotropyKind>::read(const toml::node& n) {
    using K = gp_solidification::AnisotropyKind;
    static const auto form = EnumForm<K>("AnisotropyKind").unit("None", K::None).unit("Cubic", K::Cubic);
    return form.read(n);
}

ReadResult<gp_solidification::NucleusShape> TomlRead<gp_solidification::NucleusShape>::read(const toml::node& n) {
    using S = gp_solidification::NucleusShape;
    static const auto form = EnumForm<S>("NucleusShape").unit("Square", S::Square).unit("Disk", S::Disk);
    return form.read(n);
}

}  // namespace tessalume::core

namespace tessalume::gp_solidification {

std::string_view to_text(AnisotropyKind k) { return k == AnisotropyKind::None ? "None" : "Cubic"; }
std::string_view to_text(NucleusShape s) { return s == NucleusShape::Disk ? "Disk" : "Square"; }

// ---------------------------------------------------------------------------------------------------------
// TOML records

const core::Record<AnisotropyParams>& AnisotropyParams::toml_record() {
    using A = AnisotropyParams;
    static const auto r = core::Record<A>("AnisotropyParams")
                              .defaulted("kind", &A::kind, AnisotropyKind::Cubic)
                              .defaulted("sigma_param", &A::sigma_param, 0.2)
                              .defaulted("mu_param", &A::mu_param, 0.2);
    return r;
}

const core::Record<NucleusParams>& NucleusParams::toml_record() {
    using N = NucleusParams;
    static const auto r = core::Record<N>("NucleusParams")
                              .defaulted("center_x", &N::center_x, kNaN)
                              .defaulted("center_y", &N::center_y, kNaN)
                              .defaulted("radius", &N::radius, kNaN)
                              .defaulted("shape", &N::shape, NucleusShape::Square)
                              .defaulted("interface_width", &N::interface_width, kNaN);
    return r;
}

const core::Record<SolidificationParams>& SolidificationParams::toml_record() {
    using P = SolidificationParams;
    static const auto r = core::Record<P>("SolidificationParams")
                              .required("grid", &P::grid)
                              .required("time", &P::time)
                              .defaulted("output", &P::output, core::default_solidification_output())
                              .defaulted("anisotropy", &P::anisotropy, AnisotropyParams{})
                              .defaulted("initial", &P::initial, NucleusParams{})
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
                              .defaulted("c_initial", &P::c_initial, std::optional<double>())
                              .defaulted("energy_model", &P::energy_model, EnergyModel::IdealSolution)
                              .defaulted("kT", &P::kT, 1.0)
                              .defaulted("mu_eq", &P::mu_eq, 0.0);
    return r;
}

// ---------------------------------------------------------------------------------------------------------
// Validation

std::optional<std::string> SolidificationParams::validate() {
    using core::format_shortest;
    if (grid.nx == 0 || grid.ny == 0) return "Grid dimensions must be positive";
    if (grid.Lx <= 0.0) return "grid.Lx must be positive";
    if (time.dt <= 0.0) return "Time step must be positive";
    if (kappa <= 0.0) return "kappa must be positive";
    if (mobility <= 0.0) return "mobility must be positive";
    if (epsilon <= 0.0) return "epsilon must be positive";
    if (!(std::fabs(anisotropy.sigma_param) <= 1.0)) {
        return "anisotropy.sigma_param must be in [-1, 1], got " + format_shortest(anisotropy.sigma_param);
    }
    if (!(std::fabs(anisotropy.mu_param) <= 1.0)) {
        return "anisotropy.mu_param must be in [-1, 1], got " + format_shortest(anisotropy.mu_param);
    }
    if (std::fabs(anisotropy.sigma_param) > 0.3 || std::fabs(anisotropy.mu_param) > 0.3) {
        core::log_message(LogLevel::Warn, "solidification", std::nullopt,
                          "Warning: strong anisotropy (|\xCE\xB5|>0.3) may cause interface instability / missing angles");
    }

    if (grid.Ly == 0.0 || std::isnan(grid.Ly)) grid.Ly = grid.Lx;
    if (std::isnan(initial.center_x)) initial.center_x = 0.5 * grid.Lx;
    if (std::isnan(initial.center_y)) initial.center_y = 0.5 * grid.Ly;
    const double dx = grid.Lx / static_cast<double>(grid.nx);
    if (std::isnan(initial.radius)) initial.radius = 1.5 * dx;
    if (std::isnan(initial.interface_width)) initial.interface_width = dx;

    if (initial.radius <= 0.0) return "initial.radius must be positive";
    if (0.5 * dx > initial.radius) {
        return "initial.radius (" + format_shortest(initial.radius) + ") must be >= dx/2 (" + format_shortest(0.5 * dx) +
               ")";
    }
    if (initial.interface_width <= 0.0) return "initial.interface_width must be positive";
    if (initial.center_x < 0.0 || initial.center_x > grid.Lx || initial.center_y < 0.0 || initial.center_y > grid.Ly) {
        return "nucleus center (" + format_shortest(initial.center_x) + ", " + format_shortest(initial.center_y) +
               ") out of domain [0," + format_shortest(grid.Lx) + ")x[0," + format_shortest(grid.Ly) + ")";
    }
    if (boundary == BoundaryKind::Periodic) {
        const double s = 2.0 * initial.radius + initial.interface_width;
        const double h = 0.5 * std::fmin(grid.Lx, grid.Ly);
        if (s >= h) {
            return "nucleus too large for periodic domain: 2\xC2\xB7radius+interface_width (" + format_shortest(s) +
                   ") must be < min(Lx,Ly)/2 (" + format_shortest(h) + ")";
        }
    }
    if (output.stats_interval == 0) output.stats_interval = output.interval >= 1 ? output.interval : 1;
    if (c_initial && !(0.0 <= *c_initial && *c_initial <= 1.0)) {
        return "c_initial must be in [0, 1], got " + format_shortest(*c_initial);
    }
    if (energy_model == EnergyModel::Parabolic) return std::nullopt;
    if (kT <= 0.0) return "kT must be positive for IdealSolution, got " + format_shortest(kT);
    if (c0 <= 0.0 || c0 >= 1.0) return "c0 (c_eq_liquid) must be in (0,1) for IdealSolution, got " + format_shortest(c0);
    if (c1 <= 0.0 || c1 >= 1.0) return "c1 (c_eq_solid) must be in (0,1) for IdealSolution, got " + format_shortest(c1);
    if (c_initial && (*c_initial <= 0.0 || *c_initial >= 1.0)) {
        return "c_initial must be in (0,1) for IdealSolution, got " + format_shortest(*c_initial);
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

std::expected<SolidificationParams, std::string> read_inline_params(const ConfigValue& config) {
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

    SolidificationParams p;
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
    p.c_initial = get_f64(r, "c_initial");
    p.kT = get_f64(r, "kT").value_or(1.0);
    p.mu_eq = get_f64(r, "mu_eq").value_or(0.0);
    p.energy_model = str_is(r, "energy_model", "Parabolic") ? EnergyModel::Parabolic : EnergyModel::IdealSolution;
    p.anisotropy.sigma_param = get_f64(r, "sigma_param").value_or(0.2);
    p.anisotropy.mu_param = get_f64(r, "mu_param").value_or(0.2);
    p.anisotropy.kind = str_is(r, "anisotropy_kind", "None") ? AnisotropyKind::None : AnisotropyKind::Cubic;
    p.boundary = str_is(r, "boundary", "ZeroFlux") ? BoundaryKind::ZeroFlux : BoundaryKind::Periodic;
    p.initial.center_x = get_f64(r, "nucleus_center_x").value_or(kNaN);
    p.initial.center_y = get_f64(r, "nucleus_center_y").value_or(kNaN);
    p.initial.radius = get_f64(r, "nucleus_radius").value_or(kNaN);
    p.initial.interface_width = get_f64(r, "nucleus_interface_width").value_or(kNaN);
    p.initial.shape = str_is(r, "nucleus_shape", "Disk") ? NucleusShape::Disk : NucleusShape::Square;
    p.output = core::default_solidification_output();
    if (const std::string* dir = get_str(r, "output_directory")) p.output.directory = *dir;
    if (auto v = get_u64(r, "output_interval")) p.output.interval = *v;
    if (auto v = get_u64(r, "stats_interval")) p.output.stats_interval = *v;
    return p;
}

std::expected<SolidificationParams, std::string> read_solidification_params(const ConfigValue& config) {
    const ConfigValue::Object* obj = config.as_object();
    const std::string* path = (obj && !obj->empty()) ? get_str(&config, "config_file") : nullptr;
    if (path) {
        auto read = core::read_toml_file<SolidificationParams>(*path);
        if (!read) return std::unexpected("Failed to load config file: " + read.error());
        if (auto bad = read->validate()) return std::unexpected("Failed to load config file: " + *bad);
        return std::move(*read);
    }
    auto read = read_inline_params(config);
    if (!read) return read;
    if (auto bad = read->validate()) return std::unexpected(std::move(*bad));
    return read;
}

}  // namespace tessalume::gp_solidification
