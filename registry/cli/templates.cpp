/*
 * Produces the texts written by generate-config and new-plugin, and checks and derives plugin
 * names for them. Plugin names are treated as UTF-8 and handled one code point at a time through
 * ICU's macros. A name becomes a type stem by upper-casing each segment's first code point. The
 * three project templates are filled by one placeholder scanner. The CMake file also gets a
 * find_package hint pointing at this program's own package prefix, which is found from the running
 * executable's location.
 */
#include "registry/cli/templates.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace tessalume::cli {

// Given external linkage with a non-constexpr definition, so it can be declared extern in the
// header without exposing the text there.
const std::string_view kConfigTemplate =
    R"TPL(# Tessalume Plugin Framework Configuration
# This file specifies which plugins should be loaded by the framework

# Example: Load a built-in plugin
[[app_plugin]]
name = "help"
source = "builtin"

# Example: Load a plugin with category override
# The category field is optional and can be used to override the plugin's default category
# Valid values: solver, property, utility, uncategorized
# [[app_plugin]]
# name = "my_solver"
# source = "builtin"
# category = "solver"

# Example: Load an external plugin
# [[app_plugin]]
# name = "my_plugin"
# source = "external"
#
# [app_plugin.config]
# setting1 = "value1"
# setting2 = 42

# You can add multiple plugins
# [[app_plugin]]
# name = "another_plugin"
# source = "builtin"
)TPL";

namespace {

// Decodes the code point at `i` (advancing it); a malformed sequence gives a negative value.
std::int32_t next_code_point(std::string_view s, std::size_t& i) {
    // ICU's UTF-8 macros take a byte array with int32_t index and length, so the view and the
    // size_t cursor are converted both ways.
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    auto at = static_cast<std::int32_t>(i);
    UChar32 c = 0;
    // U8_NEXT always moves `at` past at least one byte, even for a malformed sequence, so callers'
    // loops always progress.
    U8_NEXT(p, at, n, c);
    i = static_cast<std::size_t>(at);
    return c;
}

// Encodes one code point as UTF-8 into a four-byte buffer; a value U8_APPEND rejects (such as a
// surrogate) appends nothing.
void append_utf8(std::string& out, UChar32 c) {
    std::uint8_t buf[4];
    int32_t k = 0;
    UBool err = false;
    U8_APPEND(buf, k, 4, c, err);
    if (!err) out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(k));
}

// Full upper-case mapping of one code point (root locale), as UTF-8.
std::string upper_case(UChar32 c) {
    UChar in[2];
    int32_t in_len = 0;
    UBool err = false;
    // A code point above U+FFFF takes both UTF-16 units as a surrogate pair, so two suffice.
    U16_APPEND(in, in_len, 2, c, err);
    UChar mapped[16];
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale string selects root rules; the full mapping can lengthen the text, e.g.
    // U+00DF gives the two units "SS".
    const int32_t len = err ? 0 : u_strToUpper(mapped, 16, in, in_len, "", &status);
    std::string r;
    // On any encoding or mapping failure the code point is kept unchanged rather than dropped.
    if (err || U_FAILURE(status) || len > 16) {
        append_utf8(r, c);
        return r;
    }
    // Decodes the mapped UTF-16 units back into code points and re-encodes each as UTF-8.
    for (int32_t i = 0; i < len;) {
        UChar32 u = 0;
        U16_NEXT(mapped, i, len, u);
        append_utf8(r, u);
    }
    return r;
}

// Replaces every "{NAME}" and "{TYPE}" of `tpl`; all other braces are literal.
std::string fill(std::string_view tpl, std::string_view name, std::string_view type_stem) {
    std::string out;
    out.reserve(tpl.size() + 256);
    std::size_t i = 0;
    while (i < tpl.size()) {
        // compare clamps the count at the view's end, so a placeholder cut off by the end simply
        // fails to match. Substituted text is never rescanned, so a name holding "{TYPE}" stays
        // literal.
        if (tpl.compare(i, 6, "{NAME}") == 0) {
            out += name;
            i += 6;
        } else if (tpl.compare(i, 6, "{TYPE}") == 0) {
            out += type_stem;
            i += 6;
        } else {
            // Any other byte, including a lone "{" such as the one opening the JSON in kSource, is
            // copied as is.
            out += tpl[i++];
        }
    }
    return out;
}

// "{HINTS}" is not one of fill's placeholders; it passes through unchanged and plugin_cmake_lists
// replaces it afterwards.
constexpr std::string_view kCMakeLists =
    R"TPL(cmake_minimum_required(VERSION 3.25)
project(tessalume_plugin VERSION 0.1.0 LANGUAGES CXX)
set(PLUGIN_NAME "{NAME}")
set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)

# The tessalume that created this project; set tessalume_DIR or CMAKE_PREFIX_PATH to build against another
find_package(tessalume REQUIRED{HINTS})

# The plugin library, named {NAME}.dll on every platform (the name the framework looks for)
add_library(plugin MODULE src/lib.cpp)
set_target_properties(plugin PROPERTIES OUTPUT_NAME "${PLUGIN_NAME}" PREFIX "" SUFFIX ".dll" CXX_VISIBILITY_PRESET hidden)
target_link_libraries(plugin PRIVATE tessalume::plugin)

