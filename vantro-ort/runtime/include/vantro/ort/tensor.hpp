// Tensors that cross between the engine and ONNX Runtime: element types, owned values with their
// backing storage, data access and 16-bit float conversions.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vantro/base/token.hpp"
#include "vantro/ort/c_api.hpp"
#include "vantro/ort/error.hpp"

namespace vantro::ort {

class Allocator;

enum class TensorElementType : std::uint8_t {
  Float32,
  Float16,
  BFloat16,
  Float8E4M3,
  Float8E5M2,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Bool,
};

Result<TensorElementType> element_type_from_onnx(std::int32_t code);
std::int32_t onnx_code(TensorElementType type);
std::size_t element_size(TensorElementType type);
const char* element_type_name(TensorElementType type);

// "[1, 16, 64]".
std::string shape_display(std::span<const std::int64_t> shape);
// Row-major strides in elements (wrapping multiplication).
std::vector<std::uint64_t> contiguous_strides(std::span<const std::uint64_t> shape);

// IEEE binary16 and bfloat16 conversions (round to nearest, ties to even).
std::uint16_t f32_to_f16_bits(float value);
float f16_bits_to_f32(std::uint16_t bits);
std::uint16_t f32_to_bf16_bits(float value);
float bf16_bits_to_f32(std::uint16_t bits);

// Int64 values as the little-endian bytes of an Int32 tensor, or the first value Int32 cannot hold.
std::expected<std::vector<std::uint8_t>, std::int64_t> i64_to_i32_bytes(std::span<const std::int64_t> values);

using vantro::TokenId;

class OrtTensor {
 public:
  struct HostF32 {
    std::vector<float> data;
  };
  struct HostU16 {
    std::vector<std::uint16_t> data;
  };
  struct HostI64 {
    std::vector<std::int64_t> data;
  };
  struct RawBytes {
    std::variant<std::vector<std::uint8_t>, std::vector<std::uint64_t>> buffer;
    std::size_t length = 0;
  };
  struct Alias {
    std::shared_ptr<OrtTensor> owner;
    std::uint64_t element_offset = 0;
  };
  struct External {
    std::shared_ptr<void> keeper;
    bool host_accessible = true;
  };
  // Memory owned by the value; `allocator` keeps a session-device allocator alive.
  struct RuntimeOwned {
    std::shared_ptr<Allocator> allocator;
  };
  using Storage = std::variant<HostF32, HostU16, HostI64, RawBytes, Alias, External, RuntimeOwned>;

  static Result<OrtTensor> from_vec_f32(std::vector<float> data, std::vector<std::int64_t> shape);
  static Result<OrtTensor> from_vec_i64(std::vector<std::int64_t> data, std::vector<std::int64_t> shape);
  static Result<OrtTensor> from_vec_f16_bits(std::vector<std::uint16_t> data, std::vector<std::int64_t> shape);
  static Result<OrtTensor> from_vec_bf16_bits(std::vector<std::uint16_t> data, std::vector<std::int64_t> shape);
  static Result<OrtTensor> from_f32_slice(std::span<const float> data, std::vector<std::int64_t> shape);
  static Result<OrtTensor> from_i64_slice(std::span<const std::int64_t> data, std::vector<std::int64_t> shape);
  static Result<OrtTensor> from_f32_as(std::span<const float> data, std::vector<std::int64_t> shape,
                                       TensorElementType type);
  static Result<OrtTensor> from_raw_bytes(std::vector<std::uint8_t> bytes, std::vector<std::int64_t> shape,
                                          TensorElementType type);
  static Result<OrtTensor> allocate(std::vector<std::int64_t> shape, TensorElementType type,
                                    std::shared_ptr<Allocator> allocator);
  static Result<OrtTensor> allocate_cpu(std::vector<std::int64_t> shape, TensorElementType type);
  // Host memory of its own anonymous mapping (External storage): resident only where written, and
  // given back to the system when the last holder lets go, where a freed heap block of that size
  // would stay with the allocator. For large buffers that come and go.
  static Result<OrtTensor> allocate_mapped(std::vector<std::int64_t> shape, TensorElementType type);
  // Takes ownership of `value` only on success.
  static Result<OrtTensor> from_value(capi::OrtValue* value);
  static Result<OrtTensor> alias_at(std::shared_ptr<OrtTensor> owner, std::uint64_t element_offset,
                                    std::vector<std::int64_t> shape);
  static Result<OrtTensor> alias(std::shared_ptr<OrtTensor> owner, std::vector<std::int64_t> shape);
  static Result<OrtTensor> into_alias(OrtTensor tensor, std::vector<std::int64_t> shape);
  // A second tensor over the same memory, where the storage allows it; nullopt otherwise.
  static std::optional<Result<OrtTensor>> try_share(const OrtTensor& tensor);
  // Wraps a value whose memory `keeper` keeps alive; takes ownership of `value` on success.
  static Result<OrtTensor> from_external(capi::OrtValue* value, std::vector<std::int64_t> shape,
                                         TensorElementType type, std::shared_ptr<void> keeper,
                                         bool host_accessible);

