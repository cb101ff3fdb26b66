/*
 * Tests of whole-graph inference through infer_shapes. Each test builds a graph by name with
 * GraphBuilder, runs it at default-domain opset 21 unless told otherwise, and reads results back
 * through shape_of text or the lists in SubgraphResult. The cases cover shape values flowing into
 * Reshape, unknown operators, reconciling declared and inferred outputs in lenient and strict
 * mode, and symbols written back to the graph. They also cover initializer decoding, cycles, the
 * If, Loop, Scan and SequenceMap subgraphs, and the limits on nesting depth and tracked element
 * counts.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "orvik/shape/infer.hpp"
#include "test_util.hpp"

namespace orvik::shape {
namespace {

using namespace testing;
using DT = DataType;

// Built once and shared by every test in this file.
const ShapeInferenceRegistry& registry() {
  static const ShapeInferenceRegistry r = ShapeInferenceRegistry::with_builtin_handlers();
  return r;
}

std::expected<SubgraphResult, InferenceError> infer(GraphBuilder& b, bool strict = false, std::int64_t opset = 21) {
  // Overwrites any default-domain import already on the graph before inference runs.
  b.graph.opset_imports[""] = opset;
  return infer_shapes(registry(), b.graph, b.graph.opset_imports, strict);
}

// Trace: Shape(x) is [B, S, 768] and Slice 0..2 gives [B, S]. Concat with [12, -1] gives [B, S,
// 12, -1], and Reshape resolves the -1 as 768 / 12 = 64. Transpose with perm 0, 2, 1, 3 then swaps
// axes 1 and 2.
TEST(WalkTest, ShapeArithmeticReachesReshape) {
  GraphBuilder b;
  b.input("x", DT::Float32, "[B, S, 768]");
  b.initializer("zero", int64_tensor({1}, {0}));
  b.initializer("two", int64_tensor({1}, {2}));
  b.initializer("heads", int64_tensor({2}, {12, -1}));
  b.node("Shape", {"x"}, {"shape"});
  b.node("Slice", {"shape", "zero", "two"}, {"batch_seq"});
  b.node("Concat", {"batch_seq", "heads"}, {"target"}, {{"axis", std::int64_t{0}}});
  b.node("Reshape", {"x", "target"}, {"y"});
  b.node("Transpose", {"y"}, {"z"}, {{"perm", std::vector<std::int64_t>{0, 2, 1, 3}}});
  b.output("z");
  auto r = infer(b);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(b.shape_of("y"), "Float32 [B, S, 12, 64]");
  EXPECT_EQ(b.shape_of("z"), "Float32 [B, 12, S, 64]");
  EXPECT_EQ(b.shape_of("target"), "Int64 [4]");
  // Every value ends up typed, and the reported count matches the graph's live values.
  EXPECT_TRUE(r->untyped_values.empty());
  EXPECT_EQ(r->value_count, b.graph.values.live());
}

// The unknown custom-domain operator leaves its declared output y as Float16 [N, 2], which Relu
// passes on. Its undeclared output z ends up listed as untyped.
TEST(WalkTest, UnknownOperatorKeepsDeclaredTypes) {
  GraphBuilder b;
  b.input("x", DT::Float32, "[N]");
  b.declared("y", DT::Float16, "[N, 2]");
  b.node("Mystery", {"x"}, {"y", "z"}, {}, "example.com");
  b.node("Relu", {"y"}, {"w"});
  b.output("w");
  auto r = infer(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(b.shape_of("w"), "Float16 [N, 2]");
  const ir::ValueId z = b.get("z").id;
  EXPECT_NE(std::find(r->untyped_values.begin(), r->untyped_values.end(), z), r->untyped_values.end());
}

// Lenient mode keeps a constant over a symbol on either side and lets the inferred side win a real
// conflict. Strict mode turns the same conflicts into errors naming y, which is ValueId(1) because
// x was created first as id 0.
TEST(WalkTest, ReconcilesGraphOutputs) {
  struct Case {
    const char* declared;
    const char* inferred;
    bool strict;
    std::string want;
  };
  const Case cases[] = {
      {"[2, N]", "[2, 3]", false, "Float32 [2, 3]"},
      {"[2, 3]", "[2, M]", false, "Float32 [2, 3]"},
      {"[2, 3]", "[2, 4]", false, "Float32 [2, 4]"},
      {"[2, 3, 1]", "[2, 4]", false, "Float32 [2, 4]"},
      {"[2, 3]", "[2, 4]", true, "value ValueId(1): inferred dim 4 conflicts with declared dim 3 at axis 1"},
      {"[2, 3, 1]", "[2, 4]", true, "value ValueId(1): inferred rank 2 conflicts with declared rank 3"},
  };
  for (const Case& c : cases) {
    GraphBuilder b;
    b.input("x", DT::Float32, c.inferred);
    b.declared("y", DT::Float32, c.declared);
    b.node("Relu", {"x"}, {"y"});
    b.output("y");
    auto r = infer(b, c.strict);
    EXPECT_EQ(r ? b.shape_of("y") : r.error().message(), c.want) << c.declared << " vs " << c.inferred;
  }
}

// The output's placeholder shape is marked unknown, so strict mode has nothing to compare against.
TEST(WalkTest, UndeclaredOutputShapeIsNotAConflict) {
  GraphBuilder b;
  b.input("x", DT::Float32, "[2, N]");
  b.node("Relu", {"x"}, {"y"});
  b.output("y");  // no declared type or shape
  auto r = infer(b, /*strict=*/true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(b.shape_of("y"), "Float32 [2, N]");
}

