// The sign rules of model coefficients read from a configuration: a mobility, diffusivity, prefactor
// or temperature that the model needs positive (it divides by it) or non-negative (zero freezes what
// it drives). A value that breaks its rule is refused at load, naming the key, rather than running to
// nonsense or to a run-time failure that points at the time step.
//
// Usage, in a record's validation:
//
//   if (auto bad = core::sign_rules({{"D0", p.D0, core::Sign::NonNegative},
//                                    {"temperature", p.temperature, core::Sign::Positive}})) {
//       return bad;
//   }
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tessalume::core {

enum class Sign { Positive, NonNegative };

// A coefficient of the model under its configuration key.
struct SignRule {
    std::string_view key;
    double value;
    Sign sign;
};

// "{key} must be positive, got {value}" (or "non-negative") for the first rule that is broken, in the
// order given. NaN breaks no sign rule: it belongs to the finiteness rules, which name it as such.
std::optional<std::string> sign_rules(std::initializer_list<SignRule> rules);

}  // namespace tessalume::core
