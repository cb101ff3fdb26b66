/*
 * Stores a dataflow graph as slot-based tables of values and nodes, plus graph inputs, outputs,
 * initializers, symbols, opset imports and keyed subgraphs. Mutators keep back-links in step:
 * add_node records a consumer entry (node, input position) on each value it reads, and sets itself
 * as producer on each value it writes. These builders check little, so a graph can hold dangling
 * ids or conflicting links. validate() later walks the tables and reports every such
 * inconsistency, including cycles found by topological_order(). Lookups by id throw
 * InvariantViolation when the id is not live.
 */
#include "orvik/ir/graph.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <queue>

#include "vantro/base/hash.hpp"
#include "vantro/base/utf8.hpp"

namespace orvik::ir {

// Yields text only when the attribute holds bytes that are valid UTF-8; an integer attribute or
// invalid sequence gives nullopt. The returned view does not own its characters, so it must not
// outlive the attribute.
std::optional<std::string_view> Attribute::as_str() const {
  const Bytes* b = as_bytes();
  if (!b) return std::nullopt;
  const std::string_view s(*b);
  if (!vantro::utf8::is_valid(s)) return std::nullopt;
  return s;
}

// Returns the boxed subgraph's address, or nullptr when the attribute holds any other alternative.
const Graph* Attribute::as_graph() const {
  const auto* g = std::get_if<Boxed<Graph>>(&value);
  return g ? &g->get() : nullptr;
}

Node Node::make(std::string op_type, std::vector<std::optional<ValueId>> inputs, std::vector<ValueId> outputs) {
  Node n;
  n.op_type = std::move(op_type);
  n.inputs = std::move(inputs);
  n.outputs = std::move(outputs);
  return n;
}

// Builds a temporary std::string key for the lookup; a missing name gives nullptr.
const Attribute* Node::attribute(std::string_view name) const {
  auto it = attributes.find(std::string(name));
  return it == attributes.end() ? nullptr : &it->second;
}

// Hashes both fields of the key, the attribute name bytes and then the node index, so equal keys
// always hash equal.
std::size_t SubgraphKeyHash::operator()(const SubgraphKey& k) const noexcept {
  return vantro::base::Hasher().add_bytes(k.attribute).add(k.node.index).finish();
}

std::size_t FunctionKeyHash::operator()(const FunctionKey& k) const noexcept {
  return vantro::base::Hasher().add_bytes(k.domain).add_bytes(k.name).finish();
}

Graph::Graph() = default;
Graph::Graph(const Graph&) = default;
Graph::Graph(Graph&&) noexcept = default;
Graph& Graph::operator=(const Graph&) = default;
Graph& Graph::operator=(Graph&&) noexcept = default;
Graph::~Graph() = default;

ValueId Graph::add_value(DataType dtype, std::vector<Dim> shape) {
  Value v;
  v.dtype = dtype;
  v.shape = std::move(shape);
  return values.insert(std::move(v));
}

// Inserts first so the new id is known, then links it. An input listed twice, as in {a, nullopt,
// a}, adds two consumer entries with positions 0 and 2; absent inputs and ids that are not live
// add nothing. Each output's producer is overwritten, so a second writer replaces the first, and
// the conflict only surfaces later in validate().
NodeId Graph::add_node(Node node) {
  NodeId id = nodes.insert(std::move(node));
  const Node& n = *nodes.find(id);
  for (std::size_t k = 0; k < n.inputs.size(); ++k) {
    if (!n.inputs[k]) continue;
    if (Value* v = values.find(*n.inputs[k])) v->consumers.push_back({id, static_cast<std::uint32_t>(k)});
  }
  for (ValueId out : n.outputs) {
    if (Value* v = values.find(out)) v->producer = id;
  }
  return id;
}

// value(id) throws before the push, so a non-live id leaves the inputs list unchanged; repeated
// calls add the id again.
void Graph::add_input(ValueId id) {
  value(id).is_graph_input = true;
  inputs.push_back(id);
}

void Graph::add_output(ValueId id) {
  value(id).is_graph_output = true;
  outputs.push_back(id);
}

// Replaces any payload already stored for this id.
void Graph::set_initializer(ValueId id, InitializerPayload payload) { initializers.insert_or_assign(id, std::move(payload)); }

// Ids come from a counter, so successive calls give consecutive indices. Reusing a bound name
// rebinds it to the new id, while the old id keeps its own SymbolInfo entry.
SymbolId Graph::new_symbol(std::optional<std::string> name) {
  SymbolId id(next_symbol);
  next_symbol += 1;  // wraps after 2^32 ids
  if (name) symbol_names.insert_or_assign(*name, id);
  symbols.insert_or_assign(id, SymbolInfo{id, std::move(name)});
  return id;
}

// Returns the id already bound to this name, creating one only on first use, so interning "batch"
// twice gives the same id.
SymbolId Graph::intern_symbol(std::string_view name) {
  auto it = symbol_names.find(std::string(name));
  if (it != symbol_names.end()) return it->second;
  return new_symbol(std::string(name));
}

Node& Graph::node(NodeId id) {
  Node* n = nodes.find(id);
  if (!n) throw InvariantViolation("node id not live in graph");
  return *n;
}

const Node& Graph::node(NodeId id) const {
  const Node* n = nodes.find(id);
  if (!n) throw InvariantViolation("node id not live in graph");
  return *n;
}

Value& Graph::value(ValueId id) {
  Value* v = values.find(id);
  if (!v) throw InvariantViolation("value id not live in graph");
  return *v;
}

const Value& Graph::value_ref(ValueId id) const {
  const Value* v = values.find(id);
  if (!v) throw InvariantViolation("value id not live in graph");
  return *v;
}

const InitializerPayload* Graph::initializer(ValueId id) const {
  auto it = initializers.find(id);
  return it == initializers.end() ? nullptr : &it->second;
}

// Collapses consumer entries to distinct node ids in ascending order; a node reading the value at
// positions 0 and 2 appears once.
std::vector<NodeId> Graph::consumers(ValueId id) const {
  const Value& v = value_ref(id);
  std::vector<NodeId> out;
  out.reserve(v.consumers.size());
  for (const auto& c : v.consumers) out.push_back(c.node);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Kahn's algorithm over node slots. Edges come only from present inputs whose value is live and
// whose producer node is live; any other input imposes no order.
std::expected<std::vector<NodeId>, GraphValidationError> Graph::topological_order() const {
  constexpr auto kNotNode = std::numeric_limits<std::uint64_t>::max();
  const std::size_t s = nodes.slot_count();
  // Empty slots keep kNotNode as their indegree, so they never reach zero and are never queued.
  std::vector<std::uint64_t> indegree(s, kNotNode);
  std::vector<std::vector<std::uint32_t>> successors(s);
  auto slots = nodes.slots();
  for (std::size_t i = 0; i < s; ++i)
    if (slots[i]) indegree[i] = 0;
  for (std::size_t i = 0; i < s; ++i) {
    if (!slots[i]) continue;
    for (const auto& in : slots[i]->inputs) {
      if (!in) continue;
      const Value* v = values.find(*in);
      if (!v || !v->producer || !nodes.contains(*v->producer)) continue;
      successors[v->producer->index].push_back(static_cast<std::uint32_t>(i));
      // One edge per input occurrence: a node reading the same producer twice gets indegree 2 and
      // two successor entries, and each entry decrements once.
      indegree[i] += 1;
    }
  }
  // A min-heap makes the order deterministic: among ready nodes, the smallest slot index goes
  // first. If node 0 reads node 2's output, indegrees start as [1, 0, 0], so 1 and 2 come out
  // first and 0 last.
  std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>> ready;
  for (std::size_t i = 0; i < s; ++i)
    if (indegree[i] == 0) ready.push(static_cast<std::uint32_t>(i));
  std::vector<NodeId> order;
  order.reserve(nodes.live());
  while (!ready.empty()) {
    std::uint32_t v = ready.top();
    ready.pop();
    order.push_back(NodeId(v));
    for (std::uint32_t succ : successors[v]) {
      if (--indegree[succ] == 0) ready.push(succ);
    }
  }
  // Nodes on a cycle, including a node reading its own output, never reach zero indegree, so fewer
  // than live() nodes are emitted.
  if (order.size() != nodes.live()) return std::unexpected(GraphValidationError::cycle());
  return order;
}

// Collects every problem instead of stopping at the first. The order is: per-node input and output
// checks, per-value producer and consumer links, graph inputs, graph outputs, the cycle check,
// opset imports, then each subgraph's errors.
std::vector<GraphValidationError> Graph::validate() const {
  using K = GraphValidationError::Kind;
  std::vector<GraphValidationError> errs;
  // Marks value slots already written by some node, so a later writer of the same value can be
  // reported.
  std::vector<bool> produced(values.slot_count(), false);
  auto node_slots = nodes.slots();
  for (std::size_t j = 0; j < node_slots.size(); ++j) {
    if (!node_slots[j]) continue;
    const Node& n = *node_slots[j];
    for (std::size_t k = 0; k < n.inputs.size(); ++k) {
      if (!n.inputs[k]) continue;
      ValueId v = *n.inputs[k];
      const Value* val = values.find(v);
      if (!val) {
        errs.push_back(GraphValidationError::dangling_value(v));
        continue;
      }
      // Each present input at position k of node j must have a matching consumer entry {j, k} on
      // the value.
      Consumer want{NodeId(static_cast<std::uint32_t>(j)), static_cast<std::uint32_t>(k)};
      if (std::find(val->consumers.begin(), val->consumers.end(), want) == val->consumers.end())
        errs.push_back(GraphValidationError::of_value(K::ConsumerLinkMismatch, v));
    }
    for (ValueId v : n.outputs) {
      if (!values.contains(v)) {
        errs.push_back(GraphValidationError::dangling_value(v));
        continue;
      }
      // The first writer sets the flag and each later writer adds one DuplicateOutput, so two
      // nodes writing the same value give exactly one error.
      if (produced[v.index]) errs.push_back(GraphValidationError::of_value(K::DuplicateOutput, v));
      produced[v.index] = true;
    }
  }
  auto value_slots = values.slots();
  for (std::size_t i = 0; i < value_slots.size(); ++i) {
    if (!value_slots[i]) continue;
    const Value& v = *value_slots[i];
    if (v.producer) {
      const Node* p = nodes.find(*v.producer);
      // The producer must be live and must list this value among its outputs.
      if (!p) {
        errs.push_back(GraphValidationError::dangling_node(*v.producer));
      } else if (std::find(p->outputs.begin(), p->outputs.end(), v.id) == p->outputs.end()) {
        errs.push_back(GraphValidationError::of_value(K::ProducerLinkMismatch, v.id));
      }
    }
    std::vector<Consumer> sorted;
    const std::vector<Consumer>* cons = &v.consumers;
    // Consumer entries are checked in sorted order so their errors come out in a stable order; a
    // copy is made only when the stored list is unsorted.
    if (!std::is_sorted(cons->begin(), cons->end())) {
      sorted = v.consumers;
      std::sort(sorted.begin(), sorted.end());
      cons = &sorted;
    }
    for (const auto& c : *cons) {
      const Node* n = nodes.find(c.node);
      if (!n) {
        errs.push_back(GraphValidationError::dangling_node(c.node));
      } else if (c.position >= n->inputs.size() || !n->inputs[c.position] || *n->inputs[c.position] != v.id) {
        errs.push_back(GraphValidationError::of_value(K::ConsumerLinkMismatch, v.id));
      }
    }
  }
  for (ValueId in : inputs) {
    const Value* v = values.find(in);
    if (!v) {
      errs.push_back(GraphValidationError::dangling_value(in));
    } else if (v->producer) {
      errs.push_back(GraphValidationError::of_value(K::InputHasProducer, in));
    }
  }
  for (ValueId out : outputs) {
    const Value* v = values.find(out);
    if (!v) {
      errs.push_back(GraphValidationError::dangling_value(out));
    } else if (!v->is_graph_input && !initializers.contains(out) && !v->producer) {
      errs.push_back(GraphValidationError::of_value(K::MissingProducer, out));
    }
  }
  if (auto order = topological_order(); !order) errs.push_back(order.error());
  for (const auto& [domain, version] : opset_imports) {
    // Only version 0 is reported; any other value, including a negative one, passes.
    if (version == 0) errs.push_back(GraphValidationError::invalid_opset(domain, 0));
  }
  for (const auto& [key, sub] : subgraphs) {
    // Subgraph errors are appended with no marker of which subgraph they came from.
    auto sub_errs = sub.validate();
    errs.insert(errs.end(), std::make_move_iterator(sub_errs.begin()), std::make_move_iterator(sub_errs.end()));
  }
  return errs;
}

}  // namespace orvik::ir
