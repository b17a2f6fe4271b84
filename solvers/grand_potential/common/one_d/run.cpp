/*
 * Implements the untemplated run helpers: CSV number text, the zero-padded step of profile names,
 * and the statistics row, whose values are checked before anything is written. It also implements
 * WrittenMeans, whose means are fed each output point's values in the order add() created them.
 */
#include "solvers/grand_potential/common/one_d/run.hpp"

#include <utility>

namespace tessalume::gp_one_d {

void append_csv_number(std::string& out, double v) { out += core::format_fixed(v, 6); }

void write_csv_number(core::output::AtomicFile& f, double v) {
    // Reserves room for six decimals plus the fixed-text margin, then advances only by the
    // characters write_fixed reports.
    char* at = f.room(6 + core::kFixedTextExtra);
    f.advance(core::write_fixed(at, v, 6));
}

std::string padded_step(std::uint64_t step) {
    std::string s = std::to_string(step);
    // e.g. step 42 becomes 000042; a step of seven or more digits is left unpadded.
    if (s.size() < 6) s.insert(0, 6 - s.size(), '0');
    return s;
}

core::CoreResult<> append_statistics_row(const OneDOutputParams& o, std::string_view header, std::uint64_t step,
                                         std::initializer_list<double> values) {
    // The check comes before the directory is created, so a row that fails it leaves no directory
    // or file behind.
    if (auto bad = core::check_statistics_row(step, header, 1, std::span<const double>(values.begin(), values.size()))) {
        return std::unexpected(std::move(*bad));
    }
    if (auto r = core::output::create_directory(o.directory); !r) return r;
    std::string row = std::to_string(step);
    for (double v : values) {
        row += ',';
        append_csv_number(row, v);
    }
    row += '\n';
    return core::output::append_csv_row(core::output::join_path(o.directory, o.prefix + "_statistics.csv"), header, row);
}

void WrittenMeans::add(std::string target, std::string column, std::string term) {
    means_.emplace_back(std::move(target), std::move(column), std::move(term));
}

void WrittenMeans::watch(const core::OutputPoint& point, std::initializer_list<double> now) {
    std::size_t k = 0;
    for (double v : now) {
        // at() ties the k-th value to the k-th add(); more values than means throws
        // std::out_of_range.
        core::KeptMean& mean = means_.at(k);
        // first() is tested before last(), so a point that is both only records the baseline.
        if (point.first()) {
            mean.record(v);
        } else if (point.last()) {
            mean.finish(point.step, v);
            mean.tell_worst(point.step, v);
        } else {
            mean.check(point.step, v);
        }
        ++k;
    }
}

std::vector<std::string> WrittenMeans::told() const {
    std::vector<std::string> all;
    // Warnings are concatenated in the order the means were added.
    for (const core::KeptMean& mean : means_) all.insert(all.end(), mean.told().begin(), mean.told().end());
    return all;
}

}  // namespace tessalume::gp_one_d
