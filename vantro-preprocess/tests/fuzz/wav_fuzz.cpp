// Fuzz target: the WAV reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vantro/preprocess/audio.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)vantro::preprocess::decode_wav_pcm16(std::span<const std::uint8_t>(data, size));
  return 0;
}
