/*
 * Implements the four property models and the registry that caches them. Each model is a stateless
 * PropertyPlugin whose evaluate reads numbers through number_param and returns a PropertyResult;
 * normalize and prop_normalize also attach a metadata object through with_metadata. The two binary
 * models share BinaryProperty, which checks "a" and then "b" and hands the arithmetic to apply.
 * PropertyRegistry::get looks the name up under the mutex, builds the model through construct on a
 * miss, and stores it so later calls share it.
 */
#include "registry/builtin/property.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tessalume::builtin {
namespace {

// A parameter of `params` as a double: any JSON number; nothing when `params` is not an object,
// the key is absent or its value is not a number.
std::optional<double> number_param(const ConfigValue& params, std::string_view key) {
    const ConfigValue* v = params.get(key);
    if (!v) return std::nullopt;
    return v->as_f64();
}

// Double to single precision, rounding to nearest even; magnitudes beyond the single range
// become infinities. Written out because an out-of-range conversion is undefined in C++.
float to_single(double d) {
    // NaN and infinities skip this branch, and the plain cast below carries them over unchanged.
    if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX)) {
        // Halfway between FLT_MAX and the next power of two (2^128) rounds to even, which is infinity.
        const double halfway = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
        // FLT_MAX is 2^128 - 2^104, so halfway is 2^128 - 2^103: 3.40282350e38 lies below it and
        // becomes FLT_MAX, while 3.5e38 becomes infinity.
        const float mag = std::fabs(d) >= halfway ? std::numeric_limits<float>::infinity() : FLT_MAX;
        // The magnitude is chosen on fabs(d), so both signs round the same way.
        return d < 0 ? -mag : mag;
    }
    return static_cast<float>(d);
}

Result<PropertyResult> with_metadata(ConfigValue value, ConfigValue::Object metadata) {
    Result<PropertyResult> result(std::in_place);
    result->value = std::move(value);
    result->metadata.emplace(std::move(metadata));
    return result;
}

// ParameterInfo lists description before required, so the arguments are reordered here.
ParameterInfo param(const char* name, const char* type, bool required, const char* description) {
    return ParameterInfo{name, type, description, required};
}

class BinaryProperty : public PropertyPlugin {
public:
    // The parameters are checked in order, so when both are bad the error names 'a'. No metadata
    // is attached: {"a":2,"b":3} yields 5 for add and 6 for multiply.
    Result<PropertyResult> evaluate(const ConfigValue& params) const override {
        const auto a = number_param(params, "a");
        if (!a) return make_error(Error::other("missing or invalid 'a' parameter"));
        const auto b = number_param(params, "b");
        if (!b) return make_error(Error::other("missing or invalid 'b' parameter"));
        return PropertyResult{ConfigValue::real(apply(*a, *b)), std::nullopt};
    }

protected:
    static std::vector<ParameterInfo> operands() {
        return {param("a", "number", true, "First number"), param("b", "number", true, "Second number")};
    }
    virtual double apply(double a, double b) const = 0;
};

class AddProperty final : public BinaryProperty {
public:
    std::string_view name() const override { return "add"; }
    PropertyInfo info() const override {
        return {"add", "Add", "Adds two numbers together", operands(), "number"};
    }

private:
    double apply(double a, double b) const override { return a + b; }
};

class MultiplyProperty final : public BinaryProperty {
public:
    std::string_view name() const override { return "multiply"; }
    PropertyInfo info() const override {
        return {"multiply", "Multiply", "Multiplies two numbers", operands(), "number"};
    }

private:
    double apply(double a, double b) const override { return a * b; }
};

class NormalizeProperty final : public PropertyPlugin {
public:
    std::string_view name() const override { return "normalize"; }
    PropertyInfo info() const override {
        return {"normalize",
                "Normalize",
                "Normalizes a numeric value to a specified range",
                {param("value", "number", true, "The value to normalize"),
                 param("min", "number", false, "Minimum value of input range (default: 0)"),
                 param("max", "number", false, "Maximum value of input range (default: 100)")},
                "number"};
    }
    Result<PropertyResult> evaluate(const ConfigValue& params) const override {
        const auto value = number_param(params, "value");
        if (!value) return make_error(Error::other("missing or invalid 'value' parameter"));
        // Each bound falls back on its own, so giving only "max" keeps min at 0.
        const double min = number_param(params, "min").value_or(0.0);
        const double max = number_param(params, "max").value_or(100.0);
        // Equal bounds are refused as well, which keeps the divisor below nonzero.
        if (min >= max) return make_error(Error::other("max must be greater than min"));
        // fmax/fmin pass over NaN, so an overflowing quotient (inf/inf) ends at 0.
        const double scaled = std::fmin(std::fmax((*value - min) / (max - min), 0.0), 1.0);
        ConfigValue::Object meta;
        meta.emplace("original", ConfigValue::real(*value));
        meta.emplace("range", ConfigValue::Array{ConfigValue::real(min), ConfigValue::real(max)});
        return with_metadata(ConfigValue::real(scaled), std::move(meta));
    }
};

