// Every handler, fed random facts and attributes (edge extents, symbols, wrong ranks and kinds),
// returns a result or an error: never a crash, an exception or undefined behaviour.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_util.hpp"

namespace orvik::shape {
namespace {

using namespace testing;

// Pairs of operator domain and type; the empty domain is the default one. Some types appear under
// several domains, so each domain's handler is exercised separately, 300 random trials per pair.
const std::vector<std::pair<std::string, std::string>> kOperators = {
    {"", "AffineGrid"}, {"", "ArgMax"}, {"", "ArgMin"}, {"", "Attention"}, {"", "BatchNormalization"},
    {"", "Bernoulli"}, {"", "Cast"}, {"", "CastLike"}, {"", "CausalConvWithState"}, {"", "CenterCropPad"},
    {"", "Col2Im"}, {"", "Compress"}, {"", "Concat"}, {"", "ConcatFromSequence"}, {"", "Constant"},
    {"", "ConstantOfShape"}, {"", "Conv"}, {"", "ConvTranspose"}, {"", "CumSum"}, {"", "DFT"}, {"", "DepthToSpace"},
    {"", "DequantizeLinear"}, {"", "Det"}, {"", "Dropout"}, {"", "DynamicQuantizeLinear"}, {"", "Einsum"},
    {"", "Expand"}, {"", "EyeLike"}, {"", "Flatten"}, {"", "Gather"}, {"", "GatherElements"}, {"", "GatherND"},
    {"", "Gemm"}, {"", "GridSample"}, {"", "Identity"}, {"", "InstanceNormalization"}, {"", "LSTM"}, {"", "GRU"},
    {"", "RNN"}, {"", "LayerNormalization"}, {"", "LinearAttention"}, {"", "MatMul"}, {"", "MaxUnpool"},
    {"", "MelWeightMatrix"}, {"", "Multinomial"}, {"", "NegativeLogLikelihoodLoss"}, {"", "NonMaxSuppression"},
    {"", "NonZero"}, {"", "OneHot"}, {"", "Pad"}, {"", "QLinearMatMul"}, {"", "QuantizeLinear"},
    {"", "RMSNormalization"}, {"", "RandomNormal"}, {"", "RandomUniformLike"}, {"", "Range"}, {"", "Reshape"},
    {"", "Resize"}, {"", "STFT"}, {"", "Scatter"}, {"", "ScatterElements"}, {"", "ScatterND"}, {"", "SequenceAt"},
    {"", "SequenceConstruct"}, {"", "SequenceEmpty"}, {"", "SequenceErase"}, {"", "SequenceInsert"},
    {"", "SequenceLength"}, {"", "Shape"}, {"", "Size"}, {"", "Slice"}, {"", "SoftmaxCrossEntropyLoss"},
    {"", "SpaceToDepth"}, {"", "Split"}, {"", "SplitToSequence"}, {"", "Squeeze"}, {"", "StringNormalizer"},
    {"", "TensorScatter"}, {"", "TfIdfVectorizer"}, {"", "Tile"}, {"", "TopK"}, {"", "Transpose"}, {"", "Trilu"},
    {"", "Unique"}, {"", "Unsqueeze"}, {"", "Where"}, {"", "Add"}, {"", "Div"}, {"", "Max"}, {"", "Equal"},
    {"", "MaxPool"}, {"", "GlobalAveragePool"}, {"", "HannWindow"}, {"", "ReduceSum"},
    {"ai.onnx.ml", "ArrayFeatureExtractor"}, {"ai.onnx.ml", "CategoryMapper"}, {"ai.onnx.ml", "LabelEncoder"},
    {"ai.onnx.ml", "Normalizer"}, {"com.microsoft", "Attention"}, {"com.microsoft", "CausalConvWithState"},
    {"com.microsoft", "CompressedSparseAttention"}, {"com.microsoft", "FusedAttention"}, {"com.microsoft", "FusedGemm"},
    {"com.microsoft", "FusedMatMul"}, {"com.microsoft", "GatherBlockQuantized"}, {"com.microsoft", "GroupQueryAttention"},
    {"com.microsoft", "LinearAttention"}, {"com.microsoft", "MatMulNBits"}, {"com.microsoft", "MoE"},
    {"com.microsoft", "MultiHeadAttention"}, {"com.microsoft", "SkipLayerNormalization"}, {"pkg.mavo", "IndexShare"},
    {"pkg.mavo", "SparseKvGather"}, {"pkg.mavo", "VarlenAttention"}, {"pkg.mavo", "CompressedSparseAttention"},
};

// Each name is attached with an 8% chance per trial. Its value comes from Random::attribute
// regardless of the name, so a name may get any of the five drawn kinds.
const char* const kAttributeNames[] = {
    "axis", "axes", "perm", "keepdims", "to", "dtype", "num_outputs", "split", "starts", "ends", "steps",
    "kernel_shape", "strides", "pads", "dilations", "ceil_mode", "auto_pad", "group", "output_shape",
    "output_padding", "blocksize", "mode", "num_heads", "kv_num_heads", "q_num_heads", "head_dim",
    "compression_ratio", "cache_format", "qk_rope_head_dim", "index_num_heads", "index_head_dim", "index_topk",
    "hidden_size", "direction", "layout", "onesided", "equation", "k", "sample_size", "shape", "value_ints",
    "value_int", "value", "batch_dims", "N", "bits", "gather_axis", "block_size", "output_dtype", "allowzero",
    "noop_with_empty_axes", "transA", "transB", "transBatchA", "start", "end", "reduction",
    "keep_aspect_ratio_policy", "coordinate_transformation_mode", "ngram_indexes", "new_axis", "default_int64",
    "values_int64s", "output_datatype", "qkv_hidden_sizes", "past_present_share_buffer", "k_transposed"};

// Small extents, negatives, the int64 extremes and large powers of two, so sums and products in
// handlers can reach or pass the int64 range.
const std::int64_t kEdges[] = {0, 1, 2, 3, 4, 7, 8, 16, 32, 64, 128, 576, -1, -2, -3, 4099,
                               std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                               std::int64_t{1} << 62, std::int64_t{1} << 32};
// Attribute strings drawn without regard to the attribute name, including a malformed byte string
// and an empty one.
const char* const kStrings[] = {"SAME_UPPER", "VALID", "none", "DCR", "CRD", "f32", "fp8_e4m3_block64",
                                "fp4_e2m1_block32", "bidirectional", "reverse", "ij,jk->ik", "...ij,...jk->...ik",
                                "bij,bjk", "not_larger", "not_smaller", "tf_crop_and_resize", "\xff\xfe", ""};
// Element types given to random tensor facts.
const DataType kTypes[] = {DataType::Float32, DataType::Int64, DataType::Int32, DataType::Uint8,
                           DataType::Bool, DataType::Float16, DataType::Uint4, DataType::String};

// All draws come from a fixed-seed generator, so a failing trial repeats on every run.
struct Random {
  std::mt19937_64 rng{20261214};
  // Uses the remainder of a 64-bit draw; every caller passes a nonzero literal or array size.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng() % n); }
  // True for `percent` of the 100 outcomes of below(100), for example chance(8) when the draw is 0
  // to 7.
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  std::int64_t edge() { return kEdges[below(std::size(kEdges))]; }
  // Two fifths of the time this yields a symbol: one of the first four test symbols (N, M, B, S),
  // or the derived 2*N+1. Otherwise it yields a constant: 80% of those lie in 0..8 and the rest
  // are edge values.
  DimExpr dim() {
    switch (below(5)) {
      case 0: return sym("NMBS"[below(4)]);
      case 1: return DimExpr::add(DimExpr::mul(DimExpr::constant(2), sym('N')), DimExpr::constant(1));
      default: return DimExpr::constant(chance(80) ? static_cast<std::int64_t>(below(9)) : edge());
    }
  }
  // Lists of length 0 to 5, so empty lists are included; each element is in -1..3 with a 70%
  // chance, otherwise an edge value.
  std::vector<std::int64_t> ints() {
    std::vector<std::int64_t> v(below(6));
    for (auto& x : v) x = chance(70) ? static_cast<std::int64_t>(below(5)) - 1 : edge();
    return v;
  }
  // Five kinds, equally likely: integer, integer list, float, string and a one-element int64
  // tensor. AttrValue's float-list kind is never drawn.
  AttrValue attribute() {
    switch (below(5)) {
      case 0: return chance(70) ? static_cast<std::int64_t>(below(5)) - 1 : edge();
      case 1: return ints();
      case 2: return 0.5f;
      case 3: return std::string(kStrings[below(std::size(kStrings))]);
      default: return int64_tensor({1}, {edge()});
    }
  }
  // 15% of facts are entirely empty. The rest independently get a ranked tensor (rank 0 to 5),
  // shape data, and sometimes a sequence type, so a single fact can be partial or contradictory.
  InferredValue value() {
    InferredValue v;
    if (chance(15)) return v;
    if (chance(80)) {
      RankedTensor t{{}, kTypes[below(std::size(kTypes))]};
      const std::size_t rank = below(6);
      for (std::size_t i = 0; i < rank; ++i) t.dims.push_back(dim());
      v.tensor = std::move(t);
    }
    if (chance(40)) {
      // One element 20% of the time, otherwise 0 to 5 elements, so empty shape data occurs.
      std::vector<DimExpr> values(chance(20) ? 1 : below(6));
      for (auto& x : values) x = chance(60) ? DimExpr::constant(static_cast<std::int64_t>(below(6)) - 1) : dim();
      // A scalar built from an empty list takes a default DimExpr, since there is no first value
      // to use.
      v.data = chance(30) ? ShapeData::scalar(DataType::Int64, values.empty() ? DimExpr{} : values[0])
                          : ShapeData::vector(DataType::Int64, std::move(values));
      // The fact stays typed Int64 but carries a single float instead; 1e300 is far outside the
      // int64 range.
      if (chance(15)) {
        v.data->values.clear();
        v.data->floats = std::vector<double>{chance(50) ? 0.5 : 1e300};
      }
    }
    // Set only when a tensor exists, so a sequence type sits beside a plain tensor fact for the
    // same input.
    if (chance(10) && v.tensor)
      v.type_info = TypeInfo::sequence(TypeInfo::tensor(TensorType{v.tensor->dtype, v.tensor->dims}));
    return v;
  }
};

TEST(RobustnessTest, HandlersSurviveRandomFacts) {
  Random r;
  // Default-domain opsets handed to run_node, one picked per trial.
  const std::int64_t opsets[] = {1, 9, 10, 11, 13, 17, 18, 20, 21, 23, 24};
  for (const auto& [domain, op] : kOperators) {
    for (int trial = 0; trial < 300; ++trial) {
      Attrs attrs;
      for (const char* name : kAttributeNames)
        if (r.chance(8)) attrs.emplace_back(name, r.attribute());
      // 0 to 10 inputs and 1 to 6 outputs, so arity is often wrong for the operator.
      const std::size_t inputs = r.below(11);
      ir::Node node = make_node(op, inputs, 1 + r.below(6), attrs, domain);
      std::vector<InferredValue> facts;
      for (std::size_t i = 0; i < inputs; ++i) {
        // An absent input still gets an empty fact, keeping facts[i] aligned with node.inputs[i].
        if (r.chance(10)) node.inputs[i].reset();
        facts.push_back(node.inputs[i] ? r.value() : InferredValue{});
      }
      // The node's own opset_version, 0 to 29, is drawn independently of the imported opset, so
      // the two can disagree.
      if (r.chance(20)) node.opset_version = static_cast<std::int64_t>(r.below(30));
      // Strict mode in 30% of trials.
      NodeRun run = run_node(node, std::move(facts), opsets[r.below(std::size(opsets))], r.chance(30));
      // A success must supply exactly one value per declared output, whatever the input facts
      // were.
      if (run.outputs) {
        EXPECT_EQ(run.outputs->size(), node.outputs.size()) << domain << " " << op;
      } else {
        // A failure must not be reported as OutOfMemory, and its message must not contain the text
        // "shape inference".
        EXPECT_NE(run.outputs.error().kind(), InferenceError::Kind::OutOfMemory) << domain << " " << op;
        EXPECT_EQ(run.outputs.error().message().find("shape inference"), std::string::npos)
            << domain << " " << op << ": " << run.outputs.error().message();
      }
    }
  }
}

}  // namespace
}  // namespace orvik::shape
