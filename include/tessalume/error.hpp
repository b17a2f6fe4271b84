// Error: the framework's error type, with the display text of every variant, and Result.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tessalume {

// Holds exactly one of the variant structs below; any change to their order or count changes
// index() for code outside this header.
class Error {
public:
    // The variants, in their fixed order (external plugin libraries depend on it).
    struct ConfigParse { std::string file, message; };
    struct ConfigValidation { std::string file, message; };
    struct MissingConfig { std::string path; };
    struct MissingConfigKey { std::string plugin, key; };
    struct InvalidConfigValue { std::string plugin, key, message; };
    struct PluginLoad { std::string plugin, message; };
    struct PluginNotFound { std::string name; };
    struct VersionMismatch { std::string plugin, expected, found; };
    struct AbiMismatch { std::string plugin, message; };
    struct LibraryLoading { std::string library, inner; };
    struct SymbolNotFound { std::string library, symbol; };
    struct DuplicatePlugin { std::string name; };
    struct PluginExecution { std::string plugin, message; };
    struct PluginPanic { std::string plugin, message; };
    struct PropertyEval { std::string plugin, message; };
    // Carries whole milliseconds and shows them as an integer plus "ms". PluginTimeout instead
    // carries nanoseconds and formats them through format_duration.
    struct Timeout { std::string plugin; std::uint64_t duration_ms; };
    struct SecurityViolation { std::string plugin, reason; };
    struct SandboxViolation { std::string plugin, operation, reason; };
    // Both durations are formatted separately; a negative duration shows as "0ns", because
    // format_duration clamps it to zero.
    struct PluginTimeout { std::chrono::nanoseconds duration, timeout; };
    struct Io { std::string message; };
    struct Serialization { std::string message; };
    struct JsonSerialization { std::string message; };
    struct LibraryLoader { std::string message; };
    // A carried error value: its own display text and the texts of its causes, outermost first.
    struct Other { std::string message; std::vector<std::string> causes; };

    using Variant = std::variant<ConfigParse, ConfigValidation, MissingConfig, MissingConfigKey,
                                 InvalidConfigValue, PluginLoad, PluginNotFound, VersionMismatch,
                                 AbiMismatch, LibraryLoading, SymbolNotFound, DuplicatePlugin,
                                 PluginExecution, PluginPanic, PropertyEval, Timeout,
                                 SecurityViolation, SandboxViolation, PluginTimeout, Io,
                                 Serialization, JsonSerialization, LibraryLoader, Other>;

    // Implicit and limited to types the Variant accepts, so a variant struct such as
    // PluginNotFound{name} converts to Error wherever an Error is expected, for example as
    // make_error's argument.
    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    Error(V&& v) : v_(std::forward<V>(v)) {}

    // An Other error from a plain message or from another error's display text.
    static Error other(std::string message, std::vector<std::string> causes = {}) {
        // Causes are stored but not included in to_string or cause(), which show only the message.
        return Error(Other{std::move(message), std::move(causes)});
    }

    const Variant& variant() const { return v_; }
    template <class V> bool is() const { return std::holds_alternative<V>(v_); }
    template <class V> const V* get_if() const { return std::get_if<V>(&v_); }
    // Follows the declaration order of Variant, e.g. ConfigParse is 0 and Other is 23.
    std::size_t index() const { return v_.index(); }

    // The display text.
    std::string to_string() const {
        // Overload resolution on the held alternative picks the matching display below, so a new
        // variant fails to compile here until it gets its own display.
        return std::visit([](const auto& e) { return display(e); }, v_);
    }
    // The cause, where the variant carries one.
    std::optional<std::string> cause() const {
        // Only the five single-message variants report a cause, and it is their raw message
        // without the display prefix; every other variant gives nullopt.
        if (auto p = std::get_if<Io>(&v_)) return p->message;
        if (auto p = std::get_if<Serialization>(&v_)) return p->message;
        if (auto p = std::get_if<JsonSerialization>(&v_)) return p->message;
        if (auto p = std::get_if<LibraryLoader>(&v_)) return p->message;
        if (auto p = std::get_if<Other>(&v_)) return p->message;
        return std::nullopt;
    }

