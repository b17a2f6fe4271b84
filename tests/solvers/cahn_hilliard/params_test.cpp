// Reading cahn_hilliard configuration files: defaults of absent and of present records, the
// mobility and energy forms, and the message and key path of every failure.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/toml_value.hpp"
#include "solvers/cahn_hilliard/cahn_hilliard_params.hpp"
#include "tests/support/solver_test_support.hpp"

namespace tessalume::cahn_hilliard {
namespace {

// The smallest text that reads: the three required tables and nothing else, so every other field
// shows its default. dz is written as the integer 1 and reads as 1.0.
constexpr const char* kRequired = R"(
[grid]
nx = 4
ny = 3
nz = 2
dx = 0.5
dy = 0.25
dz = 1
[time]
dt = 0.01
num_steps = 100
[energy]
model_type = "regular_solution"
ncomp = 2
)";

// Returns the read result with its error. read_ok returns the params directly, for texts that must
// read.
core::ReadResult<CahnHilliardParams> read_text(const std::string& text) {
    return solver_test::read_record<CahnHilliardParams>(text);
}
CahnHilliardParams read_ok(const std::string& text) { return solver_test::read_ok<CahnHilliardParams>(text); }

TEST(CahnHilliardParams, AbsentKeysTakeTheRecordDefaults) {
    const CahnHilliardParams p = read_ok(kRequired);
    EXPECT_EQ(p.grid.nx, 4u);
    EXPECT_EQ(p.grid.ny, 3u);
    EXPECT_EQ(p.grid.nz, 2u);
    EXPECT_EQ(p.grid.dz, 1.0);
    EXPECT_EQ(p.time.num_steps, 100u);
    // An absent output record gives interval 0. A present but empty output record gives interval
    // 100 (see the next test).
    EXPECT_EQ(p.output, (OutputParams{std::nullopt, 0, OutputFormat::Csv}));
    EXPECT_EQ(p.kappa, 1.0);
    EXPECT_EQ(p.mobility, MobilityParams(ConstantMobility{1.0}));
    EXPECT_EQ(p.energy, (EnergyModelParams{"regular_solution", 2, {}}));
    EXPECT_EQ(p.boundary_condition, BoundaryCondition::zero_flux());
    EXPECT_EQ(p.temperature, 300.0);
    EXPECT_EQ(p.initial_condition, (InitialConditionParams{0.0, 0.0}));
}

TEST(CahnHilliardParams, PresentRecordsFillWhatTheyLeaveOut) {
    struct Case {
        const char* extra;
        InitialConditionParams initial;
        OutputParams output;
    };
    const OutputParams no_output{std::nullopt, 0, OutputFormat::Csv};
    const InitialConditionParams no_initial{0.0, 0.0};
    // An empty initial_condition table gives 0.4 and 0.02, while an absent one gives 0 and 0. The
    // array forms fill fields by position, and extra elements such as 99 and 1 are dropped.
    const Case cases[] = {
        {"initial_condition = {}", {0.4, 0.02}, no_output},
        {"initial_condition = { c_mean = 0.5 }", {0.5, 0.02}, no_output},
        {"initial_condition = [0.3]", {0.3, 0.02}, no_output},
        {"initial_condition = [0.3, 0.1, 99]", {0.3, 0.1}, no_output},
        {"output = {}", no_initial, {std::nullopt, 100, OutputFormat::Csv}},
        {"output = [\"out\"]", no_initial, {"out", 100, OutputFormat::Csv}},
        {"output = [\"out\", 5, \"Both\", 1]", no_initial, {"out", 5, OutputFormat::Both}},
        {"output = { format = { Vtk = {} }, interval = 0 }", no_initial, {std::nullopt, 0, OutputFormat::Vtk}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        // The extra key goes before the required tables because TOML assigns any key after a table
        // header to that table.
        const CahnHilliardParams p = read_ok(std::string(c.extra) + "\n" + kRequired);
        EXPECT_EQ(p.initial_condition, c.initial);
        EXPECT_EQ(p.output, c.output);
    }
}

// Unknown keys are ignored at every level, and energy keeps its extra keys as raw values.
TEST(CahnHilliardParams, ValuesAndFormsThatRead) {
    // Unknown keys at every level change nothing.
    CahnHilliardParams p = read_ok(R"(
comment = "top"
kappa = 2
temperature = 450.5
boundary_condition = { Fixed = [1] }
grid = { nx = 1, ny = 1, nz = 1, dx = 1, dy = 1, dz = 1, note = [1, 2] }
time = { dt = 1, num_steps = 0, unit = "s" }
output = { directory = "out", extra = { a = 1 } }
mobility = { mobility_type = "CompositionDependent", base = 1.0, parameters = [1, 2.5], unit = "m2/s" }
initial_condition = { c_mean = 0.6, seed = 3 }
[energy]
ncomp = 3
model_type = "any text at all"
omega = 3.5
nested = { a = 1, b = "x" }
)");
    EXPECT_EQ(p.kappa, 2.0);
    EXPECT_EQ(p.temperature, 450.5);
    // The array after Fixed fills the variant's field by position.
    EXPECT_EQ(p.boundary_condition, BoundaryCondition::fixed(1.0));
    EXPECT_EQ(p.time.dt, 1.0);
    EXPECT_EQ(p.output.directory, std::optional<std::string>("out"));
    EXPECT_EQ(p.mobility, MobilityParams(CompositionDependentMobility{1.0, {1.0, 2.5}}));
    // seed is ignored, and the unwritten second field takes the default 0.02.
    EXPECT_EQ(p.initial_condition, (InitialConditionParams{0.6, 0.02}));
    EXPECT_EQ(p.energy.model_type, "any text at all");
    EXPECT_EQ(p.energy.ncomp, 3u);
    // Only omega and nested remain, because model_type and ncomp are read into their own fields.
    ASSERT_EQ(p.energy.params.size(), 2u);
    EXPECT_EQ(p.energy.params.at("omega"), ConfigValue::real(3.5));
    ConfigValue::Object nested{{"a", ConfigValue::integer(1)}, {"b", ConfigValue("x")}};
    EXPECT_EQ(p.energy.params.at("nested"), ConfigValue(nested));

    // The mobility in its other written forms.
    struct Case {
        const char* text;
        MobilityParams mobility;
    };
    // The mobility can be written as a tagged table, as an array that starts with its variant
    // name, or as a table section with its keys in any order.
    const Case forms[] = {
        {"mobility = { mobility_type = \"Constant\", value = 2.5 }", ConstantMobility{2.5}},
        {"mobility = [\"Constant\", 2]", ConstantMobility{2.0}},
        {"mobility = [\"CompositionDependent\", 1.0, []]", CompositionDependentMobility{1.0, {}}},
        {"[mobility]\nvalue = 3.0\nmobility_type = \"Constant\"", ConstantMobility{3.0}},
    };
    for (const Case& c : forms) {
        SCOPED_TRACE(c.text);
        p = read_ok(std::string(c.text) + "\n" + kRequired);
        EXPECT_EQ(p.mobility, c.mobility);
    }
}

// Each case gives the exact message and the dotted key path of the failure. Top-level missing
// records give an empty path.
TEST(CahnHilliardParams, FailuresNameTheProblemAndItsPlace) {
    struct Case {
        const char* text;  // added before the required tables unless `whole` is set
        const char* message;
        const char* key_path;
        bool whole = false;
    };
    // Failures while reading the records present come before the check for required records.
    const Case cases[] = {
        // Required records, checked after the walk in the order grid, time, energy.
        {"[grid]\nnx = 1\nny = 1\nnz = 1\ndx = 1\ndy = 1\ndz = 1\n[time]\ndt = 1\nnum_steps = 1\n",
         "missing field `energy`", "", true},
        {"[energy]\nmodel_type = \"m\"\nncomp = 1\n", "missing field `grid`", "", true},
        // The walk comes first: a bad mobility wins over the missing grid.
        {"mobility = 3\n", "invalid type: integer `3`, expected internally tagged enum MobilityParams", "mobility", true},
        {"grid = { nx = 1, ny = 1, nz = 1, dx = 1, dy = 1 }\n", "missing field `dz`", "grid", true},
        {"kappa = \"1\"", "invalid type: string \"1\", expected a floating-point number", "kappa"},
        // Mobility.
        {"mobility = { mobility_type = \"constant\", value = 1.0 }",
         "unknown variant `constant`, expected `Constant` or `CompositionDependent`", "mobility.mobility_type"},
        {"mobility = { mobility_type = 1 }", "invalid type: integer `1`, expected variant identifier",
         "mobility.mobility_type"},
        {"mobility = { value = 1.0 }", "missing field `mobility_type`", "mobility"},
        {"mobility = []", "missing field `mobility_type`", "mobility"},
        {"mobility = { mobility_type = \"Constant\" }", "missing field `value`", "mobility"},
        {"mobility = { mobility_type = \"Constant\", value = true }",
         "invalid type: boolean `true`, expected a floating-point number", "mobility.value"},
        {"mobility = { mobility_type = \"CompositionDependent\", base = 1.0 }", "missing field `parameters`",
         "mobility"},
        {"mobility = { mobility_type = \"CompositionDependent\", base = 1.0, parameters = 3 }",
         "invalid type: integer `3`, expected a sequence", "mobility.parameters"},
        {"mobility = { mobility_type = \"CompositionDependent\", base = 1.0, parameters = [1, \"x\"] }",
         "invalid type: string \"x\", expected a floating-point number", "mobility.parameters"},
        {"mobility = [\"Constant\", 2.5, 1.0]", "invalid length 2, expected 1 element in sequence", "mobility"},
        {"mobility = [\"Constant\"]", "invalid length 0, expected struct variant MobilityParams::Constant with 1 element",
         "mobility"},
        {"mobility = [\"CompositionDependent\", 1.0]",
         "invalid length 1, expected struct variant MobilityParams::CompositionDependent with 2 elements", "mobility"},
        {"mobility = [\"CompositionDependent\", 1.0, [], 4]", "invalid length 3, expected 2 elements in sequence",
         "mobility"},
        {"mobility = [\"Constant\", \"fast\"]", "invalid type: string \"fast\", expected a floating-point number",
         "mobility"},
        {"mobility = [\"Linear\", 1.0]", "unknown variant `Linear`, expected `Constant` or `CompositionDependent`",
         "mobility"},
        // Energy (replacing the valid one).
        {"energy = { model_type = \"m\", ncomp = -1 }",
         "invalid value: integer `-1`, expected an unsigned 64-bit integer", "energy.ncomp", true},
        {"energy = [\"m\", 2]", "invalid type: sequence, expected struct EnergyModelParams", "energy", true},
        {"energy = { ncomp = 2, omega = 1 }", "missing field `model_type`", "energy", true},
        {"energy = { model_type = \"m\" }", "missing field `ncomp`", "energy", true},
        {"energy = { model_type = 5, ncomp = 2 }", "invalid type: integer `5`, expected a string",
         "energy.model_type", true},
        // Output, initial condition, boundary condition.
        {"output = []", "invalid length 0, expected struct OutputParams with 3 elements", "output"},
        {"output = { interval = 1.5 }", "invalid type: floating point `1.5`, expected an unsigned 64-bit integer",
         "output.interval"},
        {"output = { format = \"CSV\" }", "unknown variant `CSV`, expected one of `Csv`, `Vtk`, `Both`",
         "output.format"},
        {"output = \"out\"", "invalid type: string \"out\", expected struct OutputParams", "output"},
        {"initial_condition = 1", "invalid type: integer `1`, expected struct InitialConditionParams",
         "initial_condition"},
        {"boundary_condition = { Fixed = { value = 1.0, v = 2 } }",
         "unexpected keys in table: v, available keys: value", "boundary_condition"},
        {"boundary_condition = \"zeroflux\"", "unknown variant `zeroflux`, expected one of `ZeroFlux`, `Periodic`, `Fixed`",
         "boundary_condition"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        // Cases without `whole` are prepended to the valid required tables, so only the added key
        // can fail.
        if (!c.whole) text += std::string("\n") + kRequired;
        // Whole cases that start with "energy" add grid and time in positional form, so that the
        // energy record is the only problem.
        if (c.whole && std::string(c.text).rfind("energy", 0) == 0)
            text += "\ngrid = [1, 1, 1, 1.0, 1.0, 1.0]\ntime = [0.1, 1]\n";
        auto r = read_text(text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(r.error().key_path_text(), c.key_path);
    }
}

// Reads the whole record by position. Elements beyond the known fields are dropped, and elements
// left off take their defaults.
TEST(CahnHilliardParams, PositionalFormOfTheWholeRecord) {
    auto doc = core::parse_toml_text(R"(
full = [[1, 1, 1, 1.0, 1.0, 1.0], [0.1, 5], ["d", 7, "Vtk"], 2.0, ["Constant", 3.0],
        { model_type = "m", ncomp = 1 }, "Periodic", 280.0, [0.2, 0.05], "dropped"]
short = [[1, 1, 1, 1.0, 1.0, 1.0], [0.1, 5], ["d"], 2.0, ["Constant", 3.0], { model_type = "m", ncomp = 1 }]
no_energy = [[1, 1, 1, 1.0, 1.0, 1.0], [0.1, 5], ["d"]]
)");
    ASSERT_TRUE(doc.has_value());
    // The tenth element, "dropped", is ignored.
    auto full = core::read_value<CahnHilliardParams>(*doc->root.get("full"));
    ASSERT_TRUE(full.has_value()) << full.error().message;
    EXPECT_EQ(full->output, (OutputParams{"d", 7, OutputFormat::Vtk}));
    EXPECT_EQ(full->boundary_condition, BoundaryCondition::periodic());
    EXPECT_EQ(full->temperature, 280.0);
    EXPECT_EQ(full->initial_condition, (InitialConditionParams{0.2, 0.05}));

    auto short_form = core::read_value<CahnHilliardParams>(*doc->root.get("short"));
    ASSERT_TRUE(short_form.has_value()) << short_form.error().message;
    // Six elements stop after energy, so the boundary condition, temperature and initial condition
    // keep their defaults.
    EXPECT_EQ(short_form->boundary_condition, BoundaryCondition::zero_flux());
    EXPECT_EQ(short_form->temperature, 300.0);
    EXPECT_EQ(short_form->initial_condition, (InitialConditionParams{0.0, 0.0}));

    // Three elements, with no energy record, fail with the struct's length message.
    auto no_energy = core::read_value<CahnHilliardParams>(*doc->root.get("no_energy"));
    ASSERT_FALSE(no_energy.has_value());
    EXPECT_EQ(no_energy.error().message, "invalid length 5, expected struct CahnHilliardParams with 9 elements");
}

}  // namespace
}  // namespace tessalume::cahn_hilliard
