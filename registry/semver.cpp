/*
 * Parses semantic version strings and comma-separated version requirements with a hand-written
 * cursor, then orders and matches the results. parse_version and parse_requirement both move a
 * Cursor through numeric, dot and identifiers. Those helpers advance its position and return the
 * first fault as a text naming the component being read. Precedence compares major, minor and
 * patch as numbers, then pre-release texts through compare_identifiers. A Comparator tests a
 * version at the precision it was written with, and VersionReq needs every comparator to match
 * before it gates pre-release versions.
 */
#include "registry/semver.hpp"

#include <algorithm>
#include <cstddef>

namespace tessalume::registry::semver {
namespace {

// Component names spliced into fault texts, e.g. "unexpected end of input while parsing minor
// version number"; the same text also names the component after which a trailing fault occurred.
constexpr const char* kMajor = "major version number";
constexpr const char* kMinor = "minor version number";
constexpr const char* kPatch = "patch version number";
constexpr const char* kPre = "pre-release identifier";
constexpr const char* kBuild = "build metadata";

// Upper bound on the comparators of one requirement.
constexpr std::size_t kMaxComparators = 32;

using Fault = std::unexpected<std::string>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Letters, digits and hyphen only. Any other character ends a segment, and the caller decides
// whether that character is an error.
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool is_wildcard(char c) { return c == '*' || c == 'x' || c == 'X'; }

// The character at `pos` shown in single quotes: a whole UTF-8 sequence, NUL as '\0'.
std::string quoted_char(std::string_view s, std::size_t pos) {
    if (s[pos] == '\0') return "'\\0'";
    std::size_t len = 1;
    const auto lead = static_cast<unsigned char>(s[pos]);
    // The lead byte sets the expected length: 0xF0 and above gives four bytes, 0xE0 three, 0xC0
    // two, and anything lower (ASCII or a stray continuation byte) one.
    if (lead >= 0xF0) len = 4;
    else if (lead >= 0xE0) len = 3;
    else if (lead >= 0xC0) len = 2;
    len = std::min(len, s.size() - pos);
    for (std::size_t i = 1; i < len; ++i) {
        // The length shrinks to the first byte that is not a 10xxxxxx continuation, so a malformed
        // sequence shows only its valid prefix; lead 0xC3 followed by 'a' yields just the lead
        // byte.
        if ((static_cast<unsigned char>(s[pos + i]) & 0xC0) != 0x80) { len = i; break; }
    }
    std::string out(1, '\'');
    out.append(s.substr(pos, len));
    out += '\'';
    return out;
}

// A read position over a borrowed view, so the text must outlive the cursor; peek reads unchecked
// and is only called after at_end is false.
struct Cursor {
    std::string_view s;
    std::size_t pos = 0;

