/*
 * Tests for the shape-inference registry, dimension broadcasting, type merging and the symbol
 * table. Small handlers tag output 0 with a distinctive dtype, so a test can tell which registered
 * handler `infer_node` dispatched to. Every inference call gets its own `SymbolTable`, which
 * records the symbols it issues and the equalities and derivations it finds. The tests then check
 * those records.
 */
#include <gtest/gtest.h>

#include "orvik/shape/broadcast.hpp"
#include "orvik/shape/registry.hpp"
#include "test_util.hpp"

namespace orvik::shape {
namespace {

using namespace testing;

// Tags output 0 as Int8, which marks the since-version 1 handler in the dispatch tests.
Status mark_first(HandlerContext& ctx) {
  ctx.set_output_tensor(0, {{}, DataType::Int8});
  return {};
}
// Tags output 0 as Int16 to mark the since-version 13 handler. Its write to slot 5 must not grow
// the output list; the dispatch test asserts the size stays 2.
Status mark_second(HandlerContext& ctx) {
  ctx.set_output_tensor(0, {{}, DataType::Int16});
  ctx.set_output_tensor(5, {{}, DataType::Int16});  // beyond the node's outputs: dropped
  return {};
}

TEST(RegistryTest, LookupBySinceVersion) {
  ShapeInferenceRegistry r;
  r.register_handler("ai.onnx", "Foo", 1, mark_first);
  r.register_handler("", "Foo", 13, mark_first);
  r.register_handler("", "Foo", 13, mark_second);  // the later registration wins
  // Only 2 entries remain because re-registering ("", Foo, 13) replaces the earlier handler rather
  // than adding one.
  EXPECT_EQ(r.entry_count(), 2u);
  // Version 12 is below 13, so lookup falls back to the since-version 1 entry registered under
  // "ai.onnx". This shows that the empty domain and "ai.onnx" resolve to the same key.
  EXPECT_EQ(r.lookup("", "Foo", 12), &mark_first);
  EXPECT_EQ(r.lookup("ai.onnx", "Foo", 13), &mark_second);
  EXPECT_EQ(r.lookup("", "Foo", 20), &mark_second);
  // Version 0 predates every since-version, so nothing matches.
  EXPECT_EQ(r.lookup("", "Foo", 0), nullptr);
  EXPECT_EQ(r.lookup("com.microsoft", "Foo", 20), nullptr);
  // Op names are matched case-sensitively.
  EXPECT_EQ(r.lookup("", "foo", 20), nullptr);
}

TEST(RegistryTest, DispatchUsesNodeVersionOnlyInRange) {
  ShapeInferenceRegistry r;
  r.register_handler("", "Foo", 1, mark_first);
  r.register_handler("", "Foo", 13, mark_second);
  struct Case {
    std::optional<std::int64_t> node_version;
    std::optional<std::int64_t> import;
    DataType want;
  };
  // Each row is a node opset version, an import and the expected dtype. {0, 12} gives Int8: if
  // node version 0 were used, lookup would return null and output 0 would have no tensor. With no
  // version from either source, dispatch still reaches the since-version 1 handler.
  const Case cases[] = {
      {std::nullopt, 13, DataType::Int16}, {12, 13, DataType::Int8},  {1001, 13, DataType::Int16},
      {0, 12, DataType::Int8},             {std::nullopt, std::nullopt, DataType::Int8},
  };
  for (const Case& c : cases) {
    // The node has two outputs, matching the size assert below.
    ir::Node n = make_node("Foo", 0, 2);
    n.opset_version = c.node_version;
    OpsetImports imports;
    if (c.import) imports[""] = *c.import;
    SymbolTable symbols;
    auto out = infer_node(r, n, imports, {}, false, symbols);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ(out->at(0).tensor->dtype, c.want);
    // Neither handler sets output 1, so it stays empty.
    EXPECT_FALSE(out->at(1).tensor);
  }
}

TEST(RegistryTest, NoHandlerLeavesOutputsUnknown) {
  ShapeInferenceRegistry r;
  SymbolTable symbols;
  // An op with no registered handler is not an error. The result has one empty value per node
  // output, here 3.
  auto out = infer_node(r, make_node("Bar", 1, 3), {}, {InferredValue{}}, false, symbols);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 3u);
  for (const auto& v : *out) EXPECT_FALSE(v.tensor || v.data || v.type_info);
}

TEST(RegistryTest, ExpectRank1Input) {
  SymbolTable symbols;
  OpsetImports imports;
  ir::Node n = make_node("Foo", 2, 1);
  n.inputs[1].reset();
  struct Case {
    bool omitted;
    std::optional<std::string> dims;
    std::optional<std::string> want;
  };
  // A reset (omitted) input passes even with rank-2 dims, and so does a missing value. Only a
  // known non-1 rank fails.
  const Case cases[] = {
      {true, "[2, 3]", std::nullopt},
      {false, std::nullopt, std::nullopt},
      {false, "[3]", std::nullopt},
      {false, "[]", "op `Foo`: input #1 has invalid rank 0 (input must be a 1-D tensor)"},
  };
  for (const Case& c : cases) {
    ir::Node node = make_node("Foo", 2, 1);
    if (c.omitted) node.inputs[1].reset();
    std::vector<InferredValue> in(2);
    if (c.dims) in[1] = tensor(DataType::Int64, *c.dims);
    HandlerContext ctx(node, imports, symbols, false, in);
    auto s = expect_rank1_input(ctx, 1, "Foo");
    // Mapping success to nullopt lets one comparison cover both the passing and the failing cases.
    EXPECT_EQ(s ? std::optional<std::string>() : s.error().message(), c.want);
  }
}

TEST(RegistryTest, BuiltinTableIsComplete) {
  const auto r = ShapeInferenceRegistry::with_builtin_handlers();
  // Pins the number of builtin entries, so adding or removing a builtin handler changes this
  // expectation.
  EXPECT_EQ(r.entry_count(), 266u);
  // Acos is first available at version 7, so version 6 finds nothing.
  EXPECT_EQ(r.lookup("", "Acos", 6), nullptr);
  EXPECT_NE(r.lookup("", "Acos", 7), nullptr);
  // Gelu is not registered at version 19 in the default domain but is registered in com.microsoft.
  EXPECT_EQ(r.lookup("", "Gelu", 19), nullptr);
  EXPECT_NE(r.lookup("com.microsoft", "Gelu", 1), nullptr);
  EXPECT_NE(r.lookup("pkg.mavo", "CompressedSparseAttention", 1), nullptr);
}

TEST(BroadcastTest, Dims) {
  const DimExpr inferred = DimExpr::symbol(2147483650u);
  struct Case {
    const char* name;
    DimExpr a, b;
    std::string want;
  };
  // A constant beats a symbol, and 1 yields to the other side, even an overflowed one. Equal
  // composites are kept in normalized form. Differing model symbols or differing composites give a
  // fresh symbol, printed "?".
  const std::vector<Case> cases = {
      {"symbol vs constant", sym('N'), DimExpr::constant(5), "5"},
      {"constant vs symbol", DimExpr::constant(5), sym('N'), "5"},
      {"symbol vs one", sym('N'), DimExpr::constant(1), "N"},
      {"one vs overflow", DimExpr::constant(1), DimExpr::overflowed(), "overflow"},
      {"equal composite", dims("N+1")[0], dims("N+1")[0], "1+N"},
      {"two model symbols", sym('N'), sym('M'), "?"},
      {"inference vs model symbol", inferred, DimExpr::symbol(3), "S"},
      {"composites", dims("N+1")[0], dims("2*N")[0], "?"},
  };
  for (const Case& c : cases) {
    SymbolTable symbols;
    auto d = broadcast_dim(symbols, false, "Add", c.a, c.b);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(show(*d), c.want) << c.name;
  }
  SymbolTable symbols;
  // Two model symbols add no equality. Instead the fresh result symbol z is recorded as derived
  // from both, as (z, 0) and (z, 1).
  auto z = broadcast_dim(symbols, false, "Add", sym('N'), sym('M'));
  EXPECT_TRUE(symbols.equalities().empty());
  EXPECT_EQ(symbols.derivations(), (std::vector<std::pair<SymbolIdValue, SymbolIdValue>>{{z->as_symbol().value(), 0},
                                                                                          {z->as_symbol().value(), 1}}));
  SymbolTable eq;
  // The inferred symbol against model symbol 3 returns the model symbol and records the pair
  // (inferred, 3).
  EXPECT_EQ(show(*broadcast_dim(eq, false, "Add", inferred, DimExpr::symbol(3))), "S");
  EXPECT_EQ(eq.equalities(), (std::vector<std::pair<SymbolIdValue, SymbolIdValue>>{{2147483650u, 3}}));
  const DimExpr other = DimExpr::symbol(2147483649u);
  // With two inferred symbols, the second argument is returned and the pair is appended to the
  // equalities.
  EXPECT_EQ(*broadcast_dim(eq, false, "Add", inferred, other), other);
  EXPECT_EQ(eq.equalities().back(), (std::pair<SymbolIdValue, SymbolIdValue>{2147483650u, 2147483649u}));
}

TEST(BroadcastTest, Shapes) {
  SymbolTable symbols;
  // Shapes align from the right: N against the implicit dim gives N, 1 against 4 gives 4, and 3
  // carries over, giving [3, 4, N].
  EXPECT_EQ(show(*broadcast_shapes(symbols, false, "Add", dims("[3, 1, N]"), dims("[4, 1]"))), "[3, 4, N]");
  EXPECT_EQ(show(*broadcast_shapes(symbols, false, "Add", {}, dims("[2, 3]"))), "[2, 3]");
  EXPECT_EQ(show(*broadcast_shapes(symbols, false, "Add", {}, {})), "[]");
  // Non-strict mode turns the conflicting 2 and 3 into an unknown dim. Strict mode below reports
  // an error instead.
  EXPECT_EQ(show(*broadcast_shapes(symbols, false, "Add", dims("[2]"), dims("[3]"))), "[?]");
  auto strict = broadcast_shapes(symbols, true, "Mul", dims("[2]"), dims("[3]"));
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), "op `Mul`: incompatible broadcast dims 2 and 3");
}

