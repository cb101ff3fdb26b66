// Tensor layout of a KV page and the row encodings of its storage kinds (f32, int8, FP8 with a
// per-row scale). Rows are head-major: row = head * page_size + slot.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace vantro::kv {

// Storage kind of one tensor: 0 f32, 1 int8, 2 fp8-e4m3fn, 3 fp8-e5m2.
using KvStorageKind = std::uint8_t;
inline constexpr KvStorageKind kKindF32 = 0;
inline constexpr KvStorageKind kKindInt8 = 1;
inline constexpr KvStorageKind kKindFp8E4M3 = 2;
inline constexpr KvStorageKind kKindFp8E5M2 = 3;

std::string_view storage_kind_name(KvStorageKind kind);  // "f32", "int8", "fp8-e4m3fn", "fp8-e5m2"

struct LayerTensorConfig {
  std::uint64_t num_kv_heads = 0;
  std::uint64_t head_dim = 0;
  friend bool operator==(const LayerTensorConfig&, const LayerTensorConfig&) = default;
};

// (key kind, value kind) per layer.
using StorageFlags = std::vector<std::pair<KvStorageKind, KvStorageKind>>;
StorageFlags per_layer_kv_dtype_flags(KvStorageKind dtype, std::uint64_t num_layers);

struct PageHostView {
  std::span<const float> data;
  std::span<const std::int8_t> quantized_data;
  std::span<const std::uint8_t> fp8_data;
  std::span<const float> quant_scales;
};

struct PageHostViewMut {
  std::span<float> data;
  std::span<std::int8_t> quantized_data;
  std::span<std::uint8_t> fp8_data;
  std::span<float> quant_scales;
};

struct PageLayout {
  std::uint64_t f32_elements = 0;
  std::uint64_t int8_bytes = 0;
  std::uint64_t fp8_bytes = 0;
  std::uint64_t scale_count = 0;
  std::uint64_t byte_size() const;  // saturating
  friend bool operator==(const PageLayout&, const PageLayout&) = default;
};

struct PageTensorDesc {
  std::uint64_t f32_offset = 0;    // floats
  std::uint64_t int8_offset = 0;   // bytes
  std::uint64_t fp8_offset = 0;    // bytes
  std::uint64_t scale_offset = 0;  // floats
  KvStorageKind kind = kKindF32;
  friend bool operator==(const PageTensorDesc&, const PageTensorDesc&) = default;
};

// Descriptors (layer 0 key, layer 0 value, layer 1 key, …) and buffer sizes of one page.
struct PageGeometry {
  std::vector<PageTensorDesc> descriptors;
  PageLayout layout;
};
PageGeometry page_geometry(std::uint64_t page_size, std::span<const LayerTensorConfig> layers,
                           const StorageFlags* flags);

// Stores `values` (head_dim floats) as the row (head, slot) of the tensor `desc`.
void encode_row(const PageHostViewMut& view, const PageTensorDesc& desc, std::uint64_t page_size,
                std::uint64_t head_dim, std::uint64_t head, std::uint64_t slot, std::span<const float> values);
// One element of the row (head, slot), decoded.
float decode_element(const PageHostView& view, const PageTensorDesc& desc, std::uint64_t page_size,
                     std::uint64_t head_dim, std::uint64_t head, std::uint64_t slot, std::uint64_t element);

std::uint8_t fp8_e4m3fn_encode(float x);
std::uint8_t fp8_e5m2_encode(float x);
float fp8_e4m3fn_decode(std::uint8_t code);
float fp8_e5m2_decode(std::uint8_t code);

}  // namespace vantro::kv
