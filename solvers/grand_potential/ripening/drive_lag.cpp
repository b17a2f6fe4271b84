#include "solvers/grand_potential/ripening/drive_lag.hpp"

#include <algorithm>
#include <cmath>

namespace tessalume::gp_ripening {

namespace {

// A step five times smaller lags by a fifth as much: against it a row shows 4/5 of its own lag.
constexpr double kAgainstFifth = 0.8;

}  // namespace

bool DriveLag::wants(std::uint64_t step, std::uint64_t interval, std::uint64_t last) {
    if (step == 0 || step >= last || interval == 0) return false;
    const std::uint64_t since = step % interval;
    if (since == 0) return false;
    const std::uint64_t next = std::min(step - since + interval, last);
    return since <= kNeighbourhood || next - step <= kNeighbourhood;
}

double DriveLag::Row::miss() const {
    return std::fmax(0.0, std::fmax((low - lag) - column, column - (high - lag)));
}

void DriveLag::see(std::uint64_t step, double column) {
    if (!std::isfinite(column)) return;
    for (Row& r : open_) {
        if (step <= r.step + kNeighbourhood) {
            r.low = std::fmin(r.low, column);
            r.high = std::fmax(r.high, column);
        }
    }
    // A row whose neighbourhood has passed is settled.
    std::erase_if(open_, [&](const Row& r) {
        if (step < r.step + kNeighbourhood) return false;
        if (!worst_ || r.miss() > worst_->miss()) worst_ = r;
        return true;
    });
    recent_.emplace_back(step, column);
    while (recent_.front().first + kNeighbourhood < step) recent_.pop_front();
}

void DriveLag::row(std::uint64_t step, double time, double column, double at_state) {
    if (step == 0) {
        largest_ = 0.0;
        recent_.clear();
        open_.clear();
        worst_.reset();
        // The start's column (0: no step has filled the work arrays) is no row to judge, but the smaller
        // step's column takes it too, and it counts in the neighbourhood of the rows next to it.
        if (std::isfinite(column)) recent_.emplace_back(step, column);
        return;
    }
    const double lag = kAgainstFifth * (column - at_state);
    // The run's last row can come twice (a row due there and the closing row): it counts once.
    const bool seen = !recent_.empty() && recent_.back().first >= step;
    if (seen || !std::isfinite(column) || !std::isfinite(lag)) return;
    largest_ = std::fmax(largest_, std::fabs(column));
    Row r{step, time, column, lag, column, column};
    for (const auto& [k, v] : recent_) {
        if (k + kNeighbourhood >= step) {
            r.low = std::fmin(r.low, v);
            r.high = std::fmax(r.high, v);
        }
    }
    open_.push_back(r);
    see(step, column);
}

void DriveLag::beside(std::uint64_t step, double column) {
    if (step == 0) return;
    see(step, column);
}

std::optional<DriveLag::Miss> DriveLag::worst(double dt) const {
    std::optional<Row> w = worst_;
    for (const Row& r : open_) {
        if (!w || r.miss() > w->miss()) w = r;
    }
    if (!w || !(largest_ > 0.0) || !(dt > 0.0)) return std::nullopt;
    const double share = w->miss() / largest_;
    if (!(share > kAllowed)) return std::nullopt;
    return Miss{w->step, w->time, share, dt * kAimed / share};
}

}  // namespace tessalume::gp_ripening
