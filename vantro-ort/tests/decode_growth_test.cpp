// Capacity buckets of shared KV buffers and the text of a failed growth.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "decode/kv_growth/capacity_bucket.hpp"
#include "decode/kv_growth/growth_message.hpp"

using namespace vantro::ort::decode;

namespace {

// Sets VANTRO_KV_MIN_BUCKET (or removes it) for the guard's lifetime.
class MinBucket {
 public:
  // Records the current value before changing it, so the destructor can put it back; a null
  // `value` removes the variable instead of setting it.
  explicit MinBucket(const char* value) {
    // Copied into a string at once, because the pointer getenv returns may be invalidated by the
    // setenv or unsetenv below.
    if (const char* old = std::getenv("VANTRO_KV_MIN_BUCKET")) previous_ = old;
    if (value) {
      ::setenv("VANTRO_KV_MIN_BUCKET", value, 1);
    } else {
      ::unsetenv("VANTRO_KV_MIN_BUCKET");
    }
  }
  ~MinBucket() {
    if (previous_) {
      ::setenv("VANTRO_KV_MIN_BUCKET", previous_->c_str(), 1);
    } else {
      ::unsetenv("VANTRO_KV_MIN_BUCKET");
    }
  }

 private:
  // Empty when the variable was absent, which the destructor handles differently from a value that
  // was present.
  std::optional<std::string> previous_;
};

TEST(KvCapacityBucket, Table) {
  struct Case {
    const char* env;
    std::uint64_t needed;
    std::uint64_t max_len;
    std::uint64_t bucket;
  };
  // With the variable unset, the rows expect power-of-two buckets from 256, capped at max_len (300
  // -> 512, 4097 -> 8192, 290 with cap 300 -> 300). A positive setting replaces the floor ("64"
  // with 65 -> 128, "1" with 3 -> 4). Negative, non-numeric, zero, empty, sign-only or overflowing
  // settings fall back to 256.
  const Case cases[] = {
      {nullptr, 300, 4096, 512}, {nullptr, 10, 4096, 256},   {nullptr, 10, 100, 100},
      {nullptr, 0, 4096, 256},   {nullptr, 5000, 0, 0},      {nullptr, 257, 4096, 512},
      {nullptr, 290, 300, 300},  {nullptr, 4097, 1 << 20, 8192},
      {"+64", 10, 4096, 64},     {"64", 65, 4096, 128},      {"-64", 10, 4096, 256},
      {"abc", 10, 4096, 256},    {"0", 10, 4096, 256},       {"", 10, 4096, 256},
      {"+", 10, 4096, 256},      {"99999999999999999999", 10, 4096, 256},
      {"1", 1, 4096, 1},         {"1", 3, 4096, 4},
  };
  for (const auto& c : cases) {
    // One guard per row, destroyed at the end of each iteration, so no row sees an earlier row's
    // setting.
    MinBucket env(c.env);
    EXPECT_EQ(capacity_bucket(c.needed, c.max_len), c.bucket)
        << (c.env ? c.env : "<unset>") << " needed " << c.needed << " max " << c.max_len;
  }
  MinBucket unset(nullptr);
  // At the top of the range the bucket is expected to equal the cap rather than wrap.
  EXPECT_EQ(capacity_bucket(UINT64_MAX, UINT64_MAX), UINT64_MAX);
}

TEST(KvGrowthMessage, EstimateAndSaturation) {
  const std::string tail =
      " device free-memory query unavailable. The session state was left unchanged; reset or retry with a shorter "
      "prompt/max_new_tokens, set an explicit KV max length cap, or free VRAM used by other processes.";
  // 512 tokens at 1024 bytes each give 524288 bytes; the peak adds the old 256-token bucket,
  // 262144 bytes, for 786432.
  EXPECT_EQ(growth_failure_text(256, 512, "Out of memory", 1024),
            "shared-buffer KV capacity growth failed while growing from 256 to 512 tokens: Out of memory. The "
            "attempted new KV allocation is approximately 524288 bytes and the transient peak is approximately "
            "786432 bytes because growth keeps the old bucket live until the new bucket and valid-prefix copy are complete. KV "
            "bytes/token: 1024." +
                tail);
  // Without a bytes-per-token figure, the message drops both estimates.
  EXPECT_EQ(growth_failure_text(1, 2, "x", std::nullopt),
            "shared-buffer KV capacity growth failed while growing from 1 to 2 tokens: x. KV bytes/token could not be "
            "derived from the current shared buffers." +
                tail);
  // Products that exceed 64 bits are expected to saturate at UINT64_MAX.
  const auto saturated = growth_failure_text(UINT64_MAX, UINT64_MAX, "x", 2);
  EXPECT_NE(saturated.find("approximately 18446744073709551615 bytes and the transient peak is approximately "
                           "18446744073709551615 bytes"),
            std::string::npos);
}

}  // namespace
