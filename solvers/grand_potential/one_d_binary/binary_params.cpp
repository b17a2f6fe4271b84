#include "solvers/grand_potential/one_d_binary/binary_params.hpp"

#include <utility>

namespace tessalume::gp_one_d_binary {

OneDOutputParams default_one_d_binary_output() { return gp_one_d::default_one_d_output(kDefaultDirectory); }

namespace {

core::ReadResult<OneDOutputParams> read_output(const toml::node& n) {
    static const auto record = gp_one_d::make_one_d_output_record(kDefaultDirectory);
    return record.read(n);
}

}  // namespace

const core::Record<OneDBinaryParams>& OneDBinaryParams::toml_record() {
    using P = OneDBinaryParams;
    static const auto r = core::Record<P>("OneDBinaryParams")
                              .required("grid", &P::grid)
                              .required("time", &P::time)
                              .defaulted("output", &P::output, default_one_d_binary_output(),
                                         core::ValueReader<OneDOutputParams>(read_output))
                              .defaulted("interface_width", &P::interface_width, 2.0)
                              .defaulted("interface_energy", &P::interface_energy, 0.2)
                              .defaulted("gamma_val", &P::gamma_val, 1.5)
                              .defaulted("kappa", &P::kappa, 1.0)
                              .defaulted("m", &P::m, 1.0)
                              .defaulted("mobility", &P::mobility, 1.0)
                              .defaulted("d", &P::d, 1.0)
                              .defaulted("chi", &P::chi, 1.0)
                              .defaulted("eps", &P::eps, 1.0)
                              .defaulted("va", &P::va, 1.0)
                              .defaulted("c_alpha", &P::c_alpha, 0.3)
                              .defaulted("c_beta", &P::c_beta, 0.5)
                              .defaulted("init_type", &P::init_type, InitType::Step)
                              .defaulted("eta_left", &P::eta_left, 1.0)
                              .defaulted("eta_right", &P::eta_right, 0.0)
                              .defaulted("mu_left", &P::mu_left, 0.0)
                              .defaulted("mu_right", &P::mu_right, -0.1)
                              .defaulted("noise_amplitude", &P::noise_amplitude, 0.0)
                              .defaulted("interface_position", &P::interface_position, std::int64_t{-1})
                              .defaulted("c_initial", &P::c_initial, 0.0);
    return r;
}

std::optional<std::string> OneDBinaryParams::validate() const {
    if (grid.nx == 0) return "Grid nx must be positive";
    if (grid.Lx <= 0.0) return "Grid Lx must be positive";
    if (time.dt <= 0.0) return "Time step dt must be positive";
    if (kappa <= 0.0) return "kappa must be positive";
    if (mobility <= 0.0) return "mobility must be positive";
    if (eps <= 0.0) return "eps must be positive";
    if (va <= 0.0) return "Va must be positive";
    if (chi <= 0.0) return "chi must be positive";
    if (interface_width <= 0.0) return "interface_width must be positive";
    // eta, mu and the six scratch arrays.
    return gp_one_d::check_grid_capacity(grid.nx, 8);
}

std::expected<OneDBinaryParams, std::string> read_inline_params(const ConfigValue& c) {
    auto required = gp_one_d::read_inline_required(c);
    if (!required) return std::unexpected(std::move(required.error()));
    OneDBinaryParams p;
    p.grid = required->grid;
    p.time.dt = required->dt;
    p.time.num_steps = required->num_steps;
    gp_one_d::inline_number(c, "interface_width", p.interface_width);
    gp_one_d::inline_number(c, "interface_energy", p.interface_energy);
    gp_one_d::inline_number(c, "gamma_val", p.gamma_val);
    gp_one_d::inline_number(c, "kappa", p.kappa);
    gp_one_d::inline_number(c, "m", p.m);
    gp_one_d::inline_number(c, "mobility", p.mobility);
    gp_one_d::inline_number(c, "D", p.d);
    gp_one_d::inline_number(c, "chi", p.chi);
    gp_one_d::inline_number(c, "eps", p.eps);
    gp_one_d::inline_number(c, "Va", p.va);
    gp_one_d::inline_number(c, "c_alpha", p.c_alpha);
    gp_one_d::inline_number(c, "c_beta", p.c_beta);
    gp_one_d::inline_number(c, "noise_amplitude", p.noise_amplitude);
    gp_one_d::inline_number(c, "c_initial", p.c_initial);
    gp_one_d::inline_number(c, "eta_left", p.eta_left);
    gp_one_d::inline_number(c, "eta_right", p.eta_right);
    gp_one_d::inline_number(c, "mu_left", p.mu_left);
    gp_one_d::inline_number(c, "mu_right", p.mu_right);
    p.init_type = gp_one_d::inline_init_type(c);
    gp_one_d::inline_signed(c, "interface_position", p.interface_position);
    gp_one_d::read_inline_output(c, p.output);
    return p;
}

std::expected<OneDBinaryParams, std::string> read_one_d_binary_params(const ConfigValue& config) {
    return gp_one_d::read_by_road<OneDBinaryParams>(config, read_inline_params);
}

}  // namespace tessalume::gp_one_d_binary
