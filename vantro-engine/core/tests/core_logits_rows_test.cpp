// Logits and hidden-state rows taken from a step's output tensors: which output is read, which
// shapes are accepted, which row is taken, and the failure texts.
#include <gtest/gtest.h>

#include <numeric>

#include "engine/decode_core/forward.hpp"
#include "must.hpp"

namespace vantro::engine::core::test {
namespace {

using ort::OrtTensor;
using vantro::test::must;

// A session that exposes only output names, all Float32 with no shape and no inputs, and whose run
// returns nothing. It lets the row extractors resolve a declared name to an output index without a
// model.
class OutputsOnly final : public GraphSession {
 public:
  explicit OutputsOnly(std::vector<std::string> names) {
    for (auto& name : names) outputs_.push_back({std::move(name), ort::TensorElementType::Float32, {}});
  }
  const std::vector<ort::IoInfo>& inputs() const override { return inputs_; }
  const std::vector<ort::IoInfo>& outputs() const override { return outputs_; }
  ort::Result<std::vector<OrtTensor>> run(NamedInputs) const override { return std::vector<OrtTensor>{}; }

 private:
  std::vector<ort::IoInfo> inputs_;
  std::vector<ort::IoInfo> outputs_;
};

// A tensor whose element i holds i.
OrtTensor iota(std::vector<std::int64_t> shape) {
  std::int64_t count = 1;
  for (auto d : shape) count *= d;
  // A zero extent gives count 0, and the clamp keeps the buffer size from ever going negative.
  std::vector<float> data(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  std::iota(data.begin(), data.end(), 0.0f);
  return must(OrtTensor::from_vec_f32(std::move(data), std::move(shape)));
}

// Half-open: `range(8, 12)` is 8, 9, 10, 11.
std::vector<float> range(int from, int to) {
  std::vector<float> out;
  for (int i = from; i < to; ++i) out.push_back(static_cast<float>(i));
  return out;
}

std::vector<float> values(std::span<const float> row) { return {row.begin(), row.end()}; }

std::vector<OrtTensor> one(OrtTensor t) {
  std::vector<OrtTensor> v;
  v.push_back(std::move(t));
  return v;
}

// Rank 1 is a single row. For rank 2, the rows run along dimension 0, so [3, 4] ends with elements
// 8..11. For rank 3, only batch item 0 is read, so [2, 3, 4] also ends with 8..11 rather than the
// last 20..23.
TEST(LogitsRows, LastRowAndEveryRowByShape) {
  const OutputsOnly session({"logits"});
  const std::optional<std::string> declared = "logits";
  struct Case {
    std::vector<std::int64_t> shape;
    std::vector<float> last;
    std::size_t rows;
  };
  const std::vector<Case> cases = {
      {{5}, range(0, 5), 1},
      {{3, 4}, range(8, 12), 3},
      {{1, 1, 4}, range(0, 4), 1},
      {{2, 3, 4}, range(8, 12), 3},  // batch item 0 only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ort::shape_display(c.shape));
    auto outputs = one(iota(c.shape));
    const auto last = extract_logits(session, outputs, declared);
    ASSERT_TRUE(last.has_value()) << last.error().to_string();
    EXPECT_EQ(*last, c.last);
    const auto rows = select_logits_output(session, std::move(outputs), declared);
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    ASSERT_EQ(rows->size(), c.rows);
    EXPECT_EQ(values(rows->back()), c.last);
    // The first row always starts at element 0 and is as wide as the last dimension.
    EXPECT_EQ(values((*rows)[0]), range(0, static_cast<int>(c.last.size())));
  }
}

// Float32 rows are read where the tensor holds them, 16-bit ones widened once; the rows outlive
// the caller's handle on the tensor.
TEST(LogitsRows, Float32RowsAreReadInPlace) {
  for (const auto type : {ort::TensorElementType::Float32, ort::TensorElementType::Float16,
                          ort::TensorElementType::BFloat16}) {
    SCOPED_TRACE(ort::element_type_name(type));
    auto tensor = must(OrtTensor::from_f32_as(range(0, 6), {1, 3, 2}, type));
    // Only a Float32 tensor can be compared by address. For 16-bit types the pointer stays null
    // and only the widened values are checked.
    const float* held = type == ort::TensorElementType::Float32 ? must(tensor.f32_values()).data() : nullptr;
    // The tensor is moved in, so the returned rows keep its storage alive.
    auto rows = logits_row_view(std::move(tensor));
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    ASSERT_EQ(rows->size(), 3u);
    for (std::size_t r = 0; r < 3; ++r) {
      EXPECT_EQ(values((*rows)[r]), range(2 * static_cast<int>(r), 2 * static_cast<int>(r) + 2));
      // Row r of width 2 must point at element 2r of the tensor's own buffer, which shows that no
      // copy was made.
      if (held) EXPECT_EQ((*rows)[r].data(), held + 2 * r);
    }
  }
}

TEST(LogitsRows, Refusals) {
  // "logits" appears twice so that name resolution has a duplicate to choose from.
  const OutputsOnly session({"logits", "present", "logits"});
  struct Case {
    const char* label;
    std::optional<std::string> declared;
    std::vector<std::int64_t> shape;
    std::size_t tensors;
    std::string text;
  };
  // Each refusal text must be the same from `extract_logits` and from `select_logits_output`. A
  // zero extent, rank 4 and an empty vector all fail the shape check.
  const std::vector<Case> cases = {
      {"unresolved role", std::nullopt, {1, 2, 4}, 1,
       "decoder logits role is unresolved; declare logits_output by giving the port the logits role in "
       "pipeline.workflow.components.<component>.ports.roles"},
      {"unknown name", "scores", {1, 2, 4}, 1, "declared logits output 'scores' is not exposed by the graph"},
      {"zero extent", "logits", {1, 0, 4}, 1, "unsupported logits tensor shape: [1, 0, 4]"},
      {"rank 4", "logits", {1, 1, 2, 4}, 1, "unsupported logits tensor shape: [1, 1, 2, 4]"},
      {"empty vector", "logits", {0}, 1, "unsupported logits tensor shape: [0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<OrtTensor> outputs;
    for (std::size_t i = 0; i < c.tensors; ++i) outputs.push_back(iota(c.shape));
    const auto last = extract_logits(session, outputs, c.declared);
    ASSERT_FALSE(last.has_value());
    EXPECT_EQ(last.error().to_string(), c.text);
    const auto rows = select_logits_output(session, std::move(outputs), c.declared);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().to_string(), c.text);
  }
}

// With the first "logits" at index 1, the [1, 2, 3] tensor is read, and its last row is 3..5. The
// third output, also named logits, is ignored.
TEST(LogitsRows, FirstOfTwoEqualNamesAndOutputsShorterThanTheSession) {
  const OutputsOnly session({"present", "logits", "logits"});
  std::vector<OrtTensor> outputs;
  outputs.push_back(iota({1, 1, 2}));
  outputs.push_back(iota({1, 2, 3}));
  outputs.push_back(iota({1, 1, 9}));
  const auto last = extract_logits(session, outputs, std::string("logits"));
  ASSERT_TRUE(last.has_value()) << last.error().to_string();
  EXPECT_EQ(*last, range(3, 6));

  // Only the first tensor remains, so index 1 falls outside the step's outputs.
  outputs.erase(outputs.begin() + 1, outputs.end());
  const auto short_run = extract_logits(session, outputs, std::string("logits"));
  ASSERT_FALSE(short_run.has_value());
  EXPECT_EQ(short_run.error().to_string(), "logits output index was out of range");
}

// A tensor that does not widen is reported as such, before and whatever its shape.
TEST(LogitsRows, IntegerTensorsFailInWideningWhateverTheirShape) {
  const OutputsOnly session({"logits", "hidden"});
  const std::vector<std::vector<std::int64_t>> shapes = {{1, 1, 3}, {1, 0, 3}, {1, 1, 1, 3}, {2, 1, 3}};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(ort::shape_display(shape));
    // The first, second and last dimensions multiply to the element count of every listed shape,
    // because the rank-4 shape's third dimension is 1.
    std::vector<std::int64_t> ids(static_cast<std::size_t>(shape[0] * shape[1] * shape.back()), 1);
    std::vector<OrtTensor> outputs;
    outputs.push_back(must(OrtTensor::from_vec_i64(ids, shape)));
    outputs.push_back(must(OrtTensor::from_vec_i64(ids, shape)));
    const auto last = extract_logits(session, outputs, std::string("logits"));
    ASSERT_FALSE(last.has_value());
    EXPECT_TRUE(last.error().to_string().starts_with("Failed to read logits tensor: ")) << last.error().to_string();
    const auto hidden = extract_hidden_state_row(session, outputs, "hidden");
    ASSERT_FALSE(hidden.has_value());
    EXPECT_TRUE(hidden.error().to_string().starts_with("Failed to read target hidden-state tensor: "))
        << hidden.error().to_string();
    const auto rows = logits_row_view(std::move(outputs[0]));
    ASSERT_FALSE(rows.has_value());
    EXPECT_TRUE(rows.error().to_string().starts_with("Failed to read logits tensor: ")) << rows.error().to_string();
  }
}

// From rows 0..2 of [1, 3, 2], the last two rows are 2..3 and 4..5. Asking for four rows when only
// two are left is refused.
TEST(LogitsRows, LastRowsOfAVerificationBlock) {
  const OutputsOnly session({"logits"});
  auto rows = select_logits_output(session, one(iota({1, 3, 2})), std::string("logits"));
  ASSERT_TRUE(rows.has_value());
  auto last_two = last_logit_rows(std::move(*rows), 2);
  ASSERT_TRUE(last_two.has_value());
  ASSERT_EQ(last_two->size(), 2u);
  EXPECT_EQ(values((*last_two)[0]), range(2, 4));
  EXPECT_EQ(values((*last_two)[1]), range(4, 6));
  const auto too_many = last_logit_rows(std::move(*last_two), 4);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().to_string(), "target verification did not produce next-token logits");
}

// Rank 1 is the whole vector, rank 2 takes its last row, and rank 3 needs a leading 1. Rank 4 with
// a leading 1 takes the last index of dimension 1, flattening the trailing two dimensions: [1, 4,
// 2, 8] gives 16 values, 48..63. Other batch sizes, zero extents and rank 5 are refused.
TEST(HiddenStateRows, RowByShape) {
  const OutputsOnly session({"logits", "hidden"});
  struct Case {
    std::vector<std::int64_t> shape;
    std::optional<std::vector<float>> row;  // none: refused with the shape text
  };
  const std::vector<Case> cases = {
      {{6}, range(0, 6)},
      {{3, 4}, range(8, 12)},
      {{1, 3, 4}, range(8, 12)},
      {{2, 3, 4}, std::nullopt},  // rank 3 needs a leading 1
      {{1, 4, 2, 8}, range(48, 64)},
      {{2, 4, 2, 8}, std::nullopt},
      {{1, 0, 4}, std::nullopt},
      {{1, 1, 1, 1, 4}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ort::shape_display(c.shape));
    std::vector<OrtTensor> outputs;
    // The placeholder at index 0 stands where the session declares "logits", so "hidden" resolves
    // to index 1.
    outputs.push_back(iota({1, 1, 2}));
    outputs.push_back(iota(c.shape));
    const auto row = extract_hidden_state_row(session, outputs, "hidden");
    if (c.row) {
      ASSERT_TRUE(row.has_value()) << row.error().to_string();
      EXPECT_EQ(*row, *c.row);
    } else {
      ASSERT_FALSE(row.has_value());
      EXPECT_EQ(row.error().to_string(),
                "unsupported target hidden-state tensor shape for 'hidden': " + ort::shape_display(c.shape));
    }
  }
}

// A name the session does not declare and a declared name whose index is past the step's outputs
// fail with different texts.
TEST(HiddenStateRows, MissingNameAndShortRun) {
  const OutputsOnly session({"logits", "hidden"});
  auto outputs = one(iota({1, 1, 2}));
  const auto missing = extract_hidden_state_row(session, outputs, "h2");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "target model did not expose hidden-state output 'h2'");
  const auto short_run = extract_hidden_state_row(session, outputs, "hidden");
  ASSERT_FALSE(short_run.has_value());
  EXPECT_EQ(short_run.error().to_string(), "hidden-state output index was out of range");
}

}  // namespace
}  // namespace vantro::engine::core::test
