// The step boundary of a run loop: where a run stops cleanly after SIGINT or SIGTERM, and where the
// self-updating progress line on a terminal's standard error is fed.
//
// A run loop holds one StepBoundary and calls reached(step) once each step is done and its files are
// written; that is the only place where a stop request ends a run:
//
//   core::StepBoundary boundary(n);
//   for (std::uint64_t s = 1; s <= n; ++s) {
//       ... step, checks, files of step s ...
//       if (auto r = boundary.reached(s); !r) return std::unexpected(r.error().to_error());
//   }
//
// A run that returns there has no file half written (every file is whole or absent), its temporary
// files are gone and its directory lock is released as the stack unwinds. Main then prints the one
// line of interrupted_line() and ends with 128 + the signal's number.
#pragma once

#include <csignal>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tessalume/progress.hpp>

#include "core/core_error.hpp"

namespace tessalume::core {

// ---------------------------------------------------------------------------------------------------------
// Stop requests

// Installs the handlers of SIGINT and SIGTERM (once, at program start). The first signal only asks
// for a stop while a stop window is open, and ends the process at once outside one (nothing is being
// written then); a second signal always ends the process at once, removing the temporary files
// being written and the lock files of the output directories still held. A stop signal that the
// program was started with ignored (a job started in the background by a shell) stays ignored.
// SIGXFSZ is ignored too, so that a write beyond the file size limit fails with "File too large" and
// is reported as any failed write, instead of ending the process with no word and its files behind.
void install_stop_handlers();

// While one exists, the first SIGINT or SIGTERM waits for the next step boundary (main opens it
// around the plugin runs).
class StopWindow {
public:
    StopWindow();
    ~StopWindow();
    StopWindow(const StopWindow&) = delete;
    StopWindow& operator=(const StopWindow&) = delete;
};

// The number of the signal that asked for a stop, or 0.
int stop_signal();

// Asks for a stop as the signal `sig` does (tests; the handlers call the same code).
void request_stop(int sig);
// Forgets a stop request and the steps recorded for it (tests).
void reset_stop_request();

// "Interrupted by SIGINT at step {n}; files up to step {m} are complete", or, when no output was
// saved yet, "...; no output files are complete".
std::string interrupted_line(int sig, std::uint64_t step, std::optional<std::uint64_t> saved);

// What the current run has reached: the last step boundary (or the end of the run) and the last step
// whose output was saved. The executor clears it before each plugin runs.
struct RunMarks {
    std::optional<std::uint64_t> step;
    std::optional<std::uint64_t> saved;
};
RunMarks run_marks();
void clear_run_marks();

// Passes every event on to `inner`, noting the steps of saved output and of a completed run in the
// run marks, so that an interrupted run can say which files are complete.
class MarkingReporter final : public ProgressReporter {
public:
    explicit MarkingReporter(const ProgressReporter& inner) : inner_(inner) {}
    void emit(const ProgressEvent& event) const override;

private:
    const ProgressReporter& inner_;
};

// ---------------------------------------------------------------------------------------------------------
// Registered output directories (so that a second signal can remove their lock files)

// Records the descriptor of a directory whose lock file is held; forget_locked_directory undoes it.
void remember_locked_directory(int dir_fd);
void forget_locked_directory(int dir_fd);

// ---------------------------------------------------------------------------------------------------------
// Registered temporary files (so that a second signal can remove the files being written)
//
// A writer records the temporary name before it creates the file and releases the record once the file
// is renamed into place or removed; a signal that ends the process removes every file recorded then. The
// names live in fixed slots that the handler reads without allocating: a slot is published only once its
// name is whole, and a slot the handler has taken is never written again.

// The record of one temporary file's name. Move-only: the slot is given back when the record is released
// or destroyed, and only there. Without a slot (the path is too long, or every slot is in use) a signal
// ending the process leaves the file: a later run removes it only where it locks the directory (as
// every solver does with its output directory), and nothing removes it elsewhere.
class TemporaryFileRecord {
public:
    TemporaryFileRecord() = default;
    explicit TemporaryFileRecord(std::string_view path);
    TemporaryFileRecord(TemporaryFileRecord&& other) noexcept;
    TemporaryFileRecord& operator=(TemporaryFileRecord&& other) noexcept;
    TemporaryFileRecord(const TemporaryFileRecord&) = delete;
    TemporaryFileRecord& operator=(const TemporaryFileRecord&) = delete;
    ~TemporaryFileRecord() { release(); }

    bool recorded() const { return slot_ >= 0; }
    // Forgets the name (nothing when none is recorded, or when a handler has taken the slot).
    void release();

private:
    int slot_ = -1;
};

// The number of temporary names recorded now (tests: every file written and committed or discarded
// gives its slot back).
std::size_t recorded_temporary_files();

// Holds SIGINT and SIGTERM back on this thread while a temporary file is recorded and created: both
// happen while one of these exists. A handler ending the process on another thread waits until no such
// creation is under way before it removes the recorded files. allowed() is false once a handler is
// ending the process: then no file may be created (nothing would remove it). Nothing that may allocate
// runs while one exists (the interrupted thread of the handler may hold the allocator's lock).
class StopSignalsHeldForCreation {
public:
    StopSignalsHeldForCreation();
    ~StopSignalsHeldForCreation();
    StopSignalsHeldForCreation(const StopSignalsHeldForCreation&) = delete;
    StopSignalsHeldForCreation& operator=(const StopSignalsHeldForCreation&) = delete;
    bool allowed() const { return allowed_; }

private:
    sigset_t saved_mask_;
    bool allowed_ = false;
};

// ---------------------------------------------------------------------------------------------------------
// The step boundary

class StepBoundary {
public:
    // A run of `total_steps` steps. The progress line is drawn only when standard error is a terminal.
    explicit StepBoundary(std::uint64_t total_steps);
    ~StepBoundary();
    StepBoundary(const StepBoundary&) = delete;
    StepBoundary& operator=(const StepBoundary&) = delete;

    // Step `step` is done and its files are written. Fails with the interruption (an execution error
    // carrying interrupted_line()) when a stop was asked for; otherwise updates the progress line.
    CoreResult<> reached(std::uint64_t step);

private:
    std::uint64_t total_;
    bool draw_;
    std::chrono::steady_clock::time_point start_, last_draw_, last_sample_;
    std::uint64_t last_sample_step_ = 0;
    double smoothed_step_s_ = -1.0;
    bool drawn_once_ = false;
};

// The share of a run of `total` steps that `step` steps make, in percent: step / total · 100. A run of
// no steps is whole once its start is written, 100 (as its progress events say), never 0/0.
double progress_percent(std::uint64_t step, std::uint64_t total);

// The text of the progress line (no control characters): "Step {step}/{total} ({percent:.1}%) |
// elapsed {elapsed} | ETA {eta}", times as [h:]mm:ss, an unknown ETA as "--:--".
std::string progress_line_text(std::uint64_t step, std::uint64_t total, double elapsed_s, double eta_s);

}  // namespace tessalume::core
