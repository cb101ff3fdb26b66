// Tiled lowering of large last-axis arg-reductions: candidates, tiles and the rewritten graph.
// (The lowered graphs are run against the originals in ONNX Runtime by tools/check_islands.py.)
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "orvik/loader/proto.hpp"
#include "pipeline/arg_reduce/lower_arg_reductions.hpp"
#include "strake/model_file.hpp"

namespace vantro::engine::arg_reduce {
namespace {

// Wraps the fragment in a graph message so each case lists only inputs, initializers and nodes.
// The text is encoded to model bytes and read back through the model loader, and a failed decode
// reports the decoder's message.
onnx::GraphProto graph_from_text(const std::string& text) {
  auto bytes = strake::decode_model_proto_message("graph { " + text + " }");
  EXPECT_TRUE(bytes) << bytes.error().message();
  auto model = orvik::loader::read_model_file(*bytes);
  EXPECT_TRUE(model);
  return model->graph();
}

// Declares a float input (ONNX elem_type 1) whose shape is the given dim entries, so a case can
// mix dim_value and dim_param.
std::string input_decl(const std::string& name, const std::string& dims) {
  return "input { name: \"" + name + "\" type { tensor_type { elem_type: 1 shape { " + dims + " } } } }";
}

// Every expected tile multiplies back to V with the smaller factor first, e.g. 32000 = 160 × 200
// and 151936 = 128 × 1187, where 1187 is prime, so 128 is the largest divisor not above √151936 ≈
// 390. A prime V such as 4099 has only 1 × V. For 8198 = 2 × 4099, 2 + 4099 = 4101 is above 8198 /
// 8 ≈ 1024, so it has no tile; 16 fails the same bound with 4 + 4 = 8 > 2.
TEST(ArgReduceTile, SmallestBalancedDivisorPair) {
  using Tile = std::optional<std::pair<std::int64_t, std::int64_t>>;
  struct Case {
    std::int64_t v;
    Tile tile;
  } cases[] = {
      {32000, std::pair{160, 200}}, {4096, std::pair{64, 64}},     {50257, std::pair{29, 1733}},
      {151936, std::pair{128, 1187}}, {4099, std::nullopt},          {2 * 4099, std::nullopt},  // r + c > V / 8
      {1, std::nullopt},            {16, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(arg_reduce_tile(c.v), c.tile) << c.v;
}

// The cases fix what makes a candidate: an ArgMax or ArgMin whose explicit axis (1 or -1) names
// the last axis of a rank-2 input, with a known last dimension that has a tile. The leading
// dimension may be symbolic, and the shape may come from an input, an initializer, or through
// Identity and Cast nodes listed after the reduction. V 4095 is refused although 63 × 65 would
// tile it, while 4096 is accepted.
TEST(ArgReduceLowering, CandidatesByShapeAndAttributes) {
  const std::string batch_v = "dim { dim_param: \"batch\" } dim { dim_value: 32000 }";
  struct Case {
    const char* name;
    std::string graph;
    std::uint64_t candidates;
  } cases[] = {
      {"axis 1, symbolic batch", input_decl("x", batch_v) + " node { op_type: \"ArgMax\" input: \"x\" output: \"y\" attribute { name: \"axis\" type: INT i: 1 } }", 1},
      {"axis -1, ArgMin", input_decl("x", batch_v) + " node { op_type: \"ArgMin\" input: \"x\" output: \"y\" attribute { name: \"axis\" type: INT i: -1 } }", 1},
      {"default axis", input_decl("x", batch_v) + " node { op_type: \"ArgMax\" input: \"x\" output: \"y\" }", 0},
      {"axis 0", input_decl("x", batch_v) + " node { op_type: \"ArgMax\" input: \"x\" output: \"y\" attribute { name: \"axis\" type: INT i: 0 } }", 0},
      {"rank 3", input_decl("x", "dim { dim_value: 2 } " + batch_v) + " node { op_type: \"ArgMax\" input: \"x\" output: \"y\" attribute { name: \"axis\" type: INT i: -1 } }", 0},
      {"symbolic vocabulary", input_decl("x", "dim { dim_value: 2 } dim { dim_param: \"v\" }") + " node { op_type: \"ArgMax\" input: \"x\" output: \"y\" attribute { name: \"axis\" type: INT i: 1 } }", 0},
      {"V 4095", input_decl("x", "dim { dim_value: 1 } dim { dim_value: 4095 }") + " node { op_type: \"ArgMax\" input: \"x\" output: \"y\" attribute { name: \"axis\" type: INT i: 1 } }", 0},
      {"prime V", input_decl("x", "dim { dim_value: 1 } dim { dim_value: 4099 }") + " node { op_type: \"ArgMax\" input: \"x\" output: \"y\" attribute { name: \"axis\" type: INT i: 1 } }", 0},
      {"undeclared input", "node { op_type: \"ArgMax\" input: \"x\" output: \"y\" attribute { name: \"axis\" type: INT i: 1 } }", 0},
      {"through Identity and Cast",
       input_decl("x", batch_v) + " node { op_type: \"ArgMax\" input: \"c\" output: \"y\" attribute { name: \"axis\" type: INT i: 1 } }"
           " node { op_type: \"Cast\" input: \"i\" output: \"c\" attribute { name: \"to\" type: INT i: 10 } }"
           " node { op_type: \"Identity\" input: \"x\" output: \"i\" }",
       1},
      {"initializer dims", "initializer { name: \"x\" dims: 2 dims: 4096 data_type: 1 } node { op_type: \"ArgMax\" input: \"x\" output: \"y\" attribute { name: \"axis\" type: INT i: 1 } }", 1},
  };
  // Direct only counts and must leave the serialized graph byte-for-byte unchanged, which is why
  // Tiled can then run on the same graph and must report the same count as tiled.
  for (const auto& c : cases) {
    auto graph = graph_from_text(c.graph);
    const auto before = graph.SerializeAsString();
    const auto direct = lower_arg_reductions(graph, ArgReduceLowering::Direct);
    EXPECT_EQ(direct.direct, c.candidates) << c.name;
    EXPECT_EQ(direct.tiled, 0u) << c.name;
    EXPECT_EQ(graph.SerializeAsString(), before) << c.name << ": Direct must not change the graph";
    const auto tiled = lower_arg_reductions(graph, ArgReduceLowering::Tiled);
    EXPECT_EQ(tiled.tiled, c.candidates) << c.name;
    EXPECT_EQ(tiled.direct, 0u) << c.name;
  }
}

// The ArgMax sits between a Relu and an Identity to check that the replacement is spliced in at
// its position, named from "tiled_" plus the node name, or from the op type and output name when
// the node is unnamed.
TEST(ArgReduceLowering, RewritesInPlaceWithNamedNodesAndConstants) {
  struct Case {
    const char* name;
    std::string attributes;
    std::string node_name;
    std::string base;
    bool keepdims;
    std::int64_t last;
  } cases[] = {
      {"keepdims absent", "", "am", "tiled_am", true, 0},
      {"keepdims 0, last index", "attribute { name: \"keepdims\" type: INT i: 0 } attribute { name: \"select_last_index\" type: INT i: 1 }",
       "am", "tiled_am", false, 1},
      {"unnamed", "attribute { name: \"keepdims\" type: INT i: 1 }", "", "tiled_ArgMax_y", true, 0},
  };
  for (const auto& c : cases) {
    auto graph = graph_from_text(input_decl("x", "dim { dim_param: \"batch\" } dim { dim_value: 32000 }") +
                                 " node { op_type: \"Relu\" input: \"x\" output: \"r\" }"
                                 " node { name: \"" + c.node_name + "\" op_type: \"ArgMax\" input: \"x\" output: \"y\" "
                                 "attribute { name: \"axis\" type: INT i: 1 } " + c.attributes + " }"
                                 " node { op_type: \"Identity\" input: \"y\" output: \"z\" }");
    ASSERT_EQ(lower_arg_reductions(graph, ArgReduceLowering::Tiled).tiled, 1u) << c.name;
    const std::vector<std::string> suffixes = {"_reshape", "_inner", "_gather_extrema", "_reshape_extrema", "_reshape_inner",
                                               "_outer", "_gather_inner", "_scale", "_combine"};
    // Nine nodes replace the reduction, plus a final squeeze when keepdims is 0; with the Relu and
    // Identity this gives 11 or 12 nodes.
    const std::size_t inserted = suffixes.size() + (c.keepdims ? 0 : 1);
    ASSERT_EQ(graph.node_size(), static_cast<int>(inserted + 2)) << c.name;
    EXPECT_EQ(graph.node(0).op_type(), "Relu");
    EXPECT_EQ(graph.node(graph.node_size() - 1).op_type(), "Identity");
    for (std::size_t i = 0; i < suffixes.size(); ++i) EXPECT_EQ(graph.node(1 + i).name(), c.base + suffixes[i]) << c.name;
    EXPECT_EQ(graph.node(1).input(0), "x");
    // Node 2 is the per-row reduction: its axis is forced to -1, its second attribute to 1, and
    // select_last_index follows the original node, 0 when that node had none.
    const auto& inner = graph.node(2);
    ASSERT_EQ(inner.attribute_size(), 3);
    EXPECT_EQ(inner.attribute(0).name(), "axis");
    EXPECT_EQ(inner.attribute(0).i(), -1);
    EXPECT_EQ(inner.attribute(1).i(), 1);
    EXPECT_EQ(inner.attribute(2).name(), "select_last_index");
    EXPECT_EQ(inner.attribute(2).i(), c.last) << c.name;
    // Inserted nodes occupy indices 1 to inserted, so this is the last one: the combine at 9 with
    // keepdims, the squeeze at 10 without. Either way it must write y so the downstream Identity
    // still reads it.
    const auto& last = graph.node(static_cast<int>(inserted));
    EXPECT_EQ(last.output(0), "y") << c.name;
    EXPECT_EQ(last.name(), c.base + (c.keepdims ? "_combine" : "_squeeze")) << c.name;
    if (!c.keepdims) {
      // Without keepdims the combine writes an intermediate flat value, which the squeeze then
      // turns into y.
      EXPECT_EQ(graph.node(9).output(0), c.base + "__flat");
    }

    // In ONNX Reshape a 0 copies the input's dimension, so the leading 0 carries the symbolic
    // batch through. 160 × 200 is the tile for 32000, and the squeeze shape {0} keeps only the
    // batch.
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> want = {
        {c.base + "__tiled_shape", {0, 160, 200}}, {c.base + "__rows_shape", {0, 160}}, {c.base + "__tile", {200}}};
    if (!c.keepdims) want.push_back({c.base + "__squeeze_shape", {0}});
    ASSERT_EQ(graph.initializer_size(), static_cast<int>(want.size())) << c.name;
    for (std::size_t i = 0; i < want.size(); ++i) {
      const auto& t = graph.initializer(static_cast<int>(i));
      EXPECT_EQ(t.name(), want[i].first);
      EXPECT_EQ(t.data_type(), onnx::TensorProto::INT64);
      EXPECT_EQ(std::vector<std::int64_t>(t.int64_data().begin(), t.int64_data().end()), want[i].second);
    }
  }
}

}  // namespace
}  // namespace vantro::engine::arg_reduce