// Both Tile nodes give the same extent, 2*N, so they share one new symbol. It is recorded as an
// expression over N, as derived from N, and as a graph symbol. LinearAttention's axis 2 instead
// gets a symbol listed as opaque.
TEST(WalkTest, WritesDerivedAndOpaqueSymbols) {
  GraphBuilder b;
  b.input("x", DT::Float32, "[N]");
  b.initializer("reps", int64_tensor({1}, {2}));
  b.node("Tile", {"x", "reps"}, {"a"});
  b.node("Tile", {"x", "reps"}, {"b"});
  b.input("v", DT::Float32, "[1, 5, 1001]");
  b.node("LinearAttention", {"v", "", "v"}, {"la"}, {{"q_num_heads", std::int64_t{16}}, {"kv_num_heads", std::int64_t{8}}},
         "com.microsoft");
  auto r = infer(b);
  ASSERT_TRUE(r);
  const ir::Dim a = b.get("a").shape.at(0);
  ASSERT_TRUE(a.is_symbolic());
  EXPECT_EQ(a, b.get("b").shape.at(0));
  EXPECT_EQ(r->symbol_expressions.at(a.symbol().index), DimExpr::mul(DimExpr::constant(2), DimExpr::symbol(0)));
  const SymbolId n = b.graph.symbol_names.at("N");
  EXPECT_EQ(b.graph.symbol_derivations, (std::vector<std::pair<SymbolId, SymbolId>>{{a.symbol(), n}}));
  const ir::Dim opaque = b.get("la").shape.at(2);
  EXPECT_EQ(b.graph.opaque_symbols, std::vector<SymbolId>{opaque.symbol()});
  EXPECT_TRUE(b.graph.symbols.contains(a.symbol()));
  EXPECT_EQ(b.graph.first_inferred_symbol, SymbolId(kFirstInferenceSymbol));
}

// Int64 and Float32 payloads decode to values. The Float16 payload is not decoded, and the Int32
// one fails because 4 bytes cannot hold 2 elements. The 2000-element payload yields no shape data.
TEST(WalkTest, InitializerShapeData) {
  struct Case {
    ir::InitializerPayload payload;
    std::optional<std::string> want;
  };
  ir::TensorData f16;
  f16.dtype = DT::Float16;
  f16.dims = {2};
  f16.bytes = {0, 0, 0, 0};
  ir::TensorData short_i32;
  short_i32.dtype = DT::Int32;
  short_i32.dims = {2};
  short_i32.bytes = {1, 0, 0, 0};
  std::vector<std::int64_t> many(2000, 1);
  const Case cases[] = {
      {int64_tensor({}, {7}), "scalar [7]"},
      {float_tensor({2}, {1.5f, 2.0f}), "floats 1.5 2"},
      {f16, std::nullopt},
      {short_i32, std::nullopt},
      {int64_tensor({2000}, many), std::nullopt},
  };
  for (const Case& c : cases) {
    auto d = shape_data_from_payload(c.payload);
    std::optional<std::string> got;
    if (d && d->floats)
      got = fmt::format("floats {}", fmt::join(*d->floats, " "));
    else if (d)
      got = (d->shape.empty() ? "scalar " : "") + show(d->values);
    EXPECT_EQ(got, c.want);
  }
}