    bool at_end() const { return pos >= s.size(); }
    char peek() const { return s[pos]; }
    void skip_spaces() {
        while (!at_end() && s[pos] == ' ') ++pos;
    }
};

// Reads an unsigned decimal number and leaves the cursor on the first non-digit. It fails on end
// of input, a non-digit, a zero followed by another digit ("0" is allowed, "01" is not), or a
// value above UINT64_MAX.
std::expected<std::uint64_t, std::string> numeric(Cursor& c, const char* what) {
    if (c.at_end()) return Fault(std::string("unexpected end of input while parsing ") + what);
    if (!is_digit(c.peek()))
        return Fault("unexpected character " + quoted_char(c.s, c.pos) + " while parsing " + what);
    if (c.peek() == '0' && c.pos + 1 < c.s.size() && is_digit(c.s[c.pos + 1]))
        return Fault(std::string("invalid leading zero in ") + what);
    std::uint64_t value = 0;
    while (!c.at_end() && is_digit(c.peek())) {
        const std::uint64_t d = static_cast<std::uint64_t>(c.peek() - '0');
        // Tested before multiplying: value * 10 + d fits exactly when value <= (UINT64_MAX - d) /
        // 10. For "18446744073709551616" the final 6 meets value 1844674407370955161, above the
        // bound 1844674407370955160, so it fails.
        if (value > (UINT64_MAX - d) / 10)
            return Fault(std::string("value of ") + what + " exceeds the largest unsigned 64-bit value");
        value = value * 10 + d;
        ++c.pos;
    }
    return value;
}

// Expects a dot after the component `after`.
std::expected<void, std::string> dot(Cursor& c, const char* after) {
    if (c.at_end()) return Fault(std::string("unexpected end of input while parsing ") + after);
    if (c.peek() != '.') return Fault("unexpected character " + quoted_char(c.s, c.pos) + " after " + after);
    ++c.pos;
    return {};
}

// Dot-separated identifiers; numeric pre-release identifiers may not have leading zeros.
std::expected<std::string, std::string> identifiers(Cursor& c, const char* what, bool pre) {
    const std::size_t start = c.pos;
    for (;;) {
        const std::size_t seg = c.pos;
        while (!c.at_end() && is_ident_char(c.peek())) ++c.pos;
        // An empty segment comes from input like "1.0.0-", "a..b" or "alpha.". The fault is "empty
        // identifier segment" at the end or before a dot, plus, comma or space; any other
        // character is reported as unexpected.
        if (c.pos == seg) {
            if (!c.at_end() && c.peek() != '.' && c.peek() != '+' && c.peek() != ',' && c.peek() != ' ')
                return Fault("unexpected character " + quoted_char(c.s, c.pos) + " while parsing " + what);
            return Fault(std::string("empty identifier segment in ") + what);
        }
        const std::string_view segment = c.s.substr(seg, c.pos - seg);
        if (pre && segment.size() > 1 && segment[0] == '0' &&
            std::all_of(segment.begin(), segment.end(), is_digit))
            return Fault(std::string("invalid leading zero in ") + what);
        if (c.at_end() || c.peek() != '.') break;
        ++c.pos;
    }
    return std::string(c.s.substr(start, c.pos - start));
}

bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// Orders digit strings by value without converting them, so identifiers beyond 64 bits still
// compare. Leading zeros are trimmed (all zeros trim to empty), a shorter trimmed text is smaller,
// and equal lengths compare by bytes. Equal values tie-break on raw bytes: "007" < "07" < "7".
int compare_numeric_text(std::string_view a, std::string_view b) {
    const std::size_t za = std::min(a.find_first_not_of('0'), a.size());
    const std::size_t zb = std::min(b.find_first_not_of('0'), b.size());
    const std::string_view ta = a.substr(za), tb = b.substr(zb);
    if (ta.size() != tb.size()) return ta.size() < tb.size() ? -1 : 1;
    if (const int c = ta.compare(tb); c != 0) return c < 0 ? -1 : 1;
    if (const int c = a.compare(b); c != 0) return c < 0 ? -1 : 1;
    return 0;
}

// Pre-release order: no pre-release ranks above any pre-release.
int compare_pre(std::string_view a, std::string_view b) {
    // An empty text means no pre-release, and it ranks above any non-empty one, so 1.0.0 >
    // 1.0.0-alpha.
    if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
    return compare_identifiers(a, b);
}

template <class T>
int cmp(T a, T b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

// parse_version rejects leading zeros and keeps pre and build verbatim, so a parsed version prints
// back as its input.
std::string Version::to_string() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) out += "-" + pre;
    if (!build.empty()) out += "+" + build;
    return out;
}

std::expected<Version, std::string> parse_version(std::string_view text) {
    // Nothing here skips spaces, so the text must be exactly the version; "1.2.3 " fails with
    // "unexpected character ' ' after patch version number".
    if (text.empty()) return Fault("empty string, expected a semantic version");
    Cursor c{text};
    Version v;
    auto major = numeric(c, kMajor);
    if (!major) return Fault(major.error());
    if (auto d = dot(c, kMajor); !d) return Fault(d.error());
    auto minor = numeric(c, kMinor);
    if (!minor) return Fault(minor.error());
    if (auto d = dot(c, kMinor); !d) return Fault(d.error());
    auto patch = numeric(c, kPatch);
    if (!patch) return Fault(patch.error());
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    const char* last = kPatch;
    // Pre-release must precede build metadata; in "1.0.0+b-x" the hyphen is an identifier
    // character, so "b-x" is all build.
    if (!c.at_end() && c.peek() == '-') {
        ++c.pos;
        auto pre = identifiers(c, kPre, true);
        if (!pre) return Fault(pre.error());
        v.pre = std::move(*pre);
        last = kPre;
    }
    if (!c.at_end() && c.peek() == '+') {
        ++c.pos;
        auto build = identifiers(c, kBuild, false);
        if (!build) return Fault(build.error());
        v.build = std::move(*build);
        last = kBuild;
    }
    if (!c.at_end()) return Fault("unexpected character " + quoted_char(text, c.pos) + " after " + last);
    return v;
}

int compare_identifiers(std::string_view a, std::string_view b) {
    // An empty text gives an empty list; "a..b" yields an empty middle segment, which counts as
    // non-numeric below.
    auto split = [](std::string_view s) {
        std::vector<std::string_view> out;
        if (s.empty()) return out;
        std::size_t p = 0;
        for (;;) {
            const std::size_t n = s.find('.', p);
            if (n == std::string_view::npos) {
                out.push_back(s.substr(p));
                return out;
            }
            out.push_back(s.substr(p, n - p));
            p = n + 1;
        }
    };
    const auto xs = split(a), ys = split(b);
    for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
        const std::string_view ia = xs[i], ib = ys[i];
        // A segment is numeric only if non-empty and all digits. Numeric pairs compare by value, a
        // numeric segment ranks below an alphanumeric one, and alphanumerics compare by bytes, so
        // "alpha.1" < "alpha.beta".
        const bool da = !ia.empty() && all_digits(ia), db = !ib.empty() && all_digits(ib);
        int r;
        if (da && db) r = compare_numeric_text(ia, ib);
        else if (da != db) r = da ? -1 : 1;
        else r = ia < ib ? -1 : (ia == ib ? 0 : 1);
        if (r != 0) return r;
    }
    // When all shared segments are equal, the longer list ranks higher: "alpha" < "alpha.1".
    return cmp(xs.size(), ys.size());
}

