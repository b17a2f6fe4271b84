// Grain growth throughput: cell updates per second (cells x order parameters x steps / s) of a whole run
// (run_mut without output), on one thread and on all threads, and a plain hand-written loop of the same
// update for comparison.
//
//   bench_grain_growth            reduced step counts (the grids are full size)
//   bench_grain_growth --full     the full step counts: A 1000, B 200, C 1000

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/parallel.hpp"
#include "solvers/grain_growth/grain_growth.hpp"

using namespace tessalume;

namespace {

struct NullReporter : ProgressReporter {
    void emit(const ProgressEvent&) const override {}
};

struct Case {
    const char* name;
    std::uint64_t nx, ny, nz, order_params, steps_full, steps_quick;
    bool periodic, anisotropy;
};

ConfigValue config_for(const Case& c, std::uint64_t steps) {
    using Obj = ConfigValue::Object;
    return Obj{{"grid", Obj{{"nx", ConfigValue::unsigned_int(c.nx)},
                            {"ny", ConfigValue::unsigned_int(c.ny)},
                            {"nz", ConfigValue::unsigned_int(c.nz)},
                            {"dx", ConfigValue::real(1.0)}}},
               {"time", Obj{{"dt", ConfigValue::real(0.05)}, {"num_steps", ConfigValue::unsigned_int(steps)}}},
               {"num_order_params", ConfigValue::unsigned_int(c.order_params)},
               {"num_grains", ConfigValue::unsigned_int(c.order_params)},
               {"periodic_boundary", ConfigValue::boolean(c.periodic)},
               {"output_interval", ConfigValue::unsigned_int(0)},
               {"anisotropy", Obj{{"enabled", ConfigValue::boolean(c.anisotropy)}}}};
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Cell updates per second of a whole run on `threads` threads.
double run_case(const Case& c, std::uint64_t steps, int threads) {
    tessalume::core::set_worker_count(static_cast<std::size_t>(threads));
    grain_growth::GrainGrowthSolver solver;
    if (!solver.load_config(config_for(c, steps))) {
        std::fprintf(stderr, "configuration failed\n");
        std::exit(1);
    }
    NullReporter reporter;
    const auto t0 = std::chrono::steady_clock::now();
    if (!solver.run_mut(reporter)) {
        std::fprintf(stderr, "run failed\n");
        std::exit(1);
    }
    const double s = seconds_since(t0);
    return static_cast<double>(c.nx * c.ny * c.nz * c.order_params * steps) / s;
}

// The same isotropic periodic 2-D update, written as plainly as possible, serial.
double plain_loop(const Case& c, std::uint64_t steps) {
    const std::size_t nx = c.nx, ny = c.ny, n = c.order_params, count = nx * ny;
    std::vector<std::vector<double>> eta(n, std::vector<double>(count)), next = eta;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t p = 0; p < count; ++p) eta[i][p] = (p / 7 + i) % n == 0 ? 1.0 : 0.0;
    const double dt = 0.05, kappa = 1.0, L = 1.0, omega = 2.0, gamma = 1.5;
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t s = 0; s < steps; ++s) {
        for (std::size_t i = 0; i < n; ++i) {
            const double* e = eta[i].data();
            for (std::size_t y = 0; y < ny; ++y) {
                const std::size_t ym = y == 0 ? ny - 1 : y - 1, yp = y + 1 == ny ? 0 : y + 1;
                for (std::size_t x = 0; x < nx; ++x) {
                    const std::size_t xm = x == 0 ? nx - 1 : x - 1, xp = x + 1 == nx ? 0 : x + 1;
                    const std::size_t p = x + nx * y;
                    const double f = e[p];
                    const double lap = ((e[xp + nx * y] - (f + f)) + e[xm + nx * y]) +
                                       ((e[x + nx * yp] - (f + f)) + e[x + nx * ym]);
                    double S = 0.0;
                    for (std::size_t k = 0; k < n; ++k)
                        if (k != i) S += eta[k][p] * eta[k][p];
                    const double a = (f * f) * f - f;
                    const double b = ((gamma + gamma) * f) * S + a;
                    double v = ((kappa * lap - omega * b) * L) * dt + f;
                    v = v < 0.0 ? 0.0 : v > 1.0 ? 1.0 : v;
                    next[i][p] = v;
                }
            }
        }
        std::swap(eta, next);
    }
    const double sec = seconds_since(t0);
    volatile double sink = eta[0][0];
    (void)sink;
    return static_cast<double>(count * n * steps) / sec;
}

}  // namespace

int main(int argc, char** argv) {
    const bool full = argc > 1 && std::strcmp(argv[1], "--full") == 0;
    const int all = static_cast<int>(tessalume::core::worker_count());
    const Case cases[] = {
        {"A 2-D 256x256, 16 order parameters, periodic", 256, 256, 1, 16, 1000, 100, true, false},
        {"B 3-D 64^3, 10 order parameters, zero-flux", 64, 64, 64, 10, 200, 20, false, false},
        {"C 2-D 256x256, 16 order parameters, periodic, anisotropic", 256, 256, 1, 16, 1000, 50, true, true},
    };
    std::printf("grain_growth: cell updates per second (cells x order parameters x steps / s), %s step counts\n",
                full ? "full" : "reduced (--full for all)");
    for (const Case& c : cases) {
        const std::uint64_t steps = full ? c.steps_full : c.steps_quick;
        const double one = run_case(c, steps, 1);
        const double many = run_case(c, steps, all);
        std::printf("%s, %llu steps\n  1 thread: %.3e   %d threads: %.3e   speed-up: %.2f\n", c.name,
                    static_cast<unsigned long long>(steps), one, all, many, many / one);
        if (c.nz == 1 && !c.anisotropy) {
            const double plain = plain_loop(c, steps);
            std::printf("  plain hand-written loop, 1 thread: %.3e   (solver at %.2f of it)\n", plain, one / plain);
        }
        std::fflush(stdout);
    }
    tessalume::core::set_worker_count(static_cast<std::size_t>(all));
    return 0;
}
