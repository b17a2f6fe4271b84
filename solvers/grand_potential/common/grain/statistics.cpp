#include "solvers/grand_potential/common/grain/statistics.hpp"

#include "core/rows.hpp"

namespace tessalume::gp_grain {

std::vector<std::int32_t> grain_map(const std::vector<std::vector<double>>& etas, std::size_t cells) {
    std::vector<std::int32_t> map(cells, 0);
    if (etas.empty()) return map;
    // Each cell is decided on its own: blocks of cells share the worker pool. A block goes through the
    // grains one after another, each read along its cells, so that many grains cost a pass over memory
    // rather than a jump between arrays per value; every cell still meets the grains in index order.
    constexpr std::size_t kBlock = 4096;
    core::parallel_for(0, (cells + kBlock - 1) / kBlock, kBlock * etas.size(), [&](std::size_t b) {
        const std::size_t begin = b * kBlock, end = std::min(cells, begin + kBlock);
        double best[kBlock];
        std::copy(etas[0].begin() + static_cast<std::ptrdiff_t>(begin),
                  etas[0].begin() + static_cast<std::ptrdiff_t>(end), best);
        std::fill(map.begin() + static_cast<std::ptrdiff_t>(begin), map.begin() + static_cast<std::ptrdiff_t>(end), 0);
        for (std::size_t g = 1; g < etas.size(); ++g) {
            const double* e = etas[g].data();
            for (std::size_t k = begin; k < end; ++k) {
                if (e[k] > best[k - begin]) {
                    best[k - begin] = e[k];
                    map[k] = static_cast<std::int32_t>(g);
                }
            }
        }
    });
    return map;
}

std::uint64_t map_active_grains(const std::vector<std::int32_t>& map, std::size_t grains) {
    std::vector<double> counts(grains, 0.0);
    for (std::int32_t g : map) counts[static_cast<std::uint32_t>(g)] += 1.0;
    const double n = static_cast<double>(map.size());
    std::uint64_t active = 0;
    for (double c : counts)
        if (c / n > 0.001) ++active;
    return active;
}

RangeStats range_stats(std::span<const double> v) {
    RangeStats s;
    double sum = 0.0;
    for (double x : v) {
        s.min = std::fmin(s.min, x);
        s.max = std::fmax(s.max, x);
        sum += x;
    }
    s.mean = v.empty() ? 0.0 : sum / static_cast<double>(v.size());
    return s;
}

}  // namespace tessalume::gp_grain
