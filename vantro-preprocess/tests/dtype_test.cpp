/*
 * Tests for the image output dtype names and for converting pixel and integer values to the
 * declared dtype. The fp16 rounding is checked against the compiler's own _Float16 on fixed and
 * random bit patterns. bf16 is checked on ties, infinities and NaNs. Range failures must report
 * the output name, the value and the dtype.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "vantro/preprocess/dtype.hpp"

using namespace vantro::preprocess;

// Each listed spelling maps to its dtype. Matching is exact: case changes, a leading space and
// unlisted widths are all refused with the same message shape.
TEST(ImageOutputDtype, ParsesExactNames) {
  const std::pair<const char*, ImageOutputDtype> accepted[] = {
      {"fp32", ImageOutputDtype::Fp32}, {"float32", ImageOutputDtype::Fp32}, {"half", ImageOutputDtype::Fp16},
      {"float16", ImageOutputDtype::Fp16}, {"bfloat16", ImageOutputDtype::Bf16}, {"bool", ImageOutputDtype::Bool},
      {"uint8", ImageOutputDtype::Uint8}};
  for (const auto& [text, dtype] : accepted) EXPECT_EQ(parse_image_output_dtype(text).value(), dtype) << text;
  for (const char* text : {"FP32", "float64", "uint16", "int16", " fp32"}) {
    auto r = parse_image_output_dtype(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, std::string("image output declares unsupported dtype '") + text +
                                     "'; supported dtypes are fp32, fp16, bf16, int64, int32, int8, uint8, and bool");
  }
}

// The fixed seed makes the 400,000 random patterns the same on every run. ASSERT stops at the
// first mismatch so one bad rounding does not flood the log.
TEST(ImageOutputDtype, Fp16MatchesCompilerHalfOnSampledPatterns) {
  std::mt19937 rng(5);
  std::vector<std::uint32_t> patterns = {0x00000000u, 0x80000000u, 0x3F800000u, 0x477FF000u /*65520*/, 0x477FE000u,
                                         0x33800000u, 0x33000000u, 0x33000001u, 0x387FC000u, 0x7F800000u, 0xFF800000u};
  for (int i = 0; i < 200000; ++i) patterns.push_back(rng());
  // Exponents around the half range, where rounding decides.
  for (int i = 0; i < 200000; ++i) patterns.push_back((rng() & 0x80FFFFFFu) | ((95u + rng() % 55u) << 23));
  for (std::uint32_t bits : patterns) {
    const float f = std::bit_cast<float>(bits);
    const _Float16 h = static_cast<_Float16>(f);
    const std::uint16_t want = std::bit_cast<std::uint16_t>(h);
    const std::uint16_t got = float_to_fp16(f);
    // NaN payloads from the compiler are not compared; the result must be the quiet NaN pattern
    // with the input's sign moved to bit 15.
    if (std::isnan(f)) {
      EXPECT_EQ(got, static_cast<std::uint16_t>(((bits >> 16) & 0x8000u) | 0x7E00u)) << std::hex << bits;
    } else {
      ASSERT_EQ(got, want) << std::hex << bits;
    }
  }
}

TEST(ImageOutputDtype, Bf16RoundsToEvenAndKeepsNaN) {
  struct Case {
    std::uint32_t in;
    std::uint16_t out;
  };
  const Case cases[] = {
      {0x3F800000u, 0x3F80},  // 1.0
      {0x3F808000u, 0x3F80},  // tie, even stays
      {0x3F818000u, 0x3F82},  // tie, odd rounds up
      {0x3F808001u, 0x3F81},
      {0x7F800000u, 0x7F80},  // +inf
      {0xFF800000u, 0xFF80},  // -inf
      {0x7F7FFFFFu, 0x7F80},  // max float rounds to inf
      {0x7FFFFFFFu, 0x7FFF},  // NaN whose rounding would carry into the sign: stays NaN
      {0x7F800001u, 0x7FC0},  // signalling NaN whose rounding would give +inf: quiet NaN
      {0xFF800001u, 0xFFC0},
      {0x7FC00000u, 0x7FC0},
  };
  // NaN inputs also get a second check: widening the result back into the top 16 bits of a float
  // must still give NaN.
  for (const auto& c : cases) {
    const std::uint16_t got = float_to_bf16(std::bit_cast<float>(c.in));
    EXPECT_EQ(got, c.out) << std::hex << c.in;
    if (std::isnan(std::bit_cast<float>(c.in))) {
      EXPECT_TRUE(std::isnan(std::bit_cast<float>(std::uint32_t{got} << 16))) << std::hex << c.in;
    }
  }
}

