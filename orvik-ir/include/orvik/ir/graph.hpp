// The in-memory graph: arenas of nodes and values addressed by 32-bit ids, with both link
// directions (node -> values, value -> producer and consumers) kept by the graph itself.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "orvik/ir/boxed.hpp"
#include "orvik/ir/dim.hpp"
#include "orvik/ir/dtype.hpp"
#include "orvik/ir/errors.hpp"
#include "orvik/ir/ids.hpp"
#include "orvik/ir/payload.hpp"

namespace orvik::ir {

class Graph;

// A byte string (attribute texts are not necessarily UTF-8).
using Bytes = std::string;

enum class AttributeKind : std::uint8_t {
  Int,
  Float,
  String,
  Ints,
  Floats,
  Strings,
  Tensor,
  Tensors,
  SparseTensor,
  SparseTensors,
  Graph,
  Graphs,
  TypeProto,
  TypeProtos,
};

// Variant order equals AttributeKind.
using AttributeValue =
    std::variant<std::int64_t, float, Bytes, std::vector<std::int64_t>, std::vector<float>, std::vector<Bytes>,
                 InitializerPayload, std::vector<InitializerPayload>, SparseTensor, std::vector<SparseTensor>,
                 Boxed<Graph>, std::vector<Boxed<Graph>>, AttributeType, std::vector<AttributeType>>;

struct Attribute {
  AttributeValue value;

  AttributeKind kind() const { return static_cast<AttributeKind>(value.index()); }
  // The text of a String attribute whose bytes are valid UTF-8.
  std::optional<std::string_view> as_str() const;
  // The bytes of a String attribute.
  const Bytes* as_bytes() const { return std::get_if<Bytes>(&value); }
  const std::int64_t* as_int() const { return std::get_if<std::int64_t>(&value); }
  const float* as_float() const { return std::get_if<float>(&value); }
  const std::vector<std::int64_t>* as_ints() const { return std::get_if<std::vector<std::int64_t>>(&value); }
  const std::vector<float>* as_floats() const { return std::get_if<std::vector<float>>(&value); }
  const std::vector<Bytes>* as_strings() const { return std::get_if<std::vector<Bytes>>(&value); }
  const InitializerPayload* as_tensor() const { return std::get_if<InitializerPayload>(&value); }
  const Graph* as_graph() const;
  const std::vector<Boxed<Graph>>* as_graphs() const { return std::get_if<std::vector<Boxed<Graph>>>(&value); }
};

struct Node {
  NodeId id{};
  std::string name;
  std::string op_type;
  std::string domain;  // "" is the default ONNX domain
  std::optional<std::string> doc_string;
  std::vector<std::optional<ValueId>> inputs;
  std::vector<ValueId> outputs;
  std::unordered_map<std::string, Attribute> attributes;
  std::optional<std::int64_t> opset_version;

  // A node with that operator and links, empty name and domain, no attributes.
  static Node make(std::string op_type, std::vector<std::optional<ValueId>> inputs, std::vector<ValueId> outputs);