int compare_precedence(const Version& a, const Version& b) {
    if (int r = cmp(a.major, b.major)) return r;
    if (int r = cmp(a.minor, b.minor)) return r;
    if (int r = cmp(a.patch, b.patch)) return r;
    return compare_pre(a.pre, b.pre);
}

int compare_full(const Version& a, const Version& b) {
    if (int r = compare_precedence(a, b)) return r;
    // Unlike pre-release, an absent build ranks below a present one: 1.0.0 < 1.0.0+a.
    if (a.build.empty() || b.build.empty()) return a.build.empty() == b.build.empty() ? 0 : (a.build.empty() ? -1 : 1);
    return compare_identifiers(a.build, b.build);
}

bool Comparator::matches(const Version& v) const {
    auto exact = [&] {
        // Pre-release texts must be equal too; parse_requirement sets pre only after a patch, so a
        // partial comparator such as "=1.2" admits no pre-release version.
        return v.major == major && (!has_minor || v.minor == minor) && (!has_patch || v.patch == patch) &&
               v.pre == pre;
    };
    // Sign of the version against the comparator's bound, at the precision it names.
    auto against = [&] {
        // With only a major, the minor and patch are ignored: 1.9.0 gives 0 against ">1", so ">1"
        // starts at 2.0.0.
        if (!has_minor) return cmp(v.major, major);
        if (!has_patch) {
            if (int r = cmp(v.major, major)) return r;
            return cmp(v.minor, minor);
        }
        return compare_precedence(v, Version{major, minor, patch, pre, {}});
    };
    switch (op) {
        case Op::Exact:
        // Both test equality at the given precision, so "=1.2" and "1.2.*" each match every 1.2.x
        // release.
        case Op::Wildcard: return exact();
        case Op::Greater: return against() > 0;
        case Op::GreaterEq: return exact() || against() > 0;
        case Op::Less: return against() < 0;
        case Op::LessEq: return exact() || against() < 0;
        // Example: ~1.2.3-beta accepts 1.2.3 (a release outranks its pre-releases) and 1.2.4, but
        // not 1.2.3-alpha or 1.3.0.
        case Op::Tilde:
            if (v.major != major) return false;
            if (has_minor && v.minor != minor) return false;
            if (!has_patch) return true;
            if (v.patch != patch) return v.patch > patch;
            return compare_pre(v.pre, pre) >= 0;
        // The leftmost non-zero part stays fixed: ^1.2.3 allows 1.x.y from 1.2.3 up, ^0.2.3 allows
        // 0.2.y with y >= 3, and ^0.0.3 allows only 0.0.3. Without a patch, ^1.2 needs minor >= 2
        // and ^0.2 needs minor 2.
        case Op::Caret:
            if (v.major != major) return false;
            if (!has_minor) return true;
            if (!has_patch) return major > 0 ? v.minor >= minor : v.minor == minor;
            if (major > 0) {
                if (v.minor != minor) return v.minor > minor;
            } else if (minor > 0) {
                if (v.minor != minor) return false;
            } else {
                if (v.minor != minor || v.patch != patch) return false;
            }
            if (v.patch != patch) return v.patch > patch;
            return compare_pre(v.pre, pre) >= 0;
    }
    return false;
}

