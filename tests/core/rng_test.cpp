#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "core/panic.hpp"
#include "core/rng.hpp"

using namespace tessalume::core;

// Published ChaCha20 block test vector: key 00 01 .. 1f, block counter 1,
// nonce 00000009 0000004a 00000000.
TEST(ChaChaBlock, TwentyRoundsMatchPublishedVector) {
    const ChaChaState input = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504,
                               0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
                               0x00000001, 0x09000000, 0x4a000000, 0x00000000};
    const ChaChaState expected = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                                  0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                  0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
    EXPECT_EQ(chacha_block(input, 20), expected);

    // All-zero key, nonce and counter: key stream 76 b8 e0 ad a0 f1 3d 90 ...
    ChaChaState zero_key = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    const ChaChaState out = chacha_block(zero_key, 20);
    const std::array<std::uint32_t, 8> first = {0xade0b876, 0x903df1a0, 0xe56a5d40, 0x28bd8653,
                                                0xb819d2bd, 0x1aed8da0, 0xccef36a8, 0xc70d778b};
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(out[i], first[i]) << i;
}

TEST(SeededRng, Pcg32KeyExpansion) {
    using Key = std::array<std::uint32_t, 8>;
    EXPECT_EQ(pcg32_key_words(0),
              (Key{0xf973f2ec, 0x45cdb581, 0x7346f087, 0xad6cad06, 0xe3a3d0d0, 0x67e71733, 0x72ea9bf2, 0xfe7d8ad7}));
    EXPECT_EQ(pcg32_key_words(42),
              (Key{0x7ba18fa4, 0x0a3d3258, 0xcca1b8ea, 0xb8140169, 0x75c88c2b, 0x54f7b418, 0xa16e448d, 0xf220dfe4}));
    EXPECT_EQ(pcg32_key_words(UINT64_MAX),
              (Key{0xe392472f, 0x102810d6, 0x952d5435, 0x435ef92c, 0x7b34e99a, 0x37c5dd03, 0xb0c77a63, 0x3e612043}));
}

TEST(SeededRng, KeyStreamAcrossBlocks) {
    // Ten values: the ninth and tenth come from the second block (counter 1).
    const std::uint64_t expected[] = {0x86cc7763222724a2, 0x8af00a133fad517d, 0xa2ef6071de5134d1,
                                      0x67e92d78fd7630b2, 0x08cab0dff8119fea, 0x6a3a9ca39e0f81a8,
                                      0xbcc7d8e8590878fb, 0xd9688d9b2f8eb737, 0x219b7e47a11c835e,
                                      0x00d5211f7aba3a1e};
    auto rng = SeededRng::from_seed_u64(42);
    for (std::uint64_t e : expected) EXPECT_EQ(rng.next_u64(), e);

    auto zero = SeededRng::from_seed_u64(0);
    EXPECT_EQ(zero.next_u64(), 0xbb2a3fb2cd2c6f7fu);
    EXPECT_EQ(zero.next_u64(), 0xc6017c948e27697bu);

    // Words are taken in order, low half first.
    auto words = SeededRng::from_seed_u64(42);
    EXPECT_EQ(words.next_u32(), 0x222724a2u);
    EXPECT_EQ(words.next_u32(), 0x86cc7763u);
}

TEST(SeededRng, UnitDoubles) {
    auto rng = SeededRng::from_seed_u64(42);
    EXPECT_EQ(rng.next_f64(), 0.5265574090027738);
    EXPECT_EQ(rng.next_f64(), 0.5427252099031439);
    EXPECT_EQ(rng.next_f64(), 0.6364650991438949);
}

TEST(SeededRng, BelowRejectsOutsideTheZone) {
    auto rng = SeededRng::from_seed_u64(42);
    for (std::uint64_t e : {3u, 3u, 2u, 0u, 2u, 4u, 5u, 0u}) EXPECT_EQ(rng.below(6), e);

    // below(1): the zone is 2^63 - 1, so the first three values of seed 42 are rejected and the
    // fourth accepted; the next value drawn is the fifth.
    auto one = SeededRng::from_seed_u64(42);
    EXPECT_EQ(one.below(1), 0u);
    EXPECT_EQ(one.next_u64(), 0x08cab0dff8119feau);

    // n = 2^63 + 1 with seed 2: the first value is rejected, the second gives the result.
    auto big = SeededRng::from_seed_u64(2);
    EXPECT_EQ(big.below((std::uint64_t{1} << 63) + 1), 161848253178860831u);
    EXPECT_EQ(big.next_u64(), 0x75ec063b45980abfu);

    EXPECT_THROW(rng.below(0), Panic);
}

TEST(SeededRng, SeekMatchesDrawingInOrder) {
    // Word positions at, inside and across block boundaries, forwards and backwards.
    auto reference = SeededRng::from_seed_u64(7);
    std::array<std::uint32_t, 80> words{};
    for (auto& w : words) w = reference.next_u32();
    auto rng = SeededRng::from_seed_u64(7);
    for (std::uint64_t at : {0u, 1u, 15u, 16u, 17u, 33u, 2u, 47u, 64u, 0u}) {
        rng.seek(at);
        for (std::uint64_t k = at; k < at + 16; ++k) EXPECT_EQ(rng.next_u32(), words[k]) << "from " << at;
    }
    // A seek to an odd word splits a 64-bit draw as drawing in order would.
    rng.seek(3);
    EXPECT_EQ(rng.next_u64(), (std::uint64_t{words[4]} << 32) | words[3]);

    // Blocks past 2^32: the counter's high word (word 13 of the input) holds the upper half.
    ChaChaState input = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    const auto key = pcg32_key_words(7);
    for (std::size_t i = 0; i < 8; ++i) input[4 + i] = key[i];
    input[12] = 5;
    input[13] = 1;
    const ChaChaState block = chacha_block(input, 12);
    rng.seek(((std::uint64_t{1} << 32) + 5) * 16 + 9);
    for (std::size_t i = 9; i < 16; ++i) EXPECT_EQ(rng.next_u32(), block[i]) << i;
}