// Add reads b, which Relu derives from Add's own output a, so no node order exists. The error
// comes back while a is still unwritten.
TEST(WalkTest, CycleFailsBeforeWriting) {
  GraphBuilder b;
  b.input("x", DT::Float32, "[2]");
  b.node("Add", {"x", "b"}, {"a"});
  b.node("Relu", {"a"}, {"b"});
  auto r = infer(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), InferenceError::Kind::GraphCycle);
  EXPECT_TRUE(b.graph.unknown_shape.contains(b.get("a").id));
  EXPECT_TRUE(b.get("a").shape.empty());
}

// A branch that outputs Identity(source) where `source` is a value of the enclosing graph.
ir::Graph identity_branch(const std::string& source) {
  GraphBuilder b;
  b.node("Identity", {source}, {"out"});
  b.output("out");
  return std::move(b.graph);
}

// Equal shapes pass through and constants 3 and 4 merge into a fresh symbol. Differing element
// types fail. Differing ranks keep the dtype but leave y out of typed_values.
TEST(WalkTest, IfMergesBranches) {
  struct Case {
    const char* then_src;
    const char* else_src;
    std::string want;
  };
  const Case cases[] = {
      {"x", "x", "Float32 [2, N]"},
      {"c3", "c4", "Float32 [2, ?]"},
      {"x", "i", "op `If`: branch output element types differ: Float32 != Int64"},
      {"x", "r3", "Float32 (rank unknown)"},
  };
  for (const Case& c : cases) {
    GraphBuilder b;
    b.input("cond", DT::Bool, "[]");
    b.input("x", DT::Float32, "[2, N]");
    b.input("c3", DT::Float32, "[2, 3]");
    b.input("c4", DT::Float32, "[2, 4]");
    b.input("i", DT::Int64, "[2, N]");
    b.input("r3", DT::Float32, "[2, N, 1]");
    const ir::NodeId n = b.node("If", {"cond"}, {"y"});
    b.graph.subgraphs.emplace(ir::SubgraphKey{n, "then_branch"}, identity_branch(c.then_src));
    b.graph.subgraphs.emplace(ir::SubgraphKey{n, "else_branch"}, identity_branch(c.else_src));
    b.output("y");
    auto r = infer(b);
    std::string got = r ? b.shape_of("y") : r.error().message();
    const ir::ValueId y = b.get("y").id;
    // A value missing from typed_values has no usable shape, so only its dtype is compared.
    if (r && std::find(r->typed_values.begin(), r->typed_values.end(), y) == r->typed_values.end())
      got = fmt::format("{} (rank unknown)", b.get("y").dtype);
    EXPECT_EQ(got, c.want) << c.then_src << "/" << c.else_src;
  }
}

// The body carries cond and x and emits the scan outputs y [3] and z [2]. The Loop node gets
// x_final from the carried value, ys and zs with a leading iteration axis, and a fourth output
// that no body output feeds.
TEST(WalkTest, LoopAddsIterationAxis) {
  GraphBuilder body;
  body.value("iter");
  body.graph.add_input(body.value("iter"));
  body.graph.add_input(body.value("cond_in"));
  body.graph.add_input(body.value("x_in"));
  body.node("Identity", {"cond_in"}, {"cond_out"});
  body.node("Identity", {"x_in"}, {"x_out"});
  body.node("Constant", {}, {"y"}, {{"value", float_tensor({3}, {1, 2, 3})}});
  body.node("Constant", {}, {"z"}, {{"value", float_tensor({2}, {1, 2})}});
  for (const char* o : {"cond_out", "x_out", "y", "z"}) body.output(o);

  GraphBuilder b;
  b.input("trips", DT::Int64, "[]");
  b.input("cond", DT::Bool, "[]");
  b.input("x", DT::Float32, "[4]");
  const ir::NodeId n = b.node("Loop", {"trips", "cond", "x"}, {"x_final", "ys", "zs", "extra"});
  b.graph.subgraphs.emplace(ir::SubgraphKey{n, "body"}, std::move(body.graph));
  auto r = infer(b);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(b.shape_of("x_final"), "Float32 [4]");
  EXPECT_EQ(b.shape_of("ys"), "Float32 [?, 3]");
  // Both scan outputs share one fresh symbol for the iteration count.
  EXPECT_EQ(b.get("ys").shape[0], b.get("zs").shape[0]);  // one iteration count for all scan outputs
  EXPECT_TRUE(b.graph.unknown_dtype.contains(b.get("extra").id));
  // The body's inputs were bound from the node.
  const ir::Graph& bound = b.graph.subgraphs.at(ir::SubgraphKey{n, "body"});
  // Body input 0 is bound to the trip count's Int64 type, and input 2 to x's shape.
  EXPECT_EQ(bound.value_ref(bound.inputs[0]).dtype, DT::Int64);
  EXPECT_EQ(bound.value_ref(bound.inputs[2]).shape, std::vector<ir::Dim>{ir::Dim::known(4)});
}