bool VersionReq::matches(const Version& v) const {
    for (const Comparator& c : comparators)
        if (!c.matches(v)) return false;
    if (v.pre.empty()) return true;
    // A pre-release is only accepted when a comparator names its release with a pre-release.
    for (const Comparator& c : comparators) {
        // The triple must equal the version's own. So ">=1.2.3-alpha" admits 1.2.3-beta but not
        // 1.2.4-alpha, although that version satisfies the comparator, and an empty list admits no
        // pre-release.
        if (c.has_minor && c.has_patch && !c.pre.empty() && c.major == v.major && c.minor == v.minor &&
            c.patch == v.patch)
            return true;
    }
    return false;
}

// Comparators are separated by commas, with spaces allowed around them and after an operator. A
// missing operator means Caret, or Wildcard when a wildcard part follows a number. A lone "*" or
// "x.x" yields an empty list.
std::expected<VersionReq, std::string> parse_requirement(std::string_view text) {
    Cursor c{text};
    VersionReq req;
    bool lone_wildcard = false;
    char wildcard_char = '*';
    std::size_t count = 0;
    c.skip_spaces();
    for (;;) {
        // Checked before counting, so the 33rd comparator raises the fault.
        if (count == kMaxComparators) return Fault("excessive number of version comparators");
        ++count;
        Comparator comp;
        bool has_op = true;
        const std::string_view rest = c.s.substr(c.pos);
        if (rest.starts_with(">=")) { comp.op = Op::GreaterEq; c.pos += 2; }
        else if (rest.starts_with("<=")) { comp.op = Op::LessEq; c.pos += 2; }
        else if (rest.starts_with(">")) { comp.op = Op::Greater; c.pos += 1; }
        else if (rest.starts_with("<")) { comp.op = Op::Less; c.pos += 1; }
        else if (rest.starts_with("=")) { comp.op = Op::Exact; c.pos += 1; }
        else if (rest.starts_with("~")) { comp.op = Op::Tilde; c.pos += 1; }
        else if (rest.starts_with("^")) { comp.op = Op::Caret; c.pos += 1; }
        else has_op = false;
        c.skip_spaces();

        const char* last = kMajor;
        // Only a bare or "=" wildcard takes this branch; after another operator, as in ">*", the
        // numeric read below fails on the asterisk.
        if (!c.at_end() && is_wildcard(c.peek()) && (!has_op || comp.op == Op::Exact)) {
            // A wildcard major version: every part after it must be a wildcard too.
            wildcard_char = c.peek();
            ++c.pos;
            for (int part = 0; part < 2 && !c.at_end() && c.peek() == '.'; ++part) {
                ++c.pos;
                if (c.at_end() || !is_wildcard(c.peek()))
                    return Fault("unexpected character after wildcard in version req");
                ++c.pos;
            }
            // A wildcard after an earlier comparator fails here; nothing is pushed, so the list
            // stays empty.
            if (count > 1) return Fault(std::string("wildcard req (") + wildcard_char +
                                        ") must be the only comparator in the version req");
            lone_wildcard = true;
        } else {
            auto major = numeric(c, kMajor);
            if (!major) return Fault(major.error());
            comp.major = *major;
            bool wildcard = false;
            if (!c.at_end() && c.peek() == '.') {
                ++c.pos;
                last = kMinor;
                // A wildcard minor leaves has_minor false, so "1.*" equals a major-only
                // comparator; a number after it, as in "1.*.2", is refused.
                if (!c.at_end() && is_wildcard(c.peek())) {
                    wildcard = true;
                    ++c.pos;
                    if (!c.at_end() && c.peek() == '.') {
                        ++c.pos;
                        if (c.at_end() || !is_wildcard(c.peek()))
                            return Fault("unexpected character after wildcard in version req");
                        ++c.pos;
                        last = kPatch;
                    }
                } else {
                    auto minor = numeric(c, kMinor);
                    if (!minor) return Fault(minor.error());
                    comp.minor = *minor;
                    comp.has_minor = true;
                    if (!c.at_end() && c.peek() == '.') {
                        ++c.pos;
                        last = kPatch;
                        if (!c.at_end() && is_wildcard(c.peek())) {
                            wildcard = true;
                            ++c.pos;
                        } else {
                            auto patch = numeric(c, kPatch);
                            if (!patch) return Fault(patch.error());
                            comp.patch = *patch;
                            comp.has_patch = true;
                            if (!c.at_end() && c.peek() == '-') {
                                ++c.pos;
                                auto pre = identifiers(c, kPre, true);
                                if (!pre) return Fault(pre.error());
                                comp.pre = std::move(*pre);
                                last = kPre;
                            }
                            // Build metadata is checked for syntax and then dropped, since a
                            // comparator keeps none.
                            if (!c.at_end() && c.peek() == '+') {
                                ++c.pos;
                                auto build = identifiers(c, kBuild, false);
                                if (!build) return Fault(build.error());
                                last = kBuild;
                            }
                        }
                    }
                }
            }
            // Only the end, a comma or a space may follow a wildcard, so "1.*-beta" fails here.
            if (wildcard && !c.at_end() && c.peek() != ',' && c.peek() != ' ')
                return Fault("unexpected character after wildcard in version req");
            if (!has_op) comp.op = wildcard ? Op::Wildcard : Op::Caret;
            // A wildcard read earlier makes any later comparator an error.
            if (lone_wildcard) return Fault(std::string("wildcard req (") + wildcard_char +
                                            ") must be the only comparator in the version req");
            req.comparators.push_back(std::move(comp));
        }

        c.skip_spaces();
        if (c.at_end()) break;
        // "1.2 1.3" reports "expected comma after minor version number, found '1'"; a trailing
        // comma starts another pass that fails at end of input.
        if (c.peek() != ',')
            return Fault(std::string("expected comma after ") + last + ", found " + quoted_char(text, c.pos));
        ++c.pos;
        c.skip_spaces();
    }
    return req;
}

}  // namespace tessalume::registry::semver
