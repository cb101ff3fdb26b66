/*
 * Copies a tensor of 16-bit codes into a new shape along one axis, keeping the first keep
 * positions of every slice along that axis and zero-filling the rest. The shapes must have equal
 * rank and non-negative dims, and may differ only on axis. Every size product is overflow-checked,
 * and a source whose size does not match the old shape is refused.
 */
#include "vantro/ort/kv_growth.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "vantro/ort/failure.hpp"
#include "vantro/ort/tensor.hpp"

namespace vantro::ort {
Result<std::vector<std::uint16_t>> grow_along_axis(std::span<const std::uint16_t> source,
                                                   std::span<const std::int64_t> old_shape,
                                                   std::span<const std::int64_t> new_shape, std::size_t axis,
                                                   std::size_t keep) {
  return base::guard(failure_to_error, [&]() -> Result<std::vector<std::uint16_t>> {
  auto refuse = [&](std::string_view why) {
    return invalid(fmt::format("grow_along_axis: {} (old shape {}, new shape {}, axis {}, keep {})", why,
                               shape_display(old_shape), shape_display(new_shape), axis, keep));
  };
  if (axis >= old_shape.size() || axis >= new_shape.size()) return refuse("axis is out of range");
  if (old_shape.size() != new_shape.size()) return refuse("shapes differ in rank");
  for (std::size_t i = 0; i < new_shape.size(); ++i) {
    if (new_shape[i] < 0 || old_shape[i] < 0) return refuse("shapes contain a negative dimension");
    if (i != axis && new_shape[i] != old_shape[i]) return refuse("shapes differ away from the axis");
  }
  const auto old_len = static_cast<std::uint64_t>(old_shape[axis]);
  const auto new_len = static_cast<std::uint64_t>(new_shape[axis]);
  // new_len may be smaller than old_len. Bounding keep by both lengths keeps every copy inside
  // both buffers.
  if (keep > old_len || keep > new_len) return refuse("keep exceeds an axis length");
  std::uint64_t outer = 1, inner = 1, total = 0, old_total = 0;
  for (std::size_t i = 0; i < axis; ++i) {
    if (__builtin_mul_overflow(outer, static_cast<std::uint64_t>(new_shape[i]), &outer)) return refuse("shape too large");
  }
  for (std::size_t i = axis + 1; i < new_shape.size(); ++i) {
    if (__builtin_mul_overflow(inner, static_cast<std::uint64_t>(new_shape[i]), &inner)) return refuse("shape too large");
  }
  // total is also capped at INT64_MAX / 2, so its size in bytes as 2-byte codes fits in int64.
  if (__builtin_mul_overflow(outer, new_len, &total) || __builtin_mul_overflow(total, inner, &total) ||
      total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 2) {
    return refuse("shape too large");
  }
  if (__builtin_mul_overflow(outer, old_len, &old_total) || __builtin_mul_overflow(old_total, inner, &old_total)) {
    return refuse("shape too large");
  }
  if (source.size() != old_total) return refuse(fmt::format("source holds {} codes, expected {}", source.size(), old_total));
  std::vector<std::uint16_t> out(total, 0);
  // outer counts the slices before the axis, and inner counts elements per axis position. With old
  // {1,8,4,64}, new {1,8,8,64}, axis 2 and keep 3: outer is 8, inner is 64 and block is 192 codes,
  // and slice o copies from o*4*64 to o*8*64.
  const std::uint64_t block = keep * inner;
  if (block > 0) {
    for (std::uint64_t o = 0; o < outer; ++o) {
      std::memcpy(out.data() + o * new_len * inner, source.data() + o * old_len * inner, block * sizeof(std::uint16_t));
    }
  }
  return out;
  });
}

}  // namespace vantro::ort