class PropNormalizeProperty final : public PropertyPlugin {
public:
    std::string_view name() const override { return "prop_normalize"; }
    PropertyInfo info() const override {
        return {"prop_normalize",
                "Prop Normalize",
                "Normalize values to [0, 1] range",
                {param("values", "array<number>", true, "Array of numbers to normalize")},
                "array<number>"};
    }
    // Computed in single precision throughout.
    Result<PropertyResult> evaluate(const ConfigValue& params) const override {
        const ConfigValue* given = params.get("values");
        const ConfigValue::Array* items = given ? given->as_array() : nullptr;
        if (!items) return make_error(Error::other("missing or invalid 'values' parameter (expected array)"));

        std::vector<float> values;
        values.reserve(items->size());
        for (std::size_t i = 0; i < items->size(); ++i) {
            const auto d = (*items)[i].as_f64();
            // The whole call fails on the first non-number: ["x", 1] reports index 0.
            if (!d) {
                return make_error(Error::other("invalid value at index " + std::to_string(i) + ": not a number"));
            }
            // Values are narrowed before the min/max pass, so lo, hi and range are all
            // single-precision.
            values.push_back(to_single(*d));
        }

        // On an empty array the bounds stay infinite, range is not positive, and the output is an
        // empty array.
        float lo = std::numeric_limits<float>::infinity();
        float hi = -std::numeric_limits<float>::infinity();
        for (float v : values) {
            lo = std::fmin(lo, v);
            hi = std::fmax(hi, v);
        }
        const float range = hi - lo;

        ConfigValue::Array out;
        out.reserve(values.size());
        for (float v : values) {
            // When range is not positive, because every value is equal or there are none, every
            // output is 0. Example: [2, 4, 6] gives lo 2 and range 4, so the outputs are 0, 0.5
            // and 1.
            const float scaled = range > 0.0f ? (v - lo) / range : 0.0f;
            out.push_back(ConfigValue::real(static_cast<double>(scaled)));
        }

        const auto n = static_cast<std::uint64_t>(values.size());
        ConfigValue::Object meta;
        meta.emplace("input_len", ConfigValue::unsigned_int(n));
        meta.emplace("output_len", ConfigValue::unsigned_int(n));
        meta.emplace("description", ConfigValue("normalize values to [0, 1] range"));
        return with_metadata(ConfigValue(std::move(out)), std::move(meta));
    }
};

// The fixed model table.
std::shared_ptr<const PropertyPlugin> construct(std::string_view name) {
    // Names are matched exactly, so "Add" returns null.
    if (name == "add") return std::make_shared<AddProperty>();
    if (name == "multiply") return std::make_shared<MultiplyProperty>();
    if (name == "normalize") return std::make_shared<NormalizeProperty>();
    if (name == "prop_normalize") return std::make_shared<PropNormalizeProperty>();
    return nullptr;
}

}  // namespace

std::shared_ptr<const PropertyPlugin> PropertyRegistry::get(std::string_view name) {
    {
        std::lock_guard lock(mutex_);
        // Fast path: a cached model is returned while the lock is still held.
        if (auto it = models_.find(name); it != models_.end()) return it->second;
    }
    // The model is built outside the lock; a model that appeared meanwhile is replaced.
    auto model = construct(name);
    // Unknown names are never cached, so size() counts only valid names that have been asked for.
    if (!model) return nullptr;
    std::lock_guard lock(mutex_);
    // When two first calls race, each returns the instance it built, and the map keeps the later
    // one. Because models hold no state, either instance gives the same results.
    models_.insert_or_assign(std::string(name), model);
    return model;
}

std::size_t PropertyRegistry::size() const {
    // Locked because get may insert into the map at the same time.
    std::lock_guard lock(mutex_);
    return models_.size();
}

}  // namespace tessalume::builtin
