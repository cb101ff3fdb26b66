/*
 * Tests FP8 encoding and decoding against an independent bit-field decoder, page geometry for each
 * storage kind and for mixed kinds, and row encoding with its per-row quantization scale. Buffers
 * allocates the four host arrays a PageLayout calls for, with every scale starting at 1.0, and
 * hands them out as mutable or read-only views for encode_row and decode_element.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "vantro/kv/layout.hpp"

using namespace vantro::kv;

namespace {

// Independent decoder: the value of an FP8 code from its bit fields by plain arithmetic.
double fp8_reference(std::uint8_t code, int mbits, int bias) {
  // One bit is the sign, so the exponent takes the 7 bits left after the mantissa: e4m3 has mbits
  // 3 and 4 exponent bits, e5m2 has mbits 2 and 5.
  const int ebits = 7 - mbits;
  const int e = (code >> mbits) & ((1 << ebits) - 1);
  const int m = code & ((1 << mbits) - 1);
  const double s = (code & 0x80) ? -1.0 : 1.0;
  // An exponent field of 0 is subnormal, with no implicit 1 and exponent 1 - bias: in e4m3 (bias
  // 7, mbits 3) a mantissa of 1 gives 1 * 2^(1 - 7 - 3) = 2^-9.
  if (e == 0) return s * m * std::pow(2.0, 1 - bias - mbits);
  // Normal values are (1 + m / 2^mbits) * 2^(e - bias); in e4m3, e = 7 and m = 0 give 1.0.
  return s * (1.0 + m / double(1 << mbits)) * std::pow(2.0, e - bias);
}

struct Buffers {
  std::vector<float> data;
  std::vector<std::int8_t> q;
  std::vector<std::uint8_t> fp8;
  std::vector<float> scales;
  explicit Buffers(const PageLayout& l)
      : data(l.f32_elements), q(l.int8_bytes), fp8(l.fp8_bytes), scales(l.scale_count, 1.0f) {}
  PageHostViewMut mut() { return {data, q, fp8, scales}; }
  PageHostView view() const { return {data, q, fp8, scales}; }
};

}  // namespace

TEST(Fp8, EveryFiniteCodeRoundTrips) {
  struct Format {
    const char* name;
    int mbits, bias;
    std::uint8_t (*encode)(float);
    float (*decode)(std::uint8_t);
    bool (*is_special)(std::uint8_t);
  };
  const Format formats[] = {
      {"e4m3fn", 3, 7, fp8_e4m3fn_encode, fp8_e4m3fn_decode, [](std::uint8_t c) { return (c & 0x7F) == 0x7F; }},
      {"e5m2", 2, 15, fp8_e5m2_encode, fp8_e5m2_decode, [](std::uint8_t c) { return (c & 0x7C) == 0x7C; }},
  };
  for (const auto& f : formats) {
    for (int c = 0; c < 256; ++c) {
      const auto code = static_cast<std::uint8_t>(c);
      if (f.is_special(code)) continue;
      const float v = f.decode(code);
      // Exact equality holds because every finite FP8 value is representable in both float and
      // double.
      EXPECT_EQ(static_cast<double>(v), fp8_reference(code, f.mbits, f.bias)) << f.name << " " << c;
      // -0 and +0 keep their sign; every other finite code maps back onto itself.
      EXPECT_EQ(f.encode(v), code) << f.name << " code " << c << " value " << v;
    }
  }
}

TEST(Fp8, SaturationNanAndRoundingTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float x;
    std::uint8_t e4m3, e5m2;
  };
  const Case cases[] = {
      {448.0f, 0x7E, 0x5F},   {1000.0f, 0x7E, 0x64},   {inf, 0x7E, 0x7B},      {-inf, 0xFE, 0xFB},
      {nan, 0x7F, 0x7E},      {-0.0f, 0x80, 0x80},     {60000.0f, 0x7E, 0x7B}, {57344.0f, 0x7E, 0x7B},
      {1.0f, 0x38, 0x3C},     {-2.0f, 0xC0, 0xC0},
      // Ties to even: 1.0625 lies halfway between 1.0 and 1.125 in E4M3.
      {1.0625f, 0x38, 0x3C},  {1.1875f, 0x3A, 0x3D},
      // Subnormals and the smallest normal.
      {std::ldexp(1.0f, -9), 0x01, 0x18}, {std::ldexp(1.0f, -10), 0x00, 0x14},
      {std::ldexp(7.6f, -9), 0x08, 0x24}, {std::ldexp(1.0f, -16), 0x00, 0x01}, {std::ldexp(3.5f, -16), 0x00, 0x04},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fp8_e4m3fn_encode(c.x), c.e4m3) << c.x;
    EXPECT_EQ(fp8_e5m2_encode(c.x), c.e5m2) << c.x;
  }
  // Special codes are checked by class, since a NaN never compares equal.
  EXPECT_TRUE(std::isnan(fp8_e4m3fn_decode(0xFF)));
  EXPECT_TRUE(std::isinf(fp8_e5m2_decode(0x7C)));
}

TEST(PageGeometry, SizesPerKindAndMixedKinds) {
  // One layer of 8 heads of dimension 64 at 16 tokens a page: 16 * 8 * 64 = 8192 elements per
  // tensor, and the two tensors make 16384.
  const std::vector<LayerTensorConfig> layer = {{8, 64}};
  struct Case {
    KvStorageKind kind;
    PageLayout layout;
    std::uint64_t bytes;
  };
  // f32 takes 4 bytes an element, 65536 bytes. Each one-byte kind takes 16384 bytes plus 256 float
  // scales, one per slot per head per tensor (2 * 16 * 8), adding 1024 bytes for 17408.
  const Case cases[] = {
      {kKindF32, {16384, 0, 0, 0}, 65536},
      {kKindInt8, {0, 16384, 0, 256}, 17408},
      {kKindFp8E4M3, {0, 0, 16384, 256}, 17408},
      {kKindFp8E5M2, {0, 0, 16384, 256}, 17408},
  };
  for (const auto& c : cases) {
    auto flags = per_layer_kv_dtype_flags(c.kind, 1);
    auto g = page_geometry(16, layer, &flags);
    EXPECT_EQ(g.layout, c.layout) << int(c.kind);
    EXPECT_EQ(g.layout.byte_size(), c.bytes);
    ASSERT_EQ(g.descriptors.size(), 2u);
  }
  // With flags given per tensor, the first tensor stays f32 and the second uses FP8; the second
  // descriptor's first offset is 8192, past the f32 tensor, and the layout splits into 8192 f32
  // elements, 8192 FP8 bytes and 128 scales.
  StorageFlags mixed = {{kKindF32, kKindFp8E4M3}};
  auto g = page_geometry(16, layer, &mixed);
  EXPECT_EQ(g.descriptors[0], (PageTensorDesc{0, 0, 0, 0, kKindF32}));
  EXPECT_EQ(g.descriptors[1], (PageTensorDesc{8192, 0, 0, 0, kKindFp8E4M3}));
  EXPECT_EQ(g.layout, (PageLayout{8192, 0, 8192, 128}));
  // No layers give no descriptors, and null flags give an empty layout.
  EXPECT_TRUE(page_geometry(16, {}, &mixed).descriptors.empty());
  EXPECT_EQ(page_geometry(16, layer, nullptr).layout, PageLayout{});
}

TEST(RowEncoding, QuantizedRowsKeepTheirOwnScale) {
  const std::vector<LayerTensorConfig> layer = {{2, 4}};
  const float inf = std::numeric_limits<float>::infinity();
  for (KvStorageKind kind : {kKindF32, kKindInt8, kKindFp8E4M3, kKindFp8E5M2}) {
    auto flags = per_layer_kv_dtype_flags(kind, 1);
    auto g = page_geometry(4, layer, &flags);
    Buffers b(g.layout);
    const auto& value = g.descriptors[1];
    // The row written at head 1, slot 2 holds an infinity, and 2 is its largest finite magnitude.
    std::vector<float> zeros(4, 0.0f), row{inf, 2.0f, -1.0f, 0.5f}, other{10.0f, -10.0f, 5.0f, 0.0f};
    // Arguments after the descriptor are page size 4, head dimension 4, head and slot; the three
    // writes go to (1, 2), (0, 3) and the neighbouring (1, 3).
    encode_row(b.mut(), value, 4, 4, 1, 2, row);
    encode_row(b.mut(), value, 4, 4, 0, 3, zeros);
    encode_row(b.mut(), value, 4, 4, 1, 3, other);  // neighbouring row: must not disturb (1, 2)
    for (int i = 0; i < 4; ++i) EXPECT_EQ(decode_element(b.view(), value, 4, 4, 0, 3, i), 0.0f) << int(kind);
    if (kind == kKindF32) {
      EXPECT_EQ(decode_element(b.view(), value, 4, 4, 1, 2, 0), inf);
      continue;
    }
    // Scale index for head 1, slot 2 with 4 slots a head: 1 * 4 + 2 = 6.
    const std::uint64_t r = 1 * 4 + 2;
    // The expected scale is the largest finite magnitude over the format's divisor, the infinity
    // left out: for int8, 2 / 127.
    const float divisor = kind == kKindInt8 ? 127.0f : kind == kKindFp8E4M3 ? 448.0f : 57344.0f;
    EXPECT_EQ(b.scales[value.scale_offset + r], 2.0f / divisor) << int(kind);
    // A zero row keeps a scale of 1.0 rather than 0.
    EXPECT_EQ(b.scales[value.scale_offset + 0 * 4 + 3], 1.0f) << "zero row scale";
    EXPECT_NEAR(decode_element(b.view(), value, 4, 4, 1, 2, 1), 2.0f, 1e-6) << int(kind);
    // -1 gets a looser tolerance than the row maximum, which decodes to 2 within 1e-6.
    EXPECT_NEAR(decode_element(b.view(), value, 4, 4, 1, 2, 2), -1.0f, 0.07f) << int(kind);
    if (kind == kKindInt8) {
      // Infinity clamps to 127, the same code as 2, the row's largest finite value.
      EXPECT_EQ(b.q[value.int8_offset + r * 4 + 0], 127) << "infinity clamps";
      EXPECT_EQ(b.q[value.int8_offset + r * 4 + 1], 127);
    }
  }
}
