/*
 * Lays out KV page tensors and converts rows between f32 and the stored dtypes. page_geometry
 * gives each layer's key and value tensors offsets into four host pools: f32 data, int8 bytes, fp8
 * bytes and per-row scales. encode_row writes one head's row for one token slot, and
 * decode_element reads a single value back. Quantized rows share one scale per head and slot,
 * taken from the row's largest finite magnitude.
 */
#include "vantro/kv/layout.hpp"

#include <cmath>
#include <limits>

#include "vantro/base/saturating.hpp"

namespace vantro::kv {
namespace {

using base::saturating_add;
using base::saturating_mul;

struct Fp8Format {
  int mantissa_bits;
  int bias;
  float max_finite;
  std::uint8_t max_code;    // largest finite code
  std::uint8_t nan_code;
  std::uint8_t last_normal; // codes above become max_code
  int min_normal_exp;       // log2 of the smallest normal
  int subnormal_exp;        // log2 of the subnormal step
};
constexpr Fp8Format kE4M3{3, 7, 448.0f, 0x7E, 0x7F, 0x7D, -6, -9};
constexpr Fp8Format kE5M2{2, 15, 57344.0f, 0x7B, 0x7E, 0x7A, -14, -16};

// Infinities and magnitudes at or above max_finite saturate to max_code. Below the smallest
// normal, the value is counted in subnormal steps; otherwise the mantissa is rounded to
// mantissa_bits. E4M3 example: 1.0 has e = 0 and m = 8, giving code (0 + 7) << 3 + 0 = 56, which
// fp8_e4m3fn_decode reads back as 1.0.
std::uint8_t fp8_encode(float x, const Fp8Format& f) {
  const std::uint8_t sign = std::signbit(x) ? 0x80 : 0x00;
  if (std::isnan(x)) return sign | f.nan_code;
  const float a = std::fabs(x);
  if (a == 0.0f) return sign;
  if (std::isinf(a) || a >= f.max_finite) return sign | f.max_code;
  if (a < std::ldexp(1.0f, f.min_normal_exp)) {
    const double q = std::nearbyint(static_cast<double>(a) / std::ldexp(1.0, f.subnormal_exp));  // ties to even
    if (q == 0.0) return sign;
    if (q >= static_cast<double>(1 << f.mantissa_bits)) return sign | static_cast<std::uint8_t>(1 << f.mantissa_bits);
    return sign | static_cast<std::uint8_t>(q);
  }
  int e = std::ilogb(a);
  double m = std::nearbyint(static_cast<double>(a) / std::ldexp(1.0, e - f.mantissa_bits));
  // Rounding can carry into the next power of two. In E4M3, 1.9375 gives m = nearbyint(15.5) = 16
  // under ties-to-even, so e becomes 1 and m becomes 8, coding 2.0.
  if (m == static_cast<double>(1 << (f.mantissa_bits + 1))) {
    ++e;
    m = static_cast<double>(1 << f.mantissa_bits);
  }
  int code = ((e + f.bias) << f.mantissa_bits) + (static_cast<int>(m) - (1 << f.mantissa_bits));
  // A normal that rounds past last_normal is clamped to max_code instead of landing on the codes
  // above it.
  if (code > f.last_normal) code = f.max_code;
  return sign | static_cast<std::uint8_t>(code);
}

void encode_quantized(const PageHostViewMut& v, const PageTensorDesc& d, std::uint64_t r, std::uint64_t base,
                      std::span<const float> values) {
  // Only finite values set the scale, so inf and NaN are ignored. A row of zeros or non-finite
  // values keeps scale 1, which avoids dividing by zero. Int8 example: a row whose largest
  // magnitude is 2.54 gets scale 0.02, and 1.0 is stored as 50.
  float m = 0.0f;
  for (float x : values)
    if (std::isfinite(x)) m = std::fmax(m, std::fabs(x));
  const float divisor = d.kind == kKindInt8 ? 127.0f : d.kind == kKindFp8E4M3 ? 448.0f : 57344.0f;
  const float scale = m == 0.0f ? 1.0f : m / divisor;
  v.quant_scales[d.scale_offset + r] = scale;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float q = values[i] / scale;
    if (d.kind == kKindInt8) {
      float rounded = std::isnan(q) ? 0.0f : std::round(q);  // ties away from zero
      rounded = std::fmin(127.0f, std::fmax(-127.0f, rounded));
      v.quantized_data[d.int8_offset + base + i] = static_cast<std::int8_t>(rounded);
    } else {
      v.fp8_data[d.fp8_offset + base + i] = d.kind == kKindFp8E4M3 ? fp8_e4m3fn_encode(q) : fp8_e5m2_encode(q);
    }
  }
}

}  // namespace

std::string_view storage_kind_name(KvStorageKind kind) {
  switch (kind) {
    case kKindF32: return "f32";
    case kKindInt8: return "int8";
    case kKindFp8E4M3: return "fp8-e4m3fn";
    case kKindFp8E5M2: return "fp8-e5m2";
    default: return "unknown";
  }
}