// 2049 lies halfway between the half values 2048 and 2050 and rounds to even, 2048 (0x6800).
// 16777217 is 2^24 + 1, which float32 cannot hold, so it becomes 16777216. An empty input gives an
// empty vector of the requested type.
TEST(ImageOutputDtype, IntegerConversions) {
  auto fp16 = convert_integer_values({2049, 1}, ImageOutputDtype::Fp16, "coords");
  ASSERT_TRUE(fp16);
  EXPECT_EQ(std::get<Fp16Bits>(*fp16).values, (std::vector<std::uint16_t>{0x6800, 0x3C00}));
  auto fp32 = convert_integer_values({16777217}, ImageOutputDtype::Fp32, "coords");
  EXPECT_EQ(std::get<std::vector<float>>(*fp32), std::vector<float>{16777216.0f});
  auto mask = convert_integer_values({0, 1}, ImageOutputDtype::Bool, "mask");
  EXPECT_EQ(std::get<BoolBytes>(*mask).values, (std::vector<std::uint8_t>{0, 1}));
  auto empty = convert_integer_values({}, ImageOutputDtype::Int8, "x");
  EXPECT_TRUE(std::get<std::vector<std::int8_t>>(*empty).empty());

  struct Failure {
    ImageOutputDtype dtype;
    std::int64_t value;
    const char* message;
  };
  const Failure failures[] = {
      {ImageOutputDtype::Uint8, 300, "image output 'coords' value 300 does not fit declared uint8"},
      {ImageOutputDtype::Int8, 300, "image output 'coords' value 300 does not fit declared int8"},
      {ImageOutputDtype::Uint8, -1, "image output 'coords' value -1 does not fit declared uint8"},
      {ImageOutputDtype::Int32, std::int64_t{1} << 31, "image output 'coords' value 2147483648 does not fit declared int32"},
      {ImageOutputDtype::Bool, 2, "image output 'coords' value 2 cannot be represented as bool; expected 0 or 1"},
  };
  // The leading 0 always fits, so each error must name the second value and the output name
  // "coords".
  for (const auto& f : failures) {
    auto r = convert_integer_values({0, f.value}, f.dtype, "coords");
    ASSERT_FALSE(r) << f.message;
    EXPECT_EQ(r.error().message, f.message);
  }
}

// 65520 lies halfway between 65504, the largest half, and 65536, and rounds up to infinity
// (0x7C00). Pixel outputs accept only floating dtypes, so Int64 is refused.
TEST(ImageOutputDtype, PixelConversions) {
  auto half = convert_pixel_values({1.0f, 65520.0f}, ImageOutputDtype::Fp16, "pixels");
  EXPECT_EQ(std::get<Fp16Bits>(*half).values, (std::vector<std::uint16_t>{0x3C00, 0x7C00}));
  auto bf = convert_pixel_values({1.0f}, ImageOutputDtype::Bf16, "pixels");
  EXPECT_EQ(std::get<Bf16Bits>(*bf).values, std::vector<std::uint16_t>{0x3F80});
  auto bad = convert_pixel_values({1.0f}, ImageOutputDtype::Int64, "pixels");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "image pixel output 'pixels' must declare fp32, fp16, or bf16, not Int64");
}
