// The random source of token sampling: a ChaCha12 counter-mode generator with a 64-word buffer,
// seeded from a 64-bit value (expanded by PCG32) or from 32 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "vantro/engine/decode/types.hpp"

namespace vantro::engine::decode {

class SamplingRng {
 public:
  static constexpr std::size_t kBufferWords = 64;

  // Next 32-bit output word; refills the buffer with four blocks when it is used up.
  std::uint32_t next_u32();
  // Two consecutive words, the first as the low half.
  std::uint64_t next_u64();
  // (next word >> 8) * 2^-24: one of 2^24 evenly spaced values in [0, 1).
  float next_variate();

  std::array<std::uint32_t, kBufferWords> buffer{};
  std::array<std::uint32_t, 8> key{};
  std::uint64_t counter = 0;
  std::uint64_t stream_id = 0;
  std::uint32_t index = kBufferWords;  // kBufferWords: the next draw refills
};

SamplingRng seed_rng_from_u64(std::uint64_t seed);
SamplingRng rng_from_seed(const std::array<std::uint8_t, 32>& seed);

inline std::uint32_t rng_next_u32(SamplingRng& rng) { return rng.next_u32(); }
inline std::uint64_t chacha_next_u64(SamplingRng& rng) { return rng.next_u64(); }

// Fills `buffer` with the four ChaCha12 blocks at counter, counter+1, counter+2, counter+3 and
// advances the counter by 4.
void refill_sampling_block(const std::array<std::uint32_t, 8>& key, std::uint64_t& counter, std::uint64_t stream_id,
                           std::array<std::uint32_t, SamplingRng::kBufferWords>& buffer);

// One ChaCha block function call on a 16-word input with `double_rounds` column+diagonal round
// pairs; each output word is the final state word plus the input word.
void chacha_block(const std::array<std::uint32_t, 16>& input, std::array<std::uint32_t, 16>& output,
                  int double_rounds);

// Fills the 32 bytes with operating-system entropy in one request; the error text names the
// system's reason.
using EntropySource = std::expected<void, std::string> (*)(std::array<std::uint8_t, 32>& out);
std::expected<void, std::string> os_entropy(std::array<std::uint8_t, 32>& out);

// With a seed: seed_rng_from_u64. Without: 32 bytes from `entropy`, and a failure there is the
// error "from_os_rng failed: {}".
std::expected<SamplingRng, DecodeError> seed_sampling_rng(std::optional<std::uint64_t> seed,
                                                          EntropySource entropy = os_entropy);

}  // namespace vantro::engine::decode
