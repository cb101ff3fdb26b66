// Growing KV code buffers along an axis, and the text of a failed KV growth.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kv_growth/growth_message.hpp"
#include "vantro/ort/kv_growth.hpp"

using namespace vantro::ort;
using namespace vantro::ort::decode;

// Checks two pure helpers of KV growth. grow_along_axis copies the first keep positions along one
// axis of each slice of a flat code buffer into a zero-filled buffer of the new shape, and returns
// errors for bad axes, keeps, sizes and ranks. growth_failure_text builds the message for a failed
// growth. The message gives the new allocation as new capacity times bytes per token and the
// transient peak as that plus the old bucket, and it saturates at UINT64_MAX. Every message ends
// in the same advice tail.
TEST(Utilities, GrowAlongAxis) {
  std::vector<std::uint16_t> source(12);
  for (std::uint16_t i = 0; i < 12; ++i) source[i] = i + 1;
  const std::int64_t old_shape[] = {1, 2, 3, 2}, new_shape[] = {1, 2, 5, 2};
  // Worked case: shape [1,2,3,2] grows to [1,2,5,2] along axis 2, keeping 2. Each of the two
  // slices keeps 2×2 codes (1–4, then 7–10) and gets 3×2 zeros.
  EXPECT_EQ(grow_along_axis(source, old_shape, new_shape, 2, 2).value(),
            (std::vector<std::uint16_t>{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 7, 8, 9, 10, 0, 0, 0, 0, 0, 0}));
  const std::int64_t a0_old[] = {4, 2}, a0_new[] = {6, 2};
  std::vector<std::uint16_t> eight(source.begin(), source.begin() + 8);
  // Along axis 0, keeping 3 of 4 rows of 2 gives codes 1–6, then 3 zero rows.
  EXPECT_EQ(grow_along_axis(eight, a0_old, a0_new, 0, 3).value(),
            (std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0}));
  // Keeping 0 positions gives an all-zero buffer of the new size, 6×2 = 12.
  EXPECT_EQ(grow_along_axis(eight, a0_old, a0_new, 0, 0).value(), std::vector<std::uint16_t>(12, 0));
  const std::int64_t z_old[] = {0, 2}, z_new[] = {0, 4};
  // A shape with a zero dimension gives an empty result rather than an error.
  EXPECT_TRUE(grow_along_axis({}, z_old, z_new, 1, 2).value().empty());

  // Arguments outside the caller's limits are refused instead of ending the process.
  const std::int64_t other_rank[] = {4, 2, 1};
  for (const auto& [result, why] : std::vector<std::pair<Result<std::vector<std::uint16_t>>, std::string>>{
           {grow_along_axis(eight, a0_old, a0_new, 2, 0), "axis is out of range"},
           {grow_along_axis(eight, a0_old, a0_new, 0, 5), "keep exceeds an axis length"},
           {grow_along_axis(source, a0_old, a0_new, 0, 1), "source holds 12 codes, expected 8"},
           {grow_along_axis(eight, a0_old, other_rank, 0, 1), "shapes differ in rank"},
       }) {
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().display().find(why), std::string::npos) << result.error().display();
  }
}

TEST(KvGrowthMessage, EstimateAndSaturation) {
  const std::string tail =
      " device free-memory query unavailable. The session state was left unchanged; reset or retry with a shorter "
      "prompt/max_new_tokens, set an explicit KV max length cap, or free VRAM used by other processes.";
  // 512 tokens × 1024 bytes = 524288 for the new bucket. Adding the old 256 × 1024 = 262144 gives
  // a peak of 786432.
  EXPECT_EQ(growth_failure_text(256, 512, "Out of memory", 1024),
            "shared-buffer KV capacity growth failed while growing from 256 to 512 tokens: Out of memory. The "
            "attempted new KV allocation is approximately 524288 bytes and the transient peak is approximately "
            "786432 bytes because growth keeps the old bucket live until the new bucket and valid-prefix copy are complete. KV "
            "bytes/token: 1024." +
                tail);
  // Without bytes per token the estimate sentences are replaced by a note that it could not be
  // derived.
  EXPECT_EQ(growth_failure_text(1, 2, "x", std::nullopt),
            "shared-buffer KV capacity growth failed while growing from 1 to 2 tokens: x. KV bytes/token could not be "
            "derived from the current shared buffers." +
                tail);
  // Products that overflow 64 bits are reported as UINT64_MAX instead of wrapping.
  const auto saturated = growth_failure_text(UINT64_MAX, UINT64_MAX, "x", 2);
  EXPECT_NE(saturated.find("approximately 18446744073709551615 bytes and the transient peak is approximately "
                           "18446744073709551615 bytes"),
            std::string::npos);
}

