/*
 * Reports an unrecoverable error on standard error, flushed before Panic carries the same message
 * onward.
 */
#include "core/panic.hpp"

#include <cstdio>

namespace tessalume::core {

void panic(std::string_view message) {
    std::string line = "panicked: ";
    line.append(message);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    throw Panic(std::string(message));
}

}  // namespace tessalume::core
