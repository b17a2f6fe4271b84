// Property models: small stateless calculators over JSON parameters, reached through a
// PropertyRegistry that builds each model once and shares it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tessalume/config_value.hpp"
#include "tessalume/error.hpp"

namespace tessalume::builtin {

struct ParameterInfo {
    std::string name;
    std::string param_type;
    std::string description;
    bool required = false;
};

struct PropertyInfo {
    std::string name;
    std::string display_name;
    std::string description;
    std::vector<ParameterInfo> parameters;
    std::string return_type;
};

struct PropertyResult {
    ConfigValue value;
    std::optional<ConfigValue> metadata;
};

// The model interface. Models hold no state and may be evaluated from any thread at once.
class PropertyPlugin {
public:
    virtual ~PropertyPlugin() = default;
    virtual std::string_view name() const = 0;
    virtual PropertyInfo info() const = 0;
    // Reads `params` only; fails with an Other error and produces nothing on bad input.
    virtual Result<PropertyResult> evaluate(const ConfigValue& params) const = 0;
};

// A cache of models by name. The set of names is fixed ("add", "multiply", "normalize",
// "prop_normalize", matched exactly); a model is built the first time its name is asked for.
class PropertyRegistry {
public:
    // The shared model of that name, or null when no model has that name.
    std::shared_ptr<const PropertyPlugin> get(std::string_view name);
    // How many models have been built and cached so far.
    std::size_t size() const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const PropertyPlugin>, Hash, std::equal_to<>> models_;
};

}  // namespace tessalume::builtin
