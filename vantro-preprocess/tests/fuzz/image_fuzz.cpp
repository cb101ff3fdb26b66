// Fuzz target: JPEG/PNG decoding from arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vantro/preprocess/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)vantro::preprocess::decode_image(std::span<const std::uint8_t>(data, size), 0);
  return 0;
}