TEST(MergeTest, Types) {
  auto t = [](DataType d, std::string_view s) { return TypeInfo::tensor(TensorType{d, dims(s)}); };
  SymbolTable symbols;
  auto seq = merge_type_info(symbols, "If", TypeInfo::sequence(t(DataType::Float32, "[2, 3]")),
                             TypeInfo::sequence(t(DataType::Float32, "[2, 4]")));
  ASSERT_TRUE(seq);
  // Sequence elements merge dim by dim, so the differing 3 and 4 become unknown.
  EXPECT_EQ(show(*seq->as_sequence()->element->as_tensor()->shape), "[2, ?]");

  auto kinds = merge_type_info(symbols, "If", TypeInfo::sequence(t(DataType::Float32, "[2]")), t(DataType::Float32, "[2]"));
  // A sequence against a plain tensor is an error, not a widening.
  ASSERT_FALSE(kinds);
  EXPECT_EQ(kinds.error().message(),
            "op `If`: container types disagree: Sequence(Tensor(TensorType { dtype: Float32, shape: Some([DimExpr { "
            "terms: {[]: 2}, overflow: false }]) })) vs Tensor(TensorType { dtype: Float32, shape: Some([DimExpr { "
            "terms: {[]: 2}, overflow: false }]) })");
  auto keys = merge_type_info(symbols, "If", TypeInfo::map(DataType::Int64, t(DataType::Float32, "[]")),
                              TypeInfo::map(DataType::String, t(DataType::Float32, "[]")));
  ASSERT_FALSE(keys);
  // Maps whose key dtypes differ also fail to merge.
  EXPECT_NE(keys.error().message().find("container types disagree: Map(Int64, "), std::string::npos);

  auto dtypes = merge_tensor_types(symbols, "SequenceConstruct", TensorType{DataType::Float32, dims("[2, 3]")},
                                   TensorType{DataType::Float16, dims("[2, 3]")});
  ASSERT_FALSE(dtypes);
  EXPECT_EQ(dtypes.error().message(),
            "op `SequenceConstruct`: sequence elements must share a dtype, found Float32 and Float16");
  auto ranks = merge_tensor_types(symbols, "X", TensorType{DataType::Float32, dims("[2, 3]")},
                                  TensorType{DataType::Float32, dims("[2, 3, 1]")});
  ASSERT_TRUE(ranks);
  // Differing ranks are not an error; the merged type keeps the dtype but drops the shape.
  EXPECT_FALSE(ranks->shape);
}

