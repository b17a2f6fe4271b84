/*
 * Checks the four built-in property models through a PropertyRegistry. A table of cases feeds each
 * model a parameter value and compares the result's value and metadata with what is expected, or
 * compares the error text when the call must fail. A second table checks each model's name and its
 * PropertyInfo, field by field and parameter by parameter. A last test checks three things: the
 * registry resolves only exact names, it returns the same instance on repeated lookups, and
 * separate registries hold separate instances.
 */
#include <cfloat>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/builtin/property.hpp"

namespace tessalume::builtin {
namespace {

using CV = ConfigValue;
CV I(std::int64_t i) { return CV::integer(i); }
CV R(double d) { return CV::real(d); }
CV S(const char* s) { return CV(s); }
// obj and arr wrap initializer lists into object and array values; obj also builds the expected
// metadata, which is compared as a whole value.
CV obj(std::initializer_list<std::pair<const std::string, CV>> kv) { return CV(CV::Object(kv)); }
CV arr(std::initializer_list<CV> items) { return CV(CV::Array(items)); }

// When value is empty the loop checks only the error text; when it is set, error is ignored and
// metadata must match in presence as well as in content.
struct EvalCase {
    const char* model;
    CV params;
    std::optional<CV> value;     // expected value, or absent when the call must fail
    std::optional<CV> metadata;  // expected metadata (absent: none)
    std::string error;           // expected error text when the call fails
};

TEST(PropertyModels, EvaluateValuesMetadataAndErrors) {
    // Metadata that normalize reports for value 50 with the default range: the original value
    // comes back as a real, and the range as a two-element array [min, max].
    const CV norm_meta_0_100 = obj({{"original", R(50.0)}, {"range", arr({R(0.0), R(100.0)})}});
    // prop_normalize's metadata depends only on the element count n, reported as equal input and
    // output lengths, so the empty, two- and eight-element cases share this builder.
    auto prop_meta = [](std::uint64_t n) {
        return obj({{"input_len", CV::unsigned_int(n)},
                    {"output_len", CV::unsigned_int(n)},
                    {"description", S("normalize values to [0, 1] range")}});
    };
    // Expected values follow (value - min) / (max - min), clamped to [0, 1]. Value 30 with min 20
    // and a non-numeric max, which falls back to 100, gives 10 / 80 = 0.125, and max -1 with the
    // default min 0 fails. prop_normalize takes min and max from the array itself: for 100..300
    // the range is 50..300, so 100 maps to 50 / 250 = 0.2, seen through single precision. Equal
    // elements all map to 0, and an add whose sum overflows expects a null value.
    const std::vector<EvalCase> cases = {
        // add / multiply: integer operands come back as floating numbers, no metadata.
        {"add", obj({{"a", I(1)}, {"b", I(2)}}), R(3.0), std::nullopt, ""},
        {"add", obj({{"a", R(1e308)}, {"b", R(1e308)}}), CV(), std::nullopt, ""},
        {"add", obj({{"a", I(1)}}), std::nullopt, std::nullopt, "missing or invalid 'b' parameter"},
        {"add", obj({{"a", S("1")}, {"b", I(2)}}), std::nullopt, std::nullopt, "missing or invalid 'a' parameter"},
        {"add", arr({I(1), I(2)}), std::nullopt, std::nullopt, "missing or invalid 'a' parameter"},
        {"add", I(3), std::nullopt, std::nullopt, "missing or invalid 'a' parameter"},
        {"multiply", obj({{"a", I(-2)}, {"b", R(2.5)}}), R(-5.0), std::nullopt, ""},
        {"multiply", obj({{"b", I(2)}}), std::nullopt, std::nullopt, "missing or invalid 'a' parameter"},
        {"multiply", obj({{"a", I(2)}, {"b", CV()}}), std::nullopt, std::nullopt, "missing or invalid 'b' parameter"},
        // normalize: defaults 0 and 100, clamped to [0, 1], metadata with the original and the range.
        {"normalize", obj({{"value", I(50)}}), R(0.5), norm_meta_0_100, ""},
        {"normalize", obj({{"value", I(150)}}), R(1.0),
         obj({{"original", R(150.0)}, {"range", arr({R(0.0), R(100.0)})}}), ""},
        {"normalize", obj({{"value", I(-5)}}), R(0.0),
         obj({{"original", R(-5.0)}, {"range", arr({R(0.0), R(100.0)})}}), ""},
        {"normalize", obj({{"value", I(5)}, {"min", S("x")}}), R(0.05),
         obj({{"original", R(5.0)}, {"range", arr({R(0.0), R(100.0)})}}), ""},
        {"normalize", obj({{"value", I(30)}, {"min", I(20)}, {"max", CV::boolean(true)}}), R(0.125),
         obj({{"original", R(30.0)}, {"range", arr({R(20.0), R(100.0)})}}), ""},
        {"normalize", obj({{"value", I(-5)}, {"min", I(-10)}, {"max", I(10)}}), R(0.25),
         obj({{"original", R(-5.0)}, {"range", arr({R(-10.0), R(10.0)})}}), ""},
        // (value - min) and (max - min) both overflow: inf / inf is NaN, which the clamp turns into 0.
        {"normalize", obj({{"value", R(1e308)}, {"min", R(-1e308)}, {"max", R(1e308)}}), R(0.0),
         obj({{"original", R(1e308)}, {"range", arr({R(-1e308), R(1e308)})}}), ""},
        {"normalize", obj({{"value", I(5)}, {"min", I(10)}, {"max", I(10)}}), std::nullopt, std::nullopt,
         "max must be greater than min"},
        {"normalize", obj({{"value", I(5)}, {"max", I(-1)}}), std::nullopt, std::nullopt,
         "max must be greater than min"},
        {"normalize", obj({{"value", S("5")}}), std::nullopt, std::nullopt, "missing or invalid 'value' parameter"},
        {"normalize", CV(), std::nullopt, std::nullopt, "missing or invalid 'value' parameter"},
        // prop_normalize: single precision, widened to double on the way out.
        {"prop_normalize",
         obj({{"values", arr({I(100), I(250), I(50), I(300), I(150), I(75), I(200), I(125)})}}),
         arr({R(0.20000000298023224), R(0.800000011920929), R(0.0), R(1.0), R(0.4000000059604645),
              R(0.10000000149011612), R(0.6000000238418579), R(0.30000001192092896)}),
         prop_meta(8), ""},
        {"prop_normalize", obj({{"values", arr({I(5), R(5.0)})}}), arr({R(0.0), R(0.0)}), prop_meta(2), ""},
        {"prop_normalize", obj({{"values", arr({})}}), arr({}), prop_meta(0), ""},
        // Beyond the single range a value becomes infinite: inf / inf gives null.
        {"prop_normalize", obj({{"values", arr({I(0), R(1e39)})}}), arr({R(0.0), CV()}), prop_meta(2), ""},
        // Just above FLT_MAX but below the rounding midpoint it rounds to FLT_MAX.
        {"prop_normalize", obj({{"values", arr({I(0), R(3.4028235e38)})}}), arr({R(0.0), R(1.0)}), prop_meta(2), ""},
        {"prop_normalize", obj({{"values", arr({I(-4), I(-2), I(0)})}}), arr({R(0.0), R(0.5), R(1.0)}),
         prop_meta(3), ""},
        {"prop_normalize", obj({{"values", arr({I(1), S("x"), CV()})}}), std::nullopt, std::nullopt,
         "invalid value at index 1: not a number"},
        {"prop_normalize", obj({{"values", arr({CV()})}}), std::nullopt, std::nullopt,
         "invalid value at index 0: not a number"},
        {"prop_normalize", obj({{"values", I(3)}}), std::nullopt, std::nullopt,
         "missing or invalid 'values' parameter (expected array)"},
        {"prop_normalize", arr({I(1)}), std::nullopt, std::nullopt,
         "missing or invalid 'values' parameter (expected array)"},
    };

    // One registry serves every case, so later cases may reuse models built for earlier ones; the
    // trace names the index and model of a failing case.
    PropertyRegistry registry;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const EvalCase& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i) + " (" + c.model + ")");
        auto model = registry.get(c.model);
        ASSERT_NE(model, nullptr);
        auto r = model->evaluate(c.params);
        // A failing case must yield an Error of the Other kind, whose text is the case's message
        // after the fixed "Other error: " prefix.
        if (!c.value) {
            ASSERT_FALSE(r.has_value());
            ASSERT_TRUE(r.error().is<Error::Other>());
            EXPECT_EQ(r.error().to_string(), "Other error: " + c.error);
            continue;
        }
        // The error text is streamed into the failure message, so an unexpected failure shows why
        // it happened.
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_TRUE(r->value == *c.value);
        // Presence is compared first, so a model that adds unexpected metadata, or drops expected
        // metadata, fails even though the content check below is then skipped.
        EXPECT_EQ(r->metadata.has_value(), c.metadata.has_value());
        if (r->metadata && c.metadata) {
            EXPECT_TRUE(*r->metadata == *c.metadata);
        }
    }
}

