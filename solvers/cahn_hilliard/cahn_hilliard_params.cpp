/*
 * Describes how Cahn–Hilliard simulation parameters are read from TOML and checks that the values
 * read are usable. Each parameter struct has a Record, built once in a function-local static, that
 * lists its keys as required, optional or defaulted with their defaults. Mobility is a tagged
 * choice between two variants and is read by hand. It comes either from a table holding a
 * mobility_type key or from an array whose first element names the variant. The energy table is
 * also read by hand and keeps its unknown keys as free parameters, and unusable_value applies
 * range rules afterwards.
 */
#include "solvers/cahn_hilliard/cahn_hilliard_params.hpp"

#include <cmath>
#include <string_view>
#include <utility>

#include "core/coefficient_rules.hpp"
#include "core/toml_value.hpp"

namespace tessalume::cahn_hilliard {

namespace {

using core::ReadError;
using core::ReadResult;

// Selects the mobility variant as a key in the table form or as the first element in the array
// form.
constexpr std::string_view kMobilityTag = "mobility_type";
constexpr std::string_view kMobilityEnum = "internally tagged enum MobilityParams";

enum class MobilityVariant { Constant, CompositionDependent };

// The variant named by the tag value: a string equal to a variant name.
ReadResult<MobilityVariant> read_mobility_tag(const toml::node& tag) {
    // Names match exactly and case-sensitively; a non-string tag is a type fault, and an unknown
    // string lists both accepted names.
    const auto* s = tag.as_string();
    if (!s) return std::unexpected(core::invalid_type(core::found_text(tag), "variant identifier"));
    if (s->get() == "Constant") return MobilityVariant::Constant;
    if (s->get() == "CompositionDependent") return MobilityVariant::CompositionDependent;
    return std::unexpected(ReadError{
        "unknown variant `" + s->get() + "`, expected `Constant` or `CompositionDependent`", {}, {}});
}

// Built once on first call; the table reader reads through it, and the array reader takes its
// description for length faults.
const core::Record<ConstantMobility>& constant_content() {
    static const auto r = core::Record<ConstantMobility>::variant("MobilityParams", "Constant")
                              .required("value", &ConstantMobility::value)
                              .read_elsewhere(std::string(kMobilityTag));
    return r;
}

const core::Record<CompositionDependentMobility>& composition_content() {
    static const auto r =
        core::Record<CompositionDependentMobility>::variant("MobilityParams", "CompositionDependent")
            .required("base", &CompositionDependentMobility::base)
            .required("parameters", &CompositionDependentMobility::parameters)
            .read_elsewhere(std::string(kMobilityTag));
    return r;
}

template <class T>
ReadResult<MobilityParams> as_mobility(ReadResult<T> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return MobilityParams(std::move(*r));
}

// Table form: the tag is read first; the variant's fields are then read from the same table,
// whose tag entry is not one of them and so is skipped like any other unknown key.
ReadResult<MobilityParams> read_mobility_table(const toml::table* t, std::optional<core::TextSpan> where) {
    const toml::key* tag_key = nullptr;
    const toml::node* tag = nullptr;
    if (t) {
        // The first mobility_type in document order wins; a null table (the date-time case) leaves
        // tag unset.
        for (const auto& [k, v] : core::entries_in_document_order(*t)) {
            if (k->str() == kMobilityTag) {
                tag_key = k;
                tag = v;
                break;
            }
        }
    }
    // With no key to point at, the fault is placed at the span of the whole value.
    if (!tag) {
        ReadError e = core::missing_field(kMobilityTag);
        e.span = where;
        return std::unexpected(std::move(e));
    }
    auto variant = read_mobility_tag(*tag);
    // A bad tag is reported against its own key and value.
    if (!variant) return std::unexpected(core::with_key_context(std::move(variant.error()), *tag_key, *tag));
    // The whole table, tag included, goes to the chosen variant's record.
    if (*variant == MobilityVariant::Constant) return as_mobility(constant_content().read_table(*t));
    return as_mobility(composition_content().read_table(*t));
}

// Array form: the variant name, then its fields in declared order, with no element left over.
ReadResult<MobilityParams> read_mobility_array(const toml::array& a) {
    const std::optional<core::TextSpan> where = core::span_of(a.source());
    // Faults without a span are pinned to the array's span, while element faults take their
    // position from with_position.
    auto located = [&](ReadError e) {
        if (!e.span) e.span = where;
        return std::unexpected(std::move(e));
    };
    if (a.empty()) return located(core::missing_field(kMobilityTag));
    auto variant = read_mobility_tag(*a.get(0));
    if (!variant) return std::unexpected(core::with_position(std::move(variant.error()), *a.get(0)));

    // element(k) maps field k to array index k + 1, past the name. E.g. ["CompositionDependent",
    // 0.5, [1.0, 2.0]] gives given = 2, base 0.5 and parameters [1.0, 2.0].
    const std::size_t given = a.size() - 1;  // field elements after the name
    auto element = [&](std::size_t k) -> const toml::node& { return *a.get(k + 1); };
    if (*variant == MobilityVariant::Constant) {
        ConstantMobility m;
        // Fields are read in declared order before the surplus check, so a bad value is reported
        // ahead of extra elements.
        if (given < 1) return located(core::invalid_length(0, constant_content().array_description()));
        auto value = core::read_value<double>(element(0));
        if (!value) return std::unexpected(core::with_position(std::move(value.error()), element(0)));
        m.value = *value;
        // ["Constant", 1.0, 2.0] gives given = 2 and a length fault naming 2.
        if (given > 1) return located(core::invalid_length(given, "1 element in sequence"));
        return MobilityParams(m);
    }
    CompositionDependentMobility m;
    if (given < 1) return located(core::invalid_length(0, composition_content().array_description()));
    auto base = core::read_value<double>(element(0));
    if (!base) return std::unexpected(core::with_position(std::move(base.error()), element(0)));
    m.base = *base;
    // With only the base present, the length fault reports 1 against the variant's description.
    if (given < 2) return located(core::invalid_length(1, composition_content().array_description()));
    auto parameters = core::read_value<std::vector<double>>(element(1));
    if (!parameters) return std::unexpected(core::with_position(std::move(parameters.error()), element(1)));
    m.parameters = std::move(*parameters);
    if (given > 2) return located(core::invalid_length(given, "2 elements in sequence"));
    return MobilityParams(std::move(m));
}

}  // namespace

// Applies when an output table is present: missing interval becomes 100, missing format Csv, and
// directory may be absent.
const core::Record<OutputParams>& OutputParams::toml_record() {
    static const auto r = core::Record<OutputParams>("OutputParams")
                              .optional("directory", &OutputParams::directory)
                              .defaulted("interval", &OutputParams::interval, std::uint64_t{100})
                              .defaulted("format", &OutputParams::format, OutputFormat::Csv);
    return r;
}

const core::Record<InitialConditionParams>& InitialConditionParams::toml_record() {
    static const auto r = core::Record<InitialConditionParams>("InitialConditionParams")
                              .defaulted("c_mean", &InitialConditionParams::c_mean, 0.4)
                              .defaulted("noise_amplitude", &InitialConditionParams::noise_amplitude, 0.02);
    return r;
}

// grid, time and energy must be present. When the output or initial_condition table is absent, the
// defaults given here apply: interval 0, and c_mean and noise_amplitude 0.0. The per-key defaults
// of their own records cover only keys missing from a table that is present.
const core::Record<CahnHilliardParams>& CahnHilliardParams::toml_record() {
    using P = CahnHilliardParams;
    static const auto r =
        core::Record<P>("CahnHilliardParams")
            .required("grid", &P::grid)
            .required("time", &P::time)
            .defaulted("output", &P::output, OutputParams{std::nullopt, 0, OutputFormat::Csv})
            .defaulted("kappa", &P::kappa, 1.0)
            .defaulted("mobility", &P::mobility, MobilityParams(ConstantMobility{1.0}))
            .required("energy", &P::energy)
            .defaulted("boundary_condition", &P::boundary_condition, BoundaryCondition::zero_flux())
            .defaulted("temperature", &P::temperature, 300.0)
            .defaulted("initial_condition", &P::initial_condition, InitialConditionParams{0.0, 0.0});
    return r;
}

std::expected<CahnHilliardParams, std::string> load_params_file(const std::filesystem::path& path) {
    return core::read_toml_file<CahnHilliardParams>(path);
}

// Checks run in three groups: the rule table, then a Fixed boundary's value, then each mobility
// coefficient. A message comes back from the first group that fails, or nullopt when none does.
std::optional<std::string> unusable_value(const CahnHilliardParams& p) {
    using core::Domain;
    // The mobility rule checks value for a constant mobility and base otherwise.
    const auto* constant = std::get_if<ConstantMobility>(&p.mobility);
    const auto* varying = std::get_if<CompositionDependentMobility>(&p.mobility);
    // A negative mobility runs the diffusion backwards; the initial field is cut to [0, 1], so its mean
    // lies there too.
    if (auto bad = core::domain_rules({
            {"grid.dx", p.grid.dx, Domain::Positive},
            {"grid.dy", p.grid.dy, Domain::Positive},
            {"grid.dz", p.grid.dz, Domain::Positive},
            {"time.dt", p.time.dt, Domain::Positive},
            {"kappa", p.kappa, Domain::NonNegative},
            {constant ? "mobility.value" : "mobility.base", constant ? constant->value : varying->base,
             Domain::NonNegative},
            {"temperature", p.temperature, Domain::Positive},
            {"initial_condition.c_mean", p.initial_condition.c_mean, Domain::Fraction},
            {"initial_condition.noise_amplitude", p.initial_condition.noise_amplitude, Domain::NonNegative},
        })) {
        return bad;
    }
    // The concentration held at the faces of a fixed boundary.
    if (p.boundary_condition.kind == core::BoundaryCondition::Kind::Fixed) {
        // Only a Fixed boundary carries a value to check, and it need only be finite.
        if (auto bad = core::domain_rule({"boundary_condition.Fixed.value", p.boundary_condition.value, Domain::Finite})) {
            return bad;
        }
    }
    // The composition coefficients may take either sign.
    if (varying) {
        // Every coefficient is checked under the same label, mobility.parameters.
        for (double v : varying->parameters) {
            if (auto bad = core::domain_rule({"mobility.parameters", v, Domain::Finite})) return bad;
        }
    }
    return std::nullopt;
}

}  // namespace tessalume::cahn_hilliard

