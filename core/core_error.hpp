// CoreError: the error of solver internals, turned into the framework's Error (variant Other) at
// the plugin boundary.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include <tessalume/error.hpp>

namespace tessalume::core {

class CoreError {
public:
    enum class Kind : std::uint8_t { Configuration, Initialization, Execution, PropertyPlugin, Io, Toml, Json };

    static CoreError configuration(std::string message) { return {Kind::Configuration, std::move(message)}; }
    static CoreError initialization(std::string message) { return {Kind::Initialization, std::move(message)}; }
    static CoreError execution(std::string message) { return {Kind::Execution, std::move(message)}; }
    static CoreError property_plugin(std::string message) { return {Kind::PropertyPlugin, std::move(message)}; }
    // An I/O error, carried by its own text (the platform's text for the error code).
    static CoreError io(const std::error_code& ec) { return {Kind::Io, ec.message()}; }
    static CoreError io(std::string error_text) { return {Kind::Io, std::move(error_text)}; }
    // A TOML parse error or a JSON reader/writer error, carried by its own text.
    static CoreError toml(std::string error_text) { return {Kind::Toml, std::move(error_text)}; }
    static CoreError json(std::string error_text) { return {Kind::Json, std::move(error_text)}; }

    // An I/O error converts into the Io variant, so it can be passed on unchanged.
    CoreError(const std::error_code& ec) : CoreError(io(ec)) {}

    Kind kind() const { return kind_; }
    // The text of a text variant, or the carried error's own text.
    const std::string& payload() const { return payload_; }

    // "Configuration error: ...", "I/O error: ...", and so on; nothing follows the payload.
    std::string to_string() const;
    // The carried error's text for Io, Toml and Json; none for the text variants.
    std::optional<std::string> cause() const;

    // The framework error carrying this error: Other, displayed "Other error: " + to_string().
    Error to_error() const;
    operator Error() const { return to_error(); }

    friend bool operator==(const CoreError&, const CoreError&) = default;

private:
    CoreError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    std::string payload_;
};

template <class T = void>
using CoreResult = std::expected<T, CoreError>;

// The failure of a run (or of any call that needs the state) asked of a solver that has not been given
// a configuration: "Solver not initialized. Call load_config first.".
Error not_initialized();

}  // namespace tessalume::core
