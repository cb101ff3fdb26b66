// Small services of request binding and engine construction: one-element request scalar tensors,
// row-major strides of carried loop values and the load log's decode KV mode text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vantro/engine/error.hpp"
#include "vantro/ort/decode_session.hpp"
#include "vantro/ort/tensor.hpp"

namespace vantro::engine::turns {

// Shape [] for rank 0, [1] for rank 1; any other rank is refused.
std::expected<ort::OrtTensor, EngineError> request_scalar_i64_tensor(std::uint64_t rank, std::int64_t value);
std::expected<ort::OrtTensor, EngineError> request_scalar_f32_tensor(std::uint64_t rank, float value);

// stride[i] = stride[i + 1] * extent[i + 1], the last stride 1; an overflow is refused.
std::expected<std::vector<std::uint64_t>, EngineError> carry_value_strides(std::span<const std::uint64_t> extents);

// How a decoder carries its KV between steps.
struct PastPresentKv {
  ort::KvBindingMode binding = ort::KvBindingMode::ZeroCopyRebind;
  std::optional<std::uint64_t> max_len;
  std::optional<std::uint64_t> sliding_window;
  std::optional<std::uint64_t> sink_tokens;
};
struct StaticCacheKv {
  std::uint64_t max_len = 0;
};
struct GenericKv {};
using DecodeKvMode = std::variant<PastPresentKv, StaticCacheKv, GenericKv>;

std::string describe_decode_kv_mode(const DecodeKvMode& mode);

}  // namespace vantro::engine::turns