# check-abi reads the plugin's metadata from {NAME}.json beside the library: after each build it is
# written there from what the library's get_plugin_abi_metadata() returns
add_executable(plugin_metadata src/lib.cpp)
target_compile_definitions(plugin_metadata PRIVATE TESSALUME_PLUGIN_METADATA_WRITER)
target_link_libraries(plugin_metadata PRIVATE tessalume::plugin)
add_dependencies(plugin plugin_metadata)
add_custom_command(TARGET plugin POST_BUILD
                   COMMAND plugin_metadata "$<TARGET_FILE_DIR:plugin>/${PLUGIN_NAME}.json" VERBATIM)

# Tests: the test functions at the end of src/lib.cpp, run by ctest
enable_testing()
add_executable(plugin_tests src/lib.cpp)
target_compile_definitions(plugin_tests PRIVATE TESSALUME_PLUGIN_TESTS)
target_link_libraries(plugin_tests PRIVATE tessalume::plugin)
add_test(NAME plugin_tests COMMAND plugin_tests)
)TPL";

// One source serves three targets. With no define it builds the plugin module.
// TESSALUME_PLUGIN_TESTS adds a test main, and TESSALUME_PLUGIN_METADATA_WRITER adds a main that
// writes the metadata JSON.
constexpr std::string_view kSource =
    R"TPL(// {NAME} Plugin
//
// This is a plugin for the Tessalume framework.

#include <tessalume/tessalume.hpp>

#include <cstdio>
#include <string_view>

using tessalume::AppPlugin;
using tessalume::ConfigValue;
using tessalume::Error;
using tessalume::Result;

// The {NAME} plugin
class {TYPE}Plugin : public AppPlugin {
    // Configuration received by the plugin
    ConfigValue config_;

public:
    // Create a new instance of the plugin
    {TYPE}Plugin()
        : config_(ConfigValue::Object{}) {
    }

    // Get the plugin's unique name
    std::string_view name() const override {
        return "{NAME}";
    }

    // Load configuration from the config file
    Result<> load_config(const ConfigValue& config) override {
        // Store the configuration for later use
        config_ = config;
        return {};
    }

    // Run the plugin's main functionality
    Result<> run() const override {
        // Through the framework's log: standard output carries the framework's JSON lines
        tessalume::log_info("{NAME}", "Running {NAME} plugin!");

        // TODO: Implement your plugin's functionality here

        return {};
    }
};

// Factory function to create the plugin
//
// This function is called by the framework to load the plugin.
TESSALUME_EXPORT AppPlugin* create_app_plugin() {
    return new {TYPE}Plugin();
}

// Get plugin metadata (optional)
//
// This function provides information about the plugin's compatibility.
TESSALUME_EXPORT const char* get_plugin_abi_metadata() {
    // Return JSON metadata as a NUL-terminated C string
    static const char metadata[] = "{"
        "\"version\":\"0.1.0\","
        "\"framework_requirement\":\"^0.1.0\","
        "\"abi_version\":\"1\","
        "\"rust_version\":\"1.92.0\""
    "}";

    return metadata;
}

#ifdef TESSALUME_PLUGIN_TESTS
static int failures = 0;
#define CHECK(cond) ((cond) ? void() : (std::fprintf(stderr, "check failed: %s\n", #cond), void(++failures)))

static void test_plugin_name() {
    {TYPE}Plugin plugin;
    CHECK(plugin.name() == "{NAME}");
}

static void test_plugin_run() {
    {TYPE}Plugin plugin;
    CHECK(plugin.run().has_value());
}

int main() {
    test_plugin_name();
    test_plugin_run();
    return failures == 0 ? 0 : 1;
}
#endif

#ifdef TESSALUME_PLUGIN_METADATA_WRITER
// Writes the metadata into the file named by the argument, where check-abi reads it
int main(int argc, char** argv) {
    std::FILE* file = argc == 2 ? std::fopen(argv[1], "w") : nullptr;
    if (file == nullptr) return 1;
    const bool written = std::fputs(get_plugin_abi_metadata(), file) >= 0;
    return std::fclose(file) == 0 && written ? 0 : 1;
}
#endif
)TPL";

// Describes the same build layout and file names that kCMakeLists produces.
constexpr std::string_view kReadme =
    R"TPL(# {NAME} Plugin

A plugin for the Tessalume framework.

## Building

```bash
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build
```

This builds against the tessalume that created the project (add `-DCMAKE_PREFIX_PATH=/path/to/tessalume`
to use another) and writes two files in `build/`:
- `{NAME}.dll`, the dynamic library, on every platform: the framework looks for plugins under this name
- `{NAME}.json` beside it, the metadata that `tessalume check-abi --plugin build/{NAME}.dll` checks

Copy both files into the directory you run tessalume from, or into its `plugins/` directory; check-abi
reads the metadata file beside the library, and without it reports the plugin as not compatible:

```bash
cp build/{NAME}.dll build/{NAME}.json <run directory>/plugins/
```

