/*
 * Tests the host implementation of the turn device operations: windowing along an axis, gathering
 * rows, scattering into a feature window, row argmax and zero tensors. Expected values come from
 * iota data, where element i holds i, so the window helper can predict any slice from index
 * arithmetic alone. A separate table checks that each refused call reports its exact message, and
 * for the overflow case its numeric-range kind. It also checks that the refused scatters leave
 * their destination unchanged.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "pipeline/turns/device_ops.hpp"
#include "must.hpp"

using vantro::test::must;

namespace {

using vantro::engine::EngineError;
using vantro::engine::turns::host_device_ops;
using vantro::engine::turns::require_host_resident;
using vantro::ort::OrtTensor;
using vantro::ort::TensorElementType;
using Overflow = EngineError::NumericRange::Overflow;

// Same static-initialization hook as the batching tests: it sets the runtime library directory
// once, unless the environment already holds one.
const bool kRuntimeDir = [] {
  ::setenv("VANTRO_ORT_LIB_DIR", VANTRO_TEST_ORT_DIR, 0);
  return true;
}();

// Element i holds i.
OrtTensor iota(std::vector<std::int64_t> shape) {
  std::int64_t n = 1;
  for (auto e : shape) n *= e;
  std::vector<float> data(static_cast<std::size_t>(n));
  std::iota(data.begin(), data.end(), 0.0f);
  return must(OrtTensor::from_vec_f32(std::move(data), std::move(shape)));
}

// On a failed conversion the test records a non-fatal failure and returns an empty vector, so the
// comparison that follows also fails instead of reading a missing value.
std::vector<float> values(const OrtTensor& t) {
  auto v = t.to_vec_f32();
  EXPECT_TRUE(v) << v.error().display();
  return v ? *v : std::vector<float>{};
}

// The row-major elements of `t` restricted to [start, start + n) on `axis`, computed from indices.
std::vector<float> window(const std::vector<std::int64_t>& shape, std::size_t axis, std::int64_t start, std::int64_t n) {
  // outer is the number of blocks before the axis and inner the number of elements after it; for
  // shape {1,8,4}, axis 1, start 2 and n 3, this gives outer 1, inner 4 and the values 8 through
  // 19.
  std::int64_t outer = 1, inner = 1;
  for (std::size_t i = 0; i < axis; ++i) outer *= shape[i];
  for (std::size_t i = axis + 1; i < shape.size(); ++i) inner *= shape[i];
  std::vector<float> out;
  for (std::int64_t o = 0; o < outer; ++o)
    for (std::int64_t p = start; p < start + n; ++p)
      for (std::int64_t k = 0; k < inner; ++k) out.push_back(static_cast<float>((o * shape[axis] + p) * inner + k));
  return out;
}

// A view is recognised by its storage holding the Alias alternative rather than an owned buffer.
bool is_view(const OrtTensor& t) { return std::holds_alternative<OrtTensor::Alias>(t.storage()); }

// A window comes back as a view only when it is one contiguous span of shareable storage, meaning
// a single outer block or axis zero. Two outer blocks, the last axis, owned storage and a
// zero-length window all come back as copies.
TEST(HostDeviceOps, WindowsAreViewsWhenContiguousAndCopiesOtherwise) {
  const auto& ops = host_device_ops();
  const struct {
    const char* name;
    std::vector<std::int64_t> shape;
    std::uint64_t axis, start, length;
    bool shareable;
    bool view;
  } cases[] = {
      {"one outer block", {1, 8, 4}, 1, 2, 3, true, true},
      {"one outer block, owned storage", {1, 8, 4}, 1, 2, 3, false, false},
      {"two outer blocks", {2, 8, 4}, 1, 2, 3, true, false},
      {"last axis", {2, 3, 5}, 2, 1, 4, true, false},
      {"axis zero", {6, 2}, 0, 4, 2, true, true},
      {"empty window", {2, 8, 4}, 1, 8, 0, true, false},
  };
  for (const auto& c : cases) {
    // Owned vectors cannot be shared; an alias over them can.
    auto t = iota(c.shape);
    if (c.shareable) t = must(OrtTensor::into_alias(std::move(t), c.shape));
    auto w = ops.slice_window(t, c.axis, c.start, c.length);
    ASSERT_TRUE(w) << c.name << ": " << w.error().to_string();
    auto expected_shape = c.shape;
    // Only the windowed axis changes extent; every other extent is kept.
    expected_shape[c.axis] = static_cast<std::int64_t>(c.length);
    EXPECT_EQ(w->shape(), expected_shape) << c.name;
    EXPECT_EQ(is_view(*w), c.view) << c.name;
    EXPECT_EQ(values(*w), window(c.shape, c.axis, static_cast<std::int64_t>(c.start),
                                 static_cast<std::int64_t>(c.length)))
        << c.name;
  }
  // A window of a view starts from the view's own first element.
  const auto shared = must(OrtTensor::into_alias(iota({1, 8, 4}), {1, 8, 4}));
  // The outer view covers positions 2 to 6; slicing 1..2 of it maps to original positions 3 and 4,
  // and its last position is original position 6.
  auto outer_view = ops.slice_window(shared, 1, 2, 5);
  ASSERT_TRUE(outer_view);
  auto inner_view = ops.slice_window(*outer_view, 1, 1, 2);
  ASSERT_TRUE(inner_view);
  EXPECT_TRUE(is_view(*inner_view));
  EXPECT_EQ(values(*inner_view), window({1, 8, 4}, 1, 3, 2));
  auto last_of_view = ops.take_last_position(*outer_view, 1);
  ASSERT_TRUE(last_of_view);
  EXPECT_EQ(values(*last_of_view), window({1, 8, 4}, 1, 6, 1));
  // take_last_position and truncate_axis go through the same window.
  const auto t = iota({1, 5, 16});
  auto last = ops.take_last_position(t, 1);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->shape(), (std::vector<std::int64_t>{1, 1, 16}));
  EXPECT_EQ(values(*last), window({1, 5, 16}, 1, 4, 1));
  // Truncating to the axis's full extent of 5 returns every element unchanged.
  auto whole = ops.truncate_axis(t, 1, 5);
  ASSERT_TRUE(whole);
  EXPECT_EQ(values(*whole), values(t));
}

TEST(HostDeviceOps, GatherAndScatterMoveWholeRows) {
  const auto& ops = host_device_ops();
  const auto table = iota({4, 3});
  // Repeated indices are allowed, so row 2 (values 6, 7, 8) appears twice before row 0.
  const std::int64_t idx[] = {2, 2, 0};
  auto g = ops.gather_rows_axis0(table, idx);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->shape(), (std::vector<std::int64_t>{3, 3}));
  EXPECT_EQ(values(*g), (std::vector<float>{6, 7, 8, 6, 7, 8, 0, 1, 2}));
  // An empty index list gives zero rows but keeps the row width of 3.
  auto none = ops.gather_rows_axis0(table, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->shape(), (std::vector<std::int64_t>{0, 3}));

  auto dest = ops.zero_host_tensor(std::vector<std::int64_t>{2, 10}, TensorElementType::Float32);
  ASSERT_TRUE(dest);
  const auto src = iota({2, 4});
  // Offset 6 writes the four source columns into destination columns 6 to 9 of each row, so row 0
  // gets 0..3 and row 1 gets 4..7.
  ASSERT_TRUE(ops.scatter_feature_window(*dest, 6, src));
  EXPECT_EQ(values(*dest), (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 4, 5, 6, 7}));

  // With one row requested, the result holds the index of that row's largest value; the largest of
  // iota's five values sits at index 4.
  auto arg = ops.argmax_rows(iota({1, 5}), 1);
  ASSERT_TRUE(arg);
  EXPECT_EQ(*arg, (std::vector<std::uint32_t>{4}));
  auto empty = ops.zero_host_tensor(std::vector<std::int64_t>{3, 0}, TensorElementType::Int64);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->element_count(), 0u);
}

// Each case calls one operation with an argument it must refuse and compares the full error text.
TEST(HostDeviceOps, RefusalsHappenBeforeAnyWork) {
  const auto& ops = host_device_ops();
  const auto t185 = iota({1, 8, 5});
  const auto table = iota({4, 3});
  auto dest = *ops.zero_host_tensor(std::vector<std::int64_t>{2, 10}, TensorElementType::Float32);
  const auto f16 = must(OrtTensor::from_vec_f16_bits(std::vector<std::uint16_t>(8), {2, 4}));
  const auto scalar = must(OrtTensor::from_vec_f32({1.0f}, {}));
  struct Case {
    const char* name;
    std::function<std::expected<void, EngineError>()> run;
    std::string message;
    std::optional<Overflow> range;
  };
  // Discards the success value so that calls returning different result types fit one case
  // signature.
  auto drop = [](auto r) -> std::expected<void, EngineError> {
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  };
  // Index 1 is valid, so the expected message names 4, the first index in order that has no row.
  const std::int64_t bad_index[] = {1, 4, -1};
  const Case cases[] = {
      {"window past the axis", [&] { return drop(ops.slice_window(t185, 1, 6, 3)); },
       "slice window 6..9 along axis 1 leaves a tensor of shape [1, 8, 5], whose axis holds 8", {}},
      {"window overflow", [&] { return drop(ops.slice_window(t185, 1, ~0ull, 2)); },
       "slice window start + length overflows usize", Overflow::Positive},
      {"axis out of range", [&] { return drop(ops.slice_window(t185, 3, 0, 1)); },
       "axis 3 is out of range for a rank-3 tensor with shape [1, 8, 5]", {}},
      {"last of empty axis", [&] { return drop(ops.take_last_position(iota({2, 0, 3}), 1)); },
       "cannot take the last position of an empty axis", {}},
      {"truncate beyond", [&] { return drop(ops.truncate_axis(iota({1, 5}), 1, 8)); },
       "cannot truncate to 8 positions along axis 1: the tensor holds 5", {}},
      {"gather index", [&] { return drop(ops.gather_rows_axis0(table, bad_index)); },
       "row index 4 has no row in a tensor with shape [4, 3]", {}},
      {"gather no rows", [&] { return drop(ops.gather_rows_axis0(iota({0, 3}), {})); },
       "an axis-zero gather requires non-empty rows, found shape [0, 3]", {}},
      {"gather empty rows", [&] { return drop(ops.gather_rows_axis0(iota({4, 0}), {})); },
       "an axis-zero gather requires non-empty rows, found shape [4, 0]", {}},
      {"gather scalar", [&] { return drop(ops.gather_rows_axis0(scalar, {})); },
       "an axis-zero gather requires rank at least one, found scalar shape []", {}},
      {"scatter past the features", [&] { return ops.scatter_feature_window(dest, 7, iota({2, 4})); },
       "a scatter of 4 features at offset 7 runs past the destination's 10-wide feature axis (shape [2, 10])", {}},
      {"scatter row count", [&] { return ops.scatter_feature_window(dest, 0, iota({3, 4})); },
       "a scatter writes one source row per destination row, but the destination has 2 (shape [2, 10]) and the "
       "source has 3 (shape [3, 4])",
       {}},
      {"scatter element type", [&] { return ops.scatter_feature_window(dest, 0, f16); },
       "a scatter cannot change element type: the destination is Float32 and the source is Float16", {}},
      {"scatter rank 0 source", [&] { return ops.scatter_feature_window(dest, 0, scalar); },
       "the source has rank 0, so it has no feature axis", {}},
      {"argmax of two rows", [&] { return drop(ops.argmax_rows(table, 2)); },
       "the host argmax path selects one row at a time; 2 were requested", {}},
      {"zero tensor of a negative shape",
       [&] { return drop(ops.zero_host_tensor(std::vector<std::int64_t>{2, -1}, TensorElementType::Float32)); },
       "unusable tensor shape [2, -1]", {}},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.message) << c.name;
    // Only cases with a range set check the error kind: a start of ~0 plus a length of 2 must
    // report a NumericRange error with positive overflow.
    if (c.range) {
      ASSERT_EQ(r.error().kind(), EngineError::Kind::NumericRange) << c.name;
      EXPECT_EQ(std::get<EngineError::NumericRange>(r.error().source()).overflow, *c.range) << c.name;
    }
  }
  // The refused scatters left the destination untouched.
  EXPECT_EQ(values(dest), std::vector<float>(20, 0.0f));
}

// require_host_resident on a host tensor yields the host operations, whose location displays as
// host and whose host copy holds the same values.
TEST(HostDeviceOps, HostValuesSelectTheHostOperations) {
  const auto t = iota({2, 2});
  auto ops = require_host_resident(t);
  ASSERT_TRUE(ops);
  EXPECT_EQ((*ops)->location().display(), "host");
  auto copy = (*ops)->host_tensor_of_value(t);
  ASSERT_TRUE(copy);
  EXPECT_EQ(values(*copy), values(t));
  EXPECT_EQ(vantro::engine::turns::ValueLocation::cuda(3).display(), "CUDA device 3");
}

}  // namespace
