// Zero-flux Laplacian throughput on a 256^3 grid against a plain array copy of the same size, both on
// the same worker pool. Effective bandwidth counts one read and one write of every value for both,
// so the ratio printed at the end is copy time / Laplacian time: 1.0 means the Laplacian runs at
// copy speed, 0.5 at half of it.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/field.hpp"
#include "core/laplacian.hpp"
#include "core/parallel.hpp"

namespace {

using tessalume::core::Field3D;
using tessalume::core::Laplacian;
using tessalume::core::parallel_for;

constexpr std::size_t kN = 256;
constexpr std::size_t kPlane = kN * kN;
constexpr double kBytes = 2.0 * kN * kN * kN * sizeof(double);

struct Arrays {
    Field3D field;
    std::vector<double> out;
    Arrays() : field(Field3D::zeros(kN, kN, kN, 0.5, 0.5, 0.5)), out(kN * kN * kN) {
        // Touch the pages from the workers that will use them.
        parallel_for(0, kN, [&](std::size_t k) {
            for (std::size_t p = 0; p < kPlane; ++p) {
                const std::size_t i = k * kPlane + p;
                field.data[i] = static_cast<double>(i % 9973) * 1e-3;
                out[i] = 0.0;
            }
        });
    }
};

Arrays& arrays() {
    static Arrays a;
    return a;
}

void BM_LaplacianApply(benchmark::State& state) {
    tessalume::core::set_worker_count(static_cast<std::size_t>(static_cast<int>(state.range(0))));
    Arrays& a = arrays();
    const Laplacian L(0.5, 0.5, 0.5);
    for (auto _ : state) {
        L.apply(a.field, a.out);
        benchmark::DoNotOptimize(a.out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void BM_Copy(benchmark::State& state) {
    tessalume::core::set_worker_count(static_cast<std::size_t>(static_cast<int>(state.range(0))));
    Arrays& a = arrays();
    const double* src = a.field.data.data();
    double* dst = a.out.data();
    for (auto _ : state) {
        parallel_for(0, kN, [&](std::size_t k) {
            std::memcpy(dst + k * kPlane, src + k * kPlane, kPlane * sizeof(double));
        });
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

// A grid small enough (32 x 32 x 16 points) that apply keeps it on the calling thread: the time is
// that of the stencil alone, with no team to wake whatever the thread count.
void BM_LaplacianApplySmall(benchmark::State& state) {
    tessalume::core::set_worker_count(static_cast<std::size_t>(static_cast<int>(state.range(0))));
    Field3D f = Field3D::zeros(32, 32, 16, 0.5, 0.5, 0.5);
    for (std::size_t i = 0; i < f.data.size(); ++i) f.data[i] = static_cast<double>(i % 97) * 1e-2;
    std::vector<double> out(f.data.size());
    const Laplacian L(0.5, 0.5, 0.5);
    for (auto _ : state) {
        L.apply(f, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.data.size()));
}

// Console output as usual, plus the best time per iteration of every benchmark.
class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            const double t = r.real_accumulated_time / static_cast<double>(r.iterations);
            const std::string family = r.run_name.function_name;
            const std::string args = r.run_name.args;
            auto& best = best_[args][family];
            best = best == 0.0 ? t : std::min(best, t);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // threads argument -> (family -> seconds per iteration)
    std::map<std::string, std::map<std::string, double>> best_;
};

}  // namespace

int main(int argc, char** argv) {
    const int all = static_cast<int>(tessalume::core::worker_count());
    std::vector<int> counts = {1};
    if (all > 1) counts.push_back(all);
    for (int t : counts) {
        benchmark::RegisterBenchmark("BM_LaplacianApply", BM_LaplacianApply)->Arg(t)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3);
        benchmark::RegisterBenchmark("BM_Copy", BM_Copy)->Arg(t)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3);
        benchmark::RegisterBenchmark("BM_LaplacianApplySmall", BM_LaplacianApplySmall)->Arg(t)->UseRealTime()->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    for (const auto& [threads, fam] : recorder.best_) {
        auto lap = fam.find("BM_LaplacianApply"), copy = fam.find("BM_Copy");
        if (lap == fam.end() || copy == fam.end()) continue;
        std::printf("256^3, %s thread(s): Laplacian %.2f GB/s, copy %.2f GB/s, ratio %.3f\n", threads.c_str(),
                    kBytes / lap->second * 1e-9, kBytes / copy->second * 1e-9, copy->second / lap->second);
    }
    benchmark::Shutdown();
    return 0;
}