// With one scan input, s is state and seq is sliced along axis 0, so the body sees [8]. The
// stacked output places the scan length T first by default, or last when scan_output_axes is -1.
TEST(WalkTest, ScanInsertsScanLength) {
  for (const bool last_axis : {false, true}) {
    GraphBuilder body;
    body.graph.add_input(body.value("s_in"));
    body.graph.add_input(body.value("e_in"));
    body.node("Identity", {"s_in"}, {"s_out"});
    body.node("Identity", {"e_in"}, {"e_out"});
    body.output("s_out");
    body.output("e_out");
    GraphBuilder b;
    b.input("s", DT::Float32, "[2]");
    b.input("seq", DT::Float32, "[T, 8]");
    Attrs attrs = {{"num_scan_inputs", std::int64_t{1}}};
    if (last_axis) attrs.emplace_back("scan_output_axes", std::vector<std::int64_t>{-1});
    const ir::NodeId n = b.node("Scan", {"s", "seq"}, {"s_final", "out"}, attrs);
    b.graph.subgraphs.emplace(ir::SubgraphKey{n, "body"}, std::move(body.graph));
    auto r = infer(b);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(b.shape_of("s_final"), "Float32 [2]");
    EXPECT_EQ(b.shape_of("out"), last_axis ? "Float32 [8, T]" : "Float32 [T, 8]");
  }
}

// 70 nested levels plus the outer If make 71 levels, past the 64-level limit. Every branch reads x
// from the outermost graph.
TEST(WalkTest, SubgraphNestingIsLimited) {
  // 70 nested If nodes, each then-branch holding the next.
  ir::Graph inner = identity_branch("x");
  for (int depth = 0; depth < 70; ++depth) {
    GraphBuilder g;
    const ir::NodeId n = g.node("If", {"cond"}, {"out"});
    g.graph.subgraphs.emplace(ir::SubgraphKey{n, "then_branch"}, std::move(inner));
    g.graph.subgraphs.emplace(ir::SubgraphKey{n, "else_branch"}, identity_branch("x"));
    g.output("out");
    inner = std::move(g.graph);
  }
  GraphBuilder b;
  b.input("cond", DT::Bool, "[]");
  b.input("x", DT::Float32, "[2]");
  const ir::NodeId n = b.node("If", {"cond"}, {"y"});
  b.graph.subgraphs.emplace(ir::SubgraphKey{n, "then_branch"}, std::move(inner));
  b.graph.subgraphs.emplace(ir::SubgraphKey{n, "else_branch"}, identity_branch("x"));
  auto r = infer(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "op `If`: subgraphs are nested more than 64 levels deep");
}


// The Constant's 1024 or 1025 ones multiply to 1, which matches x's single element. Only the
// 1024-element target is tracked, so Reshape's output is typed only then, and inference succeeds
// either way.
TEST(WalkTest, TracksAtMost1024Elements) {
  for (const std::size_t n : {std::size_t{1024}, std::size_t{1025}}) {
    GraphBuilder b;
    b.input("x", DT::Float32, "[1]");
    b.node("Constant", {}, {"target"}, {{"value_ints", std::vector<std::int64_t>(n, 1)}});
    b.node("Reshape", {"x", "target"}, {"y"});
    auto r = infer(b);
    ASSERT_TRUE(r);
    const bool typed = std::find(r->typed_values.begin(), r->typed_values.end(), b.get("y").id) != r->typed_values.end();
    EXPECT_EQ(typed, n == 1024) << n;
  }
}