StorageFlags per_layer_kv_dtype_flags(KvStorageKind dtype, std::uint64_t num_layers) {
  return StorageFlags(num_layers, {dtype, dtype});
}

std::uint64_t PageLayout::byte_size() const {
  return saturating_add(saturating_add(int8_bytes, fp8_bytes),
                        saturating_mul(4, saturating_add(f32_elements, scale_count)));
}

PageGeometry page_geometry(std::uint64_t page_size, std::span<const LayerTensorConfig> layers,
                           const StorageFlags* flags) {
  PageGeometry g;
  // An empty layers span or a null flags pointer gives an empty geometry. Only as many layers as
  // both layers and flags cover are laid out.
  if (layers.empty() || flags == nullptr) return g;
  g.descriptors.reserve(layers.size() * 2);
  PageLayout& l = g.layout;
  // Example: page_size 16, 2 heads and head_dim 64 give e = 2048 and rows = 32. An f32 key and an
  // int8 value then leave f32_elements 2048, int8_bytes 2048 and scale_count 32, so byte_size is
  // 2048 + 4 * (2048 + 32) = 10368.
  for (std::size_t i = 0; i < layers.size() && i < flags->size(); ++i) {
    const std::uint64_t e = saturating_mul(saturating_mul(page_size, layers[i].num_kv_heads), layers[i].head_dim);
    const std::uint64_t rows = saturating_mul(page_size, layers[i].num_kv_heads);
    for (KvStorageKind kind : {(*flags)[i].first, (*flags)[i].second}) {
      // Each descriptor snapshots the running totals before this tensor, and then only the pool
      // its kind uses advances.
      g.descriptors.push_back({l.f32_elements, l.int8_bytes, l.fp8_bytes, l.scale_count, kind});
      if (kind == kKindF32) {
        l.f32_elements = saturating_add(l.f32_elements, e);
      } else {
        if (kind == kKindInt8) l.int8_bytes = saturating_add(l.int8_bytes, e);
        else l.fp8_bytes = saturating_add(l.fp8_bytes, e);
        l.scale_count = saturating_add(l.scale_count, rows);
      }
    }
  }
  return g;
}

void encode_row(const PageHostViewMut& view, const PageTensorDesc& desc, std::uint64_t page_size,
                std::uint64_t head_dim, std::uint64_t head, std::uint64_t slot, std::span<const float> values) {
  // Rows are numbered head-major within a page: page_size 16, head 1 and slot 3 give row 19, so
  // the row's values start at 19 * head_dim.
  const std::uint64_t r = head * page_size + slot;
  const std::uint64_t base = r * head_dim;
  if (desc.kind == kKindF32) {
    for (std::size_t i = 0; i < values.size(); ++i) view.data[desc.f32_offset + base + i] = values[i];
    return;
  }
  encode_quantized(view, desc, r, base, values);
}

float decode_element(const PageHostView& view, const PageTensorDesc& desc, std::uint64_t page_size,
                     std::uint64_t head_dim, std::uint64_t head, std::uint64_t slot, std::uint64_t element) {
  const std::uint64_t r = head * page_size + slot;
  const std::uint64_t at = r * head_dim + element;
  // The scale is looked up by row and the element by row and offset. Any kind other than f32, int8
  // and E4M3 is decoded as E5M2.
  switch (desc.kind) {
    case kKindF32: return view.data[desc.f32_offset + at];
    case kKindInt8: return view.quant_scales[desc.scale_offset + r] * view.quantized_data[desc.int8_offset + at];
    case kKindFp8E4M3: return view.quant_scales[desc.scale_offset + r] * fp8_e4m3fn_decode(view.fp8_data[desc.fp8_offset + at]);
    default: return view.quant_scales[desc.scale_offset + r] * fp8_e5m2_decode(view.fp8_data[desc.fp8_offset + at]);
  }
}

std::uint8_t fp8_e4m3fn_encode(float x) { return fp8_encode(x, kE4M3); }
std::uint8_t fp8_e5m2_encode(float x) { return fp8_encode(x, kE5M2); }

float fp8_e4m3fn_decode(std::uint8_t code) {
  const float sign = (code & 0x80) ? -1.0f : 1.0f;
  const int exp = (code >> 3) & 0x0F;
  const int man = code & 0x07;
  // E4M3 has no infinities: only codes whose low seven bits are all set decode to NaN, and
  // exponent 0 means subnormal steps of 2^-9.
  if ((code & 0x7F) == 0x7F) return std::numeric_limits<float>::quiet_NaN();
  if (exp == 0) return sign * std::ldexp(static_cast<float>(man), -9);
  return sign * std::ldexp(1.0f + static_cast<float>(man) / 8.0f, exp - 7);
}

float fp8_e5m2_decode(std::uint8_t code) {
  const float sign = (code & 0x80) ? -1.0f : 1.0f;
  const int exp = (code >> 2) & 0x1F;
  const int man = code & 0x03;
  if (exp == 31) return man == 0 ? sign * std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
  if (exp == 0) return sign * std::ldexp(static_cast<float>(man), -16);
  return sign * std::ldexp(1.0f + static_cast<float>(man) / 4.0f, exp - 15);
}

}  // namespace vantro::kv
