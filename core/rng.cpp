/*
 * Implements a reproducible random generator. A seed is spread into eight key words, which are
 * placed with four fixed constants into a 16-word ChaCha input. Each refill runs the block
 * function on that input and advances the 64-bit counter in words 12 and 13. next_u32 hands out
 * the 16 words of the current block one by one and refills when they run out; the wider draws are
 * built from it. seek sets the counter and index directly.
 */
#include "core/rng.hpp"

#include <bit>

#include "core/panic.hpp"

namespace tessalume::core {
namespace {

constexpr int kRounds = 12;

// The additions wrap modulo 2^32 because the words are unsigned 32-bit values.
inline void quarter_round(ChaChaState& s, int a, int b, int c, int d) {
    s[a] += s[b]; s[d] ^= s[a]; s[d] = std::rotl(s[d], 16);
    s[c] += s[d]; s[b] ^= s[c]; s[b] = std::rotl(s[b], 12);
    s[a] += s[b]; s[d] ^= s[a]; s[d] = std::rotl(s[d], 8);
    s[c] += s[d]; s[b] ^= s[c]; s[b] = std::rotl(s[b], 7);
}

}  // namespace

ChaChaState chacha_block(const ChaChaState& input, int rounds) {
    ChaChaState s = input;
    // Each iteration is one column round and one diagonal round, so 12 rounds run 6 iterations; an
    // odd count drops its last round.
    for (int r = 0; r + 1 < rounds; r += 2) {
        quarter_round(s, 0, 4, 8, 12);
        quarter_round(s, 1, 5, 9, 13);
        quarter_round(s, 2, 6, 10, 14);
        quarter_round(s, 3, 7, 11, 15);
        quarter_round(s, 0, 5, 10, 15);
        quarter_round(s, 1, 6, 11, 12);
        quarter_round(s, 2, 7, 8, 13);
        quarter_round(s, 3, 4, 9, 14);
    }
    for (std::size_t i = 0; i < 16; ++i) s[i] += input[i];
    return s;
}

std::array<std::uint32_t, 8> pcg32_key_words(std::uint64_t seed) {
    constexpr std::uint64_t mul = 6364136223846793005ull;
    constexpr std::uint64_t inc = 11634580027462260723ull;
    std::array<std::uint32_t, 8> key{};
    std::uint64_t state = seed;
    for (auto& word : key) {
        // The state advances before each output, so the seed itself is never output directly; the
        // top five bits (x >> 59, 0 to 31) choose the right rotation of the xorshifted word.
        state = state * mul + inc;
        const std::uint64_t x = state;
        const auto xorshifted = static_cast<std::uint32_t>((x ^ (x >> 18)) >> 27);
        const auto rot = static_cast<int>(x >> 59);
        word = std::rotr(xorshifted, rot);
    }
    return key;
}

SeededRng SeededRng::from_seed_u64(std::uint64_t seed) {
    SeededRng rng;
    // "expand 32-byte k"
    rng.input_[0] = 0x61707865u;
    rng.input_[1] = 0x3320646eu;
    rng.input_[2] = 0x79622d32u;
    rng.input_[3] = 0x6b206574u;
    const auto key = pcg32_key_words(seed);
    for (std::size_t i = 0; i < 8; ++i) rng.input_[4 + i] = key[i];
    // Words 12-13: block counter (low half first), 14-15: stream number; all start at 0.
    return rng;
}

void SeededRng::refill() {
    block_ = chacha_block(input_, kRounds);
    // Carries into the high word: a low word of 0xFFFFFFFF wraps to 0 and word 13 goes up by one.
    if (++input_[12] == 0) ++input_[13];
    index_ = 0;
}

void SeededRng::seek(std::uint64_t word) {
    // Example: word 35 is block 2, offset 3, so block 2 is computed now, the counter moves to 3
    // and index_ becomes 3. For word 32 the offset is 0, and index_ 16 leaves block 2 to be
    // computed on the next draw.
    const std::uint64_t block = word / 16;
    input_[12] = static_cast<std::uint32_t>(block);
    input_[13] = static_cast<std::uint32_t>(block >> 32);
    index_ = 16;
    if (word % 16 != 0) {
        refill();
        index_ = static_cast<std::size_t>(word % 16);
    }
}

std::uint32_t SeededRng::next_u32() {
    if (index_ >= 16) refill();
    return block_[index_++];
}

std::uint64_t SeededRng::next_u64() {
    const std::uint64_t lo = next_u32();
    const std::uint64_t hi = next_u32();
    return (hi << 32) | lo;
}

double SeededRng::next_f64() {
    constexpr double scale = 1.0 / 9007199254740992.0;  // 2^-53
    return static_cast<double>(next_u64() >> 11) * scale;
}

std::uint64_t SeededRng::below(std::uint64_t n) {
    if (n == 0) panic("SeededRng::below called with an empty range (n = 0)");
    // For n = 3, zone is 3·2^62 − 1. A draw whose low product half exceeds it is rejected and
    // redrawn; otherwise the high half, a value in [0, n), is returned.
    const std::uint64_t zone = (n << std::countl_zero(n)) - 1;
    for (;;) {
        const unsigned __int128 product = static_cast<unsigned __int128>(next_u64()) * n;
        const auto low = static_cast<std::uint64_t>(product);
        if (low <= zone) return static_cast<std::uint64_t>(product >> 64);
    }
}

}  // namespace tessalume::core
