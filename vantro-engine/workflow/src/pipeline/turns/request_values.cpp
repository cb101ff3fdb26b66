/*
 * Builds one-element int64 or float request scalar tensors shaped by the requested rank, and
 * computes row-major strides for carried loop values with overflow checks.
 */
#include "pipeline/turns/request_values.hpp"

#include <fmt/format.h>

#include "engine/errors/component_errors.hpp"
#include "vantro/base/try_context.hpp"

namespace vantro::engine::turns {

namespace {

// Rank 0 gives shape [], rank 1 gives [1]; any other rank is an error.
std::expected<std::vector<std::int64_t>, EngineError> scalar_shape(std::uint64_t rank) {
  if (rank == 0) return std::vector<std::int64_t>{};
  if (rank == 1) return std::vector<std::int64_t>{1};
  return std::unexpected(EngineError::message(fmt::format("request scalar binding requires rank 0 or 1, got {}", rank)));
}

template <class T>
std::expected<ort::OrtTensor, EngineError> scalar_tensor(std::uint64_t rank, T value) {
  VANTRO_TRY_ASSIGN(auto shape, scalar_shape(rank));
  const T data[] = {value};
  // The lambda picks the float or int64 constructor at compile time from T, both over the
  // one-element array.
  const auto make = [&] {
    if constexpr (std::is_same_v<T, float>) return ort::OrtTensor::from_f32_slice(data, std::move(shape));
    else return ort::OrtTensor::from_i64_slice(data, std::move(shape));
  };
  VANTRO_TRY_ASSIGN_CONTEXT(auto tensor, make(), EngineError);
  return tensor;
}

}  // namespace

std::expected<ort::OrtTensor, EngineError> request_scalar_i64_tensor(std::uint64_t rank, std::int64_t value) {
  return scalar_tensor(rank, value);
}

std::expected<ort::OrtTensor, EngineError> request_scalar_f32_tensor(std::uint64_t rank, float value) {
  return scalar_tensor(rank, value);
}

std::expected<std::vector<std::uint64_t>, EngineError> carry_value_strides(std::span<const std::uint64_t> extents) {
  std::vector<std::uint64_t> strides(extents.size(), 1);
  // Walks backward from the last extent. Extents [2, 3, 4] give strides [12, 4, 1]; extents[0] is
  // never read. An empty list gives empty strides, and one extent gives [1].
  for (std::size_t i = extents.size(); i-- > 1;) {
    if (__builtin_mul_overflow(strides[i], extents[i], &strides[i - 1]))
      return std::unexpected(EngineError::message("workflow carry stride overflowed"));
  }
  return strides;
}

}  // namespace vantro::engine::turns
