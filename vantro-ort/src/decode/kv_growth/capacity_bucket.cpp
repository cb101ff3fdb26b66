/*
 * Rounds a needed KV length up to a power-of-two capacity, clamped between a floor read from
 * VANTRO_KV_MIN_BUCKET on every call and the caller's max_len.
 */
#include "decode/kv_growth/capacity_bucket.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace vantro::ort::decode {
namespace {

constexpr std::uint64_t kDefaultMinBucket = 256;

// A non-empty decimal with an optional '+', fitting 64 bits and not 0.
std::uint64_t min_bucket() {
  const char* raw = std::getenv("VANTRO_KV_MIN_BUCKET");
  if (!raw) return kDefaultMinBucket;
  std::string_view text(raw);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefaultMinBucket;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return kDefaultMinBucket;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // If accumulating the digits overflows 64 bits, the default is used instead of a wrapped
    // value.
    if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, digit, &value)) {
      return kDefaultMinBucket;
    }
  }
  return value == 0 ? kDefaultMinBucket : value;
}

}  // namespace

std::uint64_t capacity_bucket(std::uint64_t needed, std::uint64_t max_len) {
  if (max_len == 0) return 0;
  const std::uint64_t floor = min_bucket();
  std::uint64_t p = 1;
  if (needed > 1) {
    // Next power of two from the bit width of needed-1: 300 gives 299, which has 9 bits, so 512.
    // Above 2^63 the power does not fit, so UINT64_MAX leaves max_len to clamp it.
    p = needed > (std::uint64_t{1} << 63) ? UINT64_MAX : std::uint64_t{1} << (64 - __builtin_clzll(needed - 1));
  }
  return std::min(max_len, std::max(p, floor));
}

}  // namespace vantro::ort::decode
