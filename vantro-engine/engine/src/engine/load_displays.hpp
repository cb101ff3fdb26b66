// Text forms of the enumerations in load messages, and the builders of the constant tensors and
// integer attributes that generated ONNX graphs use (defined beside the arg-reduction lowering).
// (The merge of a model's end-of-sequence ids into a request is `decode::add_eos_token_ids`; the
// legacy speculation kind's text is `metadata::proposal_type_text`; a placement device's is
// `placement::PlacementDevice::debug`.)
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pipeline/arg_reduce/onnx_builders.hpp"
#include "speculative_setup.hpp"
#include "vantro/ort/tensor.hpp"

namespace vantro::engine::load_displays {

// "Float32", "Float16", "BFloat16", "Float8E4M3", "Float8E5M2", "Int8", ..., "Uint64", "Bool".
std::string_view element_type_debug(ort::TensorElementType type);
// "Bsh" or "Bshc".
std::string_view hidden_layout_debug(speculative_setup::TargetHiddenLayout layout);

using arg_reduce::int64_tensor_proto;
using arg_reduce::node_with_int_attribute;

}  // namespace vantro::engine::load_displays
