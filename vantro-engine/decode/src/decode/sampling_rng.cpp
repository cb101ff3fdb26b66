/*
 * Supplies the random stream used for sampling. A ChaCha block function with six double rounds
 * fills a 64-word buffer four blocks at a time, and SamplingRng hands out words from that buffer.
 * The key, counter, stream_id, buffer and index are shared state. next_u32 refills only when index
 * has reached kBufferWords, so a fresh rng must start with index at that end; the tests expect 64.
 * Seeding expands either a 64-bit seed or 32 entropy bytes into the eight key words, and
 * seed_sampling_rng chooses between them.
 */
#include "vantro/engine/decode/sampling_rng.hpp"

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vantro::engine::decode {
namespace {

constexpr std::array<std::uint32_t, 4> kSigma = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
constexpr int kDoubleRounds = 6;  // ChaCha12

// Each step adds, xors and rotates by 16, 12, 8 and then 7 bits. Every addition wraps modulo 2^32.
inline void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 7);
}

}  // namespace

void chacha_block(const std::array<std::uint32_t, 16>& input, std::array<std::uint32_t, 16>& output,
                  int double_rounds) {
  std::array<std::uint32_t, 16> x = input;
  // The first four calls mix the columns of the 4x4 state and the last four mix its diagonals, so
  // six iterations give twelve rounds.
  for (int i = 0; i < double_rounds; ++i) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  // Adding the input back stops the output from being run backwards through the rounds to recover
  // the key.
  for (std::size_t i = 0; i < 16; ++i) output[i] = x[i] + input[i];
}

void refill_sampling_block(const std::array<std::uint32_t, 8>& key, std::uint64_t& counter, std::uint64_t stream_id,
                           std::array<std::uint32_t, SamplingRng::kBufferWords>& buffer) {
  // State layout: words 0-3 hold the constants, 4-11 the key, 12-13 the block counter (low word
  // first), and 14-15 the stream id.
  std::array<std::uint32_t, 16> input{};
  std::copy(kSigma.begin(), kSigma.end(), input.begin());
  std::copy(key.begin(), key.end(), input.begin() + 4);
  input[14] = static_cast<std::uint32_t>(stream_id);
  input[15] = static_cast<std::uint32_t>(stream_id >> 32);
  std::array<std::uint32_t, 16> block{};
  // Four consecutive counters fill 64 words. For example, counter 0 yields blocks 0 to 3 and
  // leaves the counter at 4, so refills never repeat a block until the 64-bit counter wraps.
  for (std::uint64_t j = 0; j < 4; ++j) {
    const std::uint64_t c = counter + j;
    input[12] = static_cast<std::uint32_t>(c);
    input[13] = static_cast<std::uint32_t>(c >> 32);
    chacha_block(input, block, kDoubleRounds);
    std::copy(block.begin(), block.end(), buffer.begin() + static_cast<std::ptrdiff_t>(16 * j));
  }
  counter += 4;
}

std::uint32_t SamplingRng::next_u32() {
  // The refill happens lazily, on the draw that finds the buffer exhausted. After 40 draws from a
  // fresh rng, the counter is 4 and the index is 40.
  if (index >= kBufferWords) {
    refill_sampling_block(key, counter, stream_id, buffer);
    index = 0;
  }
  return buffer[index++];
}

std::uint64_t SamplingRng::next_u64() {
  const std::uint64_t low = next_u32();
  const std::uint64_t high = next_u32();
  return low | (high << 32);
}

float SamplingRng::next_variate() {
  const std::uint32_t word = next_u32();
  // Keeps the top 24 bits, which fit a float significand exactly, so results are k/2^24 for k from
  // 0 to 2^24-1. The variate lies in [0,1) and never reaches 1; a word of 0xFFFFFFFF gives
  // (2^24-1)/2^24.
  return static_cast<float>(word >> 8) * 0x1.0p-24f;
}

SamplingRng seed_rng_from_u64(std::uint64_t seed) {
  constexpr std::uint64_t kMul = 6364136223846793005ull;
  constexpr std::uint64_t kInc = 11634580027462260723ull;
  SamplingRng rng;
  // Each key word comes from one linear congruential step, then an xorshift and a rotation chosen
  // by the state. The same seed always gives the same key.
  std::uint64_t state = seed;
  for (auto& word : rng.key) {
    state = state * kMul + kInc;
    const auto x = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    // The top five state bits choose a rotation between 0 and 31.
    const auto r = static_cast<int>(state >> 59);
    word = std::rotr(x, r);
  }
  return rng;
}

SamplingRng rng_from_seed(const std::array<std::uint8_t, 32>& seed) {
  SamplingRng rng;
  for (std::size_t i = 0; i < 8; ++i) {
    // Reads the bytes little-endian, four per key word: seed[0] becomes the lowest byte of key[0].
    rng.key[i] = static_cast<std::uint32_t>(seed[4 * i]) | (static_cast<std::uint32_t>(seed[4 * i + 1]) << 8) |
                 (static_cast<std::uint32_t>(seed[4 * i + 2]) << 16) |
                 (static_cast<std::uint32_t>(seed[4 * i + 3]) << 24);
  }
  return rng;
}

std::expected<void, std::string> os_entropy(std::array<std::uint8_t, 32>& out) {
  ssize_t got;
  // Retries when a signal interrupts the call; any other error is reported with its strerror text.
  do {
    got = ::getrandom(out.data(), out.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(std::string(std::strerror(errno)));
  // A short read is an error rather than a partly random key.
  if (static_cast<std::size_t>(got) != out.size()) {
    return std::unexpected(fmt::format("the entropy source returned {} of 32 bytes", got));
  }
  return {};
}

std::expected<SamplingRng, DecodeError> seed_sampling_rng(std::optional<std::uint64_t> seed, EntropySource entropy) {
  // An explicit seed never touches the entropy source, which keeps seeded runs reproducible.
  if (seed) return seed_rng_from_u64(*seed);
  std::array<std::uint8_t, 32> bytes{};
  if (auto got = entropy(bytes); !got) {
    return std::unexpected(DecodeError{DecodeError::Kind::Entropy, fmt::format("from_os_rng failed: {}", got.error())});
  }
  return rng_from_seed(bytes);
}

}  // namespace vantro::engine::decode
