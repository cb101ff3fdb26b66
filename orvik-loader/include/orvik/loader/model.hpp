// Model entry and the load pipeline: a decoded ModelProto becomes a validated, shape-inferred
// graph, each stage in a tracer span of category "load"; plus the model checks that run before
// and after graph conversion.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "onnx.proto3.pb.h"
#include "orvik/ir/einsum.hpp"
#include "orvik/ir/graph.hpp"
#include "orvik/loader/error.hpp"
#include "orvik/loader/function_inline.hpp"
#include "orvik/loader/weights.hpp"
#include "orvik/shape/infer.hpp"

namespace orvik::loader {

using OpsetTable = std::unordered_map<std::string, std::int64_t>;

struct LoadedModel {
  ir::Graph graph;
  std::shared_ptr<const ExternalWeights> weights;
  // What the load's shape inference typed: the values and their inferred types, by value id of
  // `graph`.
  shape::SubgraphResult inference;
};

// The single entry: decode, check, convert (with function inlining), resolve initializer data,
// validate, check, infer shapes. `model_dir` is the base of external data paths.
std::expected<LoadedModel, LoaderError> load_model(std::span<const std::uint8_t> model_bytes,
                                                   const std::filesystem::path& model_dir,
                                                   const InlineFilter* inline_filter = nullptr);

// Reads a model file: ".textproto" (any letter case) is protobuf text (must be UTF-8), anything
// else binary; then load_model with the file's directory.
std::expected<LoadedModel, LoaderError> read_and_load_model(const std::filesystem::path& path);
// The binary bytes of a model file (text format converted).
std::expected<std::string, LoaderError> read_model_bytes(const std::filesystem::path& path);

// Registers functions, inlines calls, converts the main graph; returns the graph and its name table.
std::expected<std::pair<ir::Graph, NameTable>, LoaderError> build_model_graph(const onnx::ModelProto& model,
                                                                              const InlineFilter* inline_filter);

// Checks on the decoded graph, recursively into nested graphs.
std::expected<void, LoaderError> validate_graph_proto(const onnx::GraphProto& graph, std::size_t depth = 0);

// Checks on the converted graph, in the order validate_model runs them.
std::expected<void, LoaderError> validate_node_opsets(const ir::Graph& graph, const OpsetTable& imports);
std::expected<void, LoaderError> validate_einsum_nodes(const ir::Graph& graph, const OpsetTable& imports);
std::expected<void, LoaderError> validate_control_flow(const ir::Graph& graph);
std::expected<void, LoaderError> validate_tensor_sources(const ir::Graph& graph);
std::expected<void, LoaderError> validate_initializer_producers(const ir::Graph& graph);
std::expected<void, LoaderError> validate_model(const ir::Graph& graph);

// Einsum operand facts as the loader knows them.
struct EinsumOperand {
  std::optional<std::vector<ir::Dim>> shape;
  ir::DataType dtype = static_cast<ir::DataType>(255);  // 255: unknown
};
std::expected<std::pair<ir::EinsumPlan, ir::DataType>, ir::EinsumError> check_einsum_operands(
    std::string_view equation, std::span<const EinsumOperand> operands, std::int64_t opset);
std::expected<ir::EinsumPlan, ir::EinsumError> lower_einsum_with_shapes(std::string_view equation,
                                                                        std::span<const std::vector<ir::Dim>> shapes,
                                                                        std::int64_t opset);

// "name" or "<unnamed node #3>"
std::string node_display_name(const ir::Node& node);

}  // namespace orvik::loader
