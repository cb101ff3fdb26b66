// Operations on the KV and loop-state tensors a decoder carries between steps: clone, empty past
// KV, slice and concatenation along the sequence axis, zero-initialised state, fixed-state
// admission against the host-RAM budget, and the residency check.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantro/document/value.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/ort/session.hpp"
#include "vantro/ort/tensor.hpp"

namespace vantro::engine::values {

// Same shape, type and contents; never moves a value between host and device.
std::expected<ort::OrtTensor, EngineError> clone_ort_value(const ort::OrtTensor& tensor);
// [1, ..., 0 (sequence axis), ...] of the input's float type.
std::expected<ort::OrtTensor, EngineError> empty_kv_input(const ort::IoInfo& input);
std::expected<ort::OrtTensor, EngineError> slice_cached_kv(const ort::OrtTensor& tensor, std::size_t axis,
                                                           std::uint64_t start, std::uint64_t length);
std::expected<ort::OrtTensor, EngineError> concat_cached_kv(const ort::OrtTensor& first, const ort::OrtTensor& second,
                                                            std::size_t axis);
std::expected<ort::OrtTensor, EngineError> zero_init_loop_state(const ort::IoInfo& input);
std::expected<std::uint64_t, EngineError> state_tensor_shape(const ort::IoInfo& input);
std::expected<void, EngineError> init_fixed_state(std::span<const ort::IoInfo> inputs,
                                                  std::span<const std::string> state_inputs,
                                                  std::uint64_t host_ram_budget);
std::expected<void, EngineError> ensure_host_resident(const ort::OrtTensor& tensor, std::string_view description);

// Fill-in-the-middle sentinel texts found anywhere in a JSON document (strings by substring,
// arrays by element, objects by value): the "<|fim_...|>" set first, else "<PRE>"/"<SUF>"/"<MID>".
struct FimSentinels {
  std::string prefix;
  std::string middle;
  std::string suffix;
  std::uint8_t mode = 0;
  bool operator==(const FimSentinels&) const = default;
};
std::optional<FimSentinels> fim_sentinel_tokens(const document::JsonValue& value);

}  // namespace vantro::engine::values
