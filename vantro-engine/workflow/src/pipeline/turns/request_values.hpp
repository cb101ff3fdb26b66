// Small services of request binding and loop carries: one-element request scalar tensors and the
// row-major strides of carried loop values.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vantro/engine/error.hpp"
#include "vantro/ort/tensor.hpp"

namespace vantro::engine::turns {

// Shape [] for rank 0, [1] for rank 1; any other rank is refused.
std::expected<ort::OrtTensor, EngineError> request_scalar_i64_tensor(std::uint64_t rank, std::int64_t value);
std::expected<ort::OrtTensor, EngineError> request_scalar_f32_tensor(std::uint64_t rank, float value);

// stride[i] = stride[i + 1] * extent[i + 1], the last stride 1; an overflow is refused.
std::expected<std::vector<std::uint64_t>, EngineError> carry_value_strides(std::span<const std::uint64_t> extents);

}  // namespace vantro::engine::turns