  // Byte-exact attribute lookup; null when absent.
  const Attribute* attribute(std::string_view name) const;
};

struct Consumer {
  NodeId node{};
  std::uint32_t position = 0;
  friend auto operator<=>(const Consumer&, const Consumer&) = default;
};

struct Value {
  ValueId id{};
  std::optional<std::string> name;
  DataType dtype = DataType::Float32;
  std::vector<Dim> shape;
  std::optional<NodeId> producer;
  std::vector<Consumer> consumers;  // one entry per (node, input position), in insertion order
  bool is_graph_input = false;
  bool is_graph_output = false;
};

struct SymbolInfo {
  SymbolId id{};
  std::optional<std::string> name;
  static SymbolInfo make(SymbolId id, std::optional<std::string> name) { return {id, std::move(name)}; }
};

// Slots addressed by id; an item's `id` is written on insertion. Nothing removes items today,
// but walkers still skip vacant slots.
template <class T, class Id>
class Arena {
 public:
  Id insert(T item) {
    std::uint32_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else {
      index = static_cast<std::uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    item.id = Id(index);
    slots_[index] = std::move(item);
    ++live_;
    return Id(index);
  }
  bool contains(Id id) const { return id.index < slots_.size() && slots_[id.index].has_value(); }
  T* find(Id id) { return contains(id) ? &*slots_[id.index] : nullptr; }
  const T* find(Id id) const { return contains(id) ? &*slots_[id.index] : nullptr; }
  std::size_t slot_count() const { return slots_.size(); }
  std::uint64_t live() const { return live_; }
  std::span<std::optional<T>> slots() { return slots_; }
  std::span<const std::optional<T>> slots() const { return slots_; }

 private:
  std::vector<std::optional<T>> slots_;
  std::vector<std::uint32_t> free_;
  std::uint64_t live_ = 0;
};

struct SubgraphKey {
  NodeId node{};
  std::string attribute;  // "body", or "branches[1]" for an element of a list-of-graphs attribute
  friend bool operator==(const SubgraphKey&, const SubgraphKey&) = default;
};

struct FunctionKey {
  std::string domain;
  std::string name;
  friend bool operator==(const FunctionKey&, const FunctionKey&) = default;
};

struct SubgraphKeyHash {
  std::size_t operator()(const SubgraphKey& k) const noexcept;
};
struct FunctionKeyHash {
  std::size_t operator()(const FunctionKey& k) const noexcept;
};

class Graph {
 public:
  Arena<Node, NodeId> nodes;
  Arena<Value, ValueId> values;
  std::vector<ValueId> inputs;
  std::vector<ValueId> outputs;
  std::unordered_map<ValueId, InitializerPayload> initializers;
  std::unordered_map<SymbolId, SymbolInfo> symbols;
  std::unordered_map<std::string, std::int64_t> opset_imports;
  std::unordered_map<SubgraphKey, Graph, SubgraphKeyHash> subgraphs;
  std::unordered_map<FunctionKey, ModelFunction, FunctionKeyHash> functions;
  std::unordered_set<FunctionKey, FunctionKeyHash> ambiguous_functions;
  std::unordered_map<std::string, SymbolId> symbol_names;
  std::unordered_set<ValueId> unknown_dtype;
  std::unordered_set<ValueId> unknown_shape;
  std::uint32_t next_symbol = 0;
  std::vector<std::pair<SymbolId, SymbolId>> symbol_equalities;
  std::vector<std::pair<SymbolId, SymbolId>> symbol_derivations;  // (derived, source)
  std::vector<SymbolId> opaque_symbols;
  std::optional<SymbolId> first_inferred_symbol;

  Graph();
  Graph(const Graph&);
  Graph(Graph&&) noexcept;
  Graph& operator=(const Graph&);
  Graph& operator=(Graph&&) noexcept;
  ~Graph();

  // Construction. add_node links the node: (node, k) joins the consumers of each present, live
  // input k, and the node becomes the producer of each live output; dead ids are skipped.
  ValueId add_value(DataType dtype, std::vector<Dim> shape);
  NodeId add_node(Node node);
  void add_input(ValueId value);   // throws InvariantViolation for a dead id
  void add_output(ValueId value);  // throws InvariantViolation for a dead id
  void push_input(ValueId value) { add_input(value); }
  void push_output(ValueId value) { add_output(value); }
  void set_initializer(ValueId value, InitializerPayload payload);
  SymbolId new_symbol(std::optional<std::string> name = std::nullopt);
  SymbolId intern_symbol(std::string_view name);
  void mark_dtype_unknown(ValueId value) { unknown_dtype.insert(value); }
  void mark_shape_unknown(ValueId value) { unknown_shape.insert(value); }
  bool clear_unknown_dtype(ValueId value) { return unknown_dtype.erase(value) > 0; }
  bool clear_unknown_shape(ValueId value) { return unknown_shape.erase(value) > 0; }

  // Lookups; the reference forms throw InvariantViolation ("node id not live in graph",
  // "value id not live in graph") for a dead id.
  Node& node(NodeId id);
  const Node& node(NodeId id) const;
  const Node* node_opt(NodeId id) const { return nodes.find(id); }
  Value& value(ValueId id);
  const Value& value_ref(ValueId id) const;
  const Value* value_opt(ValueId id) const { return values.find(id); }
  Value* value_opt(ValueId id) { return values.find(id); }
  bool has_known_dtype(ValueId value) const { return !unknown_dtype.contains(value); }
  bool has_known_shape(ValueId value) const { return !unknown_shape.contains(value); }
  const InitializerPayload* initializer(ValueId value) const;
  // The nodes reading the value, ascending, each once.
  std::vector<NodeId> consumers(ValueId value) const;

  // Every live node, producers first, smallest ready id first; CycleDetected otherwise.
  std::expected<std::vector<NodeId>, GraphValidationError> topological_order() const;
  // Every structural error of this graph and, recursively, of its subgraphs; empty when valid.
  std::vector<GraphValidationError> validate() const;
};

// Depth limit of recursive walks over nested subgraphs.
inline constexpr std::size_t kMaxGraphNesting = 64;

}  // namespace orvik::ir
