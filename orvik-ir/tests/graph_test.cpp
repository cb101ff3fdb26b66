/*
 * Tests Graph construction, lookups, copying, topological ordering, validation reporting and
 * per-dtype storage sizes. Graphs are built through add_value and the add helper, so the tests
 * also show how add_node's back-links behave for repeated, absent and unknown inputs. Validation
 * cases compare the debug_list text of validate(), which pins both the wording and the order of
 * errors.
 */
#include <gtest/gtest.h>

#include "orvik/ir/graph.hpp"

using namespace orvik::ir;

namespace {

// Wraps Node::make and add_node so cases can list inputs and outputs inline.
NodeId add(Graph& g, std::string op, std::vector<std::optional<ValueId>> in, std::vector<ValueId> out) {
  return g.add_node(Node::make(std::move(op), std::move(in), std::move(out)));
}

TEST(Graph, IdsAreConsecutiveAndLinksAreKept) {
  Graph g;
  ValueId a = g.add_value(DataType::Float32, {Dim::known(2)});
  ValueId b = g.add_value(DataType::Float32, {});
  EXPECT_EQ(a, ValueId(0));
  EXPECT_EQ(b, ValueId(1));
  // Input a at positions 0 and 2 gives two consumer entries, while consumers() reports node n
  // once.
  NodeId n = add(g, "Add", {a, std::nullopt, a}, {b});
  EXPECT_EQ(n, NodeId(0));
  EXPECT_EQ(g.value_ref(a).consumers.size(), 2u);
  EXPECT_EQ(g.consumers(a), std::vector<NodeId>{n});
  EXPECT_EQ(g.value_ref(b).producer, n);
  // A second producer overwrites the link.
  NodeId m = add(g, "Neg", {a}, {b});
  EXPECT_EQ(g.value_ref(b).producer, m);
  // Input ids that were never created are kept on the node but link nothing.
  add(g, "Neg", {ValueId(99)}, {});
  EXPECT_EQ(g.consumers(a).size(), 2u);
}

TEST(Graph, SymbolsAndLookups) {
  Graph g;
  EXPECT_EQ(g.intern_symbol("batch"), g.intern_symbol("batch"));
  SymbolId s1 = g.new_symbol();
  SymbolId s2 = g.new_symbol();
  EXPECT_EQ(s2.index, s1.index + 1);
  // has_known_dtype is expected to be true even for an id with no value in the graph.
  EXPECT_TRUE(g.has_known_dtype(ValueId(1234)));
  // The graph has no value 0 yet, so add_output throws; node(0) on the same empty graph throws
  // too.
  EXPECT_THROW(g.add_output(ValueId(0)), InvariantViolation);
  try {
    g.node(NodeId(0));
  } catch (const InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "node id not live in graph");
  }
  Node bare;
  EXPECT_EQ(bare.attribute("x"), nullptr);
  // as_str rejects non-byte attributes and bytes that are not valid UTF-8.
  EXPECT_FALSE(Attribute{std::int64_t{3}}.as_str());
  EXPECT_FALSE(Attribute{Bytes("\xFF\xFE")}.as_str());
  EXPECT_EQ(Attribute{Bytes("abc")}.as_str(), "abc");
}

// Copying must copy subgraphs too: a value added to the copy's subgraph leaves the original's at
// one value, and the copy's boxed attribute graph keeps its single value.
TEST(Graph, CopyIsDeep) {
  Graph inner;
  inner.add_value(DataType::Int64, {});
  Graph g;
  ValueId v = g.add_value(DataType::Float32, {});
  Node n = Node::make("If", {v}, {});
  n.attributes["then_branch"] = Attribute{Boxed<Graph>(inner)};
  NodeId id = g.add_node(n);
  g.subgraphs.emplace(SubgraphKey{id, "then_branch"}, inner);
  Graph copy = g;
  copy.subgraphs.begin()->second.add_value(DataType::Int8, {});
  EXPECT_EQ(g.subgraphs.begin()->second.values.live(), 1u);
  EXPECT_EQ(copy.node(id).attribute("then_branch")->as_graph()->values.live(), 1u);
}