## Usage

Add the plugin to your Tessalume configuration file:

```toml
[[app_plugin]]
name = "{NAME}"
source = "external"

[app_plugin.config]
# Add plugin-specific configuration here
```

## Development

- Run tests: `ctest --test-dir build`
- Build debug: `cmake -S . -B build-debug -DCMAKE_BUILD_TYPE=Debug && cmake --build build-debug`
- Build release: `cmake --build build`
)TPL";

}  // namespace

// Each "_" is dropped and only marks that the next code point starts a segment, so repeated or
// trailing underscores leave no trace. heat_flux: "h" becomes "H", "eat" is copied, "_" is
// dropped, "f" becomes "F", giving "HeatFlux".
std::string to_camel_case(std::string_view name) {
    std::string out;
    bool segment_start = true;
    std::size_t i = 0;
    while (i < name.size()) {
        if (name[i] == '_') {
            segment_start = true;
            ++i;
            continue;
        }
        const std::size_t start = i;
        const std::int32_t c = next_code_point(name, i);
        // A malformed byte at a segment start is copied raw instead of upper-cased, and the
        // segment still counts as started.
        if (segment_start && c >= 0) {
            out += upper_case(c);
        } else {
            out.append(name.substr(start, i - start));
        }
        segment_start = false;
    }
    return out;
}

// An empty name passes. Any malformed UTF-8 fails at once. Digits count through the Nd, Nl and No
// general categories.
bool is_plugin_project_name(std::string_view name) {
    std::size_t i = 0;
    while (i < name.size()) {
        const std::int32_t c = next_code_point(name, i);
        if (c < 0) return false;
        if (c == '_') continue;
        if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) continue;
        const auto t = static_cast<UCharCategory>(u_charType(c));
        if (t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER) continue;
        return false;
    }
    return true;
}

bool begins_an_identifier(std::string_view type_stem) {
    // An empty stem (from a name of underscores only) is allowed, since the type name is then just
    // "Plugin".
    if (type_stem.empty()) return true;
    std::size_t i = 0;
    const std::int32_t c = next_code_point(type_stem, i);
    return c >= 0 && u_hasBinaryProperty(c, UCHAR_XID_START);
}

std::string_view first_stem_character(std::string_view name) {
    // find_first_not_of gives npos for an all-underscore name; clamping it to the size yields an
    // empty result.
    const std::size_t start = std::min(name.find_first_not_of('_'), name.size());
    std::size_t end = start;
    // Advances `end` over exactly one code point, so a multi-byte character such as "ß" is
    // returned whole (two bytes); a malformed byte yields one byte.
    if (end < name.size()) next_code_point(name, end);
    return name.substr(start, end - start);
}

std::string plugin_cmake_lists(std::string_view name, std::string_view type_stem,
                               const std::optional<std::filesystem::path>& sdk_prefix) {
    std::string hints;
    if (sdk_prefix) {
        // A bracket argument takes the path as it is, whatever characters it holds.
        const std::string path = sdk_prefix->string();
        // The bracket level grows until no closing "]=…=]" of that level occurs in the path. For
        // "/a]]b": "]]" occurs, so the level becomes "=", and the result is " HINTS [=[/a]]b]=]".
        std::string level;
        while (path.find("]" + level + "]") != std::string::npos) level += '=';
        hints = " HINTS [" + level + "[" + path + "]" + level + "]";
    }
    std::string out = fill(kCMakeLists, name, type_stem);
    // With no prefix the hint is empty, leaving "find_package(tessalume REQUIRED)".
    out.replace(out.find("{HINTS}"), 7, hints);
    return out;
}

std::optional<std::filesystem::path> sdk_prefix_of_program() {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Resolves the running executable through Linux's /proc; failure means no prefix is offered.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    // <build>/app/tessalume or <prefix>/bin/tessalume
    const fs::path prefix = exe.parent_path().parent_path();
    // Shares `ec` with the other calls, so a failed check counts as no config file rather than
    // throwing.
    auto holds_config = [&](const fs::path& dir) { return fs::is_regular_file(dir / "tessalumeConfig.cmake", ec); };
    // The prefix itself holds the config file in a build tree; <prefix>/lib/cmake/tessalume is the
    // plain install layout.
    if (holds_config(prefix) || holds_config(prefix / "lib" / "cmake" / "tessalume")) return prefix;
    // lib/<multiarch>/cmake/tessalume
    for (const fs::directory_entry& d : fs::directory_iterator(prefix / "lib", ec)) {
        // A missing or unreadable lib directory makes the iterator empty through `ec`, so the loop
        // is skipped.
        if (holds_config(d.path() / "cmake" / "tessalume")) return prefix;
    }
    return std::nullopt;
}

std::string plugin_source(std::string_view name, std::string_view type_stem) {
    return fill(kSource, name, type_stem);
}

std::string plugin_gitignore() { return "/build/\n/build-*/\n"; }

std::string plugin_readme(std::string_view name, std::string_view type_stem) {
    return fill(kReadme, name, type_stem);
}

}  // namespace tessalume::cli