  OrtTensor(OrtTensor&& other) noexcept;
  OrtTensor& operator=(OrtTensor&& other) noexcept;
  OrtTensor(const OrtTensor&) = delete;
  OrtTensor& operator=(const OrtTensor&) = delete;
  ~OrtTensor();

  const std::vector<std::int64_t>& shape() const { return shape_; }
  TensorElementType element_type() const { return element_type_; }
  capi::OrtValue* value() const { return value_; }
  const Storage& storage() const { return storage_; }
  std::uint64_t element_count() const;

  // Placement: true when the memory is reachable through a host pointer.
  Result<bool> memory_device() const;
  Result<std::int32_t> device_id() const;

  Result<std::vector<float>> to_vec_f32() const;
  Result<std::vector<std::int64_t>> to_vec_i64() const;
  Result<std::vector<std::uint16_t>> to_vec_f16_bits() const;
  Result<std::vector<std::uint16_t>> to_vec_bf16_bits() const;
  Result<std::vector<std::uint8_t>> to_vec_bool() const;
  Result<std::vector<float>> to_vec_f32_lossy() const;
  Result<std::vector<std::uint8_t>> to_raw_bytes() const;
  Result<std::span<const std::uint8_t>> as_bytes() const;
  // The values of a Float32 tensor in host memory where they lie; refused for another element type,
  // for memory no host pointer reaches, and for an address not aligned for floats.
  Result<std::span<const float>> f32_values() const;
  Result<void*> data_ptr() const;

  Status fill_i64_range(std::uint64_t start, std::uint64_t count, std::int64_t value);
  Status write_i64_prefix(std::span<const std::int64_t> values);
  Status write_raw_bytes_at(std::uint64_t element_offset, std::span<const std::uint8_t> bytes);

  Status copy_from_host(const OrtTensor& source);
  Status copy_from(const OrtTensor& source);
  Status copy_from_async(const OrtTensor& source);
  Result<OrtTensor> copy_to_host() const;
  Result<OrtTensor> clone_to_host() const;

 private:
  OrtTensor(std::vector<std::int64_t> shape, Storage storage, capi::OrtValue* value, TensorElementType type)
      : shape_(std::move(shape)), storage_(std::move(storage)), value_(value), element_type_(type) {}

  template <typename Vec>
  static Result<OrtTensor> wrap_host(Vec data, std::vector<std::int64_t> shape, TensorElementType type);
  static Result<OrtTensor> over_memory(const capi::OrtMemoryInfo* info, void* data, std::vector<std::int64_t> shape,
                                       TensorElementType type, Storage storage);
  Status check_host(const char* operation) const;
  Result<void*> raw_data() const;
  template <typename T>
  Result<std::vector<T>> read_as(TensorElementType want, const char* operation, const char* type_text) const;
  Result<std::int64_t*> writable_i64() const;

  std::vector<std::int64_t> shape_;
  Storage storage_;
  capi::OrtValue* value_ = nullptr;
  TensorElementType element_type_ = TensorElementType::Float32;
};

// Index of the largest logit of the last row (NaN ignored, first maximum wins).
Result<TokenId> argmax_last_row(const OrtTensor& tensor);
// The same pick over one host row: 0 when every value is NaN.
TokenId argmax_row(std::span<const float> row);

// Checks a shape: no negative dimension, no 64-bit overflow of the element count.
Result<std::uint64_t> checked_element_count(std::span<const std::int64_t> shape);

}  // namespace vantro::ort
