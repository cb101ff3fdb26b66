// Small builders for shape-inference tests: dims written as text, nodes with attributes, and a
// readable form of inferred dimensions.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvik/ir/graph.hpp"
#include "orvik/shape/infer.hpp"
#include "orvik/shape/registry.hpp"

namespace orvik::shape::testing {

// Model symbols used by tests: N=0, M=1, B=2, S=3, K=4, P=5, T=6.
inline const char* kSymbolNames = "NMBSKPT";

inline DimExpr sym(char name) {
  const char* p = std::char_traits<char>::find(kSymbolNames, 7, name);
  EXPECT_NE(p, nullptr) << "unknown test symbol " << name;
  if (!p) p = kSymbolNames;
  return DimExpr::symbol(static_cast<SymbolIdValue>(p - kSymbolNames));
}

// "[N, 3, 2*N+1]" style dims; "?" stands for any fresh symbol in `show`.
std::vector<DimExpr> dims(std::string_view text);
std::string show(const DimExpr& e);
std::string show(const std::vector<DimExpr>& dims);
std::string show(const RankedTensor& t);  // "Float32 [N, 3]"
std::string show(const std::optional<RankedTensor>& t);  // "unknown" when absent

using AttrValue = std::variant<std::int64_t, float, std::string, std::vector<std::int64_t>, std::vector<float>,
                               ir::InitializerPayload>;
using Attrs = std::vector<std::pair<std::string, AttrValue>>;

ir::Node make_node(std::string op, std::size_t inputs, std::size_t outputs, const Attrs& attrs = {},
                   std::string domain = "");
ir::InitializerPayload int64_tensor(std::vector<std::uint64_t> dims, std::vector<std::int64_t> values);
ir::InitializerPayload float_tensor(std::vector<std::uint64_t> dims, std::vector<float> values);

InferredValue tensor(DataType dtype, std::string_view dims_text);
InferredValue with_data(InferredValue v, std::vector<DimExpr> values, bool scalar = false);
InferredValue data_only(std::vector<DimExpr> values, DataType dtype = DataType::Int64);
std::vector<DimExpr> ints(std::initializer_list<std::int64_t> values);

// Runs the builtin handler of one node at the given default-domain opset.
struct NodeRun {
  std::expected<std::vector<InferredValue>, InferenceError> outputs;
  SymbolTable symbols;
  std::string out(std::size_t i = 0) const;  // show() of output i's tensor, or the error text
};
NodeRun run_node(const ir::Node& node, std::vector<InferredValue> inputs, std::int64_t opset = 21, bool strict = false,
             const OpsetImports& extra = {});

// A graph built by name: values are created on first mention.
class GraphBuilder {
 public:
  ir::Graph graph;
  ir::ValueId input(const std::string& name, DataType dtype, std::string_view dims_text);
  ir::ValueId value(const std::string& name);  // undeclared placeholder
  ir::ValueId declared(const std::string& name, DataType dtype, std::string_view dims_text);
  void output(const std::string& name);
  void initializer(const std::string& name, ir::InitializerPayload payload);
  ir::NodeId node(std::string op, std::vector<std::string> inputs, std::vector<std::string> outputs,
                  const Attrs& attrs = {}, std::string domain = "");
  const ir::Value& get(const std::string& name) const;
  std::string shape_of(const std::string& name) const;  // "Float32 [N, 3]" from the graph's value

 private:
  std::map<std::string, ir::ValueId> names_;
};

std::vector<ir::Dim> ir_dims(ir::Graph& g, std::string_view text);

}  // namespace orvik::shape::testing
