// Unrecoverable errors: a one-line report on standard error, then an exception that the plugin
// boundaries catch and turn into a plugin panic.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tessalume::core {

class Panic : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes "panicked: {message}" to standard error and throws Panic.
[[noreturn]] void panic(std::string_view message);

}  // namespace tessalume::core
