#include "solvers/grand_potential/common/oxide/contents.hpp"

#include <string>

#include "core/log.hpp"
#include "core/number_text.hpp"

namespace tessalume::gp_oxide {

namespace {

std::string cell_text(std::size_t c, const core::Field3D& shape) {
    const std::size_t nx = shape.nx == 0 ? 1 : shape.nx, ny = shape.ny == 0 ? 1 : shape.ny;
    return std::to_string(c % nx) + ", " + std::to_string((c / nx) % ny) + ", " + std::to_string(c / nx / ny);
}

void warn(std::uint64_t step, const std::string& text) {
    core::log_message(LogLevel::Warn, "oxide", step, text);
}

// "{name} = {value} at cell {i, j, k}, {where}, at step {step}"
std::string found_text(const WrittenContent& w, double v, std::size_t c, std::uint64_t step, const core::Field3D& shape) {
    return std::string(w.name) + " = " + core::format_readable(v) + " at cell " + cell_text(c, shape) + " (" + w.where +
           ") at step " + std::to_string(step);
}

}  // namespace

std::vector<std::string> ContentWatch::tags(const std::vector<WrittenContent>& names,
                                            const std::vector<ContentRange>& now) {
    std::vector<std::string> out;
    for (std::size_t q = 0; q < names.size() && q < now.size(); ++q) {
        if (now[q].below()) out.push_back(std::string(names[q].name) + "_negative");
        if (now[q].above()) out.push_back(std::string(names[q].name) + "_above_one");
    }
    return out;
}

void ContentWatch::observe(std::uint64_t step, bool last, const std::vector<WrittenContent>& names,
                           const std::vector<ContentRange>& now, const core::Field3D& shape) {
    if (seen_.size() != names.size()) seen_.assign(names.size(), Seen{});
    const std::string model =
        ": a content outside [0, 1], which the model's parabolic grand potentials and the susceptibility's "
        "floor chi_min give it; the run goes on";
    for (std::size_t q = 0; q < names.size() && q < now.size(); ++q) {
        Seen& s = seen_[q];
        const ContentRange& r = now[q];
        if (r.below() && r.min < s.low) {
            if (s.low == 0.0) {
                warn(step, found_text(names[q], r.min, r.at_min, step, shape) +
                               " is below 0" + model);
                s.said_low = r.min;
            }
            s.low = r.min;
            s.low_cell = r.at_min;
            s.low_step = step;
        }
        if (r.above() && r.max > s.high) {
            if (s.high == 1.0) {
                warn(step, found_text(names[q], r.max, r.at_max, step, shape) +
                               " is above 1" + model);
                s.said_high = r.max;
            }
            s.high = r.max;
            s.high_cell = r.at_max;
            s.high_step = step;
        }
        if (!last) continue;
        if (core::format_readable(s.low) != core::format_readable(s.said_low)) {
            s.said_low = s.low;
            warn(step, "Over the run " + found_text(names[q], s.low, s.low_cell, s.low_step, shape) +
                           " was the lowest, below 0");
        }
        if (core::format_readable(s.high) != core::format_readable(s.said_high)) {
            s.said_high = s.high;
            warn(step, "Over the run " + found_text(names[q], s.high, s.high_cell, s.high_step, shape) +
                           " was the highest, above 1");
        }
    }
}

}  // namespace tessalume::gp_oxide
