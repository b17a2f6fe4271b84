/*
 * Checks CoreError from three sides: the text each kind prints and whether it keeps a cause, the
 * Io kind built from a std::error_code with the platform's message as its cause, and the
 * conversion into tessalume::Error, where each kind shown becomes the Other variant with its own
 * text after "Other error: ".
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/core_error.hpp"

using namespace tessalume::core;

TEST(CoreError, DisplayAndCause) {
    struct Row { CoreError e; const char* text; bool has_cause; };
    // Only the toml and json rows expect a cause; the four other kinds carry their text alone.
    const Row rows[] = {
        {CoreError::configuration("bad nx"), "Configuration error: bad nx", false},
        {CoreError::initialization("i"), "Initialization error: i", false},
        {CoreError::execution("Solver not initialized"), "Execution error: Solver not initialized", false},
        {CoreError::property_plugin("p"), "Property plugin error: p", false},
        {CoreError::toml("expected a value"), "TOML parsing error: expected a value", true},
        {CoreError::json("EOF while parsing"), "JSON error: EOF while parsing", true},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.e.to_string(), r.text);
        EXPECT_EQ(r.e.cause().has_value(), r.has_cause) << r.text;
    }
}

TEST(CoreError, IoErrorKeepsThePlatformText) {
    // The overload taking ec reports a failure through it instead of throwing, which gives a real
    // error code for a path that does not exist.
    std::error_code ec;
    (void)std::filesystem::file_size("/nonexistent-tessalume/file", ec);
    ASSERT_TRUE(ec);
    const CoreError e = ec;  // converts into the Io variant
    EXPECT_EQ(e.kind(), CoreError::Kind::Io);
    EXPECT_EQ(e.to_string(), "I/O error: " + std::generic_category().message(ENOENT));
    EXPECT_EQ(e.cause(), std::generic_category().message(ENOENT));
}

TEST(CoreError, BecomesOtherErrorAtThePluginBoundary) {
    const tessalume::Error err = CoreError::execution("Solver not initialized");
    ASSERT_TRUE(err.is<tessalume::Error::Other>());
    EXPECT_EQ(err.to_string(), "Other error: Execution error: Solver not initialized");
    // Execution carries no cause here, while the Io case below carries one, and causes holds
    // exactly that one entry.
    EXPECT_TRUE(err.get_if<tessalume::Error::Other>()->causes.empty());

    const tessalume::Error io = CoreError::io(std::make_error_code(std::errc::permission_denied)).to_error();
    EXPECT_EQ(io.to_string(), "Other error: I/O error: " + std::make_error_code(std::errc::permission_denied).message());
    EXPECT_EQ(io.get_if<tessalume::Error::Other>()->causes.size(), 1u);

    // A failing routine passes it on through Result.
    auto routine = []() -> tessalume::Result<> { return tessalume::make_error(CoreError::json("x")); };
    EXPECT_EQ(routine().error().to_string(), "Other error: JSON error: x");
}
