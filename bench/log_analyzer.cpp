// Log analyzer throughput and memory: generates log files of growing size in a temporary directory,
// analyses each, and reports lines per second, bytes per second and the peak resident memory of the
// run. Peak memory should stay flat as the file grows: the file is streamed, never held.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "registry/builtin/log_analyzer.hpp"

namespace {

namespace fs = std::filesystem;

// A value in kB from /proc/self/status ("VmRSS", "VmHWM").
long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

// Resets the peak resident size to the current one (Linux 4.0 and later).
void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "tessalume-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Writes about `bytes` bytes of log lines (one in 40 an ERROR line, one in 7 ending in CRLF).
std::uint64_t generate_log(const fs::path& file, std::uint64_t bytes) {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + file.string());
    std::string chunk;
    std::uint64_t written = 0, lines = 0;
    char line[160];
    while (written < bytes) {
        chunk.clear();
        while (chunk.size() < (1u << 20)) {
            const bool error = lines % 40 == 17;
            const int n = std::snprintf(
                line, sizeof line, "2026-12-12T17:%02u:%02uZ [%s] solver step %llu: residual %.6e grains %u%s\n",
                static_cast<unsigned>(lines / 60 % 60), static_cast<unsigned>(lines % 60), error ? "ERROR" : "INFO",
                static_cast<unsigned long long>(lines), 1.0 / static_cast<double>(lines + 1),
                static_cast<unsigned>(lines % 997), lines % 7 == 3 ? "\r" : "");
            chunk.append(line, static_cast<std::size_t>(n));
            ++lines;
        }
        std::fwrite(chunk.data(), 1, chunk.size(), f);
        written += chunk.size();
    }
    std::fclose(f);
    return lines;
}

void BM_LogAnalyzer(benchmark::State& state) {
    const std::uint64_t megabytes = static_cast<std::uint64_t>(state.range(0));
    TempDir dir;
    const fs::path file = dir.path / "bench.log";
    const std::uint64_t lines = generate_log(file, megabytes << 20);
    const std::uint64_t size = fs::file_size(file);

    tessalume::builtin::LogAnalyzerPlugin plugin;
    tessalume::ConfigValue::Object config;
    config.emplace("log_path", tessalume::ConfigValue(file.string()));
    config.emplace("enable_statistics", tessalume::ConfigValue::boolean(true));
    if (!plugin.load_config(tessalume::ConfigValue(std::move(config)))) {
        state.SkipWithError("load_config failed");
        return;
    }
    std::FILE* sink = std::fopen("/dev/null", "w");
    plugin.set_output(sink);

    long peak_growth_kb = 0;
    for (auto _ : state) {
        const long before = status_kb("VmRSS");
        reset_peak_rss();
        auto r = plugin.run();
        const long growth = status_kb("VmHWM") - before;
        if (growth > peak_growth_kb) peak_growth_kb = growth;
        if (!r) {
            state.SkipWithError(r.error().to_string().c_str());
            break;
        }
    }
    std::fclose(sink);

    const auto iterations = static_cast<std::int64_t>(state.iterations());
    state.SetItemsProcessed(iterations * static_cast<std::int64_t>(lines));
    state.SetBytesProcessed(iterations * static_cast<std::int64_t>(size));
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["file_MiB"] = static_cast<double>(size) / (1 << 20);
    state.counters["peak_rss_growth_KiB"] = static_cast<double>(peak_growth_kb);
}

BENCHMARK(BM_LogAnalyzer)->Arg(25)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
