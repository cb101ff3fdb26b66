/*
 * Resolves and runs per-operator shape handlers. Handlers are kept per (domain, op_type) key in
 * lists sorted by since_version, and "ai.onnx" is folded into the empty domain at both
 * registration and lookup. infer_node resolves the node's opset version: its own version when it
 * lies in 1..1000, else the opset import for its domain, else 1. It then takes the newest handler
 * whose since_version does not exceed that version. The handler runs on a HandlerContext that owns
 * the inputs and one empty output slot per node output, reads inputs through the context accessors
 * and writes results through set_output_*, and the filled slots are returned.
 */
#include "orvik/shape/registry.hpp"

#include <algorithm>
#include <functional>

#include "vantro/base/hash.hpp"
#include "vantro/base/try.hpp"

namespace orvik::shape {
namespace {

// Folding "ai.onnx" to the empty string lets either spelling reach the same registry entry.
std::string_view normalize_domain(std::string_view domain) { return domain == "ai.onnx" ? std::string_view{} : domain; }

}  // namespace

// Every output slot starts default-constructed, so an output the handler never sets is returned as
// unknown.
HandlerContext::HandlerContext(const ir::Node& node, const OpsetImports& opset_imports, SymbolTable& symbols,
                               bool strict, std::vector<InferredValue> inputs)
    : inputs(std::move(inputs)),
      outputs(node.outputs.size()),
      node(node),
      opset_imports(opset_imports),
      symbols(symbols),
      strict(strict) {}

void HandlerContext::set_output_tensor(std::size_t index, RankedTensor tensor) {
  // An index past the node's output count is ignored rather than reported.
  if (index < outputs.size()) outputs[index].tensor = std::move(tensor);
}

void HandlerContext::set_output_data(std::size_t index, ShapeData data) {
  if (index < outputs.size()) outputs[index].data = std::move(data);
}

std::uint64_t HandlerContext::opset_version(std::string_view domain) const {
  domain = normalize_domain(domain);
  // The node's own version is used only when it lies in 1..1000 and the folded requested domain
  // equals node.domain. For example, a node in "ai.onnx.ml" with version 4 answers 4 for that
  // domain but uses the imports for any other domain. A domain with no import answers 1.
  if (domain == node.domain && node.opset_version && *node.opset_version >= 1 && *node.opset_version <= 1000)
    return static_cast<std::uint64_t>(*node.opset_version);
  if (auto it = opset_imports.find(std::string(domain)); it != opset_imports.end())
    return static_cast<std::uint64_t>(it->second);
  return 1;
}

const RankedTensor* HandlerContext::tensor(std::size_t index) const {
  // Returns null for an index beyond the inputs or for an input whose tensor is unknown. The
  // pointer refers into the inputs the context owns.
  if (index >= inputs.size() || !inputs[index].tensor) return nullptr;
  return &*inputs[index].tensor;
}

const ShapeData* HandlerContext::data(std::size_t index) const {
  if (index >= inputs.size() || !inputs[index].data) return nullptr;
  return &*inputs[index].data;
}

const TypeInfo* HandlerContext::type_info(std::size_t index) const {
  if (index >= inputs.size() || !inputs[index].type_info) return nullptr;
  return &*inputs[index].type_info;
}

bool HandlerContext::input_present(std::size_t index) const {
  // Reads the node's declared input slots, not the inferred values, so an omitted optional input
  // counts as absent even when an InferredValue exists at that index.
  return index < node.inputs.size() && node.inputs[index].has_value();
}

// An absent input, or one whose tensor is unknown, passes. Only a known rank other than 1 fails;
// for example an axes input of shape [2, 1] gives "input #1 has invalid rank 2 (input must be a
// 1-D tensor)".
Status expect_rank1_input(const HandlerContext& ctx, std::size_t index, std::string_view op) {
  if (!ctx.input_present(index)) return {};
  const RankedTensor* t = ctx.tensor(index);
  if (t && t->dims.size() != 1)
    return std::unexpected(InferenceError::invalid_rank(std::string(op), "input must be a 1-D tensor", index, t->dims.size()));
  return {};
}

std::size_t ShapeInferenceRegistry::KeyHash::operator()(const std::pair<std::string, std::string>& k) const noexcept {
  return vantro::base::Hasher().add_bytes(k.first).add_bytes(k.second).finish();
}

void ShapeInferenceRegistry::register_handler(std::string_view domain, std::string_view op_type,
                                              std::uint64_t since_version, ShapeHandler handler) {
  auto& list = entries_[{std::string(normalize_domain(domain)), std::string(op_type)}];
  // lower_bound keeps each list ascending by since_version, which lets lookup stop early.
  // Registering the same since_version again replaces its handler instead of adding a duplicate.
  auto it = std::lower_bound(list.begin(), list.end(), since_version,
                             [](const auto& entry, std::uint64_t v) { return entry.first < v; });
  if (it != list.end() && it->first == since_version)
    it->second = handler;
  else
    list.insert(it, {since_version, handler});
}

ShapeHandler ShapeInferenceRegistry::lookup(std::string_view domain, std::string_view op_type,
                                            std::uint64_t version) const {
  auto it = entries_.find({std::string(normalize_domain(domain)), std::string(op_type)});
  if (it == entries_.end()) return nullptr;
  ShapeHandler found = nullptr;
  // Keeps the last entry with since ≤ version. With handlers at 1 and 13, version 12 gets the
  // first, versions 13 and 21 get the second, and version 0 gets null.
  for (const auto& [since, handler] : it->second) {
    if (since > version) break;
    found = handler;
  }
  return found;
}

// Counts every versioned entry, so one operator registered at two versions adds 2.
std::size_t ShapeInferenceRegistry::entry_count() const {
  std::size_t n = 0;
  for (const auto& [key, list] : entries_) n += list.size();
  return n;
}

std::int64_t node_opset_version(const ir::Node& node, const OpsetImports& opset_imports) {
  // Resolves the version the same way as HandlerContext::opset_version, but for node.domain and
  // without folding "ai.onnx".
  if (node.opset_version && *node.opset_version >= 1 && *node.opset_version <= 1000) return *node.opset_version;
  if (auto it = opset_imports.find(node.domain); it != opset_imports.end()) return it->second;
  return 1;
}

std::expected<std::vector<InferredValue>, InferenceError> infer_node(const ShapeInferenceRegistry& registry,
                                                                     const ir::Node& node,
                                                                     const OpsetImports& opset_imports,
                                                                     std::vector<InferredValue> inputs, bool strict,
                                                                     SymbolTable& symbols) {
  const std::int64_t version = node_opset_version(node, opset_imports);
  ShapeHandler handler = registry.lookup(node.domain, node.op_type, static_cast<std::uint64_t>(version));
  // Having no handler is not an error: every output comes back unknown.
  if (!handler) return std::vector<InferredValue>(node.outputs.size());
  return vantro::base::guard(
      [](const vantro::base::Failure& f) -> std::unexpected<InferenceError> {
        // Out-of-memory failures keep their own error kind. Any other failure becomes an op error
        // titled "shape inference" that carries the failure text.
        if (f.kind == vantro::base::Failure::Kind::OutOfMemory) return std::unexpected(InferenceError::out_of_memory());
        return std::unexpected(InferenceError::op(std::string("shape inference"), std::string(f.what)));
      },
      [&]() -> std::expected<std::vector<InferredValue>, InferenceError> {
        HandlerContext ctx(node, opset_imports, symbols, strict, std::move(inputs));
        VANTRO_TRY(handler(ctx));
        return std::move(ctx.outputs);
      });
}

}  // namespace orvik::shape
