// Output writing: the time of one 512 x 512 snapshot (three Float64 arrays, the spinodal solver's
// layout) written by core/output's VTK writer and by a reference serial writer loop (line by line
// through a 64 KiB buffer, one std::string per number); and the peak memory of a 1-D profile CSV
// write, built whole in memory by the reference or streamed row by row by core/output.
//
//   bench_output_write [repeats]
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/number_text.hpp"
#include "core/output/output.hpp"
#include "core/parallel.hpp"

// ---------------------------------------------------------------------------------------------------------
// Counting of heap bytes in use, for the peak of one write.

namespace {
// Bytes currently held through the replaced operator new, counted as malloc_usable_size of each
// block, so allocator rounding is included rather than the requested sizes. It is atomic because
// the writers' worker threads allocate too.
std::atomic<long long> g_in_use{0};
// Highest value g_in_use has reached since peak_bytes last reset it to the current use.
std::atomic<long long> g_peak{0};

// fetch_add returns the total before this block, so the block's size is added again to get the new
// total. The compare_exchange_weak loop reloads peak on each failure and stops once the stored
// peak is at least now, so concurrent allocations can only raise it.
void note_alloc(void* p) {
    if (!p) return;
    const long long now = g_in_use.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                          static_cast<long long>(malloc_usable_size(p));
    long long peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}
// Subtracts the usable size of the same block that note_alloc added, so g_in_use returns to its
// earlier value once everything allocated since has been freed.
void note_free(void* p) {
    if (p) g_in_use.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}
}  // namespace

// Every global new in the program comes through here, the library's included. A zero-byte request
// asks malloc for one byte so a distinct pointer comes back, and a failed malloc throws bad_alloc
// as the standard operator does.
void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    note_alloc(p);
    return p;
}
// The array and sized forms forward to the plain ones, so each allocation is counted exactly once.
// The size argument of a sized delete is ignored because the count uses the block's usable size.
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
    note_free(p);
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace fs = std::filesystem;
namespace out = tessalume::core::output;
using tessalume::core::format_fixed;

// ---------------------------------------------------------------------------------------------------------
// The reference: a serial snapshot loop with its own number text, and a profile built whole in memory.
// Its files hold the same bytes as core/output's, so the two time the same work.

namespace reference {

// A positive value as its significant digits, without the point, and the power of ten of the first
// digit: 1.5e3 is digits "15" and exponent 3.
struct Decimal {
    std::string digits;
    int exponent = 0;
};

// to_chars in scientific form with no precision gives the shortest text that reads back to the
// same double. For example, 0.5 becomes "5e-01", giving digits "5" and exponent -1.
Decimal shortest_decimal(double magnitude) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e = text.find('e');
    Decimal d;
    for (std::size_t i = 0; i < e; ++i) {
        if (text[i] != '.') d.digits.push_back(text[i]);
    }
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    int exp = 0;
    std::string_view exp_text = text.substr(e + 1);
    const bool negative = !exp_text.empty() && exp_text.front() == '-';
    if (!exp_text.empty() && (exp_text.front() == '-' || exp_text.front() == '+')) exp_text.remove_prefix(1);
    // The sign has already been stripped, so from_chars reads the magnitude only, and the sign is
    // applied on the next line.
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
    d.exponent = negative ? -exp : exp;
    return d;
}

// Three cases. If the exponent reaches the last digit, zeros are padded on the right: "15" with
// e=3 gives "1500". If the point falls inside the digits, it splits them: "15" with e=0 gives
// "1.5". A negative exponent gives "0." followed by -e-1 zeros: "5" with e=-3 gives "0.005".
void append_plain(std::string& out, const Decimal& d) {
    const int n = static_cast<int>(d.digits.size());
    const int e = d.exponent;
    if (e >= n - 1) {
        out += d.digits;
        out.append(static_cast<std::size_t>(e - n + 1), '0');
    } else if (e >= 0) {
        out.append(d.digits, 0, static_cast<std::size_t>(e + 1));
        out.push_back('.');
        out.append(d.digits, static_cast<std::size_t>(e + 1));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-e - 1), '0');
        out += d.digits;
    }
}

// The sign is taken from signbit, not from v < 0, so -0.0 is written as "-0". NaN and infinities
// get fixed words and never reach shortest_decimal.
std::string format_shortest(double v) {
    std::string out;
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (std::signbit(v)) out.push_back('-');
    if (v == 0.0) {
        out.push_back('0');
        return out;
    }
    append_plain(out, shortest_decimal(std::fabs(v)));
    return out;
}

