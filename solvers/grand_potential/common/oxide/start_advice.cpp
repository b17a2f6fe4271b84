/*
 * Checks the starting values of oxidation elements and proposes replacements. It finds the first
 * element whose start is refused and lists the keys to change. It tests that totals at both
 * potentials stay within [0, 1]. It derives seed values for the oxide content, k_oxide, settling
 * contents and a linear equilibrium from closed-form bounds or halving. advised_value then keeps a
 * seed over a searched value when the two nearly agree.
 */
#include "solvers/grand_potential/common/oxide/start_advice.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

namespace tessalume::gp_oxide {

std::optional<StartFault> oxide_start_fault(std::span<const ElementStart> starts, double k_oxide) {
    for (const ElementStart& e : starts) {
        auto bad = oxide_start_refusal(e.field, e.c_oxide, k_oxide, {e.mu[0], e.mu[1]}, e.keys);
        if (!bad) continue;
        // The content at mu[0] picks the key named as the element's own. For example, c_oxide 0.2,
        // mu[0] 0.3 and k_oxide 1 give 0.5, which lies inside [0, 1], so own[1] is chosen.
        const double inside = e.c_oxide + e.mu[0] / k_oxide;
        const std::string_view own = inside >= 0.0 && inside <= 1.0 ? e.own[1] : e.own[0];
        return StartFault{std::move(*bad), advice_keys(e, own), e};
    }
    return std::nullopt;
}

// With k_oxide_first the order is k_oxide, own, equilibrium, oxide. Otherwise it is own,
// equilibrium, oxide, k_oxide, with the last two added only when oxide_keys is set. The
// equilibrium key is skipped when it equals own.
std::vector<std::string_view> advice_keys(const ElementStart& e, std::string_view own, AdviceKeys order) {
    std::vector<std::string_view> keys;
    if (order.k_oxide_first) keys.push_back("k_oxide");
    keys.push_back(own);
    if (e.equilibrium != own) keys.push_back(e.equilibrium);
    if (order.oxide_keys) {
        keys.push_back(e.oxide);
        if (!order.k_oxide_first) keys.push_back("k_oxide");
    }
    return keys;
}

std::optional<std::string> check_oxide_start_totals(std::span<const ElementStart> starts, double k_oxide) {
    for (const ElementStart& e : starts) {
        const std::array<double, 2> own{e.c_oxide + e.mu[0] / k_oxide, e.c_oxide + e.mu[1] / k_oxide};
        if (auto bad = check_start_total(e.field, e.floor, {e.mu[0], e.mu[1]}, own, e.keys)) return bad;
    }
    return std::nullopt;
}

bool start_totals_within(std::span<const ElementStart> starts, double k_oxide) {
    for (const ElementStart& e : starts) {
        for (const double mu : e.mu) {
            const double total = e.c_oxide + mu / k_oxide + e.floor.chi_min * (mu - e.floor.zero);
            // The negated test also fails a NaN total.
            if (!(total >= 0.0 && total <= 1.0)) return false;
        }
    }
    return true;
}

// The oxide's content holds c_oxide + mu / k_oxide within [0, 1] at both potentials for c_oxide within
// [-min(mu) / k_oxide, 1 - max(mu) / k_oxide], and for k_oxide >= mu / (1 - c_oxide) where mu > 0 and
// -mu / c_oxide where mu < 0.
std::vector<double> element_seeds(const ElementStart& e, double k_oxide, std::string_view key) {
    const double low = std::fmin(e.mu[0], e.mu[1]), high = std::fmax(e.mu[0], e.mu[1]);
    if (key == e.oxide) {
        // For example, mu {-0.2, 0.3} and k_oxide 1 give lo 0.2 and hi 0.7, so the seed is 0.45.
        // An empty interval gives no seed.
        const double lo = std::fmax(0.0, -low / k_oxide), hi = std::fmin(1.0, 1.0 - high / k_oxide);
        if (!(lo <= hi)) return {};
        return {0.5 * (lo + hi)};
    }
    if (key != "k_oxide") return {};
    double least = 0.0;
    // For example, c_oxide 0.5 and mu {-0.2, 0.3} give least max(0.6, 0.4) = 0.6, so the seed is
    // 1.2. Doubling the bound keeps the seed clear of it. A zero or NaN bound gives no seed.
    if (high > 0.0) least = std::fmax(least, high / (1.0 - e.c_oxide));
    if (low < 0.0) least = std::fmax(least, -low / e.c_oxide);
    if (!(least > 0.0) || !std::isfinite(2.0 * least)) return {};
    return {2.0 * least};
}

double advised_value(double refused, double seed, double found) {
    const bool written = std::strtod(core::format_readable(seed).c_str(), nullptr) == seed;
    const bool geometric = refused > 0.0 && seed > 0.0 && found > 0.0;
    auto way = [&](double v) { return geometric ? std::log(v) : v; };
    // The seed wins only if it survives its readable text exactly and the found value lies within
    // 1e-6 of the refused-to-seed distance. Logarithms are used when all three values are
    // positive.
    return written && std::fabs(way(found) - way(seed)) <= 1e-6 * std::fabs(way(refused) - way(seed)) ? seed : found;
}

double settling_rise(double chi) { return 1.0 / (1.0 / kSettlingRise + chi / kSettlingChi); }

bool ln_content_settles(double c, double epsilon, double chi_min) {
    return c + c / epsilon * settling_rise(c / epsilon + chi_min) <= 1.0;
}

std::vector<double> settling_contents(std::vector<double> seeds, double epsilon, double chi_min) {
    // The gain c/epsilon * settling_rise grows with c: the largest content that settles is found by halving.
    double lo = 0.0, hi = 1.0;
    // Sixty halvings narrow [0, 1] to a width of 2^-60. lo stays a content that settles, and it
    // replaces each seed that does not.
    for (int i = 0; i < 60; ++i) {
        const double mid = 0.5 * (lo + hi);
        (ln_content_settles(mid, epsilon, chi_min) ? lo : hi) = mid;
    }
    for (double& s : seeds) {
        if (!ln_content_settles(s, epsilon, chi_min)) s = lo;
    }
    return seeds;
}

double linear_equilibrium_seed(std::initializer_list<double> contents, std::span<const double> oxides, double k_oxide,
                               double epsilon) {
    double lo = 0.0, hi = 1.0;
    for (const double c : contents) {
        for (const double c_oxide : oxides) {
            // Every pair of content and oxide narrows [lo, hi], and the seed is its midpoint.
            hi = std::fmin(hi, c + c_oxide * k_oxide / epsilon);
            lo = std::fmax(lo, c - (1.0 - c_oxide) * k_oxide / epsilon);
        }
    }
    return 0.5 * (lo + hi);
}

}  // namespace tessalume::gp_oxide
