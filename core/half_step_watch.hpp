// How far a step lies from the same step taken in two halves.
//
// Every `probe_every` steps of a fixed dt a solver takes its step from one state twice over: once
// whole, as the run goes on with it, and once as two steps of dt/2 on a copy, and hands the watch the
// largest difference of its watched fields over the cells (HalfStepWatch::widen). An explicit step is
// first order in dt, so a whole step misses the model by about twice that difference. Where the step's
// pace is set by diffusion these misses relax; where a front runs at a pace of its own they add up step
// after step into a lag, and the fields it crosses lie off a smaller step's answer. The watch sums the
// differences over windows of `window` time units (the mean difference of a probed step over the
// window's probes, times the window's steps), from the second window on (HalfStepScale::first_window):
// the first holds the relaxation of a painted start, which every step size makes alike. A run that ends
// inside a window has that window judged over the time it took, and named to its end. The first
// window whose sum exceeds `fires` is told on the terminal, and at the run's end a worse one; told()
// keeps them for what the run writes.
// The sum shrinks as dt does: the text names the dt whose sum is `holds`. Where the solver chooses dt
// itself (an adaptive step), a window whose probes took different steps sums the mean difference per
// unit of time times the window, and the text names the bound on the step (`step_key`) that brings it
// to `holds` at the step last taken.
//
// Each solver calibrates its own scale on its example and variants: the thresholds, the window, the
// fields and the clause that says what the sum means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessalume::core {

// Where a step and its two halves differ most.
struct HalfStepGap {
    double gap = 0.0;       // |whole - halves|, or the scale's measure of it (HalfStepScale::gap_words)
    std::size_t field = 0;  // index into HalfStepScale::fields
    std::size_t cell = 0;   // flat index of the cell
    double time = 0.0;      // the start of the probed step
};

// The steps between probes: every `most` steps, or `per_window` probes in each window of `window` time
// units where dt is so large that `most` would leave fewer (a window of a coarse grid's advised dt holds
// a dozen steps), never less than every step.
inline constexpr std::uint64_t kProbeEvery = 100;
std::uint64_t probe_every(double dt, double window, double per_window, std::uint64_t most = kProbeEvery);

// A solver's calibration of the watch.
struct HalfStepScale {
    std::uint64_t probe_every = kProbeEvery;  // steps between probes (core::probe_every)
    double window = 5.0;              // time units a window spans
    double fires = 0.0;               // a window's sum beyond which it is told
    double holds = 0.0;               // the sum the advised dt brings
    std::vector<std::string> fields;  // the watched fields' names, by HalfStepGap::field
    std::string meaning;              // what a sum beyond `fires` means, after "summed: "
    // The windows judged, by index from 0: from the second on unless a solver's fields are judged
    // where the start's relaxation is itself what lies off a smaller step's.
    double first_window = 1.0;
    double last_window = std::numeric_limits<double>::infinity();
    std::string step_key = "dt";  // the key the advice bounds
    // Where a probe's difference is not the largest over the cells but a measure over them (a mean
    // share of a field's range), what follows it in the text: "by {gap} {gap_words} (most at cell ..."
    // in place of "by {gap} at most (cell ...".
    std::string gap_words = "";
};

class HalfStepWatch {
public:
    explicit HalfStepWatch(HalfStepScale scale) : scale_(std::move(scale)) {}

    const HalfStepScale& scale() const { return scale_; }

    // Whether the window holding `time` is judged: a probe outside them needs no difference, only its
    // time, which closes the window before it.
    bool judges(double time) const;

    // Whether the step that leaves step `done` (counted from 0) is probed.
    bool probes(std::uint64_t done) const { return done % scale_.probe_every == 0; }

    // Widens `gap` to the largest |whole - halves| of one field over its cells (the first of equal ones).
    static void widen(HalfStepGap& gap, const std::vector<double>& whole, const std::vector<double>& halves,
                      std::size_t field);

    // A probe of the step starting at time `gap.time`, of size dt, on a grid of nx by ny cells a plane.
    // Returns the warning when it closes the first window whose sum exceeds `fires`.
    std::optional<std::string> add(const HalfStepGap& gap, double dt, std::size_t nx, std::size_t ny);
    // At the run's last step, its end at time `end`: closes the open window over the time the run took
    // in it, and tells the worst window of the run when it is worse than the one told.
    std::optional<std::string> finish(double end, double dt, std::size_t nx, std::size_t ny);

    // Every warning told since the start, in order.
    const std::vector<std::string>& told() const { return told_; }

    // The warning of a window from `from` to `to` whose sum is `sum`, with its largest difference;
    // `worst_of_run`: told at the end as the run's worst window. A grid of one row names cells by x.
    std::string text(double from, double to, double sum, const HalfStepGap& worst, double dt, std::size_t nx,
                     std::size_t ny, bool worst_of_run = false) const;

private:
    // Closes the open window at time `end` (its own end, or the run's within it).
    std::optional<std::string> close(double end, double dt, std::size_t nx, std::size_t ny);

    HalfStepScale scale_;
    double window_ = -1.0;      // the open window's index
    double sum_ = 0.0;          // of the open window's differences
    std::size_t probes_ = 0;    // in the open window
    double rate_sum_ = 0.0;     // of the open window's differences, each over its step
    double window_dt_ = 0.0;    // the step of the open window's first probe
    bool uniform_dt_ = true;    // whether every probe of the open window took it
    HalfStepGap largest_;       // of the open window
    double worst_sum_ = 0.0;    // the largest sum beyond `fires`
    std::string worst_;         // its warning
    std::vector<std::string> told_;
};

// A probed step: `whole()` takes the step of `state` (its dt in state.params.time.dt, which an adaptive
// step may choose) as the run goes on with it; the start then takes two steps of dt/2 through `half()`,
// and `compare(whole_state, halves_state, dt)` reads the two. The start is copied into `probe`, which
// lives on between probes, so that after the first its arrays are filled, not allocated: on a large
// grid fresh pages for every array cost more than the two half steps. The state ends as the whole step
// left it; the whole step's failure is returned as is.
template <class State, class Whole, class Half, class Compare>
auto step_with_halves(State& state, std::optional<State>& probe, Whole whole, Half half, Compare compare)
    -> decltype(whole()) {
    if (probe) {
        *probe = state;
    } else {
        probe.emplace(state);
    }
    if (auto r = whole(); !r) return r;
    std::swap(state, *probe);  // the start back in the state, the whole step kept aside
    const double dt = probe->params.time.dt;
    state.params.time.dt = 0.5 * dt;
    half();
    half();
    compare(std::as_const(*probe), std::as_const(state), dt);
    std::swap(state, *probe);
    return {};
}

}  // namespace tessalume::core