// A FILE with an owned text buffer. Callers append to buffer() and call maybe_flush. The first
// error is kept and later writes are dropped. close flushes, closes and returns that first error.
// The destructor closes without flushing.
class TextFile {
public:
    TextFile(const std::string& path, const char* mode) {
        errno = 0;
        file_ = std::fopen(path.c_str(), mode);
        if (!file_) error_ = std::error_code(errno ? errno : EIO, std::generic_category());
    }
    ~TextFile() {
        if (file_) std::fclose(file_);
    }
    bool ok() const { return !error_; }
    std::string& buffer() { return buf_; }
    void maybe_flush() {
        // The buffer is written out once it holds at least 64 KiB (1 << 16 bytes).
        if (buf_.size() >= (1u << 16)) flush();
    }
    std::error_code close() {
        if (file_) {
            flush();
            // A close error is recorded only when no earlier error was recorded, so the first
            // cause is the one reported.
            if (std::fclose(file_) != 0 && !error_) error_ = std::error_code(errno ? errno : EIO, std::generic_category());
            file_ = nullptr;
        }
        return error_;
    }

private:
    void flush() {
        if (!error_ && !buf_.empty()) {
            if (std::fwrite(buf_.data(), 1, buf_.size(), file_) != buf_.size()) {
                error_ = std::error_code(errno ? errno : EIO, std::generic_category());
            }
        }
        // The buffer is cleared even after an error, so it does not grow without bound while later
        // output is dropped.
        buf_.clear();
    }
    std::FILE* file_ = nullptr;
    std::string buf_;
    std::error_code error_;
};

struct Grid {
    std::size_t nx, ny;
    double dx, dy;
};

// The spinodal solver's snapshot loop.
bool write_snapshot(const std::string& path, const Grid& g, const std::vector<double>* arrays[3]) {
    // VTK extents name the last index, so nx = 512 gives "511".
    const std::string ex = std::to_string(g.nx - 1), ey = std::to_string(g.ny - 1);
    TextFile out(path, "wb");
    if (!out.ok()) return false;
    std::string& b = out.buffer();
    b += "<?xml version=\"1.0\"?>\n";
    b += "<VTKFile type=\"ImageData\" version=\"0.1\" byte_order=\"LittleEndian\">\n";
    b += "<ImageData WholeExtent=\"0 " + ex + " 0 " + ey + " 0 0\" Origin=\"0.0 0.0 0.0\" Spacing=\"" +
         format_shortest(g.dx) + " " + format_shortest(g.dy) + " 1.0\">\n";
    b += "  <Piece Extent=\"0 " + ex + " 0 " + ey + " 0 0\">\n";
    b += "    <PointData Scalars=\"eta, mu, concentration\">\n";
    const char* names[3] = {"eta", "mu", "concentration"};
    for (int a = 0; a < 3; ++a) {
        b += "      <DataArray type=\"Float64\" Name=\"";
        b += names[a];
        b += "\" format=\"ascii\">\n";
        const std::vector<double>& v = *arrays[a];
        // out.ok() is checked once per row, so the rows stop soon after a write error.
        for (std::size_t j = 0; j < g.ny && out.ok(); ++j) {
            for (std::size_t i = 0; i < g.nx; ++i) {
                // Each value builds a temporary std::string before it is appended.
                b += format_shortest(v[i + g.nx * j]);
                b += ' ';
            }
            b += '\n';
            // The size check runs once per row, so the buffer passes 64 KiB by at most one row
            // before it is written.
            out.maybe_flush();
        }
        b += "      </DataArray>\n";
    }
    b += "    </PointData>\n";
    b += "    <CellData></CellData>\n";
    b += "  </Piece>\n";
    b += "</ImageData>\n";
    b += "</VTKFile>\n";
    // The result is true only when close reports no error, from any write or from fclose.
    return !out.close();
}

