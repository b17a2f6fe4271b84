// Semantic versions and version requirements: parsing, ordering and matching.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tessalume::registry::semver {

// A parsed version. Pre-release and build metadata are kept as their dot-separated texts.
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // empty when there is none
    std::string build;  // empty when there is none

    std::string to_string() const;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; the error is the fault's description.
std::expected<Version, std::string> parse_version(std::string_view text);

// Precedence: major, minor, patch, then pre-release (a release ranks above its pre-releases).
int compare_precedence(const Version& a, const Version& b);
// The full ordering: precedence, then build metadata (absent ranks lowest).
int compare_full(const Version& a, const Version& b);
// Compares two pre-release (or build) texts identifier by identifier; an empty text is
// treated as an empty list.
int compare_identifiers(std::string_view a, std::string_view b);

enum class Op : std::uint8_t { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret, Wildcard };

struct Comparator {
    Op op = Op::Caret;
    std::uint64_t major = 0;
    bool has_minor = false, has_patch = false;
    std::uint64_t minor = 0, patch = 0;
    std::string pre;

    bool matches(const Version& v) const;
};

// A comma-separated list of comparators; a lone wildcard has none.
struct VersionReq {
    std::vector<Comparator> comparators;

    bool matches(const Version& v) const;
};

std::expected<VersionReq, std::string> parse_requirement(std::string_view text);

}  // namespace tessalume::registry::semver
