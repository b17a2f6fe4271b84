#include "solvers/grand_potential/common/one_d/run.hpp"

#include <cmath>

namespace tessalume::gp_one_d {

void append_csv_number(std::string& out, double v) { out += core::format_fixed(v, 6); }

void write_csv_number(core::output::AtomicFile& f, double v) {
    char* at = f.room(6 + core::kFixedTextExtra);
    f.advance(core::write_fixed(at, v, 6));
}

std::string padded_step(std::uint64_t step) {
    std::string s = std::to_string(step);
    if (s.size() < 6) s.insert(0, 6 - s.size(), '0');
    return s;
}

core::CoreResult<> append_statistics_row(const OneDOutputParams& o, std::string_view header, std::uint64_t step,
                                         std::initializer_list<double> values) {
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
    Watched w{core::KeptMean(target, std::move(column), term), std::move(target), std::move(term), 0, 0.0,
              std::nullopt, std::nullopt};
    means_.push_back(std::move(w));
}

void WrittenMeans::watch(const core::OutputPoint& point, std::initializer_list<double> now) {
    std::size_t k = 0;
    for (double v : now) {
        Watched& w = means_.at(k);
        if (point.first()) {
            w.mean.record(v);
            w.worst_step = point.step;
            w.worst = v;
            w.first_told.reset();
            w.worst_told.reset();
        } else {
            const std::optional<double>& start = w.mean.start();
            if (start && std::isfinite(v) && std::fabs(v - *start) > std::fabs(w.worst - *start)) {
                w.worst = v;
                w.worst_step = point.step;
            }
            const bool quiet = w.mean.told().empty();
            if (point.last()) {
                w.mean.finish(point.step, v);
            } else {
                w.mean.check(point.step, v);
            }
            if (quiet && !w.mean.told().empty()) w.first_told = point.step;
            if (point.last()) tell_worst(w, point.step, v);
        }
        ++k;
    }
}

void WrittenMeans::tell_worst(Watched& w, std::uint64_t step, double end) {
    const std::optional<double>& start = w.mean.start();
    if (w.worst_told || !start || !w.first_told || w.worst_step == *w.first_told || w.worst_step == step ||
        !(std::fabs(w.worst - *start) > std::fabs(end - *start))) {
        return;
    }
    std::string text = core::kept_mean_text(w.mean.column(), *start, w.worst, w.worst_step, w.term);
    text[0] = 't';  // "The mean ..." continues the sentence
    w.worst_told = "Worst of the run: " + text;
    core::log_message(LogLevel::Warn, w.target, step, *w.worst_told);
}

std::vector<std::string> WrittenMeans::told() const {
    std::vector<std::string> all;
    for (const Watched& w : means_) {
        all.insert(all.end(), w.mean.told().begin(), w.mean.told().end());
        if (w.worst_told) all.push_back(*w.worst_told);
    }
    return all;
}

}  // namespace tessalume::gp_one_d
