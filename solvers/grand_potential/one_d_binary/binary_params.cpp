/*
 * Builds the binary solver's TOML record on the shared head, checks a loaded configuration, and
 * reads the entry's own keys. read_one_d_binary_params picks the road. A config_file string is
 * read through the record; otherwise read_inline_params fills the shared keys and then the binary
 * ones. Either result is validated before it is returned. validate stops at the first failing
 * rule, so the order of its checks decides which message a user sees.
 */
#include "solvers/grand_potential/one_d_binary/binary_params.hpp"

#include <utility>

#include "core/coefficient_rules.hpp"

namespace tessalume::gp_one_d_binary {

// The shared output defaults, with this solver's own directory.
OneDOutputParams default_one_d_binary_output() { return gp_one_d::default_one_d_output(kDefaultDirectory); }

const core::Record<OneDBinaryParams>& OneDBinaryParams::toml_record() {
    using P = OneDBinaryParams;
    // Built once on the first call and reused afterwards. These defaults repeat the member
    // initialisers in the header, so the two should be kept equal.
    static const auto r = gp_one_d::make_one_d_record_head<P>("OneDBinaryParams", kDefaultDirectory)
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

std::optional<std::string> OneDBinaryParams::validate(gp_one_d::Spelling spelling) const {
    using core::Domain;
    using gp_one_d::positive_rule;
    // The file road spells the key va and the inline road Va, so the message names the key as the
    // user wrote it.
    const char* va_key = gp_one_d::key_of(spelling, "va", "Va");
    // The shared rules come first, so a zero nx or a non-positive dt is reported before any binary
    // coefficient.
    if (auto bad = gp_one_d::check_leading_rules(*this)) return bad;
    if (auto bad = positive_rule("eps must be positive", "eps", eps)) return bad;
    if (auto bad = positive_rule(std::string(va_key) + " must be positive", va_key, va)) return bad;
    if (auto bad = positive_rule("chi must be positive", "chi", chi)) return bad;
    if (auto bad = positive_rule("interface_width must be positive", "interface_width", interface_width)) return bad;
    // eta, mu and the six scratch arrays.
    if (auto bad = gp_one_d::check_grid_capacity(grid.nx, 8)) return bad;
    if (auto bad = gp_one_d::check_shared_domains(*this)) return bad;
    // The chemical potentials take either sign; the concentrations are mole fractions.
    return core::domain_rules({{gp_one_d::key_of(spelling, "d", "D"), d, Domain::NonNegative},
                               {"c_alpha", c_alpha, Domain::Fraction},
                               {"c_beta", c_beta, Domain::Fraction},
                               {"mu_left", mu_left, Domain::Finite},
                               {"mu_right", mu_right, Domain::Finite},
                               {"c_initial", c_initial, Domain::Fraction}});
}

std::expected<OneDBinaryParams, std::string> read_inline_params(const ConfigValue& c) {
    auto read = gp_one_d::read_inline_shared<OneDBinaryParams>(c);
    // A missing grid or time key, or a missing required value within them, ends the read here with
    // its message unchanged.
    if (!read) return read;
    OneDBinaryParams& p = *read;
    // The inline key of d is upper-case D, while the file key is d; va is read by the shared
    // reader under Va.
    core::config::assign(c, "D", p.d);
    core::config::assign(c, "chi", p.chi);
    core::config::assign(c, "eps", p.eps);
    core::config::assign(c, "c_alpha", p.c_alpha);
    core::config::assign(c, "c_beta", p.c_beta);
    core::config::assign(c, "c_initial", p.c_initial);
    core::config::assign(c, "mu_left", p.mu_left);
    core::config::assign(c, "mu_right", p.mu_right);
    return read;
}

std::expected<OneDBinaryParams, std::string> read_one_d_binary_params(const ConfigValue& config) {
    // The road's reader validates whichever result it gets, so read_inline_params itself checks no
    // rules.
    return gp_one_d::read_by_road<OneDBinaryParams>(config, read_inline_params);
}

}  // namespace tessalume::gp_one_d_binary
