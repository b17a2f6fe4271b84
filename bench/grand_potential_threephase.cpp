// grand_potential_threephase throughput at 512 x 512, from a diffusion-couple state: million cell updates
// per second of the time step with one worker and with all workers (one RESULT line, see
// bench_support.hpp). Then the cost of a run's watch of the interfaces' limit: the example's state
// stepped as a run steps it, with the watch (ThreePhaseSolver::watch_interfaces after each step) and
// without, in turn, one worker; milliseconds per step, minimum and median of the rounds
// (TESSALUME_BENCH_WATCH_STEPS steps a round, 3000 unless set), and the checks' share of the watched
// rounds' time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include "bench/gp_phase_bench.hpp"
#include "solvers/grand_potential/three_phase/three_phase.hpp"

using namespace tessalume;

int main() {
    constexpr std::uint64_t n = 512;
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("bench_gp_threephase_" + std::to_string(::getpid()) + ".toml");
    const std::string L = std::to_string(n) + ".0";
    std::ofstream(path) << "[grid]\nnx = " << n << "\nny = " << n << "\nLx = " << L << "\nLy = " << L
                        << "\n[time]\ndt = 0.01\nnum_steps = 1\n[initial]\ncondition = \"diffusion_couple\"\n"
                           "n_beta = 4\nn_gamma = 4\nmu_left = 0.3\nmu_right = -0.3\nparticle_radius = "
                        << (n / 16) << ".0\n";
    auto make = [&] {
        auto s = std::make_unique<three_phase::ThreePhaseSolver>();
        std::fflush(stdout);
        const auto r = s->load_config(ConfigValue(ConfigValue::Object{{"config_file", ConfigValue(path.string())}}));
        if (!r) {
            std::fprintf(stderr, "configuration failed: %s\n", r.error().to_string().c_str());
            std::exit(1);
        }
        return s;
    };
    bench::run_case("grand_potential_threephase", "512x512", static_cast<double>(n * n), 30, 5, make,
                    [](const three_phase::ThreePhaseSolver& s) { (void)s.step(); });
    std::filesystem::remove(path);

    // The example: a diffusion couple of 128 x 64 cells at dt = 0.02.
    std::ofstream(path) << "kappa = 1.0\nm = 1.0\nmobility = 1.0\ngamma_alpha_beta = 4.5\ngamma_alpha_gamma = 4.5\n"
                           "gamma_beta_gamma = 1.5\nVa = 1.0\nphase_alpha = { k = 10.0, c_min = 0.5, D = 1.0 }\n"
                           "phase_beta = { k = 10.0, c_min = 0.9, D = 1.0 }\n"
                           "phase_gamma = { k = 10.0, c_min = 0.1, D = 0.3 }\n"
                           "[grid]\nnx = 128\nny = 64\nLx = 128.0\nLy = 64.0\n"
                           "[time]\ndt = 0.02\nnum_steps = 1000000000\n"
                           "[initial]\ncondition = \"diffusion_couple\"\ninterface_width = 2.0\nparticle_radius = 7.0\n"
                           "n_beta = 3\nn_gamma = 3\nseed = 42\nmu_left = 0.5\nmu_right = -0.5\n";
    const char* env = std::getenv("TESSALUME_BENCH_WATCH_STEPS");
    const std::uint64_t steps = env != nullptr ? std::strtoull(env, nullptr, 10) : 3000;
    constexpr int kRounds = 7;
    std::vector<double> watched, unwatched, shares;
    for (int round = 0; round < kRounds; ++round) {
        for (const bool watch : {false, true}) {
            const auto s = make();
            // Within a watched round, the time of the checks against that of the steps: a share that a
            // change of the machine's load between rounds does not move.
            std::chrono::steady_clock::duration in_steps{}, in_watch{};
            const double sec = bench::seconds_with(1, [&] {
                for (std::uint64_t k = 1; k <= steps; ++k) {
                    const auto t0 = std::chrono::steady_clock::now();
                    (void)s->step();
                    if (!watch) continue;
                    const auto t1 = std::chrono::steady_clock::now();
                    if (!s->watch_interfaces(k)) {
                        std::fprintf(stderr, "the watch failed the run at step %llu\n", static_cast<unsigned long long>(k));
                        std::exit(1);
                    }
                    in_steps += t1 - t0;
                    in_watch += std::chrono::steady_clock::now() - t1;
                }
            });
            (watch ? watched : unwatched).push_back(1e3 * sec / static_cast<double>(steps));
            if (watch) shares.push_back(std::chrono::duration<double>(in_watch) / std::chrono::duration<double>(in_steps));
        }
    }
    std::filesystem::remove(path);
    const double min_on = *std::ranges::min_element(watched), min_off = *std::ranges::min_element(unwatched);
    const double med_on = bench::median(watched), med_off = bench::median(unwatched);
    std::printf("WATCH grand_potential_threephase example 128x64, %llu steps, 1 worker, ms per step: "
                "watched min %.4f median %.4f | unwatched min %.4f median %.4f | cost %+.1f %% by minimums, "
                "%+.1f %% by medians; the checks' time against the steps' within the watched rounds: min %.1f %%, "
                "median %.1f %%\n",
                static_cast<unsigned long long>(steps), min_on, med_on, min_off, med_off, 100.0 * (min_on / min_off - 1.0),
                100.0 * (med_on / med_off - 1.0), 100.0 * *std::ranges::min_element(shares), 100.0 * bench::median(shares));
    return 0;
}
