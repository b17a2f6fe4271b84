// Set-ups of a grain solver's state (etas per grain on grid.nx x rows points) for the step tests.
#pragma once

#include <cstddef>

namespace tessalume::solver_test {

// Grain a kept in row a only and every grain from `rows` on zero everywhere, with grain 3 also at
// point (1, 2). Rows wrap (grain 0 sits next to the last row), so each row holds one or two grains
// while the others are zero there but not in a row next to it.
template <class State>
void keep_grains_in_their_rows(State& st, std::size_t rows) {
    for (std::size_t a = 0; a < st.etas.size(); ++a)
        for (std::size_t k = 0; k < st.grid.cells(); ++k)
            if (a >= rows || k / st.grid.nx != a) st.etas[a][k] = 0.0;
    st.etas[3][2 * st.grid.nx + 1] = 0.6;
}

}  // namespace tessalume::solver_test
