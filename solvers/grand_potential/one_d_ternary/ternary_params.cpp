/*
 * Reads and checks OneDTernaryParams. A TOML record gives each species field a lowercase key and a
 * default, and an inline reader lays mixed-case species keys over the fields the shared reader
 * produced. validate runs the shared rules and this model's checks in a fixed order and returns
 * the first failure as a message. read_one_d_ternary_params hands the inline reader to
 * gp_one_d::read_by_road.
 */
#include "solvers/grand_potential/one_d_ternary/ternary_params.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/coefficient_rules.hpp"
#include "core/number_text.hpp"

namespace tessalume::gp_one_d_ternary {

// Both these defaults and the record head below use kDefaultDirectory.
OneDOutputParams default_one_d_ternary_output() { return gp_one_d::default_one_d_output(kDefaultDirectory); }

const core::Record<OneDTernaryParams>& OneDTernaryParams::toml_record() {
    using P = OneDTernaryParams;
    // Built once on the first call as a function-local static and shared by every later caller;
    // the ternary fields follow the shared head from make_one_d_record_head.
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

std::optional<std::string> OneDTernaryParams::validate(gp_one_d::Spelling spelling) const {
    using core::Domain;
    using gp_one_d::positive_rule;
    // Gives the key as the configuration spells it, so a message names what the user wrote:
    // "k_a_alpha" in a file, "k_A_alpha" inline.
    auto key = [spelling](const char* file, const char* inline_key) {
        return gp_one_d::key_of(spelling, file, inline_key);
    };
    // "{key} must be positive, got {value}" with the key as written.
    auto positive = [](const char* k, double v) { return positive_rule(std::string(k) + " must be positive", k, v); };
    // The first failing check returns. The positivity checks must come before the susceptibility
    // loop, which divides by va^2 k.
    if (auto bad = gp_one_d::check_leading_rules(*this)) return bad;
    if (auto bad = positive(key("va", "Va"), va)) return bad;
    if (auto bad = positive("interface_width", interface_width)) return bad;
    if (auto bad = positive(key("k_a_alpha", "k_A_alpha"), k_a_alpha)) return bad;
    if (auto bad = positive(key("k_b_alpha", "k_B_alpha"), k_b_alpha)) return bad;
    if (auto bad = positive(key("k_a_beta", "k_A_beta"), k_a_beta)) return bad;
    if (auto bad = positive(key("k_b_beta", "k_B_beta"), k_b_beta)) return bad;
    // Each phase's susceptibility 1/(Va^2 k) enters every step of its chemical potential, and its
    // products with the start's gaps and rates: above sqrt(DBL_MAX) those overflow, and the step
    // computes NaN from them.
    const double most = std::sqrt(std::numeric_limits<double>::max());
    // Example: va = 1 and k = 1e-160 give 1/(va^2 k) = 1e160, above sqrt(DBL_MAX) of about
    // 1.34e154, so k is refused with the advice k >= floor * 1.001, about 7.47e-155. The factor
    // 1.001 keeps the suggested value clear of the bound after rounding.
    for (const auto& [k_key, k] : {std::pair{key("k_a_alpha", "k_A_alpha"), k_a_alpha},
                                   std::pair{key("k_b_alpha", "k_B_alpha"), k_b_alpha},
                                   std::pair{key("k_a_beta", "k_A_beta"), k_a_beta},
                                   std::pair{key("k_b_beta", "k_B_beta"), k_b_beta}}) {
        if (1.0 / ((va * va) * k) <= most) continue;
        const double floor = 1.0 / ((va * va) * most);
        const std::string va_key = key("va", "Va");
        // If va^2 * most underflows to zero, floor is infinite and no k can pass, so the advice
        // turns to raising va.
        const std::string advice = std::isfinite(floor)
                                       ? "use " + std::string(k_key) + " >= " + core::format_readable(floor * 1.001)
                                       : "raise " + va_key;
        return std::string(k_key) + " = " + core::format_readable(k) + " makes the susceptibility 1/(" + va_key +
               "^2 " + k_key + ") larger than the model's numbers hold (1.3e154); " + advice;
    }
    // eta, mu_A, mu_B, the seven scratch arrays and the interpolation buffer.
    if (auto bad = gp_one_d::check_grid_capacity(grid.nx, 11)) return bad;
    if (auto bad = gp_one_d::check_shared_domains(*this)) return bad;
    // The chemical potentials take either sign; the concentrations are mole fractions.
    return core::domain_rules({{key("d_a", "D_A"), d_a, Domain::NonNegative},
                               {key("d_b", "D_B"), d_b, Domain::NonNegative},
                               {key("c_a_alpha", "c_A_alpha"), c_a_alpha, Domain::Fraction},
                               {key("c_b_alpha", "c_B_alpha"), c_b_alpha, Domain::Fraction},
                               {key("c_a_beta", "c_A_beta"), c_a_beta, Domain::Fraction},
                               {key("c_b_beta", "c_B_beta"), c_b_beta, Domain::Fraction},
                               {key("mu_a_left", "mu_A_left"), mu_a_left, Domain::Finite},
                               {key("mu_a_right", "mu_A_right"), mu_a_right, Domain::Finite},
                               {key("mu_b_left", "mu_B_left"), mu_b_left, Domain::Finite},
                               {key("mu_b_right", "mu_B_right"), mu_b_right, Domain::Finite},
                               {key("c_a_initial", "c_A_initial"), c_a_initial, Domain::Fraction},
                               {key("c_b_initial", "c_B_initial"), c_b_initial, Domain::Fraction}});
}

std::expected<OneDTernaryParams, std::string> read_inline_params(const ConfigValue& c) {
    // A failure of the shared reader returns at once with its message. Otherwise the species keys
    // are assigned under their mixed-case inline names; no validation happens here.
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

// read_inline_params is passed to gp_one_d::read_by_road as the reader of the inline form.
std::expected<OneDTernaryParams, std::string> read_one_d_ternary_params(const ConfigValue& config) {
    return gp_one_d::read_by_road<OneDTernaryParams>(config, read_inline_params);
}

}  // namespace tessalume::gp_one_d_ternary
