/*
 * Turns a ConfigValue into JSON text by recursion: write_value switches on the value's kind,
 * appends scalars directly, and recurses into array elements and object members. Numbers are
 * formatted by their number kind, and strings and keys go through append_json_string. A single
 * indent argument picks the layout: a negative value means compact, and zero or more means pretty
 * at that nesting level. to_json and to_json_pretty differ only in the indent they start with, and
 * both build into one growing string.
 */
#include "core/json_writer.hpp"

#include "core/number_text.hpp"

namespace tessalume::core {
namespace {

void write_number(std::string& out, const ConfigValue& v) {
    switch (v.number_kind()) {
        case ConfigValue::NumberKind::Unsigned: out += std::to_string(*v.as_u64()); break;
        case ConfigValue::NumberKind::Signed: out += std::to_string(*v.as_i64()); break;
        // Integer kinds print exactly through std::to_string, so 64-bit values keep every digit;
        // only doubles go through the JSON real rule.
        case ConfigValue::NumberKind::Double: append_json_real(out, *v.as_f64()); break;
    }
}

void newline(std::string& out, int indent) {
    out.push_back('\n');
    // Two blanks per level, so a member at indent 3 starts after 6 spaces.
    out.append(static_cast<std::size_t>(indent) * 2, ' ');
}

// indent < 0: compact form.
void write_value(std::string& out, const ConfigValue& v, int indent) {
    const bool pretty = indent >= 0;
    switch (v.kind()) {
        case ConfigValue::Kind::Null: out += "null"; return;
        case ConfigValue::Kind::Boolean: out += *v.as_bool() ? "true" : "false"; return;
        case ConfigValue::Kind::Number: write_number(out, v); return;
        case ConfigValue::Kind::String: append_json_string(out, *v.as_str()); return;
        case ConfigValue::Kind::Array: {
            const auto& a = *v.as_array();
            out.push_back('[');
            bool first = true;
            for (const auto& e : a) {
                if (!first) out.push_back(',');
                first = false;
                if (pretty) newline(out, indent + 1);
                // A compact parent passes -1 so that every descendant stays compact; a pretty
                // parent passes one level deeper.
                write_value(out, e, pretty ? indent + 1 : -1);
            }
            // The closing bracket gets its own line at the parent's level only after at least one
            // element, so an empty array stays [] even in the pretty form.
            if (pretty && !a.empty()) newline(out, indent);
            out.push_back(']');
            return;
        }
        case ConfigValue::Kind::Object: {
            const auto& o = *v.as_object();
            out.push_back('{');
            bool first = true;
            for (const auto& [key, e] : o) {
                if (!first) out.push_back(',');
                first = false;
                if (pretty) newline(out, indent + 1);
                append_json_string(out, key);
                out += pretty ? ": " : ":";
                write_value(out, e, pretty ? indent + 1 : -1);
            }
            if (pretty && !o.empty()) newline(out, indent);
            out.push_back('}');
            return;
        }
    }
}

}  // namespace

std::string to_json(const ConfigValue& value) {
    std::string out;
    write_value(out, value, -1);
    return out;
}

std::string to_json_pretty(const ConfigValue& value) {
    std::string out;
    write_value(out, value, 0);
    return out;
}

}  // namespace tessalume::core
