// Operator handlers, one table per family: node, inputs, expected output tensor (or error text).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>

#include "test_util.hpp"

namespace orvik::shape {
namespace {

using namespace testing;
using DT = DataType;

// One table row: the node, its inferred inputs by position, the expected results, the graph opset
// (21 unless set), and the strict flag passed to run_node.
struct Case {
  std::string name;
  ir::Node node;
  std::vector<InferredValue> inputs;
  std::vector<std::string> want;  // per output: "Float32 [N, 3]", "unknown", or the error message
  std::int64_t opset = 21;
  bool strict = false;
};

// Runs each row through run_node. A failing run must have exactly one want entry, equal to the
// error message. A successful run compares want[i] with r.out(i) only for the listed outputs, so
// extra node outputs go unchecked; the "dropout one output" row checks only output 0.
void run_table(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    NodeRun r = run_node(c.node, c.inputs, c.opset, c.strict);
    if (!r.outputs) {
      // The ASSERT aborts the rest of the table when a failing run has more than one expected
      // entry, since such a row is malformed.
      ASSERT_EQ(c.want.size(), 1u) << c.name << ": " << r.outputs.error().message();
      EXPECT_EQ(r.outputs.error().message(), c.want[0]) << c.name;
      continue;
    }
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(r.out(i), c.want[i]) << c.name << " output " << i;
  }
}

// Builds a node with the given input and output counts. The domain defaults to empty, which is the
// same registry entry as "ai.onnx".
ir::Node node(std::string op, std::size_t in, const Attrs& attrs = {}, std::size_t out = 1, std::string domain = "") {
  return make_node(std::move(op), in, out, attrs, std::move(domain));
}
// Places the node in the contrib domain string shown, which the Gelu, Attention and other contrib
// rows rely on.
ir::Node ms(std::string op, std::size_t in, const Attrs& attrs = {}, std::size_t out = 1) {
  return node(std::move(op), in, attrs, out, "com.microsoft");
}
InferredValue f32(std::string_view d) { return tensor(DT::Float32, d); }
InferredValue i64(std::string_view d) { return tensor(DT::Int64, d); }
// A default InferredValue: nothing is known about that input.
InferredValue none() { return {}; }
using V = std::vector<std::int64_t>;

// Elementwise shapes broadcast right-aligned. For [N, 1, 4] with [3, 1], 4 pairs with 1, 1 with 3,
// and N with nothing, giving [N, 3, 4]. The result takes input 0's dtype even when input 1
// differs, and comparisons yield Bool.
TEST(ElementwiseTest, Shapes) {
  // A 2-versus-3 broadcast clash is an error only in strict mode. Sum ignores an unknown middle
  // input and still broadcasts the others, while Where needs its x input. The opset rows show
  // version gating: Acos at opset 6 and default-domain Gelu at opset 19 return unknown, while
  // contrib Gelu works at version 1.
  run_table({
      {"relu unknown", node("Relu", 1), {none()}, {"unknown"}},
      {"add broadcast", node("Add", 2), {f32("[N, 1, 4]"), f32("[3, 1]")}, {"Float32 [N, 3, 4]"}},
      {"add keeps input 0 dtype", node("Add", 2), {i64("[2]"), f32("[2]")}, {"Int64 [2]"}},
      {"add strict conflict", node("Add", 2), {f32("[2]"), f32("[3]")}, {"op `Add`: incompatible broadcast dims 2 and 3"}, 21, true},
      {"equal bool", node("Equal", 2), {f32("[N]"), f32("[1]")}, {"Bool [N]"}},
      {"not", node("Not", 1), {tensor(DT::Bool, "[N]")}, {"Bool [N]"}},
      {"sum skips unknown", node("Sum", 3), {f32("[2, 3]"), none(), tensor(DT::Float16, "[3]")}, {"Float32 [2, 3]"}},
      {"where needs x", node("Where", 3), {tensor(DT::Bool, "[2]"), none(), f32("[2]")}, {"unknown"}},
      {"where", node("Where", 3), {tensor(DT::Bool, "[N, 1]"), i64("[4]"), i64("[1]")}, {"Int64 [N, 4]"}},
      {"acos below opset", node("Acos", 1), {f32("[2]")}, {"unknown"}, 6},
      {"gelu ai.onnx needs 20", node("Gelu", 1), {f32("[2]")}, {"unknown"}, 19},
      {"gelu contrib", ms("Gelu", 1), {f32("[2]")}, {"Float32 [2]"}, 1},
  });
}

// Checks values carried through the data channel. Rows whose inputs are built with a trailing true
// expect scalar data back.
TEST(ElementwiseTest, ShapeData) {
  struct DataCase {
    std::string op;
    std::vector<InferredValue> inputs;
    std::optional<std::string> want;  // values, "scalar:" prefix for scalars
  };
  const std::vector<DataCase> cases = {
      {"Add", {data_only(ints({2, 3})), with_data({}, ints({4}), true)}, "[6, 7]"},
      {"Add", {with_data({}, ints({5}), true), with_data({}, ints({6}), true)}, "scalar:[11]"},
      {"Sub", {data_only(ints({1, 2})), data_only(ints({1, 2, 3}))}, std::nullopt},
      {"Div", {data_only(ints({6})), data_only(ints({4}))}, std::nullopt},
      {"Div", {data_only(dims("[4*N]")), data_only(ints({4}))}, "[N]"},
      {"Mul", {data_only(dims("[N]")), data_only(ints({2}))}, "[2*N]"},
      {"Min", {data_only(dims("[N]")), data_only(ints({4}))}, std::nullopt},
      {"Min", {data_only(ints({3})), data_only(ints({4}))}, "[3]"},
      {"Pow", {data_only(ints({3})), data_only(ints({4}))}, std::nullopt},
      {"Sum", {data_only(ints({3})), data_only(ints({4}))}, std::nullopt},
      {"Max", {data_only(ints({3})), data_only(ints({4})), data_only(ints({5}))}, std::nullopt},
  };
  // [2, 3] + scalar 4 gives [6, 7], and two scalars give scalar 11. Lengths 2 and 3 give nothing.
  // 6 / 4 is inexact and gives nothing, but 4*N / 4 gives N and N * 2 gives 2*N. Min folds only
  // constants. Pow, Sum and a three-input Max give no data.
  for (const DataCase& c : cases) {
    NodeRun r = run_node(node(c.op, c.inputs.size()), c.inputs);
    ASSERT_TRUE(r.outputs) << c.op;
    const auto& d = r.outputs->at(0).data;
    std::optional<std::string> got;
    // An empty data shape marks a scalar, printed with the "scalar:" prefix.
    if (d) got = (d->shape.empty() ? "scalar:" : "") + show(d->values);
    EXPECT_EQ(got, c.want) << c.op;
  }
  // Float data blocks integer arithmetic even when the other operand is an integer constant.
  InferredValue floats = data_only(ints({}));
  floats.data->floats = std::vector<double>{1.5};
  floats.data->shape = {1};
  EXPECT_FALSE(run_node(node("Add", 2), {floats, data_only(ints({1}))}).outputs->at(0).data);
}

// Shape gives an Int64 vector as long as the selected range of axes: start -2 on rank 4 keeps 2
// entries, and start 3 with end 1 keeps none. Size of [2^62, 2] would be 2^63, beyond the int64
// limit, and a negative extent fails with the same message.
TEST(DataOpsTest, Shapes) {
  // A one-element Float32 tensor holding 0.5, used both as a Constant value and as a
  // ConstantOfShape fill.
  const auto f32_value = float_tensor({1}, {0.5f});
  // Cast and CastLike change only the dtype; CastLike takes input 1's dtype. QuantizeLinear
  // outputs Uint8 by default, otherwise the zero point's dtype. With block_size 32 over 64 columns
  // the scale needs 64 / 32 = 2 columns, and at opset 19 a rank-2 scale is rejected. Per-axis
  // dequantize checks the scale length against axis 1 by default; with axis 0 and a symbolic
  // extent it takes the scale's Float16. A -1 in RandomNormal's shape becomes ?. The EyeLike row
  // passes 4294967297, which is 2^32 + 1, with an Int64 input and expects Float32.
  run_table({
      {"shape", node("Shape", 1), {f32("[N, 3, 224, 224]")}, {"Int64 [4]"}},
      {"shape start", node("Shape", 1, {{"start", std::int64_t{-2}}}), {f32("[N, 3, 224, 224]")}, {"Int64 [2]"}},
      {"shape empty", node("Shape", 1, {{"start", std::int64_t{3}}, {"end", std::int64_t{1}}}), {f32("[N, 3, 224, 224]")}, {"Int64 [0]"}},
      {"size too big", node("Size", 1), {f32("[4611686018427387904, 2]")}, {"op `Size`: input element count exceeds isize::MAX"}},
      {"size negative", node("Size", 1), {f32("[-1, 2]")}, {"op `Size`: input element count exceeds isize::MAX"}},
      {"constant ints", node("Constant", 0, {{"value_ints", V{2, 3}}}), {}, {"Int64 [2]"}},
      {"constant float", node("Constant", 0, {{"value_float", 1.0f}}), {}, {"Float32 []"}},
      {"constant tensor", node("Constant", 0, {{"value", f32_value}}), {}, {"Float32 [1]"}},
      {"cast", node("Cast", 1, {{"to", std::int64_t{7}}}), {f32("[N, 4]")}, {"Int64 [N, 4]"}},
      {"cast to 0", node("Cast", 1, {{"to", std::int64_t{0}}}), {f32("[1]")}, {"op `Cast`: unknown target dtype 0"}},
      {"cast float to", node("Cast", 1, {{"to", 1.0f}}), {f32("[1]")}, {"op `Cast`: attribute `to` is missing or has the wrong type"}},
      {"castlike", node("CastLike", 2), {f32("[N]"), tensor(DT::Float16, "[]")}, {"Float16 [N]"}},
      {"cos negative", node("ConstantOfShape", 1), {with_data(i64("[1]"), ints({-1}))}, {"op `ConstantOfShape`: shape extent -1 is outside 0..=isize::MAX"}},
      {"cos rank", node("ConstantOfShape", 1), {i64("[1, 2]")}, {"op `ConstantOfShape`: input #0 has invalid rank 2 (shape input must be a 1-D tensor)"}},
      {"cos float", node("ConstantOfShape", 1, {{"value", f32_value}}), {data_only(ints({2, 3}))}, {"Float32 [2, 3]"}},
      {"quantize default", node("QuantizeLinear", 2), {f32("[N, 8]"), f32("[]")}, {"Uint8 [N, 8]"}},
      {"quantize zero point", node("QuantizeLinear", 3), {f32("[N, 8]"), f32("[]"), tensor(DT::Int8, "[]")}, {"Int8 [N, 8]"}},
      {"quantize mismatch", node("QuantizeLinear", 3, {{"output_dtype", std::int64_t{2}}}), {f32("[8]"), f32("[]"), tensor(DT::Int8, "[]")}, {"op `QuantizeLinear`: output_dtype does not match y_zero_point dtype"}},
      {"blocked ok", node("QuantizeLinear", 2, {{"block_size", std::int64_t{32}}}), {f32("[4, 64]"), f32("[4, 2]")}, {"Uint8 [4, 64]"}},
      {"blocked bad", node("QuantizeLinear", 2, {{"block_size", std::int64_t{32}}}), {f32("[4, 64]"), f32("[4, 3]")}, {"op `QuantizeLinear`: blocked scale dimension 1 is 3, expected 2"}},
      {"blocked old opset", node("QuantizeLinear", 2, {{"block_size", std::int64_t{32}}}), {f32("[4, 64]"), f32("[4, 2]")}, {"op `QuantizeLinear`: scale rank 2 must be 0, 1, or the input rank 2"}, 19},
      {"per-axis", node("DequantizeLinear", 2), {f32("[N, 8]"), f32("[4]")}, {"op `DequantizeLinear`: per-axis scale length 4 does not match input axis 1 extent 8"}},
      {"per-axis symbolic", node("DequantizeLinear", 2, {{"axis", std::int64_t{0}}}), {tensor(DT::Int8, "[N, 8]"), tensor(DT::Float16, "[4]")}, {"Float16 [N, 8]"}},
      {"dropout one output", node("Dropout", 1), {f32("[3]")}, {"Float32 [3]"}},
      {"dropout mask", node("Dropout", 1, {}, 2), {f32("[3]")}, {"Float32 [3]", "Bool [3]"}},
      {"random shape", node("RandomNormal", 0, {{"shape", V{2, -1}}, {"dtype", std::int64_t{40}}}), {}, {"Float32 [2, ?]"}},
      {"multinomial", node("Multinomial", 1, {{"sample_size", std::int64_t{-1}}}), {f32("[B, 10]")}, {"Int32 [B, ?]"}},
      {"eyelike dtype 0", node("EyeLike", 1, {{"dtype", std::int64_t{0}}}), {f32("[2, 2]")}, {"op `EyeLike`: unknown output dtype 0"}},
      {"eyelike low bits", node("EyeLike", 1, {{"dtype", std::int64_t{4294967297}}}), {i64("[2, 2]")}, {"Float32 [2, 2]"}},
  });
}

// Shape's data is the input dims, and Size's is the scalar product 3*N. Cast to 7 relabels Int32
// data as Int64 without touching the values, but Cast to 1 drops integer data. ConstantOfShape
// with fill 7 over [2, 3] yields six 7s, while a 40 × 40 = 1600-element result carries no data.
TEST(DataOpsTest, Data) {
  NodeRun shape = run_node(node("Shape", 1), {f32("[N, 3, 224, 224]")});
  EXPECT_EQ(show(shape.outputs->at(0).data->values), "[N, 3, 224, 224]");
  NodeRun size = run_node(node("Size", 1), {f32("[N, 3]")});
  EXPECT_EQ(show(size.outputs->at(0).data->values), "[3*N]");
  EXPECT_TRUE(size.outputs->at(0).data->shape.empty());
  NodeRun cast = run_node(node("Cast", 1, {{"to", std::int64_t{7}}}), {data_only(dims("[N, 4]"), DT::Int32)});
  EXPECT_EQ(cast.outputs->at(0).data->dtype, DT::Int64);
  EXPECT_EQ(show(cast.outputs->at(0).data->values), "[N, 4]");
  EXPECT_FALSE(run_node(node("Cast", 1, {{"to", std::int64_t{1}}}), {data_only(ints({1}))}).outputs->at(0).data);
  NodeRun cos = run_node(node("ConstantOfShape", 1, {{"value", int64_tensor({1}, {7})}}), {data_only(ints({2, 3}))});
  EXPECT_EQ(show(cos.outputs->at(0).data->values), "[7, 7, 7, 7, 7, 7]");
  EXPECT_FALSE(run_node(node("ConstantOfShape", 1, {{"value", int64_tensor({1}, {7})}}), {data_only(ints({40, 40}))})
                   .outputs->at(0).data);
}

// Reshape derives -1 from the element count. [2, 3, 4] holds 24, so target [4, -1] gives 24 / 4 =
// 6. For [B, S, 768] with target [0, 0, -1, 64], the zeros copy B and S and -1 becomes 768 / 64 =
// 12.
TEST(MovementTest, ReshapeFlattenTranspose) {
  // Targets arrive only as data, with no tensor of their own.
  auto target = [](std::string_view d) { return data_only(dims(d)); };
  // For [B, 6] with [4, -1], 6B / 4 is inexact, so the dim is ?; for a known [2, 3] the same
  // target is an error. [0, 3] with [0, -1] leaves a zero product for -1. allowzero=1 makes 0
  // literal and forbids combining it with -1. In [-1, -1, -2] the invalid -2 is reported before
  // the repeated -1. Flatten clamps the axis into 0..rank, so 5 acts as 3 and -7 as 0. Transpose
  // reverses axes by default and normalizes negative perm entries, so -1 means axis 2.
  run_table({
      {"reshape -1", node("Reshape", 2), {f32("[2, 3, 4]"), target("[4, -1]")}, {"Float32 [4, 6]"}},
      {"reshape flat", node("Reshape", 2), {f32("[2, 3, 4]"), target("[-1]")}, {"Float32 [24]"}},
      {"reshape scalar", node("Reshape", 2), {f32("[1, 1]"), target("[]")}, {"Float32 []"}},
      {"reshape to empty", node("Reshape", 2), {f32("[2, 3, 4]"), target("[]")}, {"op `Reshape`: input element count 24 does not match target element count 1"}},
      {"reshape symbolic heads", node("Reshape", 2), {f32("[B, S, 768]"), target("[0, 0, -1, 64]")}, {"Float32 [B, S, 12, 64]"}},
      {"reshape not divisible symbolic", node("Reshape", 2), {f32("[B, 6]"), target("[4, -1]")}, {"Float32 [4, ?]"}},
      {"reshape not divisible", node("Reshape", 2), {f32("[2, 3]"), target("[4, -1]")}, {"op `Reshape`: input element count is not divisible by the known target dimensions"}},
      {"reshape mismatch", node("Reshape", 2), {f32("[2, 3]"), target("[7]")}, {"op `Reshape`: input element count 6 does not match target element count 7"}},
      {"reshape zero product", node("Reshape", 2), {f32("[0, 3]"), target("[0, -1]")}, {"op `Reshape`: cannot infer -1 dimension when the remaining target product is zero"}},
      {"reshape allowzero -1", node("Reshape", 2, {{"allowzero", std::int64_t{1}}}), {f32("[0, 3]"), target("[0, -1]")}, {"op `Reshape`: allowzero=1 does not permit 0 and -1 in the same target shape"}},
      {"reshape allowzero", node("Reshape", 2, {{"allowzero", std::int64_t{1}}}), {f32("[0, 3]"), target("[0, 3]")}, {"Float32 [0, 3]"}},
      {"reshape two -1", node("Reshape", 2), {f32("[2, 3]"), target("[-1, -1]")}, {"op `Reshape`: at most one dimension may be -1, found 2"}},
      {"reshape invalid first", node("Reshape", 2), {f32("[2, 3]"), target("[-1, -1, -2]")}, {"op `Reshape`: target dimension -2 is invalid"}},
      {"reshape zero beyond rank", node("Reshape", 2), {f32("[6]"), target("[2, 0]")}, {"op `Reshape`: 0 at target index 1 has no corresponding input dimension"}},
      {"reshape no data", node("Reshape", 2), {f32("[6]"), i64("[2]")}, {"unknown"}},
      {"flatten 0", node("Flatten", 1, {{"axis", std::int64_t{0}}}), {f32("[N, M, B]")}, {"Float32 [1, N*M*B]"}},
      {"flatten 5", node("Flatten", 1, {{"axis", std::int64_t{5}}}), {f32("[N, M, B]")}, {"Float32 [N*M*B, 1]"}},
      {"flatten -1", node("Flatten", 1, {{"axis", std::int64_t{-1}}}), {f32("[N, M, B]")}, {"Float32 [N*M, B]"}},
      {"flatten -7", node("Flatten", 1, {{"axis", std::int64_t{-7}}}), {f32("[N, M, B]")}, {"Float32 [1, N*M*B]"}},
      {"transpose default", node("Transpose", 1), {f32("[N, M, B]")}, {"Float32 [B, M, N]"}},
      {"transpose negative", node("Transpose", 1, {{"perm", V{-1, 0, 1}}}), {f32("[N, M, B]")}, {"Float32 [B, N, M]"}},
      {"transpose repeat", node("Transpose", 1, {{"perm", V{0, 0, 1}}}), {f32("[N, M, B]")}, {"op `Transpose`: perm must contain each axis exactly once"}},
      {"transpose range", node("Transpose", 1, {{"perm", V{0, 3, 1}}}), {f32("[N, M, B]")}, {"op `Transpose`: axis 3 is out of range for rank 3"}},
      {"transpose length", node("Transpose", 1, {{"perm", V{1, 0}}}), {f32("[N, M, B]")}, {"op `Transpose`: perm length 2 != rank 3"}},
  });
}

// Squeeze and Unsqueeze read axes from input 1 at opset 13 and from the axes attribute at opset
// 11.
TEST(MovementTest, SqueezeUnsqueeze) {
  auto axes = [](std::initializer_list<std::int64_t> v) { return data_only(ints(v)); };
  // Squeeze without axes removes every extent-1 axis, but gives up when any extent is symbolic; an
  // empty axes list removes nothing. On rank 3, -3 normalizes to 0, so {0, -3} repeats axis 0.
  // Unsqueeze normalizes axes against the output rank: [3] with {0, 2} gives [1, 3, 1], and -1
  // appends a trailing 1. When the axes values are unknown but the axes tensor has length 2, the
  // output rank is 2 + 2 = 4 with every extent unknown.
  run_table({
      {"squeeze all", node("Squeeze", 1), {f32("[1, 3, 1]")}, {"Float32 [3]"}, 13},
      {"squeeze symbolic", node("Squeeze", 1), {f32("[1, N, 1]")}, {"unknown"}, 13},
      {"squeeze symbolic axis", node("Squeeze", 2), {f32("[N, 3]"), axes({0})}, {"unknown"}, 13},
      {"squeeze repeat", node("Squeeze", 2), {f32("[1, 3, 1]"), axes({0, -3})}, {"op `Squeeze`: axis 0 is specified more than once"}, 13},
      {"squeeze non-singleton", node("Squeeze", 2), {f32("[1, 3, 1]"), axes({1})}, {"op `Squeeze`: cannot squeeze axis 1 with non-singleton extent 3"}, 13},
      {"squeeze empty list", node("Squeeze", 2), {f32("[1, 3, 1]"), axes({})}, {"Float32 [1, 3, 1]"}, 13},
      {"squeeze unknown axes", node("Squeeze", 2), {f32("[1, 3, 1]"), i64("[1]")}, {"unknown"}, 13},
      {"squeeze attr", node("Squeeze", 1, {{"axes", V{0}}}), {f32("[1, 3, 1]")}, {"Float32 [3, 1]"}, 11},
      {"unsqueeze", node("Unsqueeze", 2), {f32("[3]"), axes({0, 2})}, {"Float32 [1, 3, 1]"}, 13},
      {"unsqueeze -1", node("Unsqueeze", 2), {f32("[3]"), axes({-1})}, {"Float32 [3, 1]"}, 13},
      {"unsqueeze range", node("Unsqueeze", 2), {f32("[3]"), axes({3})}, {"op `Unsqueeze`: axis 3 is out of range for output rank 2"}, 13},
      {"unsqueeze repeat", node("Unsqueeze", 2), {f32("[3]"), axes({1, 1})}, {"op `Unsqueeze`: axis 1 is specified more than once"}, 13},
      {"unsqueeze unknown axes", node("Unsqueeze", 2), {f32("[N, M]"), i64("[2]")}, {"Float32 [?, ?, ?, ?]"}, 13},
      {"unsqueeze axes rank", node("Unsqueeze", 2), {f32("[N, M]"), i64("[2, 1]")}, {"op `Unsqueeze`: input #1 has invalid rank 2 (input must be a 1-D tensor)"}, 13},
      {"unsqueeze attr", node("Unsqueeze", 1, {{"axes", V{1}}}), {f32("[N]")}, {"Float32 [N, 1]"}, 11},
  });
  // Unsqueezing a scalar that carries data also gives the data the shape [1].
  NodeRun r = run_node(node("Unsqueeze", 2), {with_data(i64("[]"), ints({5}), true), data_only(ints({-1}))}, 13);
  ASSERT_TRUE(r.outputs->at(0).data);
  EXPECT_EQ(r.outputs->at(0).data->shape, std::vector<std::int64_t>{1});
}

// Concat adds extents on the axis and unifies the others. A symbolic part makes the sum ?, and a
// known extent wins over a symbolic one off-axis, so N against 5 gives 5 while the axis gives 3 +
// 3 = 6. 2^62 + N + 2^62 fails because the known parts alone reach 2^63. A present but unknown
// input makes the output unknown.
TEST(MovementTest, ConcatSlice) {
  auto c = [](std::initializer_list<std::int64_t> v) { return data_only(ints(v)); };
  ir::Node omitted = node("Concat", 3, {{"axis", std::int64_t{0}}});
  // Resetting inputs[1] marks that slot as omitted, so Concat skips it and sums 2 + 3 = 5.
  omitted.inputs[1].reset();
  // Slice clamps starts and ends per axis. On extent 20, start 2 and end -2 (that is, 18) give 16,
  // and end INT64_MAX clamps to 20. With step -1, start -1 is 9 and end -11 clamps below 0,
  // keeping all 10. A start past the end gives 0. Unknown axes keep the rank with every extent ?.
  // Unknown starts still fix the axis count from the length of ends, so [2, 3, 4] becomes [?, ?,
  // 4]. At opset 9 starts and ends are attributes, and a missing starts leaves the axis ?.
  run_table({
      {"concat", node("Concat", 2, {{"axis", std::int64_t{1}}}), {f32("[N, 3, 5]"), f32("[N, 4, 5]")}, {"Float32 [N, 7, 5]"}},
      {"concat symbolic", node("Concat", 2, {{"axis", std::int64_t{-1}}}), {f32("[N, 3]"), f32("[N, K]")}, {"Float32 [N, ?]"}},
      {"concat axis range", node("Concat", 2, {{"axis", std::int64_t{2}}}), {f32("[N, 3]"), f32("[N, 3]")}, {"op `Concat`: axis 2 is out of range for rank 2"}},
      {"concat no axis", node("Concat", 2), {none(), none()}, {"op `Concat`: attribute `axis` is missing or has the wrong type"}},
      {"concat ranks", node("Concat", 2, {{"axis", std::int64_t{0}}}), {f32("[2, 3]"), f32("[4, 3, 1]")}, {"op `Concat`: input #1 has invalid rank 3 (all inputs must have rank 2)"}},
      {"concat differs", node("Concat", 2, {{"axis", std::int64_t{0}}}), {f32("[2, 3]"), f32("[2, 4]")}, {"op `Concat`: non-concat dimension 1 differs: 3 != 4"}},
      {"concat constant wins", node("Concat", 2, {{"axis", std::int64_t{1}}}), {f32("[N, 3]"), f32("[5, 3]")}, {"Float32 [5, 6]"}},
      {"concat overflow", node("Concat", 3, {{"axis", std::int64_t{0}}}), {f32("[4611686018427387904]"), f32("[N]"), f32("[4611686018427387904]")}, {"op `Concat`: known concat-axis extent sum 9223372036854775808 exceeds isize::MAX"}},
      {"concat omitted", omitted, {f32("[2]"), none(), f32("[3]")}, {"Float32 [5]"}},
      {"concat unknown", node("Concat", 2, {{"axis", std::int64_t{0}}}), {f32("[2]"), none()}, {"unknown"}},
      {"slice", node("Slice", 4), {f32("[10, 20]"), c({2}), c({-2}), c({1})}, {"Float32 [10, 16]"}},
      {"slice to max", node("Slice", 3), {f32("[10, 20]"), c({0}), c({INT64_MAX})}, {"Float32 [10, 20]"}},
      {"slice reverse", node("Slice", 5), {f32("[10, 20]"), c({-1}), c({-11}), c({0}), c({-1})}, {"Float32 [10, 20]"}},
      {"slice empty", node("Slice", 3), {f32("[10, 20]"), c({5}), c({2})}, {"Float32 [0, 20]"}},
      {"slice symbolic", node("Slice", 4), {f32("[10, N]"), c({1}), c({3}), c({1})}, {"Float32 [10, ?]"}},
      {"slice zero extent", node("Slice", 4), {f32("[0, 5]"), c({1}), c({3}), c({0})}, {"Float32 [0, 5]"}},
      {"slice step 0", node("Slice", 5), {f32("[10]"), c({0}), c({3}), c({0}), c({0})}, {"op `Slice`: step cannot be 0"}},
      {"slice lengths", node("Slice", 3), {f32("[10, 10]"), c({1, 2}), c({3})}, {"op `Slice`: starts and ends lengths differ: 2 != 1"}},
      {"slice axes repeat", node("Slice", 4), {f32("[10, 10]"), c({1, 2}), c({3, 4}), c({0, 0})}, {"op `Slice`: axis 0 appears more than once"}},
      {"slice implicit", node("Slice", 3), {f32("[10, 10]"), c({1, 2, 3}), c({3, 4, 5})}, {"op `Slice`: 3 implicit axes exceed input rank 2"}},
      {"slice unknown axes", node("Slice", 4), {f32("[2, 3, 4]"), c({0}), c({1}), i64("[1]")}, {"Float32 [?, ?, ?]"}},
      {"slice fallback", node("Slice", 3), {f32("[2, 3, 4]"), i64("[2]"), c({1, 1})}, {"Float32 [?, ?, 4]"}},
      {"slice attrs", node("Slice", 1, {{"starts", V{1}}, {"ends", V{3}}}), {f32("[10, 4]")}, {"Float32 [2, 4]"}, 9},
      {"slice attrs missing", node("Slice", 1, {{"ends", V{3}}}), {f32("[10, 4]")}, {"Float32 [?, 4]"}, 9},
  });
  // Concatenating shape data [2] and [3, 4] yields both the Int64 [3] tensor and the values [2, 3,
  // 4].
  NodeRun cd = run_node(node("Concat", 2, {{"axis", std::int64_t{0}}}), {with_data(i64("[1]"), ints({2})), with_data(i64("[2]"), ints({3, 4}))});
  EXPECT_EQ(cd.out(), "Int64 [3]");
  EXPECT_EQ(show(cd.outputs->at(0).data->values), "[2, 3, 4]");
  InferredValue shape = with_data(i64("[4]"), ints({1, 8, 64, 64}));
  // Slicing the data [1, 8, 64, 64] from 1 to -1 gives [8, 64], while a step of 2 drops the data.
  NodeRun sd = run_node(node("Slice", 4), {shape, c({1}), c({-1}), c({0})});
  EXPECT_EQ(show(sd.outputs->at(0).data->values), "[8, 64]");
  EXPECT_EQ(sd.out(), "Int64 [2]");
  EXPECT_FALSE(run_node(node("Slice", 5), {shape, c({1}), c({3}), c({0}), c({2})}).outputs->at(0).data);
}

// MatMul promotes 1-D operands and then removes the added axis: [4] × [4, 5] gives [5], [3, 4] ×
// [4] gives [3], and [4] × [4] gives a scalar. Batch axes broadcast, so 1 with 7 gives 7. Known
// contraction extents must agree, so 4 versus 5 fails, while a symbolic S against 4 is accepted.
TEST(LinalgTest, Products) {
  // Gemm takes the rows of A and the columns of B after applying transA and transB, and requires
  // rank 2. QLinearMatMul takes its dtype from input 7. MatMulNBits replaces the last extent with
  // the N attribute. NegativeLogLikelihoodLoss drops the class axis only for reduction exactly
  // "none"; "None" reduces to a scalar.
  run_table({
      {"matmul batch", node("MatMul", 2), {f32("[2, 3, 4]"), f32("[4, 5]")}, {"Float32 [2, 3, 5]"}},
      {"matmul vec mat", node("MatMul", 2), {f32("[4]"), f32("[4, 5]")}, {"Float32 [5]"}},
      {"matmul mat vec", node("MatMul", 2), {f32("[3, 4]"), f32("[4]")}, {"Float32 [3]"}},
      {"matmul dot", node("MatMul", 2), {f32("[4]"), f32("[4]")}, {"Float32 []"}},
      {"matmul broadcast", node("MatMul", 2), {f32("[1, 3, 4]"), f32("[7, 4, 5]")}, {"Float32 [7, 3, 5]"}},
      {"matmul mismatch", node("MatMul", 2), {f32("[2, 3, 4]"), f32("[5, 6]")}, {"op `MatMul`: contraction mismatch: 4 vs 5"}},
      {"matmul symbolic k", node("MatMul", 2), {f32("[2, 3, S]"), f32("[4, 5]")}, {"Float32 [2, 3, 5]"}},
      {"matmul scalar", node("MatMul", 2), {f32("[]"), f32("[2, 2]")}, {"op `MatMul`: operands must have rank ≥ 1"}},
      {"matmul unknown", node("MatMul", 2), {f32("[]"), none()}, {"unknown"}},
      {"fusedgemm", ms("FusedGemm", 2, {{"transA", std::int64_t{1}}}), {f32("[3, 4]"), f32("[4, 5]")}, {"Float32 [3, 5]"}},
      {"qlinear", node("QLinearMatMul", 8), {tensor(DT::Int8, "[2, 4]"), none(), none(), tensor(DT::Int8, "[4, 3]"), none(), none(), none(), tensor(DT::Uint8, "[]")}, {"Uint8 [2, 3]"}},
      {"fusedmatmul batch", ms("FusedMatMul", 2, {{"transBatchA", std::int64_t{1}}}), {f32("[2, 3, 4]"), f32("[4, 5]")}, {"Float32 [3, 2, 5]"}},
      {"nbits", ms("MatMulNBits", 4, {{"N", std::int64_t{4096}}}), {f32("[1, 7, 2048]"), none(), none(), none()}, {"Float32 [1, 7, 4096]"}},
      {"nbits no N", ms("MatMulNBits", 4), {f32("[1, 7, 2048]"), none(), none(), none()}, {"op `MatMulNBits`: attribute `N` is missing or has the wrong type"}},
      {"gemm", node("Gemm", 2), {f32("[3, 4]"), f32("[5, 6]")}, {"Float32 [3, 6]"}},
      {"gemm trans", node("Gemm", 2, {{"transA", std::int64_t{1}}, {"transB", std::int64_t{1}}}), {f32("[4, 3]"), f32("[6, 4]")}, {"Float32 [3, 6]"}},
      {"gemm rank a", node("Gemm", 2), {f32("[1, 3, 4]"), f32("[4, 6]")}, {"op `Gemm`: input #0 has invalid rank 3 (Gemm operands must be rank-2)"}},
      {"gemm rank b", node("Gemm", 2), {f32("[3, 4]"), f32("[4]")}, {"op `Gemm`: input #1 has invalid rank 1 (Gemm operands must be rank-2)"}},
      {"det", node("Det", 1), {f32("[5, 3, 4]")}, {"Float32 [5]"}},
      {"det rank", node("Det", 1), {f32("[3]")}, {"op `Det`: input #0 has invalid rank 1 (expected [*, M, M])"}},
      {"nll none", node("NegativeLogLikelihoodLoss", 2, {{"reduction", std::string("none")}}), {f32("[8, 10, 4, 4]"), none()}, {"Float32 [8, 4, 4]"}},
      {"nll None", node("NegativeLogLikelihoodLoss", 2, {{"reduction", std::string("None")}}), {f32("[8, 10, 4, 4]"), none()}, {"Float32 []"}},
      {"sce", node("SoftmaxCrossEntropyLoss", 2, {{"reduction", std::string("none")}}, 2), {f32("[8, 10]"), none()}, {"unknown", "Float32 [8, 10]"}},
  });
}

// Contrib Attention with 12 heads reads packed weights of width 2304 as hidden 2304 / 3 = 768 and
// head size 768 / 12 = 64, so present is [2, 2, 12, 7, 64]. Width 2305 is not divisible by 3 and
// leaves ? extents. With qkv_hidden_sizes the output takes the value width 512. A past of length 5
// plus 7 new steps gives 12, unless past_present_share_buffer keeps the past length 4096; a
// symbolic past gives ?.
TEST(AttentionTest, Shapes) {
  // MultiHeadAttention with 8 heads splits 512 into heads of 64 and adds a fourth [1, 8, 9, 9]
  // output. Rank-4 key and value keep their own head sizes, so the output width is 8 × 32 = 256,
  // and a past of length P grows present to 1+P. The opset-23 Attention with 32 query and 8 kv
  // heads uses 1024 / 8 = 128 per head. 3-D inputs need q_num_heads, and 4-D inputs with a past
  // give S+P.
  run_table({
      {"contrib one output", ms("Attention", 2, {{"num_heads", std::int64_t{12}}}), {f32("[2, 7, 768]"), f32("[768, 2304]")}, {"Float32 [2, 7, 768]"}},
      {"contrib present", ms("Attention", 2, {{"num_heads", std::int64_t{12}}}, 2), {f32("[2, 7, 768]"), f32("[768, 2304]")}, {"Float32 [2, 7, 768]", "Float32 [2, 2, 12, 7, 64]"}},
      {"contrib odd width", ms("Attention", 2, {{"num_heads", std::int64_t{12}}}, 2), {f32("[2, 7, 768]"), f32("[768, 2305]")}, {"Float32 [2, 7, ?]", "Float32 [2, 2, 12, 7, ?]"}},
      {"contrib qkv sizes", ms("Attention", 2, {{"num_heads", std::int64_t{12}}, {"qkv_hidden_sizes", V{768, 768, 512}}}, 2), {f32("[2, 7, 768]"), f32("[768, 2048]")}, {"Float32 [2, 7, 512]", "Float32 [2, 2, 12, 7, 64]"}},
      {"contrib qkv two", ms("Attention", 2, {{"num_heads", std::int64_t{12}}, {"qkv_hidden_sizes", V{768, 768}}}), {f32("[2, 7, 768]"), f32("[768, 2048]")}, {"op `Attention`: qkv_hidden_sizes must contain 3 elements, got 2"}},
      {"contrib past", ms("Attention", 5, {{"num_heads", std::int64_t{12}}}, 2), {f32("[2, 7, 768]"), f32("[768, 2304]"), none(), none(), f32("[2, 2, 12, 5, 64]")}, {"Float32 [2, 7, 768]", "Float32 [2, 2, 12, 12, 64]"}},
      {"contrib share buffer", ms("Attention", 5, {{"num_heads", std::int64_t{12}}, {"past_present_share_buffer", std::int64_t{1}}}, 2), {f32("[2, 7, 768]"), f32("[768, 2304]"), none(), none(), f32("[2, 2, 12, 4096, 64]")}, {"Float32 [2, 7, 768]", "Float32 [2, 2, 12, 4096, 64]"}},
      {"contrib symbolic past", ms("Attention", 5, {{"num_heads", std::int64_t{12}}}, 2), {f32("[2, 7, 768]"), f32("[768, 2304]"), none(), none(), f32("[2, 2, 12, P, 64]")}, {"Float32 [2, 7, 768]", "Float32 [2, 2, 12, ?, 64]"}},
      {"contrib ranks", ms("Attention", 2, {{"num_heads", std::int64_t{12}}}), {f32("[7, 768]"), f32("[768, 2304]")}, {"op `Attention`: input must be rank 3 and weights rank 2 (got input=2, weights=2)"}},
      {"mha", ms("MultiHeadAttention", 3, {{"num_heads", std::int64_t{8}}}, 4), {f32("[1, 9, 512]"), f32("[1, 9, 512]"), f32("[1, 9, 512]")}, {"Float32 [1, 9, 512]", "Float32 [1, 8, 9, 64]", "Float32 [1, 8, 9, 64]", "Float32 [1, 8, 9, 9]"}},
      {"mha rank 4", ms("MultiHeadAttention", 3, {{"num_heads", std::int64_t{8}}}, 3), {f32("[1, 9, 512]"), f32("[1, 8, 9, 64]"), f32("[1, 8, 9, 32]")}, {"Float32 [1, 9, 256]", "Float32 [1, 8, 9, 64]", "Float32 [1, 8, 9, 32]"}},
      {"mha past", ms("MultiHeadAttention", 7, {{"num_heads", std::int64_t{8}}}, 2), {f32("[1, 1, 512]"), f32("[1, 1, 512]"), f32("[1, 1, 512]"), none(), none(), none(), f32("[1, 8, P, 64]")}, {"Float32 [1, 1, 512]", "Float32 [1, 8, 1+P, 64]"}},
      {"mha kv ranks", ms("MultiHeadAttention", 3, {{"num_heads", std::int64_t{8}}}), {f32("[1, 9, 512]"), f32("[1, 9, 512]"), f32("[1, 8, 9, 64]")}, {"op `MultiHeadAttention`: key and value must both be rank 3 `(batch, kv_sequence, hidden)` or rank 4 `(batch, num_heads, kv_sequence, head_size)` (got key=3, value=4)"}},
      {"mha packed", ms("MultiHeadAttention", 3), {f32("[1, 9, 8, 3, 64]"), f32("[1]"), f32("[1, 2]")}, {"op `MultiHeadAttention`: query must be rank 3 `(batch, sequence, hidden)`; packed-QKV layouts are unsupported (got rank 5)"}},
      {"onnx attention 3d", node("Attention", 3, {{"q_num_heads", std::int64_t{32}}, {"kv_num_heads", std::int64_t{8}}}, 3), {f32("[1, 10, 4096]"), f32("[1, 10, 1024]"), f32("[1, 10, 1024]")}, {"Float32 [1, 10, 4096]", "Float32 [1, 8, 10, 128]", "Float32 [1, 8, 10, 128]"}, 23},
      {"onnx attention no q heads", node("Attention", 3, {{"kv_num_heads", std::int64_t{8}}}), {f32("[1, 10, 4096]"), f32("[1, 10, 1024]"), f32("[1, 10, 1024]")}, {"op `Attention`: 3D inputs require the `q_num_heads` attribute"}, 23},
      {"onnx attention 4d past", node("Attention", 5, {}, 4), {f32("[B, 32, S, 128]"), f32("[B, 8, S, 128]"), f32("[B, 8, S, 128]"), none(), f32("[B, 8, P, 128]")}, {"Float32 [B, 32, S, 128]", "Float32 [B, 8, S+P, 128]", "Float32 [B, 8, S+P, 128]", "Float32 [B, 32, S, S+P]"}, 23},
      {"fused attention", ms("FusedAttention", 3), {f32("[2, 8, 16, 64]"), f32("[2, 8, 32, 64]"), f32("[2, 8, 32, 64]")}, {"Float32 [2, 8, 16, 64]"}},
      {"fused attention kt", ms("FusedAttention", 3, {{"k_transposed", std::int64_t{1}}}), {f32("[2, 8, 16, 64]"), f32("[2, 8, 64, 32]"), f32("[2, 8, 32, 64]")}, {"Float32 [2, 8, 16, 64]"}},
  });
}

// LayerNormalization's extra outputs keep the axes before the axis and set the rest to 1. Axis 7
// clamps to the last axis (2) and -5 clamps to 0, giving [N, M, 1] and [1, 1, 1].
// RMSNormalization's output dtype follows the Float16 scale input.
TEST(NormTest, Shapes) {
  // The total sequence length 12, given as an Int32 scalar that carries data.
  InferredValue total = with_data(tensor(DT::Int32, "[]"), ints({12}), true);
  // GroupQueryAttention with 32 query and 8 kv heads turns query width 4096 into head size 128.
  // Present keeps the past length 20 even though the total is 12, and a symbolic past gives ?.
  ir::Node gqa_sep = ms("GroupQueryAttention", 7, {{"num_heads", std::int64_t{32}}, {"kv_num_heads", std::int64_t{8}}}, 3);
  // The packed variant omits key and value. Width 3072 then spans 32 + 2 × 8 = 48 heads of 64, so
  // the output width is 32 × 64 = 2048. Width 4096 over 48 heads is inexact and prints as
  // overflow.
  ir::Node gqa_packed = ms("GroupQueryAttention", 7, {{"num_heads", std::int64_t{32}}, {"kv_num_heads", std::int64_t{8}}}, 3);
  gqa_packed.inputs[1].reset();
  gqa_packed.inputs[2].reset();
  // Reduce axes clamp into range, so -1 and 5 both land on axis 2. noop_with_empty_axes=1 leaves
  // the input unchanged whether axes are empty or absent. Without it, empty axes reduce every axis
  // with keepdims, giving [1, 1], and unknown axes give unknown. DepthToSpace with blocksize 2
  // divides channels by 4 and doubles height and width, so [1, 8, 2, 3] becomes [1, 2, 4, 6]; 10
  // channels are not divisible by 4, and 4*K divides to K. SpaceToDepth with a symbolic height
  // still gives channels 3 × 4 = 12 and width 4 / 2 = 2.
  run_table({
      {"layernorm axis 1", node("LayerNormalization", 3, {{"axis", std::int64_t{1}}}, 3), {f32("[N, M, B]"), none(), none()}, {"Float32 [N, M, B]", "Float32 [N, 1, 1]", "Float32 [N, 1, 1]"}},
      {"layernorm axis clamped", node("LayerNormalization", 3, {{"axis", std::int64_t{7}}}, 2), {f32("[N, M, B]")}, {"Float32 [N, M, B]", "Float32 [N, M, 1]"}},
      {"layernorm axis -5", node("LayerNormalization", 3, {{"axis", std::int64_t{-5}}}, 2), {f32("[N, M, B]")}, {"Float32 [N, M, B]", "Float32 [1, 1, 1]"}},
      {"skip layernorm", ms("SkipLayerNormalization", 2, {}, 4), {f32("[B, S, 768]"), f32("[B, S, 768]")}, {"Float32 [B, S, 768]", "Float32 [B, S, 1]", "Float32 [B, S, 1]", "Float32 [B, S, 768]"}},
      {"rms", node("RMSNormalization", 2), {f32("[B, S, 64]"), tensor(DT::Float16, "[64]")}, {"Float16 [B, S, 64]"}, 23},
      {"gqa separate", gqa_sep, {tensor(DT::Float16, "[B, S, 4096]"), tensor(DT::Float16, "[B, S, 1024]"), none(), tensor(DT::Float16, "[B, 8, 20, 128]"), none(), none(), total}, {"Float16 [B, S, 4096]", "Float16 [B, 8, 20, 128]", "Float16 [B, 8, 20, 128]"}},
      {"gqa symbolic past", gqa_sep, {tensor(DT::Float16, "[B, S, 4096]"), tensor(DT::Float16, "[B, S, 1024]"), none(), tensor(DT::Float16, "[B, 8, P, 128]"), none(), none(), total}, {"Float16 [B, S, 4096]", "Float16 [B, 8, ?, 128]"}},
      {"gqa packed", gqa_packed, {f32("[B, S, 3072]")}, {"Float32 [B, S, 2048]", "Float32 [B, 8, ?, 64]"}},
      {"gqa packed inexact", gqa_packed, {f32("[B, S, 4096]")}, {"Float32 [B, S, overflow]"}},
      {"reduce clamp", node("ReduceSum", 1, {{"axes", V{-1, 5}}}), {f32("[N, M, B]")}, {"Float32 [N, M, 1]"}},
      {"reduce noop", node("ReduceSum", 2, {{"noop_with_empty_axes", std::int64_t{1}}}), {f32("[N, M]"), data_only({})}, {"Float32 [N, M]"}, 13},
      {"reduce noop no input", node("ReduceSum", 1, {{"noop_with_empty_axes", std::int64_t{1}}}), {f32("[N, M]")}, {"Float32 [N, M]"}, 13},
      {"reduce all", node("ReduceMean", 2), {f32("[N, M]"), data_only({})}, {"Float32 [1, 1]"}, 18},
      {"reduce unknown axes", node("ReduceMean", 2), {f32("[N, M]"), i64("[1]")}, {"unknown"}, 18},
      {"reduce keepdims 0", node("ReduceMax", 1, {{"keepdims", std::int64_t{0}}}), {f32("[N, M]")}, {"Float32 []"}},
      {"depth to space", node("DepthToSpace", 1, {{"blocksize", std::int64_t{2}}}), {f32("[1, 8, 2, 3]")}, {"Float32 [1, 2, 4, 6]"}},
      {"depth to space channels", node("DepthToSpace", 1, {{"blocksize", std::int64_t{2}}}), {f32("[1, 10, 2, 3]")}, {"op `DepthToSpace`: channel dimension 10 is not divisible by blocksize² (4)"}},
      {"depth to space symbolic", node("DepthToSpace", 1, {{"blocksize", std::int64_t{2}}}), {f32("[1, 4*K, 2, 3]")}, {"Float32 [1, K, 4, 6]"}},
      {"depth to space mode", node("DepthToSpace", 1, {{"blocksize", std::int64_t{2}}, {"mode", std::string("XYZ")}}), {f32("[1, 4, 2, 3]")}, {"op `DepthToSpace`: mode must be DCR or CRD, found XYZ"}},
      {"blocksize overflow", node("DepthToSpace", 1, {{"blocksize", std::int64_t{3037000500}}}), {f32("[1, 4, 2, 3]")}, {"op `DepthToSpace`: blocksize² overflows i64 for blocksize 3037000500"}},
      {"blocksize zero", node("SpaceToDepth", 1, {{"blocksize", std::int64_t{0}}}), {f32("[1, 4, 2, 3]")}, {"op `SpaceToDepth`: blocksize must be positive, found 0"}},
      {"space to depth height", node("SpaceToDepth", 1, {{"blocksize", std::int64_t{2}}}), {f32("[1, 3, 5, 4]")}, {"op `SpaceToDepth`: height dimension 5 is not divisible by blocksize (2)"}},
      {"space to depth symbolic", node("SpaceToDepth", 1, {{"blocksize", std::int64_t{2}}}), {f32("[1, 3, N, 4]")}, {"Float32 [1, 12, ?, 2]"}},
      {"depth to space unknown", node("DepthToSpace", 1), {none()}, {"unknown"}},
  });
  // 3037000499 is the largest blocksize whose square fits in int64 (3037000500 squared fails
  // above), so it must be accepted.
  NodeRun ok = run_node(node("DepthToSpace", 1, {{"blocksize", std::int64_t{3037000499}}}), {f32("[1, N, 2, 3]")});
  EXPECT_TRUE(ok.outputs);
}

// IndexShare with two outputs leaves the second unknown; with three outputs its second input must
// be rank 4, and a past of length T grows the caches to 1+T. VarlenAttention combines query's
// token and head extents with value's head width to give [300, 32, 64], and needs a rank-3 value.
TEST(CustomOpsTest, Shapes) {
  // Builds nodes in the "pkg.mavo" domain. The output count comes before the attributes in this
  // helper's arguments.
  auto mavo = [](std::string op, std::size_t in, std::size_t out, const Attrs& attrs = {}) {
    return node(std::move(op), in, attrs, out, "pkg.mavo");
  };
  // With three inputs the past-state slot is absent.
  ir::Node conv_no_past = ms("CausalConvWithState", 3, {}, 2);
  // MoE accepts exactly one output. CausalConvWithState's second output takes the past state's
  // shape when one is given, otherwise it matches the input. LinearAttention checks 2048 / 16 =
  // 128 against 1024 / 8 = 128; 1001 / 8 is inexact and prints as overflow, a missing kv_num_heads
  // gives unknown, and a float head count is an error. GatherBlockQuantized with bits 4 doubles
  // Uint8 columns (2048 becomes 4096), keeps Uint4 columns, takes the scales' dtype, and gives
  // unknown for gather_axis 1. SparseKvGather appends data's last extent to the indices shape.
  run_table({
      {"moe outputs", ms("MoE", 1, {}, 2), {none()}, {"op `MoE`: expected 1 output, found 2 outputs"}},
      {"kv append", mavo("KvCacheCapacityAppend", 1, 1), {f32("[1, 8, 16, 64]")}, {"Float32 [1, 8, 16, 64]"}},
      {"causal conv no past", conv_no_past, {f32("[1, 1024, 7]"), none(), none()}, {"Float32 [1, 1024, 7]", "Float32 [1, 1024, 7]"}},
      {"causal conv past", ms("CausalConvWithState", 4, {}, 2), {f32("[1, 1024, 7]"), none(), none(), f32("[1, 1024, 3]")}, {"Float32 [1, 1024, 7]", "Float32 [1, 1024, 3]"}},
      {"linear attention", ms("LinearAttention", 3, {{"q_num_heads", std::int64_t{16}}, {"kv_num_heads", std::int64_t{8}}}), {f32("[1, 5, 2048]"), none(), f32("[1, 5, 1024]")}, {"Float32 [1, 5, 2048]"}},
      {"linear attention inexact", ms("LinearAttention", 3, {{"q_num_heads", std::int64_t{16}}, {"kv_num_heads", std::int64_t{8}}}), {f32("[1, 5, 2048]"), none(), f32("[1, 5, 1001]")}, {"Float32 [1, 5, overflow]"}},
      {"linear attention no kv", ms("LinearAttention", 3, {{"q_num_heads", std::int64_t{16}}}), {f32("[1, 5, 2048]"), none(), f32("[1, 5, 1024]")}, {"unknown"}},
      {"linear attention float", ms("LinearAttention", 3, {{"q_num_heads", 16.0f}}), {none(), none(), none()}, {"op `LinearAttention`: q_num_heads must be an integer"}},
      {"gather block quantized", ms("GatherBlockQuantized", 3, {{"bits", std::int64_t{4}}}), {tensor(DT::Uint8, "[32000, 2048]"), i64("[1, 7]"), tensor(DT::Float16, "[32000, 64]")}, {"Float16 [1, 7, 4096]"}},
      {"gather block quantized u4", ms("GatherBlockQuantized", 3), {tensor(DT::Uint4, "[32000, 4096]"), i64("[1, 7]"), tensor(DT::Float16, "[32000, 64]")}, {"Float16 [1, 7, 4096]"}},
      {"gather block quantized axis", ms("GatherBlockQuantized", 3, {{"gather_axis", std::int64_t{1}}}), {tensor(DT::Uint8, "[32000, 2048]"), i64("[1, 7]"), tensor(DT::Float16, "[32000, 64]")}, {"unknown"}},
      {"index share two outputs", mavo("IndexShare", 2, 2), {f32("[1, 8, 1, 64]"), f32("[1, 8, 1]")}, {"Float32 [1, 8, 1, 64]", "unknown"}},
      {"index share k rank", mavo("IndexShare", 2, 3), {f32("[1, 8, 1, 64]"), f32("[1, 8, 1]")}, {"op `IndexShare`: input #1 has invalid rank 3 (expected rank 4)"}},
      {"index share past", mavo("IndexShare", 4, 3), {f32("[1, 8, 1, 64]"), f32("[1, 8, 1, 64]"), none(), f32("[1, 8, T, 64]")}, {"Float32 [1, 8, 1, 64]", "Float32 [1, 8, 1+T, 64]", "Float32 [1, 8, 1+T, 64]"}},
      {"sparse kv gather", mavo("SparseKvGather", 2, 1), {f32("[2, 8, 4096, 128]"), i64("[2, 8, 16, 64]")}, {"Float32 [2, 8, 16, 64, 128]"}},
      {"varlen attention", mavo("VarlenAttention", 3, 1), {f32("[300, 32, 128]"), none(), f32("[300, 8, 64]")}, {"Float32 [300, 32, 64]"}},
      {"varlen attention rank", mavo("VarlenAttention", 3, 1), {f32("[300, 32, 128]"), none(), f32("[1, 300, 8, 64]")}, {"op `VarlenAttention`: input #2 has invalid rank 4 (expected rank 3)"}},
  });
}


// Split at opset 18 with num_outputs uses chunks of ceil(10 / 3) = 4, leaving 10 - 8 = 2 for the
// last. Extent 1 in 3 chunks of 1 would leave -1. Without num_outputs, outputs split evenly when
// possible (10 / 2 = 5) and are ? otherwise (10 / 3).
TEST(SplitGatherTest, Shapes) {
  auto c = [](std::initializer_list<std::int64_t> v) { return data_only(ints(v)); };
  ir::Node split3 = node("Split", 1, {{"num_outputs", std::int64_t{3}}}, 3);
  // Split sizes must be non-negative and sum to the extent, and unknown sizes give ?. Gather
  // inserts the indices shape at the axis, so [5, 7] with [2, 3] at axis 1 gives [5, 2, 3].
  // GatherElements takes the indices' shape and ScatterElements the data's. GatherND with
  // batch_dims 0 and index depth 1 gives [5] followed by [3, 4]; depth 4 exceeds rank 3. ScatterND
  // with indices [2, 1] needs updates of rank 2 - 1 + 2 - 1 = 2. TensorScatter (opset 24) keeps
  // the cache shape and lets only axis 2 differ, up to the cache capacity.
  run_table({
      {"split num_outputs", split3, {f32("[10, 4]")}, {"Float32 [4, 4]", "Float32 [4, 4]", "Float32 [2, 4]"}, 18},
      {"split negative remainder", split3, {f32("[1, 4]")}, {"op `Split`: cannot split axis extent 1 into 3 parts: the even chunk size 1 leaves a negative final remainder"}, 18},
      {"split even", node("Split", 1, {}, 2), {f32("[10, 4]")}, {"Float32 [5, 4]", "Float32 [5, 4]"}},
      {"split uneven", node("Split", 1, {}, 3), {f32("[10, 4]")}, {"Float32 [?, 4]", "Float32 [?, 4]", "Float32 [?, 4]"}},
      {"split sizes", node("Split", 2, {}, 2), {f32("[10, 4]"), c({3, 7})}, {"Float32 [3, 4]", "Float32 [7, 4]"}},
      {"split sum", node("Split", 2, {}, 2), {f32("[10, 4]"), c({3, 8})}, {"op `Split`: split sizes sum to 11, but axis extent is 10"}},
      {"split negative", node("Split", 2, {}, 2), {f32("[10, 4]"), c({3, -1})}, {"op `Split`: split size at index 1 is negative: -1"}},
      {"split unknown sizes", node("Split", 2, {}, 2), {f32("[10, 4]"), i64("[2]")}, {"Float32 [?, 4]", "Float32 [?, 4]"}},
      {"split both", node("Split", 1, {{"split", V{5, 5}}, {"num_outputs", std::int64_t{2}}}, 2), {f32("[10, 4]")}, {"op `Split`: split input and num_outputs cannot both be specified"}},
      {"split axis", node("Split", 1, {{"axis", std::int64_t{2}}}, 2), {f32("[10, 4]")}, {"op `Split`: axis 2 is outside [-2, 2)"}},
      {"gather", node("Gather", 2, {{"axis", std::int64_t{1}}}), {f32("[5, 7]"), i64("[2, 3]")}, {"Float32 [5, 2, 3]"}},
      {"gather unknown indices", node("Gather", 2, {{"axis", std::int64_t{1}}}), {f32("[5, 7]"), none()}, {"Float32 [5]"}},
      {"gather axis", node("Gather", 2, {{"axis", std::int64_t{2}}}), {f32("[5, 7]"), i64("[]")}, {"op `Gather`: axis 2 is out of range for rank 2"}},
      {"gather elements", node("GatherElements", 2, {{"axis", std::int64_t{1}}}), {f32("[5, 7]"), i64("[5, 2]")}, {"Float32 [5, 2]"}},
      {"gather elements rank", node("GatherElements", 2), {f32("[5, 7]"), i64("[5]")}, {"op `GatherElements`: input #1 has invalid rank 1 (indices rank must equal data rank 2)"}},
      {"gather nd", node("GatherND", 2), {f32("[2, 3, 4]"), i64("[5, 1]")}, {"Float32 [5, 3, 4]"}, 13},
      {"gather nd depth", node("GatherND", 2), {f32("[2, 3, 4]"), i64("[5, 4]")}, {"op `GatherND`: batch_dims 0 and index depth 4 are incompatible with data rank 3 and indices rank 2"}, 13},
      {"trilu rank", node("Trilu", 1), {f32("[3]")}, {"op `Trilu`: input #0 has invalid rank 1 (input must be a matrix or a batch of matrices)"}},
      {"trilu k", node("Trilu", 2), {f32("[2, 3]"), i64("[1]")}, {"op `Trilu`: input #1 has invalid rank 1 (k must be a scalar)"}},
      {"scatter nd updates", node("ScatterND", 3), {f32("[4, 5]"), i64("[2, 1]"), f32("[2]")}, {"op `ScatterND`: input #2 has invalid rank 1 (updates rank must be 2)"}},
      {"scatter elements", node("ScatterElements", 3, {{"axis", std::int64_t{-1}}}), {f32("[4, 5]"), i64("[4, 2]"), f32("[4, 2]")}, {"Float32 [4, 5]"}},
      {"tensor scatter", node("TensorScatter", 2), {f32("[1, 8, 128, 64]"), f32("[1, 8, 4, 64]")}, {"Float32 [1, 8, 128, 64]"}, 24},
      {"tensor scatter capacity", node("TensorScatter", 2), {f32("[1, 8, 128, 64]"), f32("[1, 8, 256, 64]")}, {"op `TensorScatter`: update sequence length 256 exceeds cache capacity 128 at axis 2"}, 24},
      {"tensor scatter mismatch", node("TensorScatter", 2), {f32("[1, 8, 128, 64]"), f32("[1, 4, 4, 64]")}, {"op `TensorScatter`: update dimension 4 at index 1 must match past_cache dimension 8; only the sequence axis 2 may differ"}, 24},
  });
  // Gather over the shape data [B, 8, 64]: index -1 in a 1-D tensor gives [64], while a scalar
  // index 0 gives scalar data B and an Int64 [] tensor.
  InferredValue shape = with_data(i64("[3]"), dims("[B, 8, 64]"));
  NodeRun last = run_node(node("Gather", 2), {shape, with_data(i64("[1]"), ints({-1}))});
  EXPECT_EQ(show(last.outputs->at(0).data->values), "[64]");
  NodeRun first = run_node(node("Gather", 2), {shape, with_data(i64("[]"), ints({0}), true)});
  EXPECT_TRUE(first.outputs->at(0).data->shape.empty());
  EXPECT_EQ(show(first.outputs->at(0).data->values), "[B]");
  EXPECT_EQ(first.out(), "Int64 []");
}

// Sequence ops report their result through type_info rather than a tensor, except
// ConcatFromSequence, SequenceAt and SequenceLength.
TEST(SequenceTest, Types) {
  // A nullopt dims text leaves the element shape unknown.
  auto seq = [](DT d, std::optional<std::string> dims_text) {
    InferredValue v;
    TensorType t{d, std::nullopt};
    if (dims_text) t.shape = dims(*dims_text);
    v.type_info = TypeInfo::sequence(TypeInfo::tensor(t));
    return v;
  };
  // Prints the error message, "none" when there is no type_info, or the element dtype and dims,
  // with "?" for an unknown shape.
  auto type_text = [](const NodeRun& r) -> std::string {
    if (!r.outputs) return r.outputs.error().message();
    const auto& ti = r.outputs->at(0).type_info;
    if (!ti) return "none";
    const TensorType* t = ti->as_sequence()->element->as_tensor();
    return fmt::format("seq {} {}", t->dtype, t->shape ? show(*t->shape) : "?");
  };
  // SequenceEmpty has an element dtype but no shape. SequenceConstruct keeps the extents its
  // elements agree on and marks differing ones ?; it requires one dtype and drops the shape when
  // an element is unknown. SplitToSequence without a split input yields elements of [4] with
  // keepdims 0 and [1, 4] otherwise. ConcatFromSequence requires axis, and new_axis=1 with axis -1
  // appends a ? axis. SequenceLength is an Int64 scalar even for an unknown input.
  EXPECT_EQ(type_text(run_node(node("SequenceEmpty", 0, {{"dtype", std::int64_t{7}}}), {})), "seq Int64 ?");
  EXPECT_EQ(type_text(run_node(node("SequenceEmpty", 0, {{"dtype", std::int64_t{40}}}), {})), "seq Float32 ?");
  EXPECT_EQ(type_text(run_node(node("SequenceConstruct", 2), {f32("[2, 3]"), f32("[2, 4]")})), "seq Float32 [2, ?]");
  EXPECT_EQ(type_text(run_node(node("SequenceConstruct", 2), {f32("[2, 3]"), i64("[2, 3]")})),
            "op `SequenceConstruct`: sequence elements must share a dtype, found Float32 and Int64");
  EXPECT_EQ(type_text(run_node(node("SequenceConstruct", 2), {f32("[2, 3]"), none()})), "seq Float32 ?");
  EXPECT_EQ(type_text(run_node(node("SplitToSequence", 1, {{"keepdims", std::int64_t{0}}}), {f32("[6, 4]")})), "seq Float32 [4]");
  EXPECT_EQ(type_text(run_node(node("SplitToSequence", 1), {f32("[6, 4]")})), "seq Float32 [1, 4]");
  EXPECT_EQ(type_text(run_node(node("SequenceInsert", 2), {seq(DT::Float32, "[2, 3]"), f32("[2, 3]")})), "seq Float32 [2, 3]");
  EXPECT_EQ(run_node(node("ConcatFromSequence", 1, {{"axis", std::int64_t{1}}}), {seq(DT::Float32, "[2, 3]")}).out(), "Float32 [2, ?]");
  EXPECT_EQ(run_node(node("ConcatFromSequence", 1, {{"axis", std::int64_t{-1}}, {"new_axis", std::int64_t{1}}}), {seq(DT::Float32, "[2, 3]")}).out(),
            "Float32 [2, 3, ?]");
  EXPECT_EQ(run_node(node("ConcatFromSequence", 1), {seq(DT::Float32, "[2, 3]")}).out(),
            "op `ConcatFromSequence`: requires the mandatory 'axis' attribute");
  EXPECT_EQ(run_node(node("SequenceAt", 2), {seq(DT::Int64, "[N]"), i64("[]")}).out(), "Int64 [N]");
  EXPECT_EQ(run_node(node("SequenceLength", 1), {none()}).out(), "Int64 []");
}

// Tile multiplies each extent by its repeat: [2, N] by [3, 2] gives [6, 2*N], a zero repeat gives
// 0, a negative one gives ?, and 2^62 × 2 overflows. Expand broadcasts right-aligned against the
// target, so [3, 1] with [2, 1, 6] gives [2, 3, 6], and [3] with the lower-rank [4, 1] gives [4,
// 3].
TEST(ExpandTileRangeTest, Shapes) {
  // c gives a 1-D Int64 tensor of matching length that carries the values, sc gives a scalar that
  // carries one value, and fs gives a scalar that carries float data of the given dtype.
  auto c = [](std::initializer_list<std::int64_t> v) { return with_data(i64(fmt::format("[{}]", v.size())), ints(v)); };
  auto sc = [](std::int64_t v) { return with_data(i64("[]"), ints({v}), true); };
  auto fs = [](double v, DT d = DT::Float32) {
    InferredValue x = tensor(d, "[]");
    x.data = ShapeData{};
    x.data->floats = std::vector<double>{v};
    x.data->dtype = d;
    return x;
  };
  // CenterCropPad replaces the listed axes, or the leading axes when none are listed, and leaves
  // the rest ?. Col2Im divides channels by the block product: 12 / (2 × 3) = 2, while 12 / 5 is
  // inexact. Range gives ceil((limit - start) / delta): 10 / 3 gives 4, -10 / -3 gives 4, a delta
  // of the wrong sign gives 0, delta 0 gives ?, and 1 / 0.25 gives 4. An infinite limit gives ?,
  // and the full int64 span or 1e300 / 1e-300 exceed the limit.
  run_table({
      {"tile", node("Tile", 2), {f32("[2, N]"), c({3, 2})}, {"Float32 [6, 2*N]"}},
      {"tile zero", node("Tile", 2), {f32("[2, N]"), c({0, 1})}, {"Float32 [0, N]"}},
      {"tile negative", node("Tile", 2), {f32("[2, N]"), c({-1, 2})}, {"Float32 [?, 2*N]"}},
      {"tile unknown", node("Tile", 2), {f32("[2, N]"), i64("[2]")}, {"Float32 [?, ?]"}},
      {"tile length", node("Tile", 2), {f32("[2, N]"), c({2})}, {"op `Tile`: repeats has 1 values but input rank is 2"}},
      {"tile overflow", node("Tile", 2), {f32("[4611686018427387904]"), c({2})}, {"op `Tile`: output extent 4611686018427387904 * 2 exceeds isize::MAX"}},
      {"expand", node("Expand", 2), {f32("[3, 1]"), c({2, 1, 6})}, {"Float32 [2, 3, 6]"}},
      {"expand lower rank target", node("Expand", 2), {f32("[3]"), c({4, 1})}, {"Float32 [4, 3]"}},
      {"expand incompatible", node("Expand", 2), {f32("[3]"), c({2})}, {"op `Expand`: incompatible broadcast dims 3 and 2 at axis 0"}},
      {"expand negative", node("Expand", 2), {f32("[3]"), c({-1})}, {"op `Expand`: target extent -1 is outside 0..=isize::MAX"}},
      {"expand unknown", node("Expand", 2), {f32("[3]"), i64("[2]")}, {"unknown"}},
      {"expand symbolic", node("Expand", 2), {f32("[B, 1, S]"), with_data(i64("[3]"), dims("[B, 4, S]"))}, {"Float32 [B, 4, S]"}},
      {"center crop", node("CenterCropPad", 2, {{"axes", V{1, 2}}}), {f32("[N, M, B]"), c({5, 7})}, {"Float32 [N, 5, 7]"}},
      {"center crop short", node("CenterCropPad", 2), {f32("[N, M, B]"), c({5})}, {"Float32 [5, ?, ?]"}},
      {"center crop negative", node("CenterCropPad", 2), {f32("[N]"), c({-3})}, {"op `CenterCropPad`: inferred extent -3 is outside 0..=isize::MAX"}},
      {"col2im", node("Col2Im", 3), {f32("[N, 12, T]"), c({5, 5}), c({2, 3})}, {"Float32 [N, 2, 5, 5]"}},
      {"col2im inexact", node("Col2Im", 3), {f32("[N, 12, T]"), c({5, 5}), c({5, 1})}, {"Float32 [N, ?, 5, 5]"}},
      {"col2im rank", node("Col2Im", 3), {f32("[N, 12, T, 1]"), c({5, 5}), c({5, 1})}, {"op `Col2Im`: input #0 has invalid rank 4 (expected [N, C * prod(block_shape), L])"}},
      {"range", node("Range", 3), {sc(0), sc(10), sc(3)}, {"Int64 [4]"}},
      {"range down", node("Range", 3), {sc(10), sc(0), sc(-3)}, {"Int64 [4]"}},
      {"range empty", node("Range", 3), {sc(0), sc(10), sc(-1)}, {"Int64 [0]"}},
      {"range zero delta", node("Range", 3), {sc(0), sc(10), sc(0)}, {"Int64 [?]"}},
      {"range huge", node("Range", 3), {sc(INT64_MIN), sc(INT64_MAX), sc(1)}, {"op `Range`: output length exceeds isize::MAX"}},
      {"range float", node("Range", 3), {fs(0.0), fs(1.0), fs(0.25)}, {"Float32 [4]"}},
      {"range float inf", node("Range", 3), {fs(0.0), fs(INFINITY), fs(0.25)}, {"Float32 [?]"}},
      {"range double huge", node("Range", 3), {fs(0.0, DT::Float64), fs(1e300, DT::Float64), fs(1e-300, DT::Float64)}, {"op `Range`: output length exceeds isize::MAX"}},
      {"range unknown start", node("Range", 3), {none(), sc(1), sc(1)}, {"unknown"}},
  });
}


// With compression_ratio 128 and length 8192 the compressed cache holds 8192 / 128 = 64 entries.
// With ratio 4, both 4096 and 4099 give 1024 entries, so the division floors. An unknown length
// leaves those extents ?.
TEST(SparseAttentionTest, Shapes) {
  // Every node gets 16 heads and 10 inputs, and extra attributes are appended after num_heads.
  auto csa = [](std::size_t outputs, Attrs extra = {}) {
    Attrs a = {{"num_heads", std::int64_t{16}}};
    a.insert(a.end(), extra.begin(), extra.end());
    return node("CompressedSparseAttention", 10, a, outputs, "pkg.mavo");
  };
  // Only input 0 and, when a length is given, the scalar input 9 are known.
  auto inputs = [](std::string_view x, std::optional<std::int64_t> len) {
    std::vector<InferredValue> in(10);
    in[0] = tensor(DT::Float16, x);
    if (len) in[9] = with_data(tensor(DT::Int64, "[]"), ints({*len}), true);
    return in;
  };
  const Attrs r128 = {{"compression_ratio", std::int64_t{128}}, {"head_dim", std::int64_t{512}}};
  const Attrs r4 = {{"compression_ratio", std::int64_t{4}}, {"head_dim", std::int64_t{576}}, {"qk_rope_head_dim", std::int64_t{64}},
                    {"cache_format", std::string("fp8_e4m3_block64")}, {"index_num_heads", std::int64_t{64}},
                    {"index_head_dim", std::int64_t{128}}, {"index_topk", std::int64_t{2048}}};
  // Overrides matching attributes in place and appends the others.
  auto with = [](Attrs base, Attrs over) {
    for (auto& [k, v] : over) {
      auto it = std::find_if(base.begin(), base.end(), [&](auto& e) { return e.first == k; });
      if (it != base.end()) it->second = v; else base.emplace_back(k, v);
    }
    return base;
  };
  // Ratio 4 needs 5 or 6 outputs and the fp8 cache format, and only ratios 4 and 128 are accepted.
  // cache_format must be a string. FP4 width 100 is not divisible by 32, and doubling
  // index_head_dim 2^62 reaches 2^63. In the "fp4 128" row, length 128 / 128 gives 1 entry, and
  // only two of its three outputs are checked.
  run_table({
      {"ratio 128", csa(3, r128), inputs("[1, 1, 16, 512]", 8192), {"Float32 [1, 1, 16, 512]", "Float32 [1, 64, 512]", "Float32 [1, 128, 2, 512]"}},
      {"ratio 4", csa(6, r4), inputs("[2, 3, 16, 576]", 4096), {"Float32 [2, 3, 16, 576]", "Uint8 [2, 1024, 648]", "Float32 [2, 8, 2, 1152]", "Uint8 [2, 1024, 68]", "Float32 [2, 8, 2, 256]", "Int32 [2, 64, 3, 1024]"}},
      {"ratio 4 five outputs", csa(5, r4), inputs("[2, 3, 16, 576]", 4099), {"Float32 [2, 3, 16, 576]", "Uint8 [2, 1024, 648]", "Float32 [2, 8, 2, 1152]", "Uint8 [2, 1024, 68]", "Float32 [2, 8, 2, 256]"}},
      {"ratio 4 four outputs", csa(4, r4), inputs("[2, 3, 16, 576]", 4096), {"op `CompressedSparseAttention`: expected 5 or 6 outputs for compression_ratio=4, found 4 outputs"}},
      {"unknown length", csa(6, r4), inputs("[2, 3, 16, 576]", std::nullopt), {"Float32 [2, 3, 16, 576]", "Uint8 [2, ?, 648]", "Float32 [2, 8, 2, 1152]", "Uint8 [2, ?, 68]", "Float32 [2, 8, 2, 256]", "Int32 [2, 64, 3, ?]"}},
      {"ratio 4 f32", csa(6, with(r4, {{"cache_format", std::string("f32")}})), inputs("[2, 3, 16, 576]", 4096), {"op `CompressedSparseAttention`: compression_ratio=4 requires cache_format='fp8_e4m3_block64'"}},
      {"ratio 16", csa(3, with(r128, {{"compression_ratio", std::int64_t{16}}})), inputs("[1, 1, 16, 512]", 1), {"op `CompressedSparseAttention`: compression_ratio must be 4 or 128, got 16"}},
      {"bf16", csa(3, with(r128, {{"cache_format", std::string("bf16")}})), inputs("[1, 1, 16, 512]", 1), {"op `CompressedSparseAttention`: unsupported cache_format 'bf16'"}},
      {"format int", csa(3, with(r128, {{"cache_format", std::int64_t{1}}})), inputs("[1, 1, 16, 512]", 1), {"op `CompressedSparseAttention`: cache_format must be a string"}},
      {"fp8 rope", csa(6, with(r4, {{"qk_rope_head_dim", std::int64_t{100}}})), inputs("[2, 3, 16, 576]", 1), {"op `CompressedSparseAttention`: non-RoPE head width must be non-negative and divisible by 64"}},
      {"fp4 width", csa(3, with(r128, {{"cache_format", std::string("fp4_e2m1_block32")}, {"head_dim", std::int64_t{100}}})), inputs("[1, 1, 16, 100]", 1), {"op `CompressedSparseAttention`: FP4 logical width 100 must be divisible by 32"}},
      {"fp4 128", csa(3, with(r128, {{"cache_format", std::string("fp4_e2m1_block32")}, {"head_dim", std::int64_t{128}}})), inputs("[1, 1, 16, 128]", 128), {"Float32 [1, 1, 16, 128]", "Uint8 [1, 1, 68]"}},
      {"index doubled", csa(6, with(r4, {{"index_head_dim", std::int64_t{4611686018427387904}}})), inputs("[2, 3, 16, 576]", 1), {"op `CompressedSparseAttention`: index_head_dim doubled width overflow"}},
      {"rank 3", csa(3), inputs("[1, 16, 512]", 1), {"op `CompressedSparseAttention`: input #0 has invalid rank 3 (expected rank 4)"}},
      {"unknown input", csa(3), std::vector<InferredValue>(10), {"unknown"}},
  });
}

// ArgMax and ArgMin keep the axis as 1 unless keepdims is 0, and give unknown for a scalar input.
// TopK replaces the axis extent with k from input 1, or with the k attribute at opset 9; an
// unknown or negative k gives ?.
TEST(SelectionTest, Shapes) {
  auto c = [](std::initializer_list<std::int64_t> v) { return data_only(ints(v)); };
  auto depth = [](std::int64_t v) { return with_data(i64("[]"), ints({v}), true); };
  // NonZero gives [rank, ?], so a scalar gives [0, ?]. Unique without an axis flattens, so its
  // third output has 4 × 5 = 20 entries; with axis 0 it has 4. OneHot inserts depth into an output
  // of rank 2, so axes 0 and -2 both put 10 first and axis 2 is out of range. Depth must be
  // positive and values must have length 2. Compress gives ? on the axis, or a flat [?] without
  // one.
  run_table({
      {"argmax", node("ArgMax", 1, {{"axis", std::int64_t{1}}}), {f32("[N, 10]")}, {"Int64 [N, 1]"}},
      {"argmax drop", node("ArgMax", 1, {{"axis", std::int64_t{1}}, {"keepdims", std::int64_t{0}}}), {f32("[N, 10]")}, {"Int64 [N]"}},
      {"argmax axis", node("ArgMin", 1, {{"axis", std::int64_t{2}}}), {f32("[N, 10]")}, {"op `ArgMin`: axis 2 is out of range for rank 2"}},
      {"argmax scalar", node("ArgMax", 1), {f32("[]")}, {"unknown"}},
      {"topk", node("TopK", 2, {}, 2), {f32("[N, 100]"), c({5})}, {"Float32 [N, 5]", "Int64 [N, 5]"}},
      {"topk unknown k", node("TopK", 2, {}, 2), {f32("[N, 100]"), i64("[1]")}, {"Float32 [N, ?]", "Int64 [N, ?]"}},
      {"topk negative k", node("TopK", 2, {}, 2), {f32("[N, 100]"), c({-3})}, {"Float32 [N, ?]"}},
      {"topk attr", node("TopK", 1, {{"k", std::int64_t{0}}}, 2), {f32("[N, 100]")}, {"Float32 [N, 0]"}, 9},
      {"nonzero", node("NonZero", 1), {f32("[2, 3]")}, {"Int64 [2, ?]"}},
      {"nonzero scalar", node("NonZero", 1), {f32("[]")}, {"Int64 [0, ?]"}},
      {"nms", node("NonMaxSuppression", 2), {none(), none()}, {"Int64 [?, 3]"}},
      {"unique", node("Unique", 1, {}, 4), {f32("[4, 5]")}, {"Float32 [?]", "Int64 [?]", "Int64 [20]", "Int64 [?]"}},
      {"unique axis", node("Unique", 1, {{"axis", std::int64_t{0}}}, 3), {f32("[4, 5]")}, {"Float32 [?, 5]", "Int64 [?]", "Int64 [4]"}},
      {"unique bad axis", node("Unique", 1, {{"axis", std::int64_t{-3}}}), {f32("[4, 5]")}, {"op `Unique`: axis -3 is out of range for rank 2"}},
      {"onehot", node("OneHot", 3), {i64("[N]"), depth(10), f32("[2]")}, {"Float32 [N, 10]"}},
      {"onehot axis 0", node("OneHot", 3, {{"axis", std::int64_t{0}}}), {i64("[N]"), depth(10), f32("[2]")}, {"Float32 [10, N]"}},
      {"onehot axis -2", node("OneHot", 3, {{"axis", std::int64_t{-2}}}), {i64("[N]"), depth(10), f32("[2]")}, {"Float32 [10, N]"}},
      {"onehot axis 2", node("OneHot", 3, {{"axis", std::int64_t{2}}}), {i64("[N]"), depth(10), f32("[2]")}, {"op `OneHot`: axis 2 is outside [-2, 2)"}},
      {"onehot depth 0", node("OneHot", 3), {i64("[N]"), depth(0), f32("[2]")}, {"op `OneHot`: depth must be positive, found 0"}},
      {"onehot values", node("OneHot", 3), {i64("[N]"), depth(3), f32("[3]")}, {"op `OneHot`: values length must be 2, found 3"}},
      {"onehot depth rank", node("OneHot", 3), {i64("[N]"), i64("[1]"), f32("[2]")}, {"op `OneHot`: input #1 has invalid rank 1 (depth must be a scalar)"}},
      {"compress axis", node("Compress", 2, {{"axis", std::int64_t{1}}}), {f32("[N, 6]"), tensor(DT::Bool, "[6]")}, {"Float32 [N, ?]"}},
      {"compress flat", node("Compress", 2), {f32("[N, 6]"), tensor(DT::Bool, "[K]")}, {"Float32 [?]"}},
      {"compress condition", node("Compress", 2), {f32("[N, 6]"), tensor(DT::Bool, "[2, 3]")}, {"op `Compress`: input #1 has invalid rank 2 (condition must be rank 1)"}},
  });
}

// Each pooled spatial extent is floor or ceil((in + pads - kernel) / stride) + 1. For 5 with
// kernel 2 and stride 2, (5 - 2) / 2 gives 2 floored and 3 with ceil_mode; a second output then
// carries Int64 indices. For [1, 1, 4] with pads 1, 1, kernel 3 and stride 2, ceil(3 / 2) + 1 = 3.
// Conv follows the same rule: (224 + 6 - 7) / 2 + 1 = 112, with 64 channels from the weights, and
// unknown weights give 115 = floor((224 + 6 - 1) / 2) + 1.
TEST(PoolingTest, Shapes) {
  auto c = [](std::initializer_list<std::int64_t> v) { return data_only(ints(v)); };
  // Kernel 2 and stride 2 on both spatial axes; the ceil variant adds ceil_mode=1.
  const Attrs k2s2 = {{"kernel_shape", V{2, 2}}, {"strides", V{2, 2}}};
  Attrs k2s2_ceil = k2s2;
  k2s2_ceil.emplace_back("ceil_mode", std::int64_t{1});
  // pad_axes omits input 2, the constant value, so input 3 supplies the axes. Pads list all begins
  // and then all ends: [2, 3] with {0, 1, 0, 1} gives 3 + 1 + 1 = 5, and axis -1 with pads 2, 3
  // gives 5 + 5 = 10. Negative pads making 3 - 4 = -1 fail. Two selected axes need 4 pad entries.
  ir::Node pad_axes = node("Pad", 4);
  pad_axes.inputs[2].reset();
  // With pads 0, 1, kernel 2 and stride 2, ceil(3 / 2) + 1 = 3, but the expectation is 2, because
  // a third window would start at index 4, past the input and its left padding. An input of 2 with
  // kernel 3 gives 0 floored and ceil(-1 / 2) + 1 = 1 with ceil_mode. Conv truncation gives (2 -
  // 3) / 2, truncated to 0, plus 1. ConvTranspose gives (5 - 1) × 2 + 3 = 11, with channels 4 ×
  // group 2 = 8. MaxUnpool gives (2 - 1) × 2 + 2 = 4.
  run_table({
      {"maxpool floor", node("MaxPool", 1, k2s2), {f32("[1, 3, 5, 5]")}, {"Float32 [1, 3, 2, 2]"}},
      {"maxpool ceil", node("MaxPool", 1, k2s2_ceil, 2), {f32("[1, 3, 5, 5]")}, {"Float32 [1, 3, 3, 3]", "Int64 [1, 3, 3, 3]"}},
      {"pool 1d ceil", node("AveragePool", 1, {{"kernel_shape", V{3}}, {"strides", V{2}}, {"pads", V{1, 1}}, {"ceil_mode", std::int64_t{1}}}), {f32("[1, 1, 4]")}, {"Float32 [1, 1, 3]"}},
      {"pool 1d ceil last window", node("AveragePool", 1, {{"kernel_shape", V{2}}, {"strides", V{2}}, {"pads", V{0, 1}}, {"ceil_mode", std::int64_t{1}}}), {f32("[1, 1, 4]")}, {"Float32 [1, 1, 2]"}},
      {"pool short floor", node("MaxPool", 1, {{"kernel_shape", V{3}}}), {f32("[1, 1, 2]")}, {"Float32 [1, 1, 0]"}},
      {"pool short ceil", node("MaxPool", 1, {{"kernel_shape", V{3}}, {"strides", V{2}}, {"ceil_mode", std::int64_t{1}}}), {f32("[1, 1, 2]")}, {"Float32 [1, 1, 1]"}},
      {"pool symbolic", node("MaxPool", 1, {{"kernel_shape", V{3}}}), {f32("[1, 1, N]")}, {"Float32 [1, 1, ?]"}},
      {"pool padding overflow", node("MaxPool", 1, {{"kernel_shape", V{3}}, {"pads", V{INT64_MAX, 1}}}), {f32("[1, 1, N]")}, {"op `MaxPool`: padding extent 9223372036854775808 exceeds isize::MAX"}},
      {"pool zero stride", node("MaxPool", 1, {{"kernel_shape", V{3}}, {"strides", V{0}}}), {f32("[1, 1, 8]")}, {"op `MaxPool`: kernel_shape, strides, and dilations must be positive"}},
      {"pool kernel length", node("MaxPool", 1, {{"kernel_shape", V{3, 3}}}), {f32("[1, 1, 8]")}, {"op `MaxPool`: attribute kernel_shape has 2 values but spatial rank is 1"}},
      {"pool no kernel", node("MaxPool", 1), {f32("[1, 1, 8]")}, {"op `MaxPool`: attribute `kernel_shape` is missing or has the wrong type"}},
      {"global pool", node("GlobalAveragePool", 1), {f32("[N, K, 7, 7]")}, {"Float32 [N, K, 1, 1]"}},
      {"global pool rank 2", node("GlobalAveragePool", 1), {f32("[N, M]")}, {"Float32 [N, M]"}},
      {"global pool rank 1", node("GlobalAveragePool", 1), {f32("[N]")}, {"unknown"}},
      {"conv", node("Conv", 2, {{"strides", V{2, 2}}, {"pads", V{3, 3, 3, 3}}}), {f32("[1, 3, 224, 224]"), f32("[64, 3, 7, 7]")}, {"Float32 [1, 64, 112, 112]"}},
      {"conv same", node("Conv", 2, {{"strides", V{2, 2}}, {"auto_pad", std::string("SAME_UPPER")}}), {f32("[1, 3, 224, 224]"), f32("[64, 3, 7, 7]")}, {"Float32 [1, 64, 112, 112]"}},
      {"conv unknown weights", node("Conv", 2, {{"strides", V{2, 2}}, {"pads", V{3, 3, 3, 3}}}), {f32("[1, 3, 224, 224]"), none()}, {"Float32 [1, ?, 115, 115]"}},
      {"conv truncation", node("Conv", 2, {{"strides", V{2}}}), {f32("[1, 1, 2]"), f32("[1, 1, 3]")}, {"Float32 [1, 1, 1]"}},
      {"conv rank", node("Conv", 2), {f32("[1, 3]"), none()}, {"op `Conv`: input #0 has invalid rank 2 (expected [N, C, D1, …])"}},
      {"conv transpose", node("ConvTranspose", 2, {{"strides", V{2}}, {"group", std::int64_t{2}}}), {f32("[1, 8, 5]"), f32("[8, 4, 3]")}, {"Float32 [1, 8, 11]"}},
      {"conv transpose shape", node("ConvTranspose", 2, {{"output_shape", V{20}}}), {f32("[1, 8, 5]"), f32("[8, 4, 3]")}, {"Float32 [1, 4, 20]"}},
      {"conv transpose shape -1", node("ConvTranspose", 2, {{"output_shape", V{-1}}}), {f32("[1, 8, 5]"), f32("[8, 4, 3]")}, {"Float32 [1, 4, ?]"}},
      {"maxunpool", node("MaxUnpool", 2, {{"kernel_shape", V{2, 2}}, {"strides", V{2, 2}}}), {f32("[1, 3, 2, 2]"), i64("[1, 3, 2, 2]")}, {"Float32 [1, 3, 4, 4]"}},
      {"maxunpool shape", node("MaxUnpool", 3, {{"kernel_shape", V{2, 2}}}), {f32("[1, 3, 2, 2]"), none(), c({1, 3, 5, 5})}, {"Float32 [1, 3, 5, 5]"}},
      {"pad", node("Pad", 2), {f32("[2, 3]"), c({0, 1, 0, 1})}, {"Float32 [2, 5]"}},
      {"pad negative", node("Pad", 2), {f32("[2, 3]"), c({0, -2, 0, -2})}, {"op `Pad`: inferred extent -1 is outside 0..=isize::MAX"}},
      {"pad symbolic zero", node("Pad", 2), {f32("[N, 3]"), c({0, 1, 0, 1})}, {"Float32 [N, 5]"}},
      {"pad unknown", node("Pad", 2), {f32("[N, 3]"), i64("[4]")}, {"Float32 [?, ?]"}},
      {"pad axes", pad_axes, {f32("[4, 5]"), c({2, 3}), none(), c({-1})}, {"Float32 [4, 10]"}},
      {"pad axes repeat", pad_axes, {f32("[4, 5]"), c({2, 3, 1, 1}), none(), c({0, -2})}, {"op `Pad`: axis 0 appears more than once"}},
      {"pad count", node("Pad", 2), {f32("[2, 3]"), c({0, 1})}, {"op `Pad`: pads has 2 entries but 2 selected axes require 4"}},
      {"grid sample", node("GridSample", 2), {f32("[N, K, 8, 8]"), f32("[N, 4, 5, 2]")}, {"Float32 [N, K, 4, 5]"}},
      {"affine grid", node("AffineGrid", 2), {f32("[N, 2, 3]"), with_data(i64("[4]"), dims("[N, K, 8, 9]"))}, {"Float32 [N, 8, 9, 2]"}},
      {"affine grid three", node("AffineGrid", 2), {f32("[N, 2, 3]"), c({1, 2, 3})}, {"unknown"}},
  });
}

// Resize accepts scales or sizes but not both. An empty [0] scales tensor counts as absent, so
// sizes apply. roi's rank is checked only under tf_crop_and_resize, and at opset 10 scales is
// input 1. Scales also require the stretch policy.
TEST(ResizeTest, Shapes) {
  // A Float32 tensor that carries its scales as float data with a matching 1-D shape.
  auto scales = [](std::vector<double> v) {
    InferredValue x = tensor(DT::Float32, fmt::format("[{}]", v.size()));
    x.data = ShapeData{};
    x.data->shape = {static_cast<std::int64_t>(v.size())};
    x.data->floats = std::move(v);
    x.data->dtype = DT::Float32;
    return x;
  };
  auto sizes = [](std::initializer_list<std::int64_t> v) { return with_data(i64(fmt::format("[{}]", v.size())), ints(v)); };
  auto resize = [](const Attrs& attrs = {}) { return node("Resize", 4, attrs); };
  // Resets input 3, so the scales in input 2 are the ones used.
  auto resize3 = [](const Attrs& attrs = {}) {
    ir::Node n = node("Resize", 4, attrs);
    n.inputs[3].reset();
    return n;
  };
  // Resets input 2, so the sizes in input 3 are the ones used.
  auto with_sizes = [&](std::string_view x, std::initializer_list<std::int64_t> v, const Attrs& attrs = {}) {
    ir::Node n = resize(attrs);
    n.inputs[2].reset();
    return Case{"", n, {f32(x), none(), none(), sizes(v)}, {}};
  };
  // With a policy, one scale applies to every listed axis. For [200, 100] to [100, 100],
  // not_larger takes min(0.5, 1) = 0.5 and gives [100, 50], while not_smaller takes 1 and gives
  // [200, 100]. For [4, 5] to [2, 5] the scale is 0.5, and 5 × 0.5 = 2.5 becomes 3. A symbolic
  // extent makes every listed axis ?.
  auto sized = [&](std::string name, std::string_view x, std::initializer_list<std::int64_t> v, const Attrs& attrs, std::string want) {
    Case c = with_sizes(x, v, attrs);
    c.name = std::move(name);
    c.want = {std::move(want)};
    return c;
  };
  auto scaled = [&](std::string name, std::string_view x, std::vector<double> s, std::string want, const Attrs& attrs = {}) {
    return Case{std::move(name), resize3(attrs), {f32(x), none(), scales(std::move(s))}, {std::move(want)}};
  };
  // Resizes only the last axis, so [1, 3, 8, 8] becomes [1, 3, 8, 32].
  const Attrs last_axis = {{"axes", V{-1}}};
  // The expected extents match flooring extent × scale at the double's exact value. 0.1 is stored
  // slightly above 0.1, so 10 × it floors to 1; 0.3 and 1/3 are stored slightly below, so 10 × 0.3
  // floors to 2 and 3 × (1/3) floors to 0. 7 × 0.5 = 3.5 gives 3, 7 × 1.5 = 10.5 gives 10, and
  // 2^62 × 2 = 2^63 exceeds the limit.
  run_table({
      scaled("half", "[7]", {0.5}, "Float32 [3]"),
      scaled("one and a half", "[7]", {1.5}, "Float32 [10]"),
      scaled("exact tenth", "[10]", {0.1}, "Float32 [1]"),
      scaled("exact three tenths", "[10]", {0.3}, "Float32 [2]"),
      scaled("exact third", "[3]", {1.0 / 3.0}, "Float32 [0]"),
      scaled("zero scale", "[0]", {0.0}, "op `Resize`: invalid scale 0"),
      scaled("nan scale", "[4]", {NAN}, "op `Resize`: invalid scale NaN"),
      scaled("symbolic", "[N]", {2.0}, "Float32 [?]"),
      scaled("too large", "[4611686018427387904]", {2.0}, "op `Resize`: inferred extent 9223372036854775808 exceeds isize::MAX"),
      scaled("huge scale", "[2]", {4611686018427387904.0}, "op `Resize`: inferred extent exceeds isize::MAX"),
      scaled("scales policy", "[4]", {2.0}, "op `Resize`: scales requires keep_aspect_ratio_policy=stretch", {{"keep_aspect_ratio_policy", std::string("not_larger")}}),
      sized("sizes last axis", "[1, 3, 8, 8]", {32}, last_axis, "Float32 [1, 3, 8, 32]"),
      sized("axes range", "[1, 3, 8, 8]", {32}, {{"axes", V{4}}}, "op `Resize`: axis 4 is out of range for rank 4"),
      sized("axes repeat", "[1, 3, 8, 8]", {32, 32}, {{"axes", V{1, -3}}}, "op `Resize`: axis 1 appears more than once"),
      sized("size zero", "[4]", {0}, {}, "Float32 [?]"),
      sized("not larger", "[200, 100]", {100, 100}, {{"keep_aspect_ratio_policy", std::string("not_larger")}}, "Float32 [100, 50]"),
      sized("not smaller", "[200, 100]", {100, 100}, {{"keep_aspect_ratio_policy", std::string("not_smaller")}}, "Float32 [200, 100]"),
      sized("not larger rounding", "[4, 5]", {2, 5}, {{"keep_aspect_ratio_policy", std::string("not_larger")}}, "Float32 [2, 3]"),
      sized("not larger symbolic", "[N, 5]", {2, 5}, {{"keep_aspect_ratio_policy", std::string("not_larger")}}, "Float32 [?, ?]"),
      sized("bad policy", "[4]", {2}, {{"keep_aspect_ratio_policy", std::string("bigger")}}, "op `Resize`: unknown keep_aspect_ratio_policy bigger"),
      {"both", resize(), {f32("[4]"), none(), scales({2.0}), sizes({8})}, {"op `Resize`: scales and sizes cannot both be provided"}},
      {"empty scales with sizes", resize(), {f32("[4]"), none(), f32("[0]"), sizes({8})}, {"Float32 [8]"}},
      {"roi rank", resize3({{"coordinate_transformation_mode", std::string("tf_crop_and_resize")}}), {f32("[4]"), f32("[2, 2]"), scales({2.0})}, {"op `Resize`: input #1 has invalid rank 2 (input must be a 1-D tensor)"}},
      {"roi ignored", resize3(), {f32("[4]"), f32("[2, 2]"), scales({2.0})}, {"Float32 [8]"}},
      {"v10", node("Resize", 2), {f32("[2, 4]"), scales({1.0, 2.0})}, {"Float32 [2, 8]"}, 10},
      {"v10 unknown", node("Resize", 2), {f32("[2, 4]"), f32("[2]")}, {"Float32 [?, ?]"}, 10},
  });
}


// Each output letter takes its extent from its last occurrence across the inputs, except that a
// known extent replaces a symbolic one. S then T gives T, S then 5 gives 5, and S against T on j
// raises no conflict. Ellipsis axes broadcast, so [S, 1] with [1, 7] gives [S, 7].
TEST(EinsumTest, Shapes) {
  auto eq = [](std::string e, std::size_t in, std::size_t out = 1) { return node("Einsum", in, {{"equation", std::move(e)}}, out); };
  // The equation must have one term per input and exactly one output, and must be a string.
  // Invalid UTF-8 is reported at byte offset 2, where the bytes after "ij" begin.
  run_table({
      {"matmul", eq("ij,jk->ik", 2), {f32("[2, 3]"), f32("[3, 4]")}, {"Float32 [2, 4]"}, 13},
      {"symbols not unified", eq("ij,jk->ik", 2), {f32("[2, S]"), f32("[T, 4]")}, {"Float32 [2, 4]"}, 13},
      {"last occurrence", eq("ab,ab->ab", 2), {f32("[S, 3]"), f32("[T, 3]")}, {"Float32 [T, 3]"}, 13},
      {"known occurrence", eq("ab,ab->ab", 2), {f32("[S, 3]"), f32("[5, 3]")}, {"Float32 [5, 3]"}, 13},
      {"ellipsis broadcast", eq("...ij,...jk->...ik", 2), {f32("[S, 1, 2, 3]"), f32("[1, 7, 3, 4]")}, {"Float32 [S, 7, 2, 4]"}, 13},
      {"missing input", eq("bij,bjk->bik", 2), {f32("[2, 3, 4]"), none()}, {"unknown"}, 13},
      {"term count", eq("ij,jk,kl->il", 2), {f32("[2, 3]"), f32("[3, 4]")}, {"op `Einsum`: Einsum equation `ij,jk,kl->il`: equation has 3 input terms but the node has 2 inputs"}, 13},
      {"two outputs", eq("ij, jk->ik", 2, 2), {f32("[2, 3]"), f32("[3, 4]")}, {"op `Einsum`: equation `ij, jk->ik` requires exactly 1 output, but the node declares 2 outputs"}, 13},
      {"no equation", node("Einsum", 1, {{"equation", std::int64_t{1}}}), {f32("[2]")}, {"op `Einsum`: attribute `equation` is missing or has the wrong type"}, 13},
      {"bad utf8", eq(std::string("ij\xff"), 1), {f32("[2, 3]")}, {"op `Einsum`: attribute `equation` is not valid UTF-8: invalid byte sequence of length 1 starts at byte offset 2"}, 13},
      {"truncated utf8", eq(std::string("ij\xe2\x82"), 1), {f32("[2, 3]")}, {"op `Einsum`: attribute `equation` is not valid UTF-8: incomplete byte sequence starts at byte offset 2"}, 13},
  });
  // Checks only that the run failed and that its message contains the given text.
  auto has = [](const NodeRun& r, std::string_view part) { return !r.outputs && r.outputs.error().message().find(part) != std::string::npos; };
  // Known j extents 3 and 4 conflict, the term ijk has three letters for a rank-2 input, Float32
  // against Int64 operands fail, and BFloat16 operands at opset 27 also fail. Each message is
  // prefixed by the equation.
  EXPECT_TRUE(has(run_node(eq("ij,jk->ik", 2), {f32("[2, 3]"), f32("[4, 5]")}, 13), "Einsum equation `ij,jk->ik`: "));
  EXPECT_TRUE(has(run_node(eq("ijk,jk->ik", 2), {f32("[2, 3]"), none()}, 13), "Einsum equation `ijk,jk->ik`: "));
  EXPECT_TRUE(has(run_node(eq("ij,jk->ik", 2), {f32("[2, 3]"), i64("[3, 4]")}, 13), "Einsum equation"));
  EXPECT_TRUE(has(run_node(eq("ij,jk->ik", 2), {tensor(DT::BFloat16, "[2, 3]"), tensor(DT::BFloat16, "[3, 4]")}, 27), "Einsum equation"));
}

// Window ops give [size], or ? for size 0, and output_datatype changes the dtype. MelWeightMatrix
// gives [dft_length / 2 + 1, bins] = [201, 80]. DFT keeps the signal axis (axis 1 by default) when
// two-sided, halves it to 512 / 2 + 1 = 257 when onesided, gives 513 with dft_length 1024, and
// sets the last axis to 2. Axis -1 names the complex axis and is rejected, while -2 means axis 1.
TEST(SignalTest, Shapes) {
  auto sc = [](std::int64_t v) { return with_data(i64("[]"), ints({v}), true); };
  // stft_window has the signal, frame_step and window inputs, and stft_both adds frame_length.
  // dft20 omits dft_length, so input 2 is the axis.
  ir::Node stft_window = node("STFT", 3);
  ir::Node dft_len = node("DFT", 2, {{"onesided", std::int64_t{1}}});
  ir::Node dft20 = node("DFT", 3);
  dft20.inputs[1].reset();
  ir::Node stft_both = node("STFT", 4);
  // STFT frames are floor((16000 - 400) / 160) + 1 = 98, with 400 / 2 + 1 = 201 bins when onesided
  // and 400 when two-sided. The window length must equal frame_length, and the signal must hold at
  // least one whole frame. A symbolic signal length gives ?, and onesided needs a real signal
  // whose last extent is 1.
  run_table({
      {"hann", node("HannWindow", 1), {sc(400)}, {"Float32 [400]"}, 17},
      {"hann f64", node("HannWindow", 1, {{"output_datatype", std::int64_t{11}}}), {sc(400)}, {"Float64 [400]"}, 17},
      {"hann zero", node("HannWindow", 1), {sc(0)}, {"Float32 [?]"}, 17},
      {"mel", node("MelWeightMatrix", 5), {sc(80), sc(400), sc(16000), none(), none()}, {"Float32 [201, 80]"}, 17},
      {"dft", node("DFT", 1), {f32("[B, 512, 1]")}, {"Float32 [B, 512, 2]"}, 17},
      {"dft onesided", node("DFT", 1, {{"onesided", std::int64_t{1}}}), {f32("[B, 512, 1]")}, {"Float32 [B, 257, 2]"}, 17},
      {"dft length", dft_len, {f32("[B, 512, 1]"), sc(1024)}, {"Float32 [B, 513, 2]"}, 17},
      {"dft axis unknown", dft20, {f32("[B, 512, 1]"), none(), i64("[]")}, {"Float32 [B, 512, 2]"}, 20},
      {"dft axis -1", node("DFT", 1, {{"axis", std::int64_t{-1}}}), {f32("[B, 512, 1]")}, {"op `DFT`: axis -1 is invalid for a tensor of rank 3"}, 17},
      {"dft axis -2", node("DFT", 1, {{"axis", std::int64_t{-2}}}), {f32("[B, 512, 1]")}, {"Float32 [B, 512, 2]"}, 17},
      {"dft rank", node("DFT", 1), {f32("[5]")}, {"op `DFT`: input #0 has invalid rank 1 (input must have rank >= 2 (including the complex dimension))"}, 17},
      {"stft", stft_window, {f32("[1, 16000, 1]"), sc(160), f32("[400]")}, {"Float32 [1, 98, 201, 2]"}, 17},
      {"stft two sided", node("STFT", 3, {{"onesided", std::int64_t{0}}}), {f32("[1, 16000, 1]"), sc(160), f32("[400]")}, {"Float32 [1, 98, 400, 2]"}, 17},
      {"stft complex", stft_window, {f32("[1, 16000, 2]"), sc(160), f32("[400]")}, {"op `STFT`: onesided=1 requires a real signal (last dimension 1)"}, 17},
      {"stft mismatch", stft_both, {f32("[1, 16000, 1]"), sc(160), f32("[400]"), sc(512)}, {"op `STFT`: window length 400 must equal frame_length 512"}, 17},
      {"stft short", stft_window, {f32("[1, 300, 1]"), sc(160), f32("[400]")}, {"op `STFT`: frame length 400 exceeds signal length 300; STFT uses complete unpadded frames"}, 17},
      {"stft symbolic", stft_window, {f32("[1, T, 1]"), sc(160), f32("[400]")}, {"Float32 [1, ?, 201, 2]"}, 17},
      {"stft no window", node("STFT", 2), {f32("[1, 16000, 1]"), sc(160)}, {"op `STFT`: either optional window or frame_length must be provided"}, 17},
  });
}

// At opset 14, Y is [S, directions, B, hidden] and Y_h is [directions, B, hidden]. layout 1 puts
// the batch first, and opset 7 ignores it. Bidirectional gives 2 directions, and GRU's third
// output stays unknown. A capitalised direction string, a float hidden_size or a rank-2 input
// gives unknown, while an integer direction counts as one direction.
TEST(RecurrentTest, Shapes) {
  run_table({
      {"lstm", node("LSTM", 3, {{"hidden_size", std::int64_t{32}}}, 3), {f32("[S, B, 16]")}, {"Float32 [S, 1, B, 32]", "Float32 [1, B, 32]", "Float32 [1, B, 32]"}, 14},
      {"lstm layout", node("LSTM", 3, {{"hidden_size", std::int64_t{32}}, {"layout", std::int64_t{1}}}, 3), {f32("[B, S, 16]")}, {"Float32 [B, S, 1, 32]", "Float32 [B, 1, 32]", "Float32 [B, 1, 32]"}, 14},
      {"lstm 7 ignores layout", node("LSTM", 3, {{"hidden_size", std::int64_t{32}}, {"layout", std::int64_t{1}}}, 1), {f32("[S, B, 16]")}, {"Float32 [S, 1, B, 32]"}, 7},
      {"gru bidirectional", node("GRU", 3, {{"hidden_size", std::int64_t{8}}, {"direction", std::string("bidirectional")}}, 3), {f32("[S, B, 16]")}, {"Float32 [S, 2, B, 8]", "Float32 [2, B, 8]", "unknown"}, 14},
      {"rnn capitalised", node("RNN", 3, {{"hidden_size", std::int64_t{8}}, {"direction", std::string("Forward")}}, 2), {f32("[S, B, 16]")}, {"unknown", "unknown"}, 14},
      {"rnn int direction", node("RNN", 3, {{"hidden_size", std::int64_t{8}}, {"direction", std::int64_t{1}}}), {f32("[S, B, 16]")}, {"Float32 [S, 1, B, 8]"}, 14},
      {"rnn float hidden", node("RNN", 3, {{"hidden_size", 8.0f}}), {f32("[S, B, 16]")}, {"unknown"}, 14},
      {"rnn rank 2", node("RNN", 3, {{"hidden_size", std::int64_t{8}}}), {f32("[S, 16]")}, {"unknown"}, 14},
  });
}

// ml places nodes in the "ai.onnx.ml" domain with one output.
TEST(MlTest, Shapes) {
  auto ml = [](std::string op, std::size_t in, const Attrs& attrs = {}) { return node(std::move(op), in, attrs, 1, "ai.onnx.ml"); };
  // ml4 nodes resolve their handler at version 4 while the table's graph opset stays 21.
  auto ml4 = [&](std::string op, std::size_t in, const Attrs& attrs = {}) {
    ir::Node n = ml(std::move(op), in, attrs);
    n.opset_version = 4;  // the node's own version for its domain
    return n;
  };
  // A one-element Float64 tensor of eight zero bytes, passed as values_tensor so that LabelEncoder
  // takes its output dtype from it.
  ir::TensorData f64;
  f64.dtype = DT::Float64;
  f64.dims = {1};
  f64.bytes.assign(8, 0);
  // ArrayFeatureExtractor replaces the last extent with the index count and needs rank at least 1.
  // CategoryMapper with both defaults gives unknown. LabelEncoder's dtype follows its values
  // attribute even when a default of another type is set. StringNormalizer marks the last extent
  // ?. TfIdfVectorizer's last extent is the largest ngram index plus one, 5 + 1 = 6; it is 0 for
  // {-1} and ? without indexes.
  run_table({
      {"array feature", ml("ArrayFeatureExtractor", 2), {f32("[N, 10]"), i64("[3]")}, {"Float32 [N, 3]"}},
      {"array feature rank", ml("ArrayFeatureExtractor", 2), {f32("[N, 10]"), i64("[3, 1]")}, {"op `ArrayFeatureExtractor`: input #1 has invalid rank 2 (indices must be rank 1)"}},
      {"array feature scalar", ml("ArrayFeatureExtractor", 2), {f32("[]"), none()}, {"op `ArrayFeatureExtractor`: input #0 has invalid rank 0 (input must have rank at least 1)"}},
      {"category int", ml("CategoryMapper", 1, {{"default_int64", std::int64_t{-1}}}), {tensor(DT::String, "[N]")}, {"Int64 [N]"}},
      {"category both", ml("CategoryMapper", 1, {{"default_int64", std::int64_t{-1}}, {"default_string", std::string("x")}}), {tensor(DT::String, "[N]")}, {"unknown"}},
      {"label encoder ints", ml4("LabelEncoder", 1, {{"values_int64s", V{1, 2}}}), {tensor(DT::String, "[N]")}, {"Int64 [N]"}, 21},
      {"label encoder tensor", ml4("LabelEncoder", 1, {{"values_tensor", ir::InitializerPayload(f64)}}), {tensor(DT::String, "[N]")}, {"Float64 [N]"}, 21},
      {"label encoder order", ml4("LabelEncoder", 1, {{"values_strings", std::string("a")}, {"default_int64", std::int64_t{1}}}), {i64("[N]")}, {"String [N]"}, 21},
      {"normalizer", ml("Normalizer", 1), {i64("[N, 3]")}, {"Float32 [N, 3]"}},
      {"string normalizer", node("StringNormalizer", 1), {tensor(DT::String, "[1, K]")}, {"String [1, ?]"}},
      {"string normalizer rank", node("StringNormalizer", 1), {tensor(DT::String, "[1, K, 1]")}, {"op `StringNormalizer`: input #0 has invalid rank 3 (input must be rank 1 or 2)"}},
      {"tfidf", node("TfIdfVectorizer", 1, {{"ngram_indexes", V{0, 1, 2, 5}}}), {i64("[B, T]")}, {"Float32 [B, 6]"}},
      {"tfidf 1d", node("TfIdfVectorizer", 1, {{"ngram_indexes", V{0, 1, 2, 5}}}), {i64("[T]")}, {"Float32 [6]"}},
      {"tfidf no indexes", node("TfIdfVectorizer", 1), {i64("[B, T]")}, {"Float32 [B, ?]"}},
      {"tfidf -1", node("TfIdfVectorizer", 1, {{"ngram_indexes", V{-1}}}), {i64("[B, T]")}, {"Float32 [B, 0]"}},
  });
}

}  // namespace
}  // namespace orvik::shape
