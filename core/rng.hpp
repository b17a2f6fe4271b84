// SeededRng: the reproducible random generator of the solvers. A ChaCha key stream with 12 rounds,
// keyed from a 64-bit seed by PCG32 expansion; block counter from 0, stream 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tessalume::core {

using ChaChaState = std::array<std::uint32_t, 16>;

// The ChaCha block function: `rounds` rounds (an even number: column and diagonal rounds
// alternate) over `input`, then the input added word by word.
ChaChaState chacha_block(const ChaChaState& input, int rounds);

// The eight key words that PCG32 expansion derives from `seed`.
std::array<std::uint32_t, 8> pcg32_key_words(std::uint64_t seed);

class SeededRng {
public:
    static SeededRng from_seed_u64(std::uint64_t seed);

    // The next key-stream word.
    std::uint32_t next_u32();
    // The next two key-stream words, the first as the low half.
    std::uint64_t next_u64();
    // (next_u64 >> 11) * 2^-53, uniform in [0, 1).
    double next_f64();
    // A value below n, without bias (widening multiply with rejection). Panics when n is 0.
    std::uint64_t below(std::uint64_t n);

    // Moves to key-stream word `word` (counted from 0): what is drawn next is what a fresh generator of
    // the same seed draws after its first `word` words. Parts of one sequence of draws can so be taken
    // separately (on several threads, say) with the same values.
    void seek(std::uint64_t word);

private:
    SeededRng() = default;
    void refill();

    ChaChaState input_{};
    ChaChaState block_{};
    std::size_t index_ = 16;  // next unused word of block_
};

}  // namespace tessalume::core