// The body's element input is bound to the sequence's element type Int64 [3], and the mapped
// output is wrapped back into a sequence of that tensor type.
TEST(WalkTest, SequenceMapWrapsBodyOutputs) {
  GraphBuilder body;
  body.graph.add_input(body.value("e"));
  body.node("Identity", {"e"}, {"e2"});
  body.output("e2");
  GraphBuilder b;
  b.input("a", DT::Int64, "[3]");
  b.input("c", DT::Int64, "[3]");
  b.node("SequenceConstruct", {"a", "c"}, {"seq"});
  const ir::NodeId n = b.node("SequenceMap", {"seq"}, {"mapped"});
  b.graph.subgraphs.emplace(ir::SubgraphKey{n, "body"}, std::move(body.graph));
  auto r = infer(b);
  ASSERT_TRUE(r) << r.error().message();
  const TypeInfo& t = r->type_infos.at(b.get("mapped").id);
  ASSERT_TRUE(t.as_sequence());
  const TensorType* e = t.as_sequence()->element->as_tensor();
  ASSERT_TRUE(e && e->shape);
  EXPECT_EQ(e->dtype, DT::Int64);
  EXPECT_EQ(show(*e->shape), "[3]");
}


// Axis 5 does not exist on the rank-2 seq. Inference still succeeds, but the body input is left
// with an unknown shape.
TEST(WalkTest, ScanAxisOutOfRangeLeavesBodyUnbound) {
  GraphBuilder body;
  body.graph.add_input(body.value("e_in"));
  body.node("Constant", {}, {"c"}, {{"value", float_tensor({8}, std::vector<float>(8, 0.0f))}});
  body.output("c");
  GraphBuilder b;
  b.input("seq", DT::Float32, "[T, 8]");
  const ir::NodeId n = b.node("Scan", {"seq"}, {"out"},
                              {{"num_scan_inputs", std::int64_t{1}}, {"scan_input_axes", std::vector<std::int64_t>{5}}});
  b.graph.subgraphs.emplace(ir::SubgraphKey{n, "body"}, std::move(body.graph));
  auto r = infer(b);
  ASSERT_TRUE(r) << r.error().message();
  const ir::Graph& bound = b.graph.subgraphs.at(ir::SubgraphKey{n, "body"});
  EXPECT_TRUE(bound.unknown_shape.contains(bound.inputs[0]));
  EXPECT_EQ(b.shape_of("out"), "Float32 [?, 8]");  // the scan length is a fresh symbol, not T
}

// The carried value has 2^32 * 2^32 = 2^64 elements, beyond the int64 range. x_final keeps its
// Float32 dtype, but its shape stays unknown and it is left out of typed_values.
TEST(WalkTest, LoopCarriedOutputTooLargeKeepsOnlyItsType) {
  GraphBuilder body;
  body.graph.add_input(body.value("iter"));
  body.graph.add_input(body.value("cond_in"));
  body.graph.add_input(body.value("x_in"));
  body.node("Identity", {"cond_in"}, {"cond_out"});
  body.node("Identity", {"x_in"}, {"x_out"});
  body.output("cond_out");
  body.output("x_out");
  GraphBuilder b;
  b.input("trips", DT::Int64, "[]");
  b.input("cond", DT::Bool, "[]");
  b.input("x", DT::Float32, "[4294967296, 4294967296]");
  const ir::NodeId n = b.node("Loop", {"trips", "cond", "x"}, {"x_final", "unused"});
  b.graph.subgraphs.emplace(ir::SubgraphKey{n, "body"}, std::move(body.graph));
  auto r = infer(b);
  ASSERT_TRUE(r) << r.error().message();
  const ir::ValueId out = b.get("x_final").id;
  EXPECT_EQ(b.get("x_final").dtype, DT::Float32);
  EXPECT_FALSE(b.graph.unknown_dtype.contains(out));
  EXPECT_TRUE(b.graph.unknown_shape.contains(out));
  EXPECT_EQ(std::find(r->typed_values.begin(), r->typed_values.end(), out), r->typed_values.end());
}

}  // namespace
}  // namespace orvik::shape