// The 1-D binary solver's profile: the whole text in memory, then written at once.
bool write_profile(const std::string& path, const std::vector<double>& eta, const std::vector<double>& mu, double dx) {
    // Reserves about 48 bytes per row up front, so the whole text is in memory before anything is
    // written.
    std::string text = "# x,eta,mu,c\n";
    text.reserve(text.size() + eta.size() * 48);
    for (std::size_t i = 0; i < eta.size(); ++i) {
        text += format_fixed(static_cast<double>(i) * dx, 6);
        text += ',';
        text += format_fixed(eta[i], 6);
        text += ',';
        text += format_fixed(mu[i], 6);
        text += ',';
        // The c column is 0.3·eta + (1 − eta)·mu: 0.3 where eta = 1, and mu where eta = 0.
        text += format_fixed(eta[i] * 0.3 + (1.0 - eta[i]) * mu[i], 6);
        text += '\n';
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace reference

// ---------------------------------------------------------------------------------------------------------
// The same files through core/output.

bool write_snapshot_layer(const std::string& path, const reference::Grid& g, const std::vector<double>* arrays[3]) {
    // The header fields are set so that the output matches the reference's bytes, which main
    // checks by comparing the files before timing.
    out::VtkHeader h;
    h.extent = out::vtk_extent(g.nx, g.ny, 1);
    h.spacing = tessalume::core::format_shortest(g.dx) + " " + tessalume::core::format_shortest(g.dy) + " 1.0";
    h.scalars = "eta, mu, concentration";
    h.cell_data_inline = true;
    auto w = out::VtkImageWriter::create(path, h);
    if (!w) return false;
    const char* names[3] = {"eta", "mu", "concentration"};
    for (int a = 0; a < 3; ++a) {
        w->begin_array("Float64", names[a]);
        // Row length nx, matching the reference's one line per grid row.
        w->shortest(*arrays[a], out::ValueLayout::rows(g.nx));
        w->end_array();
    }
    return w->commit().has_value();
}

// The profile streamed: each row formatted into a small line and handed to the file's buffer.
bool write_profile_layer(const std::string& path, const std::vector<double>& eta, const std::vector<double>& mu,
                       double dx) {
    auto f = out::AtomicFile::create(path);
    if (!f) return false;
    f->write("# x,eta,mu,c\n");
    // Room for four fixed-point values of 6 decimals, each with kFixedTextExtra further
    // characters. The 8 extra bytes cover the three commas and the newline.
    char line[4 * (6 + tessalume::core::kFixedTextExtra) + 8];
    for (std::size_t i = 0; i < eta.size(); ++i) {
        char* p = line;
        p = tessalume::core::write_fixed(p, static_cast<double>(i) * dx, 6);
        *p++ = ',';
        p = tessalume::core::write_fixed(p, eta[i], 6);
        *p++ = ',';
        p = tessalume::core::write_fixed(p, mu[i], 6);
        *p++ = ',';
        p = tessalume::core::write_fixed(p, eta[i] * 0.3 + (1.0 - eta[i]) * mu[i], 6);
        *p++ = '\n';
        // Only one row's text passes through line at a time. Whatever AtomicFile buffers on the
        // heap is what peak_bytes measures.
        f->write(std::string_view(line, static_cast<std::size_t>(p - line)));
    }
    return f->commit().has_value();
}

std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// User plus system time of the whole process, so the CPU of worker threads counts as well.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Wall and CPU seconds of one write.
struct Timing {
    double wall = 0.0, cpu = 0.0;
};

template <class F>
Timing time_once(F&& run) {
    // Both clocks are read around a single call. A failed write ends the program, so no timing
    // from a broken write is kept.
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    if (!run()) {
        std::fprintf(stderr, "write failed\n");
        std::exit(1);
    }
    return Timing{std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpu_seconds() - c0};
}

// Wall and CPU times are sorted separately, so the two medians can come from different rounds. For
// an even count this takes the upper middle: 10 rounds give index 5.
Timing median(std::vector<Timing> t) {
    std::vector<double> w, c;
    for (const Timing& x : t) {
        w.push_back(x.wall);
        c.push_back(x.cpu);
    }
    std::sort(w.begin(), w.end());
    std::sort(c.begin(), c.end());
    return Timing{w[w.size() / 2], c[c.size() / 2]};
}

template <class F>
long long peak_bytes(F&& run) {
    // The peak is reset to the current use, and the result is the growth above that baseline. Any
    // allocation made during run counts, whichever thread makes it.
    g_peak.store(g_in_use.load());
    const long long base = g_in_use.load();
    if (!run()) {
        std::fprintf(stderr, "write failed\n");
        std::exit(1);
    }
    return g_peak.load() - base;
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric or non-positive argument makes atoi give at most 0, which is raised to 1. With
    // no argument, 9 rounds are run.
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const fs::path dir = fs::temp_directory_path() / ("tessalume-bench-output-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string a = (dir / "reference.vti").string(), b = (dir / "layer.vti").string();

    // A spinodal-like state: eta and concentration in [0, 1], mu around 0.
    const reference::Grid g{512, 512, 0.5, 0.5};
    // A fixed seed, so every run writes the same values and file sizes.
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> eta(g.nx * g.ny), mu(eta.size()), conc(eta.size());
    for (std::size_t c = 0; c < eta.size(); ++c) {
        eta[c] = u(rng);
        // mu lies in [-0.1, 0.1), and concentration in [0.2, 0.8].
        mu[c] = (u(rng) - 0.5) * 0.2;
        conc[c] = 0.2 + 0.6 * eta[c];
    }
    const std::vector<double>* arrays[3] = {&eta, &mu, &conc};

    // These untimed first writes are compared byte for byte, so the timings that follow cover
    // identical output.
    reference::write_snapshot(a, g, arrays);
    write_snapshot_layer(b, g, arrays);
    if (read(a) != read(b)) {
        std::fprintf(stderr, "the two snapshot writers disagree\n");
        return 1;
    }
    const std::size_t all = tessalume::core::worker_count();
    // Interleaved: each round times the three writers one after the other, so that a change of the
    // machine's load touches all three alike.
    std::vector<Timing> t_reference, t_one, t_all;
    for (int r = 0; r < repeats; ++r) {
        t_reference.push_back(time_once([&] { return reference::write_snapshot(a, g, arrays); }));
        {
            // The scope limits the pool to one worker only for this writer. t_all runs after the
            // count is restored.
            tessalume::core::ScopedWorkerCount one(1);
            t_one.push_back(time_once([&] { return write_snapshot_layer(b, g, arrays); }));
        }
        t_all.push_back(time_once([&] { return write_snapshot_layer(b, g, arrays); }));
    }
    const Timing mb = median(t_reference), mo = median(t_one), ma = median(t_all);
    std::printf("snapshot 512x512, 3 Float64 arrays, %.1f MB (medians of %d interleaved rounds; wall, process CPU)\n",
                static_cast<double>(fs::file_size(b)) / 1e6, repeats);
    std::printf("  reference, serial writer loop:   %8.2f ms  cpu %8.2f ms\n", mb.wall * 1e3, mb.cpu * 1e3);
    std::printf("  core/output, 1 worker:           %8.2f ms  cpu %8.2f ms  (%.2fx faster)\n", mo.wall * 1e3,
                mo.cpu * 1e3, mb.wall / mo.wall);
    std::printf("  core/output, %2zu workers:         %8.2f ms  cpu %8.2f ms  (%.2fx faster)\n", all, ma.wall * 1e3,
                ma.cpu * 1e3, mb.wall / ma.wall);

    // 1-D profile: 2 state arrays of 2^20 points (16 MiB together).
    const std::size_t n = std::size_t{1} << 20;
    std::vector<double> e1(n), m1(n);
    for (std::size_t i = 0; i < n; ++i) {
        e1[i] = u(rng);
        m1[i] = u(rng) - 0.5;
    }
    const std::string pa = (dir / "reference.csv").string(), pb = (dir / "layer.csv").string();
    // 2 × 2^20 × 8 bytes = 16 MiB, so state / 2 is one 8 MiB array, the unit of the ratios printed
    // below.
    const double state = static_cast<double>(2 * n * sizeof(double));
    // Each writer's peak is measured from its own baseline, with the arrays e1 and m1 already
    // allocated before either.
    const long long m_reference = peak_bytes([&] { return reference::write_profile(pa, e1, m1, 0.01); });
    const long long m_layer = peak_bytes([&] { return write_profile_layer(pb, e1, m1, 0.01); });
    if (read(pa) != read(pb)) {
        std::fprintf(stderr, "the two profile writers disagree\n");
        return 1;
    }
    std::printf("1-D profile CSV, %zu points, 2 state arrays (%.1f MiB): peak heap during the write\n", n,
                state / 1048576.0);
    std::printf("  reference, whole text in memory: %8.1f MiB  (%.2f state-array sizes)\n",
                static_cast<double>(m_reference) / 1048576.0, static_cast<double>(m_reference) / (state / 2));
    std::printf("  streamed through core/output:    %8.1f MiB  (%.2f state-array sizes)\n",
                static_cast<double>(m_layer) / 1048576.0, static_cast<double>(m_layer) / (state / 2));
    fs::remove_all(dir);
    return 0;
}
