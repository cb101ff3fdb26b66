// Expansion of calls of model-local functions: every call node in the main graph and in graphs
// nested in node attributes is replaced by a renamed copy of the function body, recursively.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "onnx.proto3.pb.h"
#include "orvik/ir/graph.hpp"
#include "orvik/loader/error.hpp"

namespace orvik::loader {

// Asked before each call is expanded; true keeps the call node as it is.
class InlineFilter {
 public:
  virtual ~InlineFilter() = default;
  // `node`: op_type, name, domain ("" for the default domain) and the scalar and list attributes
  // of the call; `opset_version`: the merged import of its domain (1 when not imported);
  // `input_types`: declared element type per call input (0 when unknown).
  virtual bool keep_call(const ir::Node& node, std::int64_t opset_version,
                         std::span<const std::uint8_t> input_types) const = 0;
};

// Nodes that expansions may produce in total; a model whose functions expand further is refused.
inline constexpr std::uint64_t kMaxInlinedNodes = 1'000'000;
// Deepest nesting of function calls within function bodies.
inline constexpr std::size_t kMaxFunctionCallDepth = 64;

// The model with every call of a model-local function expanded; nothing when the model has no
// functions (the model is then used unchanged).
std::expected<std::optional<onnx::ModelProto>, LoaderError> inline_model_functions(const onnx::ModelProto& model,
                                                                                   const InlineFilter* filter);

// The model's operator-set imports followed by its functions', one entry per domain with the
// largest version.
google::protobuf::RepeatedPtrField<onnx::OperatorSetIdProto> merge_opset_imports(const onnx::ModelProto& model);

// "ai.onnx::F", "custom::F:beta"
std::string function_display_name(const onnx::FunctionProto& f);

}  // namespace orvik::loader