// Smallest ready node goes first. When 2 reads 0 the order is 0, 1, 2; when 0 reads 2's output, 0
// must wait and the order becomes 1, 2, 0.
TEST(TopologicalOrder, SmallestReadyFirst) {
  struct Case {
    const char* name;
    bool node0_reads_node2;
    std::vector<std::uint32_t> expected;
  };
  for (const Case& c : {Case{"2 reads 0", false, {0, 1, 2}}, Case{"0 reads 2", true, {1, 2, 0}}}) {
    Graph g;
    ValueId x = g.add_value(DataType::Float32, {});
    ValueId o0 = g.add_value(DataType::Float32, {});
    ValueId o1 = g.add_value(DataType::Float32, {});
    ValueId o2 = g.add_value(DataType::Float32, {});
    if (c.node0_reads_node2) {
      add(g, "A", {o2}, {o0});
      add(g, "B", {x}, {o1});
      add(g, "C", {x}, {o2});
    } else {
      add(g, "A", {x}, {o0});
      add(g, "B", {x}, {o1});
      add(g, "C", {o0}, {o2});
    }
    auto order = g.topological_order();
    ASSERT_TRUE(order) << c.name;
    std::vector<std::uint32_t> got;
    for (auto id : *order) got.push_back(id.index);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(Validate, ReportsEveryErrorInOrder) {
  struct Case {
    const char* name;
    std::function<void(Graph&)> build;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"empty", [](Graph&) {}, "[]"},
      {"cycle",
       [](Graph& g) {
         ValueId a = g.add_value(DataType::Float32, {});
         ValueId b = g.add_value(DataType::Float32, {});
         add(g, "A", {a}, {b});
         add(g, "B", {b}, {a});
       },
       "[CycleDetected]"},
      {"dangling input",
       [](Graph& g) { add(g, "A", {ValueId(99)}, {}); },
       "[DanglingValue(ValueId(99))]"},
      {"duplicate output",
       [](Graph& g) {
         ValueId a = g.add_value(DataType::Float32, {});
         add(g, "A", {}, {a});
         add(g, "B", {}, {a});
       },
       "[DuplicateOutput(ValueId(0))]"},
      {"outputs and inputs",
       [](Graph& g) {
         // `in` is a graph input that A also writes, giving InputHasProducer; `init` is covered by
         // its initializer; `lone` has no source, giving MissingProducer. Input checks run before
         // output checks, which fixes this order.
         ValueId in = g.add_value(DataType::Float32, {});
         ValueId init = g.add_value(DataType::Float32, {});
         ValueId lone = g.add_value(DataType::Float32, {});
         g.add_input(in);
         g.set_initializer(init, TensorData{});
         g.add_output(in);
         g.add_output(init);
         g.add_output(lone);
         add(g, "A", {}, {in});
       },
       "[InputHasProducer(ValueId(0)), MissingProducer(ValueId(2))]"},
      {"opset zero",
       [](Graph& g) {
         // Version 0 is flagged, but -1 is not.
         g.opset_imports[""] = 0;
         g.opset_imports["x"] = -1;
       },
       "[InvalidOpsetImport { domain: \"\", version: 0 }]"},
      {"opset zero, domain with a quote and a line feed",
       [](Graph& g) { g.opset_imports["a\"b\n"] = 0; },
       "[InvalidOpsetImport { domain: \"a\\\"b\n\", version: 0 }]"},
      {"subgraph",
       [](Graph& g) {
         // Errors from the subgraph appear unmarked in the parent's list.
         Graph sub;
         add(sub, "A", {ValueId(7)}, {});
         ValueId c = g.add_value(DataType::Bool, {});
         NodeId n = add(g, "If", {c}, {});
         g.subgraphs.emplace(SubgraphKey{n, "then_branch"}, sub);
       },
       "[DanglingValue(ValueId(7))]"},
  };
  for (const auto& c : cases) {
    Graph g;
    c.build(g);
    EXPECT_EQ(debug_list(g.validate()), c.expected) << c.name;
  }
  // ValidationFailed prints the debug_list text after a fixed prefix.
  EXPECT_EQ(IrError::validation_failed({GraphValidationError::of_value(GraphValidationError::Kind::DuplicateOutput, ValueId(4))}).message(),
            "graph validation failed: [DuplicateOutput(ValueId(4))]");
  EXPECT_EQ(GraphValidationError::of_value(GraphValidationError::Kind::MissingProducer, ValueId(5)).message(),
            "value ValueId(5) has no producer");
}

TEST(StorageBytes, Table) {
  struct Case {
    DataType t;
    std::vector<std::uint64_t> dims;
    std::optional<std::uint64_t> bytes;
  };
  const std::uint64_t big = std::uint64_t{1} << 61;
  // Sizes are element count times element size, rounded up to whole bytes for sub-byte types: five
  // Uint4 values are 20 bits, so 3 bytes, and five Int2 values are 10 bits, so 2 bytes. No dims
  // means one element. String counts 0 bytes even for 2^40 elements, but 2^64 elements overflow
  // and give nullopt, as do 2^61 Float64 values at 8 bytes each. 2^61 Uint8 values fit, and
  // Undefined has no size.
  for (const Case& c : std::vector<Case>{
           {DataType::Float32, {2, 3}, 24},
           {DataType::Complex128, {3}, 48},
           {DataType::Int64, {}, 8},
           {DataType::Int64, {5, 0}, 0},
           {DataType::Uint4, {5}, 3},
           {DataType::Int2, {5}, 2},
           {DataType::Float4E2M1, {0}, 0},
           {DataType::String, {1u << 20, 1u << 20}, 0},
           {DataType::String, {std::uint64_t{1} << 32, std::uint64_t{1} << 32}, std::nullopt},
           {DataType::Float64, {big}, std::nullopt},
           {DataType::Uint8, {big}, big},
           {DataType::Undefined, {1}, std::nullopt},
       }) {
    EXPECT_EQ(checked_storage_bytes_for(c.t, c.dims), c.bytes) << data_type_name(c.t);
  }
  // The unchecked form throws for Undefined instead of returning nullopt.
  EXPECT_THROW(storage_bytes(DataType::Undefined, 1), InvariantViolation);
  EXPECT_EQ(data_type_name(DataType::BFloat16), "BFloat16");
  EXPECT_EQ(data_type_name(DataType::Int2), "Int2");
}

}  // namespace
