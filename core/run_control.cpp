#include "core/run_control.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <variant>

#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/output/files.hpp"

namespace tessalume::core {
namespace {

// What the signal handler reads and writes: lock-free atomics, and the names of the temporary slots,
// which it reads only once their state publishes them whole.
std::atomic<int> stop_request{0};
std::atomic<int> open_windows{0};
// Descriptors of locked output directories, stored plus one so that 0 is an empty slot.
std::atomic<int> locked_directories[16] = {};
static_assert(std::atomic<int>::is_always_lock_free);

// Temporary files being written. A slot goes Free -> Filling (one writer copies the name in) -> Live
// (stored after the name, so a handler that sees Live reads the whole name) -> Free again, or
// Live -> Taken by a handler, which then owns the name until the process ends.
enum SlotState : int { kFree = 0, kFilling = 1, kLive = 2, kTaken = 3 };
constexpr std::size_t kTemporarySlots = 64;
constexpr std::size_t kTemporaryPathMax = 4096;
struct TemporarySlot {
    std::atomic<int> state{kFree};
    char path[kTemporaryPathMax];
};
TemporarySlot temporaries[kTemporarySlots];
// Other threads run on while a handler ends the process, and the process may end at any instant after
// it. So a writer creates a temporary file only inside a creation (signals blocked on its thread,
// counted in `creating`) and only while `ending` is clear; the handler sets `ending`, waits until no
// creation is under way, and only then sweeps the slots. Both sides are sequentially consistent: either
// the writer sees `ending` and creates nothing, or the handler sees it counted, waits for its file and
// removes it.
std::atomic<bool> ending{false};
std::atomic<int> creating{0};
static_assert(std::atomic<bool>::is_always_lock_free);

// Removes the files of every live temporary slot (async-signal-safe: atomics and unlink only). The
// caller has set `ending`.
void remove_live_temporaries() {
    // A creation takes one open(); the bound only keeps a hung file system from holding the end.
    for (long spins = 0; creating.load() > 0 && spins < 1'000'000'000L; ++spins) {
    }
    for (TemporarySlot& t : temporaries) {
        int live = kLive;
        if (t.state.compare_exchange_strong(live, kTaken)) ::unlink(t.path);
    }
}

// The lock file's name as a C string the handler can pass to unlinkat.
constexpr char kLockName[] = ".tessalume-lock";
static_assert(std::string_view(kLockName) == output::kLockFileName);

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
std::atomic<std::uint64_t> mark_step{kNone};
std::atomic<std::uint64_t> mark_saved{kNone};

std::optional<std::uint64_t> mark_of(const std::atomic<std::uint64_t>& m) {
    const std::uint64_t v = m.load(std::memory_order_relaxed);
    if (v == kNone) return std::nullopt;
    return v;
}

extern "C" void on_stop_signal(int sig) {
    int none = 0;
    const bool first = stop_request.compare_exchange_strong(none, sig);
    if (first && open_windows.load() > 0) return;  // the run stops at its next step boundary
    // Outside a run, or a second signal: stop now. Files being written are dropped; the kernel releases
    // the locks with the process, and their files go too, so no stale lock file is left for another user.
    // One handler does it: both stop signals are blocked while one runs, and a handler on another thread
    // that finds the end under way waits for the first, which ends the process, instead of ending it
    // while the first still holds slots it has taken and not yet unlinked.
    if (ending.exchange(true)) {
        for (;;) ::pause();
    }
    remove_live_temporaries();
    for (auto& d : locked_directories) {
        const int fd = d.load() - 1;
        if (fd >= 0) ::unlinkat(fd, kLockName, 0);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

bool stderr_is_terminal() {
    static const bool terminal = ::isatty(STDERR_FILENO) == 1;
    return terminal;
}

std::size_t terminal_columns() {
    struct winsize ws {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1) return ws.ws_col;
    return 80;
}

std::string clock_text(double seconds) {
    if (!(seconds >= 0.0) || seconds > 3.6e8) return "--:--";
    const auto s = static_cast<std::uint64_t>(seconds + 0.5);
    const std::uint64_t h = s / 3600, m = (s / 60) % 60, sec = s % 60;
    // Appended to a string that holds the padding (prepending to a temporary draws a false -Wrestrict
    // from g++ 12 at -O2).
    auto two = [](std::uint64_t v) {
        std::string out(v < 10 ? 1 : 0, '0');
        out += std::to_string(v);
        return out;
    };
    return (h > 0 ? std::to_string(h) + ":" : std::string()) + two(m) + ":" + two(sec);
}

constexpr auto kRedrawEvery = std::chrono::milliseconds(250);
// Weight of the newest per-step time in the smoothed one.
constexpr double kSmoothing = 0.3;

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Stop requests

void install_stop_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sa.sa_flags = SA_RESTART;  // writes and reads under way go on; the run stops at a step boundary
    for (const int sig : {SIGINT, SIGTERM}) {
        struct sigaction inherited {};
        if (::sigaction(sig, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &sa, nullptr);
    }
    ::signal(SIGXFSZ, SIG_IGN);
}

StopWindow::StopWindow() { open_windows.fetch_add(1); }
StopWindow::~StopWindow() { open_windows.fetch_sub(1); }

int stop_signal() { return stop_request.load(std::memory_order_relaxed); }

void request_stop(int sig) {
    int none = 0;
    stop_request.compare_exchange_strong(none, sig);
}

void reset_stop_request() {
    stop_request.store(0);
    clear_run_marks();
}

std::string interrupted_line(int sig, std::uint64_t step, std::optional<std::uint64_t> saved) {
    const std::string name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "signal " + std::to_string(sig);
    std::string line = "Interrupted by " + name + " at step " + std::to_string(step) + "; ";
    if (saved) {
        line += "files up to step " + std::to_string(*saved) + " are complete";
    } else {
        line += "no output files are complete";
    }
    return line;
}

RunMarks run_marks() { return RunMarks{mark_of(mark_step), mark_of(mark_saved)}; }

void clear_run_marks() {
    mark_step.store(kNone, std::memory_order_relaxed);
    mark_saved.store(kNone, std::memory_order_relaxed);
}

void MarkingReporter::emit(const ProgressEvent& event) const {
    if (const auto* e = std::get_if<event::OutputSaved>(&event)) {
        mark_saved.store(e->step, std::memory_order_relaxed);
    } else if (const auto* e = std::get_if<event::SimulationCompleted>(&event)) {
        mark_step.store(e->total_steps, std::memory_order_relaxed);
    }
    inner_.emit(event);
}

// ---------------------------------------------------------------------------------------------------------
// Registered output directories

void remember_locked_directory(int dir_fd) {
    for (auto& d : locked_directories) {
        int empty = 0;
        if (d.compare_exchange_strong(empty, dir_fd + 1)) return;
    }
}

void forget_locked_directory(int dir_fd) {
    for (auto& d : locked_directories) {
        int held = dir_fd + 1;
        if (d.compare_exchange_strong(held, 0)) return;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Registered temporary files

TemporaryFileRecord::TemporaryFileRecord(std::string_view path) {
    if (path.size() >= kTemporaryPathMax) return;
    for (std::size_t i = 0; i < kTemporarySlots; ++i) {
        TemporarySlot& t = temporaries[i];
        int free = kFree;
        if (!t.state.compare_exchange_strong(free, kFilling, std::memory_order_acquire)) continue;
        std::memcpy(t.path, path.data(), path.size());
        t.path[path.size()] = '\0';
        t.state.store(kLive);
        slot_ = static_cast<int>(i);
        return;
    }
}

TemporaryFileRecord::TemporaryFileRecord(TemporaryFileRecord&& other) noexcept
    : slot_(std::exchange(other.slot_, -1)) {}

TemporaryFileRecord& TemporaryFileRecord::operator=(TemporaryFileRecord&& other) noexcept {
    if (this != &other) {
        release();
        slot_ = std::exchange(other.slot_, -1);
    }
    return *this;
}

void TemporaryFileRecord::release() {
    if (slot_ < 0) return;
    int live = kLive;
    temporaries[std::exchange(slot_, -1)].state.compare_exchange_strong(live, kFree);
}

std::size_t recorded_temporary_files() {
    std::size_t n = 0;
    for (const TemporarySlot& t : temporaries) n += t.state.load() != kFree ? 1 : 0;
    return n;
}

StopSignalsHeldForCreation::StopSignalsHeldForCreation() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stops, &saved_mask_);
    creating.fetch_add(1);
    allowed_ = !ending.load();
}

StopSignalsHeldForCreation::~StopSignalsHeldForCreation() {
    // Uncounted first: a handler that runs on this thread once the signals are let through must not
    // wait for this creation.
    creating.fetch_sub(1);
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
}

// ---------------------------------------------------------------------------------------------------------
// The step boundary

double progress_percent(std::uint64_t step, std::uint64_t total) {
    return total > 0 ? static_cast<double>(step) / static_cast<double>(total) * 100.0 : 100.0;
}

std::string progress_line_text(std::uint64_t step, std::uint64_t total, double elapsed_s, double eta_s) {
    const double percent = progress_percent(step, total);
    return "Step " + std::to_string(step) + "/" + std::to_string(total) + " (" + format_fixed(percent, 1) +
           "%) | elapsed " + clock_text(elapsed_s) + " | ETA " + clock_text(eta_s);
}

StepBoundary::StepBoundary(std::uint64_t total_steps)
    : total_(total_steps), draw_(stderr_is_terminal()), start_(std::chrono::steady_clock::now()),
      last_draw_(start_), last_sample_(start_) {}

StepBoundary::~StepBoundary() {
    if (drawn_once_) clear_status_line();
}

CoreResult<> StepBoundary::reached(std::uint64_t step) {
    mark_step.store(step, std::memory_order_relaxed);
    if (const int sig = stop_signal(); sig != 0) {
        return std::unexpected(CoreError::execution(interrupted_line(sig, step, mark_of(mark_saved))));
    }
    if (!draw_) return {};
    const auto now = std::chrono::steady_clock::now();
    // Throttled; a line that other text cleared comes back at the next boundary.
    if (drawn_once_ && now - last_draw_ < kRedrawEvery && status_line_shown()) return {};
    if (step > last_sample_step_) {
        const double per_step = std::chrono::duration<double>(now - last_sample_).count() /
                                static_cast<double>(step - last_sample_step_);
        smoothed_step_s_ = smoothed_step_s_ < 0.0 ? per_step
                                                  : (1.0 - kSmoothing) * smoothed_step_s_ + kSmoothing * per_step;
        last_sample_ = now;
        last_sample_step_ = step;
    }
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const double eta = smoothed_step_s_ < 0.0 || step > total_ ? -1.0
                                                                : smoothed_step_s_ * static_cast<double>(total_ - step);
    std::string text = progress_line_text(step, total_, elapsed, eta);
    const std::size_t room = terminal_columns() - 1;  // never wrap onto a second line
    if (text.size() > room) text.resize(room);
    show_status_line(text);
    last_draw_ = now;
    drawn_once_ = true;
    return {};
}

}  // namespace tessalume::core
