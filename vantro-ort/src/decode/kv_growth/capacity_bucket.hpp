// Capacity buckets of shared KV buffers: same rule as the KV cache's capacity bucket.
#pragma once

#include <cstdint>

namespace vantro::ort::decode {

// The next power of two of `needed`, at least VANTRO_KV_MIN_BUCKET (default 256), at most
// `max_len`; 0 when `max_len` is 0.
std::uint64_t capacity_bucket(std::uint64_t needed, std::uint64_t max_len);

}  // namespace vantro::ort::decode
