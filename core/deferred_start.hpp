// The part of a solver's start that waits for the first use of the state.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "core/core_error.hpp"
#include "core/stability.hpp"

namespace tessalume::core {

// A load checks the configuration and builds what is small (the seeds or labels of the grains); the
// arrays that grow with the grid times the grains wait for the first use of the state, so a validation
// holds none of them. `Input` is what builds them, kept from the load until then.
template <class Input>
class DeferredStart {
public:
    // The load's part is done: `input` builds the rest at the first use.
    void keep(Input input) { input_ = std::move(input); }
    void drop() { input_.reset(); }
    bool waiting() const { return input_.has_value(); }

    // Builds the waiting arrays once: make(input) under the grid memory guard of an nx x ny x nz grid
    // whose arrays `count` multiplies (allocate_grid). Where they cannot be held the state is left as the
    // load left it, after undo() drops what make built of it, and the input waits for the next use, which
    // meets the same error. Nothing waiting: success at once. The input is taken before make runs, so
    // a use of the state inside make finds nothing waiting.
    template <class Make, class Undo>
    CoreResult<> build(std::size_t nx, std::size_t ny, std::size_t nz, const ArrayCount& count, Make make, Undo undo) {
        if (!input_) return {};
        Input input = std::move(*input_);
        input_.reset();
        auto built = allocate_grid(nx, ny, nz, count, [&] {
            make(static_cast<const Input&>(input));
            return true;
        });
        if (built) return {};
        undo();
        input_ = std::move(input);
        return std::unexpected(built.error());
    }

private:
    std::optional<Input> input_;
};

}  // namespace tessalume::core
