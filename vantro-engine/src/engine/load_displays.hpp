// Text forms of the enumerations in load messages, and builders of the constant tensors and
// integer attributes that generated ONNX graphs use. (The merge of a model's end-of-sequence ids
// into a request is `decode::add_eos_token_ids`; the legacy speculation kind's text is
// `metadata::proposal_type_text`; a placement device's is `placement::PlacementDevice::debug`.)
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "speculative_setup.hpp"
#include "vantro/ort/tensor.hpp"

namespace onnx {
class TensorProto;
class NodeProto;
}  // namespace onnx

namespace vantro::engine::load_displays {

// "Float32", "Float16", "BFloat16", "Float8E4M3", "Float8E5M2", "Int8", ..., "Uint64", "Bool".
std::string_view element_type_debug(ort::TensorElementType type);
// "Bsh" or "Bshc".
std::string_view hidden_layout_debug(speculative_setup::TargetHiddenLayout layout);

// A TensorProto named `name` with dims [values.size()], data_type INT64 and the values.
onnx::TensorProto int64_tensor_proto(std::string name, std::span<const std::int64_t> values);
// `node` with an INT attribute `name` = `value` appended.
onnx::NodeProto node_with_int_attribute(onnx::NodeProto node, std::string name, std::int64_t value);

}  // namespace vantro::engine::load_displays
