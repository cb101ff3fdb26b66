// The text of a failed KV growth.
#include <gtest/gtest.h>

#include "decode/kv_growth/growth_message.hpp"

using namespace vantro::ort::decode;

TEST(KvGrowthMessage, EstimateAndSaturation) {
  const std::string tail =
      " device free-memory query unavailable. The session state was left unchanged; reset or retry with a shorter "
      "prompt/max_new_tokens, set an explicit KV max length cap, or free VRAM used by other processes.";
  EXPECT_EQ(growth_failure_text(256, 512, "Out of memory", 1024),
            "shared-buffer KV capacity growth failed while growing from 256 to 512 tokens: Out of memory. The "
            "attempted new KV allocation is approximately 524288 bytes and the transient peak is approximately "
            "786432 bytes because growth keeps the old bucket live until the new bucket and valid-prefix copy are complete. KV "
            "bytes/token: 1024." +
                tail);
  EXPECT_EQ(growth_failure_text(1, 2, "x", std::nullopt),
            "shared-buffer KV capacity growth failed while growing from 1 to 2 tokens: x. KV bytes/token could not be "
            "derived from the current shared buffers." +
                tail);
  const auto saturated = growth_failure_text(UINT64_MAX, UINT64_MAX, "x", 2);
  EXPECT_NE(saturated.find("approximately 18446744073709551615 bytes and the transient peak is approximately "
                           "18446744073709551615 bytes"),
            std::string::npos);
}

