// grand_potential_threephase throughput at 512 x 512, from a diffusion-couple state: million cell updates
// per second of the time step with one worker and with all workers (one RESULT line, see
// bench_support.hpp).
#include <cstdio>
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
    return 0;
}
