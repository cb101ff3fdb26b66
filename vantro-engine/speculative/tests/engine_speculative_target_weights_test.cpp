/*
 * Tests the target-weight helpers against in-memory models with a single inline initializer named
 * "w". It covers byte-length and dtype checks when a shared weight is made, in-place element
 * decoding for the three float types with bounds and overflow refusals, the quieting of a NaN, and
 * the embedder size check.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "speculative/target_weights.hpp"

namespace {

using namespace vantro::engine::speculative;
using orvik::ir::DataType;

// A target model with one inline initializer `name` of `dtype` and `dims` holding `bytes`.
std::shared_ptr<const orvik::loader::LoadedModel> model_with(std::string name, DataType dtype,
                                                             std::vector<std::uint64_t> dims,
                                                             std::vector<std::uint8_t> bytes) {
  // The bytes are always inline here, so these tests never reach the external weight-file lookup.
  auto model = std::make_shared<orvik::loader::LoadedModel>();
  const auto id = model->graph.add_value(dtype, {});
  model->graph.value(id).name = std::move(name);
  orvik::ir::TensorData data;
  data.dims = std::move(dims);
  data.bytes = std::move(bytes);
  data.dtype = dtype;
  model->graph.set_initializer(id, orvik::ir::InitializerPayload(std::move(data)));
  return model;
}

// Writes each value low byte first, the order read_u16 expects, so 0x3C00 becomes 0x00, 0x3C.
std::vector<std::uint8_t> u16_bytes(std::vector<std::uint16_t> v) {
  std::vector<std::uint8_t> out;
  for (auto x : v) {
    out.push_back(static_cast<std::uint8_t>(x & 0xFF));
    out.push_back(static_cast<std::uint8_t>(x >> 8));
  }
  return out;
}

// Reduces lookup plus shared-weight creation to one string, either "ok" or the error text, which
// the tables compare exactly.
std::string weight_outcome(const std::shared_ptr<const orvik::loader::LoadedModel>& model, std::uint64_t rows,
                           std::uint64_t columns) {
  auto init = find_target_initializer(*model, "w");
  if (!init) return init.error().to_string();
  auto w = target_shared_weight(model, std::move(*init), rows, columns);
  return w ? "ok" : w.error().to_string();
}

TEST(TargetWeights, SharedWeightChecks) {
  // Float16 [3, 4] needs 3 x 4 x 2 = 24 bytes and Float32 needs 48. The swapped shape passes
  // because only the count is compared. Int8 has no bytes yet gets the dtype error, and UINT64_MAX
  // x 2 overflows before its 4 bytes are compared.
  const struct {
    const char* name;
    DataType dtype;
    std::size_t bytes;
    std::uint64_t rows, columns;
    std::string result;
  } cases[] = {
      {"float16 [3, 4]", DataType::Float16, 24, 3, 4, "ok"},
      {"float16 swapped", DataType::Float16, 24, 4, 3, "ok"},
      {"float32", DataType::Float32, 48, 3, 4, "ok"},
      {"short bytes", DataType::BFloat16, 22, 3, 4,
       "target initializer byte length 22 != expected 24 for [3, 4] BFloat16"},
      {"int8 refused before its bytes", DataType::Int8, 0, 3, 4,
       "MTP target initializer dtype Int8 is not supported; Phase 1 supports Float32, Float16, and BFloat16 shared "
       "weights"},
      {"count overflow", DataType::Float32, 4, UINT64_MAX, 2, "target initializer element count overflow"},
  };
  for (const auto& c : cases) {
    // The initializer's dims are the case's own rows and columns, so only the byte count can
    // disagree with the check.
    const auto model = model_with("w", c.dtype, {c.rows, c.columns}, std::vector<std::uint8_t>(c.bytes));
    EXPECT_EQ(weight_outcome(model, c.rows, c.columns), c.result) << c.name;
  }
  const auto model = model_with("w", DataType::Float32, {1}, std::vector<std::uint8_t>(4));
  EXPECT_EQ(find_target_initializer(*model, "lm_head").error().to_string(),
            "target model initializer 'lm_head' was not found");
}

TEST(TargetWeights, ElementsReadInPlace) {
  const float one = 1.0f, minus_half = -0.5f;
  std::vector<std::uint8_t> f32(8);
  std::memcpy(f32.data(), &one, 4);
  std::memcpy(f32.data() + 4, &minus_half, 4);
  // Each row pairs two bit patterns with the values they are expected to decode to, as elements of
  // a 1 x 2 weight.
  const struct {
    const char* name;
    DataType dtype;
    std::vector<std::uint8_t> bytes;
    float first, second;  // elements [0, 0] and [0, 1]
  } cases[] = {
      {"float32", DataType::Float32, f32, 1.0f, -0.5f},
      {"float16", DataType::Float16, u16_bytes({0x3C00, 0xB800}), 1.0f, -0.5f},
      {"bfloat16", DataType::BFloat16, u16_bytes({0x3F80, 0xBF00}), 1.0f, -0.5f},
  };
  for (const auto& c : cases) {
    auto model = model_with("w", c.dtype, {1, 2}, c.bytes);
    auto w = target_shared_weight(model, *find_target_initializer(*model, "w"), 1, 2);
    ASSERT_TRUE(w) << c.name;
    EXPECT_EQ(*read_target_weight_element(*w, 0, 0), c.first) << c.name;
    EXPECT_EQ(*read_target_weight_element(*w, 0, 1), c.second) << c.name;
    // Outside [rows, columns]: refused, never read past the bytes.
    for (auto [row, column] : {std::pair{0, 2}, std::pair{1, 0}}) {
      const auto r = read_target_weight_element(*w, row, column);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), fmt::format("target initializer element [{}, {}] is outside [1, 2]", row, column));
    }
    // A row of UINT64_MAX times 2 columns wraps, so the overflow error is reported before the
    // bounds error.
    EXPECT_EQ(read_target_weight_element(*w, UINT64_MAX, 0).error().to_string(), "target initializer index overflow");
  }
  // This pattern decodes to a NaN. The test then requires the quiet bit in the float that is
  // returned.
  auto nan_model = model_with("w", DataType::BFloat16, {1, 1}, u16_bytes({0x7F81}));
  auto nan_weight = target_shared_weight(nan_model, *find_target_initializer(*nan_model, "w"), 1, 1);
  const float nan = *read_target_weight_element(*nan_weight, 0, 0);
  ASSERT_TRUE(std::isnan(nan));
  std::uint32_t bits = 0;
  std::memcpy(&bits, &nan, 4);
  EXPECT_NE(bits & 0x00400000u, 0u);  // quiet
}

TEST(TargetWeights, EmbedderWeightsHoldVocabTimesHidden) {
  auto ok = checked_embedder_weights(std::vector<float>(6), 2, 3);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->vocab, 2u);
  EXPECT_EQ(checked_embedder_weights(std::vector<float>(5), 2, 3).error().to_string(),
            "embedder weight length 5 != vocab 2 * hidden 3");
  // vocab UINT64_MAX with hidden 2 fails the division check, so the empty vector is refused
  // without forming the wrapped product.
  EXPECT_FALSE(checked_embedder_weights({}, UINT64_MAX, 2));
}

}  // namespace
