/*
 * Tests the request-value helpers. A request scalar becomes a one-element tensor of rank 0 or 1,
 * and any other rank is refused. carry_value_strides computes row-major strides for a list of
 * extents and refuses any stride product that overflows 64 bits.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "pipeline/turns/request_values.hpp"

namespace {

using namespace vantro::engine::turns;

const bool kRuntimeDir = [] {
  ::setenv("VANTRO_ORT_LIB_DIR", VANTRO_TEST_ORT_DIR, 0);
  return true;
}();

TEST(RequestScalars, RankZeroOrOne) {
  auto i0 = request_scalar_i64_tensor(0, -7);
  ASSERT_TRUE(i0) << i0.error().to_string();
  EXPECT_TRUE(i0->shape().empty());
  EXPECT_EQ(*i0->to_vec_i64(), (std::vector<std::int64_t>{-7}));
  auto f1 = request_scalar_f32_tensor(1, 0.5f);
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->shape(), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(*f1->to_vec_f32(), (std::vector<float>{0.5f}));
  // 1 << 40 checks that a large rank is printed in full in the error text.
  for (std::uint64_t rank : {2ull, 1ull << 40}) {
    auto bad = request_scalar_i64_tensor(rank, 1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "request scalar binding requires rank 0 or 1, got " + std::to_string(rank));
    EXPECT_FALSE(request_scalar_f32_tensor(rank, 1.0f));
  }
}

TEST(CarryStrides, RowMajorWithOverflowRefused) {
  const struct {
    std::vector<std::uint64_t> extents;
    std::vector<std::uint64_t> strides;  // empty with `overflow`
    bool overflow;
  } cases[] = {
      {{2, 3, 4}, {12, 4, 1}, false},
      {{5}, {1}, false},
      {{}, {}, false},
      {{7, 0, 9}, {0, 9, 1}, false},
      // The first extent never enters a stride.
      {{~0ull, 2, 3}, {6, 3, 1}, false},
      {{1, 1ull << 32, 1ull << 32}, {}, true},
      {{1, 1ull << 40, 1ull << 30, 1}, {}, true},
  };
  // For extents {2, 3, 4} the last stride is 1 and each earlier stride multiplies the extents
  // after it: 4, then 3 * 4 = 12; a zero extent makes every stride before it 0.
  for (const auto& c : cases) {
    auto s = carry_value_strides(c.extents);
    // 2^32 * 2^32 is 2^64 and 2^40 * 2^30 is 2^70, and both exceed uint64, so both cases are
    // refused.
    if (c.overflow) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().to_string(), "workflow carry stride overflowed");
    } else {
      ASSERT_TRUE(s);
      EXPECT_EQ(*s, c.strides);
    }
  }
}

}  // namespace
