/*
 * Formats and writes the oxidation solvers' console progress lines, statistics rows and status
 * file. Numbers are rendered either to fixed digits or in shortest form, then padded to fixed
 * widths. Output paths join the run's directory with a file name. A statistics row and the status
 * file's numbers are checked before anything is written.
 */
#include "solvers/grand_potential/common/oxide/run.hpp"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/reporters.hpp"
#include "core/run_control.hpp"

namespace tessalume::gp_oxide {

void print_stdout(const std::string& text) { core::write_console(text); }

const std::string& rule_line() {
    static const std::string r(40, '=');
    return r;
}

// Pads only on the left and never truncates: "12345" at width 6 becomes " 12345", while a longer
// string comes back unchanged.
std::string pad_left(std::string s, std::size_t width, char fill) {
    if (s.size() < width) s.insert(0, width - s.size(), fill);
    return s;
}

std::string fixed(double v, int digits) { return core::format_fixed(v, digits); }

std::string plain(double v) { return core::format_shortest(v); }

std::string progress_head(std::uint64_t step, std::uint64_t num_steps, double time, double dt) {
    const double percent = core::progress_percent(step, num_steps);
    return "Step " + pad_left(std::to_string(step), 6) + "/" + pad_left(std::to_string(num_steps), 6) + " (" +
           pad_left(fixed(percent, 1), 5) + "%) | t=" + fixed(time, 4) +
           " | dt=" + fixed(dt, 6) + " | vol: ";
}

std::string join_tags(const std::vector<std::string>& tags) {
    if (tags.empty()) return "none";
    std::string out;
    for (const std::string& t : tags) {
        if (!out.empty()) out += ",";
        out += t;
    }
    return out;
}

// dt is floored at 1e-12, so dt = 0 gives 1e13 rather than a division by zero; dt = 0.01 gives
// 1000.
double high_rate_threshold(double dt) { return 10.0 / std::fmax(dt, 1e-12); }

std::string range_text(const char* name, const Range& r, int digits) {
    return std::string(name) + "=[" + fixed(r.min, digits) + ", " + fixed(r.max, digits) + "]";
}

std::string output_path(const std::string& directory, const std::string& name) {
    return core::output::join_path(directory, name);
}

core::CoreResult<> ensure_directory(const std::string& directory) { return core::output::create_directory(directory); }

// Step 42 with prefix "run" gives "run_000042.vti"; a step above 999999 keeps all its digits.
std::string snapshot_name(const std::string& prefix, std::uint64_t step) {
    return prefix + "_" + pad_left(std::to_string(step), 6, '0') + ".vti";
}

// The row is step, time, then each value, comma-separated, with no newline; append_statistics adds
// it.
std::string statistics_row(std::uint64_t step, double time, std::initializer_list<double> values) {
    std::string row = std::to_string(step);
    row += ',';
    row += plain(time);
    for (double v : values) {
        row += ',';
        row += plain(v);
    }
    return row;
}

core::CoreResult<> append_statistics(const OutputParams& o, std::string_view header, std::uint64_t step, double time,
                                     std::initializer_list<double> values) {
    // Time and values are checked separately and before the append, so a rejected row returns its
    // error and the CSV file is left untouched.
    if (auto bad = core::check_statistics_row(step, header, 1, std::span<const double>(&time, 1))) {
        return std::unexpected(std::move(*bad));
    }
    if (auto bad = core::check_statistics_row(step, header, 2, std::span<const double>(values.begin(), values.size()))) {
        return std::unexpected(std::move(*bad));
    }
    return core::output::append_csv_row(output_path(o.directory, o.prefix + "_statistics.csv"),
                                        std::string(header) + "\n", statistics_row(step, time, values) + "\n");
}

core::CoreResult<> write_status_file(const std::string& directory, std::uint64_t step, const StatusText& status) {
    if (auto bad = core::check_finite_numbers(step, status.numbers)) return std::unexpected(std::move(*bad));
    return core::output::write_file(output_path(directory, "status.txt"), status.text);
}

// n = 0 always gives false; otherwise this is true only when core::every does not already mark n
// for the interval.
bool final_output_due(std::uint64_t n, std::uint64_t interval) { return n != 0 && !core::every(n, interval); }

}  // namespace tessalume::gp_oxide
