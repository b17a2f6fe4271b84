// Three-phase time step throughput: cell updates per second (cells x steps / s) of step() alone, on a
// diffusion-couple state, for a few grid sizes. The step runs on the calling thread, so the thread
// count does not change it.
//
//   bench_grand_potential_threephase          short runs
//   bench_grand_potential_threephase --full   ten times the steps
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "solvers/grand_potential/three_phase/three_phase.hpp"

using namespace tessalume;

namespace {

struct Case {
    std::uint64_t n;      // nx = ny
    std::uint64_t steps;  // short run
};

int run_case(const Case& c, std::uint64_t steps) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() / "bench_gp_threephase.toml";
    const std::string L = std::to_string(c.n) + ".0";
    std::ofstream(path) << "[grid]\nnx = " << c.n << "\nny = " << c.n << "\nLx = " << L << "\nLy = " << L
                        << "\n[time]\ndt = 0.01\nnum_steps = " << steps
                        << "\n[initial]\ncondition = \"diffusion_couple\"\nn_beta = 4\nn_gamma = 4\n"
                           "mu_left = 0.3\nmu_right = -0.3\nparticle_radius = "
                        << (c.n / 16) << ".0\n";
    three_phase::ThreePhaseSolver solver;
    std::fflush(stdout);
    const auto r = solver.load_config(ConfigValue(ConfigValue::Object{{"config_file", ConfigValue(path.string())}}));
    std::filesystem::remove(path);
    if (!r) {
        std::fprintf(stderr, "configuration failed: %s\n", r.error().to_string().c_str());
        return 1;
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t k = 0; k < steps; ++k) {
        if (!solver.step()) return 1;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cells = static_cast<double>(c.n * c.n);
    std::printf("%5llu x %-5llu %6llu steps  %8.3f s  %8.2f Mcell-updates/s  %7.2f ns/cell\n",
                static_cast<unsigned long long>(c.n), static_cast<unsigned long long>(c.n),
                static_cast<unsigned long long>(steps), s, cells * static_cast<double>(steps) / s / 1e6,
                s / (cells * static_cast<double>(steps)) * 1e9);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool full = argc > 1 && std::strcmp(argv[1], "--full") == 0;
    const Case cases[] = {{128, 2000}, {512, 200}, {1024, 50}};
    for (const Case& c : cases) {
        if (run_case(c, full ? c.steps * 10 : c.steps) != 0) return 1;
    }
    return 0;
}