namespace tessalume::core {

using cahn_hilliard::EnergyModelParams;
using cahn_hilliard::MobilityParams;

ReadResult<MobilityParams> TomlRead<MobilityParams>::read(const toml::node& n) {
    // Tables go to the table form and arrays to the array form.
    if (const toml::table* t = n.as_table()) return cahn_hilliard::read_mobility_table(t, span_of(t->source()));
    if (const toml::array* a = n.as_array()) return cahn_hilliard::read_mobility_array(*a);
    // A date-time counts as a table without entries.
    if (n.is_date_time() || n.is_date() || n.is_time())
        return cahn_hilliard::read_mobility_table(nullptr, span_of(n.source()));
    return std::unexpected(invalid_type(found_text(n), cahn_hilliard::kMobilityEnum));
}

// The energy table keeps `model_type` and `ncomp` and collects every other key, in any order.
ReadResult<EnergyModelParams> TomlRead<EnergyModelParams>::read(const toml::node& n) {
    const toml::table* t = n.as_table();
    const bool date_time = n.is_date_time() || n.is_date() || n.is_time();
    // As with mobility, a date or time counts as an empty table and then fails on the missing
    // model_type.
    if (!t && !date_time) return std::unexpected(invalid_type(found_text(n), "struct EnergyModelParams"));

    EnergyModelParams out;
    bool have_model = false, have_ncomp = false;
    if (t) {
        for (const auto& [k, v] : entries_in_document_order(*t)) {
            if (k->str() == "model_type") {
                auto r = read_value<std::string>(*v);
                if (!r) return std::unexpected(with_key_context(std::move(r.error()), *k, *v));
                out.model_type = std::move(*r);
                have_model = true;
            } else if (k->str() == "ncomp") {
                // ncomp must fit an unsigned 64-bit integer; a fault names the key and its value.
                auto r = read_value<std::uint64_t>(*v);
                if (!r) return std::unexpected(with_key_context(std::move(r.error()), *k, *v));
                out.ncomp = *r;
                have_ncomp = true;
            } else if (const auto* f = v->as_floating_point(); f && !std::isfinite(f->get())) {
                // A configuration value holds finite numbers only: refused here, where the key and its
                // line are known, rather than kept as a value that says nothing.
                ReadError e = invalid_value(found_text(*v), "a finite number");
                return std::unexpected(with_key_context(std::move(e), *k, *v));
            } else {
                // Any other key becomes a named free parameter, converted by toml_to_config_value.
                out.params.insert_or_assign(std::string(k->str()), toml_to_config_value(*v));
            }
        }
    }
    // A missing model_type is reported before a missing ncomp, at the span of the whole value.
    const char* missing = !have_model ? "model_type" : !have_ncomp ? "ncomp" : nullptr;
    if (missing) {
        ReadError e = missing_field(missing);
        e.span = span_of(n.source());
        return std::unexpected(std::move(e));
    }
    return out;
}

}  // namespace tessalume::core
