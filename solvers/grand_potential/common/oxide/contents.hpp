// The contents an oxidation solver writes, checked as every solver's are (core::ContentWatch), each
// over the cells where it counts.
#pragma once

#include <cstddef>
#include <vector>

#include "core/contents.hpp"

namespace tessalume::gp_oxide {

// A phase's own content counts where the phase holds at least this share of a cell; below it the
// content only restates the cell's potential and weighs nothing in its total.
inline constexpr double kContentShare = 1e-2;

using core::ContentRange;
using core::WrittenContent;

// The contents a solver of an alloy with oxides writes: the alloy's where it holds a share of a cell,
// the totals in every cell.
inline const std::vector<WrittenContent>& alloy_written_contents() {
    static const std::vector<WrittenContent> names{{"cA_gamma", "where the alloy holds a share of the cell"},
                                                   {"cO_gamma", "where the alloy holds a share of the cell"},
                                                   {"cA_total", "the cell's total"},
                                                   {"cO_total", "the cell's total"}};
    return names;
}

// A cell's total A and oxygen contents.
struct Totals {
    double cA, cO;
};

// The contents of alloy_written_contents() of cell c into `r`: the alloy's cA and cO where it holds
// `share` of the cell (at least kContentShare), the totals in every cell.
inline void add_written_contents(ContentRange* r, double share, double cA, double cO, const Totals& t, std::size_t c) {
    if (share >= kContentShare) {
        r[0].add(cA, c);
        r[1].add(cO, c);
    }
    r[2].add(t.cA, c);
    r[3].add(t.cO, c);
}

}  // namespace tessalume::gp_oxide
