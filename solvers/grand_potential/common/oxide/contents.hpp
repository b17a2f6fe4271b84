// The contents an oxidation solver writes, checked as every solver's are (core::ContentWatch), each
// over the cells where it counts.
#pragma once

#include "core/contents.hpp"

namespace tessalume::gp_oxide {

// A phase's own content counts where the phase holds at least this share of a cell; below it the
// content only restates the cell's potential and weighs nothing in its total.
inline constexpr double kContentShare = 1e-2;

using core::ContentRange;
using core::WrittenContent;

}  // namespace tessalume::gp_oxide
