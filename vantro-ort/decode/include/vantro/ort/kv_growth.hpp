// Growing KV buffers held as 16-bit element codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vantro/ort/error.hpp"

namespace vantro::ort {

// Enlarges a buffer of 16-bit element codes along `axis`, keeping the first `keep` positions of
// every block; new room is zero. Arguments outside the documented limits are refused.
Result<std::vector<std::uint16_t>> grow_along_axis(std::span<const std::uint16_t> source,
                                                   std::span<const std::int64_t> old_shape,
                                                   std::span<const std::int64_t> new_shape, std::size_t axis,
                                                   std::size_t keep);

}  // namespace vantro::ort