    // A duration as "1.5s", "250ms", "3µs" or "12ns": the largest unit not exceeding it, with the
    // fraction written only when it is not zero and without trailing zeros.
    static std::string format_duration(std::chrono::nanoseconds d) {
        // Negative durations clamp to zero and print as "0ns".
        std::uint64_t ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
        struct Unit { std::uint64_t size; int digits; const char* name; };
        // digits is the number of decimal places in one unit (log10 of size), used to left-pad the
        // fraction.
        static constexpr Unit units[] = {{1000000000ull, 9, "s"}, {1000000ull, 6, "ms"},
                                         {1000ull, 3, "\xC2\xB5s"}, {1ull, 0, "ns"}};
        for (const Unit& u : units) {
            // Units larger than the value are skipped, but the nanosecond unit is taken whatever
            // the value, so zero ends up as "0ns" there.
            if (ns < u.size && u.size != 1) continue;
            std::string out = std::to_string(ns / u.size);
            std::uint64_t frac = ns % u.size;
            if (frac != 0) {
                std::string f = std::to_string(frac);
                // Leading zeros are restored before trailing zeros are stripped. For 1050000 ns in
                // ms: whole "1", fraction 50000 pads to "050000", strips to "05", giving "1.05ms".
                // For 1500000000 ns: "1" plus "500000000" stripped to "5" gives "1.5s".
                f.insert(0, static_cast<std::size_t>(u.digits) - f.size(), '0');
                while (!f.empty() && f.back() == '0') f.pop_back();
                out += "." + f;
            }
            // A value that fits a unit exactly has no fraction part, e.g. 250000000 ns gives
            // "250ms".
            return out + u.name;
        }
        return "0ns";
    }

private:
    static std::string display(const ConfigParse& e) { return "Configuration parse error in " + e.file + ": " + e.message; }
    static std::string display(const ConfigValidation& e) { return "Configuration validation error in " + e.file + ": " + e.message; }
    static std::string display(const MissingConfig& e) { return "Missing configuration file: " + e.path; }
    // Key comes before plugin in the text even though the struct declares plugin first.
    static std::string display(const MissingConfigKey& e) { return "Missing required configuration key: " + e.key + " for plugin " + e.plugin; }
    static std::string display(const InvalidConfigValue& e) { return "Invalid configuration value for " + e.key + " in plugin " + e.plugin + ": " + e.message; }
    static std::string display(const PluginLoad& e) { return "Plugin load error in " + e.plugin + ": " + e.message; }
    static std::string display(const PluginNotFound& e) { return "Plugin not found: " + e.name; }
    static std::string display(const VersionMismatch& e) { return "Plugin version mismatch for " + e.plugin + ": expected " + e.expected + ", found " + e.found; }
    static std::string display(const AbiMismatch& e) { return "Plugin ABI mismatch for " + e.plugin + ": " + e.message; }
    // Distinct from LibraryLoader below, which has the same opening words but no library name.
    static std::string display(const LibraryLoading& e) { return "Library loading error for " + e.library + ": " + e.inner; }
    static std::string display(const SymbolNotFound& e) { return "Symbol resolution error in " + e.library + ": " + e.symbol; }
    static std::string display(const DuplicatePlugin& e) { return "Duplicate plugin name: " + e.name; }
    static std::string display(const PluginExecution& e) { return "Plugin execution error in " + e.plugin + ": " + e.message; }
    static std::string display(const PluginPanic& e) { return "Plugin panic in " + e.plugin + ": " + e.message; }
    static std::string display(const PropertyEval& e) { return "Property evaluation error in " + e.plugin + ": " + e.message; }
    static std::string display(const Timeout& e) { return "Timeout in plugin " + e.plugin + " after " + std::to_string(e.duration_ms) + "ms"; }
    static std::string display(const SecurityViolation& e) { return "Security violation for plugin '" + e.plugin + "': " + e.reason; }
    static std::string display(const SandboxViolation& e) { return "Sandbox violation for plugin '" + e.plugin + "': operation '" + e.operation + "' blocked: " + e.reason; }
    static std::string display(const PluginTimeout& e) { return "Plugin timeout after " + format_duration(e.duration) + " (limit: " + format_duration(e.timeout) + ")"; }
    static std::string display(const Io& e) { return "IO error: " + e.message; }
    static std::string display(const Serialization& e) { return "TOML serialization error: " + e.message; }
    static std::string display(const JsonSerialization& e) { return "JSON serialization error: " + e.message; }
    static std::string display(const LibraryLoader& e) { return "Library loading error: " + e.message; }
    static std::string display(const Other& e) { return "Other error: " + e.message; }

    // The only state: Error is a value type that copies and moves with its variant.
    Variant v_;
};

// The outcome of every fallible framework operation.
template <class T = void>
using Result = std::expected<T, Error>;

// Wraps the error so a function returning Result<T> can return it directly, e.g. return
// make_error(Error::other("..."));.
inline std::unexpected<Error> make_error(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace tessalume