// Each model must report its own name and a PropertyInfo matching the table: add and multiply
// share the same two required number operands, while normalize's min and max are optional.
TEST(PropertyModels, NameAndInfo) {
    struct Row {
        const char* name;
        PropertyInfo info;
    };
    const std::vector<ParameterInfo> operands = {{"a", "number", "First number", true},
                                                 {"b", "number", "Second number", true}};
    const std::vector<Row> rows = {
        {"add", {"add", "Add", "Adds two numbers together", operands, "number"}},
        {"multiply", {"multiply", "Multiply", "Multiplies two numbers", operands, "number"}},
        {"normalize",
         {"normalize",
          "Normalize",
          "Normalizes a numeric value to a specified range",
          {{"value", "number", "The value to normalize", true},
           {"min", "number", "Minimum value of input range (default: 0)", false},
           {"max", "number", "Maximum value of input range (default: 100)", false}},
          "number"}},
        {"prop_normalize",
         {"prop_normalize",
          "Prop Normalize",
          "Normalize values to [0, 1] range",
          {{"values", "array<number>", "Array of numbers to normalize", true}},
          "array<number>"}},
    };
    PropertyRegistry registry;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto model = registry.get(row.name);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->name(), row.name);
        const PropertyInfo got = model->info();
        EXPECT_EQ(got.name, row.info.name);
        EXPECT_EQ(got.display_name, row.info.display_name);
        EXPECT_EQ(got.description, row.info.description);
        EXPECT_EQ(got.return_type, row.info.return_type);
        // Asserting on the count stops the row before the loop could index past the shorter list;
        // parameters are matched by position, so their order is part of what is checked.
        ASSERT_EQ(got.parameters.size(), row.info.parameters.size());
        for (std::size_t i = 0; i < got.parameters.size(); ++i) {
            EXPECT_EQ(got.parameters[i].name, row.info.parameters[i].name);
            EXPECT_EQ(got.parameters[i].param_type, row.info.parameters[i].param_type);
            EXPECT_EQ(got.parameters[i].description, row.info.parameters[i].description);
            EXPECT_EQ(got.parameters[i].required, row.info.parameters[i].required);
        }
    }
}

// Names that differ in case, spelling or a trailing space, or are empty, return null and build
// nothing, so the size stays 0.
TEST(PropertyRegistry, CachesByExactNameOnly) {
    PropertyRegistry registry;
    for (const char* unknown : {"Add", "ADD", "subtract", "", "add "}) {
        EXPECT_EQ(registry.get(unknown), nullptr) << unknown;
    }
    EXPECT_EQ(registry.size(), 0u);

    // Two lookups of the same name return the same object and grow the registry by one: the first
    // model built is kept and handed out again.
    auto first = registry.get("add");
    auto second = registry.get("add");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(registry.size(), 1u);

    // Another registry builds its own models.
    PropertyRegistry other;
    EXPECT_NE(other.get("add").get(), first.get());
}

}  // namespace
}  // namespace tessalume::builtin
