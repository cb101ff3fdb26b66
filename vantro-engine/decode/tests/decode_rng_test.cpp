/*
 * Checks the sampling generator against an independent ChaCha implementation kept in this file. It
 * tests the block core against a published vector and a twelve-round reference, the word stream
 * against a fixture and that reference across refills, then variate conversion, seeding byte order
 * and entropy failure. reference_block and reference_words rebuild the stream from a generator's
 * key alone. Several tests read or set the generator's buffer, index and counter fields directly,
 * relying on its layout: index 64 means an empty buffer, and a refill takes four consecutive
 * blocks.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vantro/engine/decode/sampling_rng.hpp"

namespace vantro::engine::decode {
namespace {

// An independent ChaCha block: state as a flat array, rounds counted singly (odd rounds are
// column rounds, even rounds diagonal rounds).
std::array<std::uint32_t, 16> reference_block(const std::array<std::uint32_t, 16>& in, int rounds) {
  // Works on a copy so the untouched input is still there for the final addition.
  auto s = in;
  auto rot = [](std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
  auto qr = [&](int a, int b, int c, int d) {
    s[a] += s[b]; s[d] = rot(s[d] ^ s[a], 16);
    s[c] += s[d]; s[b] = rot(s[b] ^ s[c], 12);
    s[a] += s[b]; s[d] = rot(s[d] ^ s[a], 8);
    s[c] += s[d]; s[b] = rot(s[b] ^ s[c], 7);
  };
  static constexpr int kColumns[4][4] = {{0, 4, 8, 12}, {1, 5, 9, 13}, {2, 6, 10, 14}, {3, 7, 11, 15}};
  static constexpr int kDiagonals[4][4] = {{0, 5, 10, 15}, {1, 6, 11, 12}, {2, 7, 8, 13}, {3, 4, 9, 14}};
  for (int r = 1; r <= rounds; ++r) {
    // Round 1 is a column round and round 2 a diagonal round, so 20 single rounds are 10 pairs;
    // with 12 rounds, columns run on rounds 1, 3 to 11 and diagonals on 2, 4 to 12.
    const auto& q = (r % 2 == 1) ? kColumns : kDiagonals;
    for (const auto& g : q) qr(g[0], g[1], g[2], g[3]);
  }
  // Adds the original input word by word, which the block output includes; the published vector
  // matches only with this step.
  for (int i = 0; i < 16; ++i) s[i] += in[i];
  return s;
}

// The stream of a key under the reference: four blocks per refill, 64-bit counter, stream 0.
std::vector<std::uint32_t> reference_words(const std::array<std::uint32_t, 8>& key, std::size_t count) {
  std::vector<std::uint32_t> out;
  // Blocks use counters 0, 1, 2 and so on; the generator covers the same sequence by taking four
  // blocks per refill and stepping its counter by four.
  for (std::uint64_t counter = 0; out.size() < count; ++counter) {
    std::array<std::uint32_t, 16> in = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) in[4 + i] = key[i];
    // Low then high half of the 64-bit counter; positions 14 and 15 stay zero from the brace
    // initializer, which is stream 0.
    in[12] = static_cast<std::uint32_t>(counter);
    in[13] = static_cast<std::uint32_t>(counter >> 32);
    for (auto w : reference_block(in, 12)) out.push_back(w);
  }
  // Whole blocks are generated, so the surplus words of the last block are cut off.
  out.resize(count);
  return out;
}

// The published ChaCha20 block test vector: key 00..1f, counter 1, nonce 000000090000004a00000000.
std::array<std::uint32_t, 16> published_input() {
  std::array<std::uint32_t, 16> in = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) {
    // Key word i packs bytes 4i to 4i+3 little-endian; for i = 1, b = 4 and the word is
    // 0x07060504.
    const auto b = static_cast<std::uint32_t>(4 * i);
    in[4 + i] = b | ((b + 1) << 8) | ((b + 2) << 16) | ((b + 3) << 24);
  }
  in[12] = 1;
  in[13] = 0x09000000;
  in[14] = 0x4a000000;
  in[15] = 0;
  return in;
}
constexpr std::array<std::uint32_t, 16> kPublishedOutput = {
    0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
    0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9, 0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};

TEST(SamplingRngBlock, ReferenceAndCoreMatchThePublishedChaCha20Vector) {
  EXPECT_EQ(reference_block(published_input(), 20), kPublishedOutput);
  std::array<std::uint32_t, 16> out{};
  // The core's last argument counts double rounds: 10 here equals the reference's 20 single
  // rounds.
  chacha_block(published_input(), out, 10);
  EXPECT_EQ(out, kPublishedOutput);
}

TEST(SamplingRngBlock, TwelveRoundCoreMatchesReference) {
  std::array<std::uint32_t, 16> out{};
  chacha_block(published_input(), out, 6);
  EXPECT_EQ(out, reference_block(published_input(), 12));
}

struct StreamLine {
  std::string seed;
  std::vector<std::uint32_t> words;
};

// A missing file yields no lines rather than an error, and the size assertion in the stream test
// turns that into a failure; a non-hex word makes std::stoul throw.
std::vector<StreamLine> load_stream_fixture() {
  std::ifstream in(std::string(VANTRO_FIXTURES_DIR) + "/sampling_rng/words.txt");
  std::vector<StreamLine> lines;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    StreamLine entry;
    fields >> entry.seed;
    std::string word;
    while (fields >> word) entry.words.push_back(static_cast<std::uint32_t>(std::stoul(word, nullptr, 16)));
    lines.push_back(std::move(entry));
  }
  return lines;
}

TEST(SamplingRngStream, WordsMatchTheIndependentGeneratorAcrossRefills) {
  const auto lines = load_stream_fixture();
  ASSERT_EQ(lines.size(), 6u) << "fixture sampling_rng/words.txt missing or short";
  for (const auto& line : lines) {
    // The token zero32 seeds from a value-initialized 32-byte array; any other token is read as a
    // hex 64-bit seed.
    SamplingRng rng = line.seed == "zero32" ? rng_from_seed({}) : seed_rng_from_u64(std::stoull(line.seed, nullptr, 16));
    std::vector<std::uint32_t> got;
    for (std::size_t i = 0; i < line.words.size(); ++i) got.push_back(rng.next_u32());
    EXPECT_EQ(got, line.words) << "seed " << line.seed;
    // The C++ reference agrees on the same key.
    EXPECT_EQ(reference_words(rng.key, line.words.size()), line.words) << "seed " << line.seed;
  }
}

TEST(SamplingRngStream, SeedZeroIsOrdinaryAndSeedsAreReproducible) {
  SamplingRng a = seed_rng_from_u64(0);
  SamplingRng b = seed_rng_from_u64(0);
  EXPECT_NE(a.key, (std::array<std::uint32_t, 8>{}));
  EXPECT_EQ(a.index, 64u);
  EXPECT_EQ(a.counter, 0u);
  // 150 draws cross two further refills, at draws 65 and 129.
  for (int i = 0; i < 150; ++i) ASSERT_EQ(a.next_u32(), b.next_u32());
  SamplingRng c = seed_rng_from_u64(1);
  SamplingRng d = seed_rng_from_u64(0);
  EXPECT_NE(c.next_u32(), d.next_u32());
}

TEST(SamplingRngStream, SixtyFifthDrawComesFromTheBlockWithCounterFour) {
  SamplingRng rng = seed_rng_from_u64(7);
  // The first draw refilled from blocks 0 to 3 and set the counter to 4; these 64 draws empty the
  // buffer without another refill.
  for (int i = 0; i < 64; ++i) rng.next_u32();
  EXPECT_EQ(rng.counter, 4u);
  std::array<std::uint32_t, 16> in = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) in[4 + i] = rng.key[i];
  in[12] = 4;
  // Draw 65 refills from counter 4 and returns word 0 of that block, leaving counter 8 and index
  // 1.
  EXPECT_EQ(rng.next_u32(), reference_block(in, 12)[0]);
  EXPECT_EQ(rng.counter, 8u);
  EXPECT_EQ(rng.index, 1u);
}

TEST(SamplingRngStream, SixtyFourBitDrawStraddlesTheRefill) {
  SamplingRng words = seed_rng_from_u64(99);
  SamplingRng pairs = words;
  std::vector<std::uint32_t> w;
  for (int i = 0; i < 66; ++i) w.push_back(words.next_u32());
  for (int i = 0; i < 63; ++i) pairs.next_u32();
  // At index 63 the low half is the last buffered word and the high half is the first word of the
  // next refill, leaving index 1.
  EXPECT_EQ(chacha_next_u64(pairs), static_cast<std::uint64_t>(w[63]) | (static_cast<std::uint64_t>(w[64]) << 32));
  EXPECT_EQ(pairs.index, 1u);
  // From a fresh generator (index 64) a 64-bit draw takes words 0 and 1.
  SamplingRng fresh = seed_rng_from_u64(99);
  EXPECT_EQ(chacha_next_u64(fresh), static_cast<std::uint64_t>(w[0]) | (static_cast<std::uint64_t>(w[1]) << 32));
  EXPECT_EQ(fresh.index, 2u);
}

TEST(SamplingRngVariate, WordToVariateEdges) {
  struct Case {
    std::uint32_t word;
    float variate;
  } cases[] = {
      {0xFFFFFFFFu, 1.0f - 0x1.0p-24f},
      {255u, 0.0f},
      {256u, 0x1.0p-24f},
      {0x80000000u, 0.5f},
  };
  // Each expected value is the top 24 bits times 2^-24: 0x80000000 gives 2^23 * 2^-24 = 0.5, and
  // 255 loses every bit to the shift, giving 0.
  for (const auto& c : cases) {
    SamplingRng rng;
    rng.buffer[0] = c.word;
    // Index 0 makes next_variate read the planted word instead of refilling.
    rng.index = 0;
    const float v = rng.next_variate();
    EXPECT_EQ(v, c.variate) << std::hex << c.word;
    EXPECT_LT(v, 1.0f);
  }
}

TEST(SamplingRngSeeding, ZeroBytesGiveZeroKeyAndBytesAreLittleEndian) {
  const SamplingRng zero = rng_from_seed({});
  EXPECT_EQ(zero.key, (std::array<std::uint32_t, 8>{}));
  EXPECT_EQ(zero.counter, 0u);
  EXPECT_EQ(zero.stream_id, 0u);
  EXPECT_EQ(zero.index, 64u);
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = 0x01;
  bytes[1] = 0x02;
  bytes[31] = 0xAB;
  const SamplingRng rng = rng_from_seed(bytes);
  // Bytes map four per key word, little-endian: bytes 0 and 1 give 0x0201, and byte 31 becomes the
  // top byte of word 7.
  EXPECT_EQ(rng.key[0], 0x0201u);
  EXPECT_EQ(rng.key[7], 0xAB000000u);
}

std::expected<void, std::string> failing_entropy(std::array<std::uint8_t, 32>&) {
  return std::unexpected(std::string("entropy device unavailable"));
}

TEST(SamplingRngSeeding, EntropyFailureIsAnErrorAndASeedNeverTouchesIt) {
  // With no seed, the injected entropy source runs, and its error comes back as an Entropy error
  // with the from_os_rng prefix.
  const auto failed = seed_sampling_rng(std::nullopt, failing_entropy);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, DecodeError::Kind::Entropy);
  EXPECT_EQ(failed.error().message, "from_os_rng failed: entropy device unavailable");

  // With a seed, the failing source is not consulted, and the key equals the one the u64 seeding
  // gives.
  const auto seeded = seed_sampling_rng(5, failing_entropy);
  ASSERT_TRUE(seeded.has_value());
  EXPECT_EQ(seeded->key, seed_rng_from_u64(5).key);
}

TEST(SamplingRngSeeding, UnseededGeneratorsDiffer) {
  auto a = seed_sampling_rng(std::nullopt);
  auto b = seed_sampling_rng(std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->key, b->key);
}

}  // namespace
}  // namespace vantro::engine::decode
