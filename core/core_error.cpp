/*
 * Renders a CoreError as text with a prefix chosen by its kind, and converts it to the general
 * Error. For I/O, TOML and JSON errors, the payload also goes along as a cause.
 */
#include "core/core_error.hpp"

namespace tessalume::core {

std::string CoreError::to_string() const {
    const char* prefix = "";
    switch (kind_) {
        case Kind::Configuration: prefix = "Configuration error: "; break;
        case Kind::Initialization: prefix = "Initialization error: "; break;
        case Kind::Execution: prefix = "Execution error: "; break;
        case Kind::PropertyPlugin: prefix = "Property plugin error: "; break;
        case Kind::Io: prefix = "I/O error: "; break;
        case Kind::Toml: prefix = "TOML parsing error: "; break;
        case Kind::Json: prefix = "JSON error: "; break;
    }
    return prefix + payload_;
}

std::optional<std::string> CoreError::cause() const {
    switch (kind_) {
        case Kind::Io:
        case Kind::Toml:
        // For these kinds the payload is the cause, so to_error carries it twice: once after the
        // prefix and once in the cause list.
        case Kind::Json: return payload_;
        default: return std::nullopt;
    }
}

Error CoreError::to_error() const {
    std::vector<std::string> causes;
    // Kinds without a cause give an empty cause list.
    if (auto c = cause()) causes.push_back(std::move(*c));
    return Error::other(to_string(), std::move(causes));
}

Error not_initialized() { return Error::other("Solver not initialized. Call load_config first."); }

}  // namespace tessalume::core