TEST(SymbolTableTest, IssuingAndLowering) {
  // The table starts issuing at the given id. Past the largest id it keeps returning that same id,
  // as the third call shows.
  SymbolTable table(4294967294u);
  EXPECT_EQ(table.fresh_dim().as_symbol(), 4294967294u);
  EXPECT_EQ(table.fresh_dim().as_symbol(), 4294967295u);
  EXPECT_EQ(table.fresh_dim().as_symbol(), 4294967295u);

  SymbolTable t;
  const DimExpr two_n = dims("2*N")[0];
  const ir::Dim a = t.lower_dim(two_n);
  const ir::Dim b = t.lower_dim(two_n);
  ASSERT_TRUE(a.is_symbolic());
  EXPECT_EQ(a, b);
  // Lowering the same composite twice reuses one symbol.
  EXPECT_EQ(t.symbols().size(), 1u);
  EXPECT_EQ(t.lower_dim(DimExpr::constant(7)), ir::Dim::known(7));
  EXPECT_EQ(t.lower_dim(sym('M')), ir::Dim::symbolic(SymbolId(1)));
  const ir::Dim neg = t.lower_dim(DimExpr::constant(-1));
  const ir::Dim over = t.lower_dim(DimExpr::overflowed());
  // Negative constants and overflowed dims become opaque symbols, listed in the order they were
  // lowered.
  EXPECT_EQ(t.opaque(), (std::vector<SymbolIdValue>{neg.symbol().index, over.symbol().index}));
  EXPECT_EQ(t.derivations().front(), (std::pair<SymbolIdValue, SymbolIdValue>{a.symbol().index, 0}));
}

}  // namespace
}  // namespace orvik::shape
