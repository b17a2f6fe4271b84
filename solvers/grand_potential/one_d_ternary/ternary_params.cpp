#include "solvers/grand_potential/one_d_ternary/ternary_params.hpp"

#include <utility>

#include "core/coefficient_rules.hpp"

namespace tessalume::gp_one_d_ternary {

OneDOutputParams default_one_d_ternary_output() { return gp_one_d::default_one_d_output(kDefaultDirectory); }

const core::Record<OneDTernaryParams>& OneDTernaryParams::toml_record() {
    using P = OneDTernaryParams;
    static const auto r = gp_one_d::make_one_d_record_head<P>("OneDTernaryParams", kDefaultDirectory)
                              .defaulted("va", &P::va, 1.0)
                              .defaulted("d_a", &P::d_a, 1.0)
                              .defaulted("d_b", &P::d_b, 1.0)
                              .defaulted("k_a_alpha", &P::k_a_alpha, 10.0)
                              .defaulted("k_b_alpha", &P::k_b_alpha, 10.0)
                              .defaulted("c_a_alpha", &P::c_a_alpha, 0.3)
                              .defaulted("c_b_alpha", &P::c_b_alpha, 0.1)
                              .defaulted("k_a_beta", &P::k_a_beta, 10.0)
                              .defaulted("k_b_beta", &P::k_b_beta, 10.0)
                              .defaulted("c_a_beta", &P::c_a_beta, 0.5)
                              .defaulted("c_b_beta", &P::c_b_beta, 0.3)
                              .defaulted("init_type", &P::init_type, InitType::Step)
                              .defaulted("eta_left", &P::eta_left, 1.0)
                              .defaulted("eta_right", &P::eta_right, 0.0)
                              .defaulted("mu_a_left", &P::mu_a_left, 0.0)
                              .defaulted("mu_a_right", &P::mu_a_right, -0.1)
                              .defaulted("mu_b_left", &P::mu_b_left, 0.0)
                              .defaulted("mu_b_right", &P::mu_b_right, -0.1)
                              .defaulted("noise_amplitude", &P::noise_amplitude, 0.0)
                              .defaulted("interface_position", &P::interface_position, std::int64_t{-1})
                              .defaulted("c_a_initial", &P::c_a_initial, 0.0)
                              .defaulted("c_b_initial", &P::c_b_initial, 0.0);
    return r;
}

std::optional<std::string> OneDTernaryParams::validate() const {
    if (auto bad = gp_one_d::check_leading_rules(*this)) return bad;
    if (va <= 0.0) return "Va must be positive";
    if (interface_width <= 0.0) return "interface_width must be positive";
    if (k_a_alpha <= 0.0) return "k_a_alpha must be positive";
    if (k_b_alpha <= 0.0) return "k_b_alpha must be positive";
    if (k_a_beta <= 0.0) return "k_a_beta must be positive";
    if (k_b_beta <= 0.0) return "k_b_beta must be positive";
    // eta, mu_A, mu_B, the seven scratch arrays and the interpolation buffer.
    if (auto bad = gp_one_d::check_grid_capacity(grid.nx, 11)) return bad;
    if (auto bad = gp_one_d::check_finite_coefficients(*this, {{"Va", va},
                                                       {"d_a", d_a},
                                                       {"d_b", d_b},
                                                       {"k_a_alpha", k_a_alpha},
                                                       {"k_b_alpha", k_b_alpha},
                                                       {"c_a_alpha", c_a_alpha},
                                                       {"c_b_alpha", c_b_alpha},
                                                       {"k_a_beta", k_a_beta},
                                                       {"k_b_beta", k_b_beta},
                                                       {"c_a_beta", c_a_beta},
                                                       {"c_b_beta", c_b_beta}})) {
        return bad;
    }
    return core::sign_rules({{"d_a", d_a, core::Sign::NonNegative}, {"d_b", d_b, core::Sign::NonNegative}});
}

std::expected<OneDTernaryParams, std::string> read_inline_params(const ConfigValue& c) {
    auto read = gp_one_d::read_inline_shared<OneDTernaryParams>(c);
    if (!read) return read;
    OneDTernaryParams& p = *read;
    core::config::assign(c, "D_A", p.d_a);
    core::config::assign(c, "D_B", p.d_b);
    core::config::assign(c, "k_A_alpha", p.k_a_alpha);
    core::config::assign(c, "k_B_alpha", p.k_b_alpha);
    core::config::assign(c, "c_A_alpha", p.c_a_alpha);
    core::config::assign(c, "c_B_alpha", p.c_b_alpha);
    core::config::assign(c, "k_A_beta", p.k_a_beta);
    core::config::assign(c, "k_B_beta", p.k_b_beta);
    core::config::assign(c, "c_A_beta", p.c_a_beta);
    core::config::assign(c, "c_B_beta", p.c_b_beta);
    core::config::assign(c, "c_A_initial", p.c_a_initial);
    core::config::assign(c, "c_B_initial", p.c_b_initial);
    core::config::assign(c, "mu_A_left", p.mu_a_left);
    core::config::assign(c, "mu_A_right", p.mu_a_right);
    core::config::assign(c, "mu_B_left", p.mu_b_left);
    core::config::assign(c, "mu_B_right", p.mu_b_right);
    return read;
}

std::expected<OneDTernaryParams, std::string> read_one_d_ternary_params(const ConfigValue& config) {
    return gp_one_d::read_by_road<OneDTernaryParams>(config, read_inline_params);
}

}  // namespace tessalume::gp_one_d_ternary
