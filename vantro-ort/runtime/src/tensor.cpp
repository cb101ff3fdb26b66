/*
 * Builds and owns ONNX Runtime tensor values over memory this module keeps alive, and converts
 * between float encodings. Each constructor ends in over_memory or the private constructor, which
 * pairs the runtime value with a Storage alternative (HostF32, HostI64, HostU16, RawBytes,
 * RuntimeOwned, External or Alias) so the memory outlives the value. Most constructors validate
 * the shape with checked_element_count before creating anything, and kTypes gives each element
 * type its ONNX code, byte size and name. The destructor and move assignment release the value
 * before its storage goes.
 */
#include "vantro/ort/tensor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include "vantro/base/mapping.hpp"
#include "vantro/base/try.hpp"
#include "vantro/ort/api.hpp"
#include "vantro/ort/memory.hpp"

namespace vantro::ort {
namespace {

// One row of the element-type table: the binding's enum value, the ONNX data type code, the byte
// width of one element and the display name.
struct TypeRow {
  TensorElementType type;
  std::int32_t code;
  std::size_t size;
  const char* name;
};

// row() indexes this array by the enum's numeric value, so rows must stay in enum order;
// element_type_from_onnx instead scans it by code, so an enum value added later needs a row here
// in the matching position.
constexpr TypeRow kTypes[] = {
    {TensorElementType::Float32, 1, 4, "Float32"},     {TensorElementType::Float16, 10, 2, "Float16"},
    {TensorElementType::BFloat16, 16, 2, "BFloat16"},  {TensorElementType::Float8E4M3, 17, 1, "Float8E4M3"},
    {TensorElementType::Float8E5M2, 19, 1, "Float8E5M2"}, {TensorElementType::Int8, 3, 1, "Int8"},
    {TensorElementType::Int16, 5, 2, "Int16"},         {TensorElementType::Int32, 6, 4, "Int32"},
    {TensorElementType::Int64, 7, 8, "Int64"},         {TensorElementType::Uint8, 2, 1, "Uint8"},
    {TensorElementType::Uint16, 4, 2, "Uint16"},       {TensorElementType::Uint32, 12, 4, "Uint32"},
    {TensorElementType::Uint64, 13, 8, "Uint64"},      {TensorElementType::Bool, 9, 1, "Bool"},
};

// Precondition: type is one of the enum values listed in kTypes, since its numeric value is used
// directly as the index.
const TypeRow& row(TensorElementType type) { return kTypes[static_cast<std::size_t>(type)]; }

// Address handed to ONNX Runtime for views of zero elements; never read.
alignas(16) std::uint8_t g_empty_placeholder[16];

// The CPU memory description host tensors are made over. The runtime's own table gets one for the
// process, never released (the runtime may be torn down before static destructors run); an
// injected table gets a new one per tensor, kept alive by `scratch`.
Result<const capi::OrtMemoryInfo*> host_memory_info(std::optional<MemoryInfo>& scratch) {
  // With an injected API table, a fresh CPU memory info is made on each call and parked in the
  // caller's scratch, which must outlive the tensor creation that uses the returned pointer.
  if (api_table_overridden()) {
    VANTRO_TRY_ASSIGN(auto info, MemoryInfo::cpu());
    scratch.emplace(std::move(info));
    return scratch->handle();
  }
  static std::mutex mutex;
  static const MemoryInfo* process_info = nullptr;
  std::lock_guard lock(mutex);
  // If creation fails, process_info stays null and the error is returned, so a later call tries
  // again under the same mutex.
  if (!process_info) {
    VANTRO_TRY_ASSIGN(auto info, MemoryInfo::cpu());
    process_info = new MemoryInfo(std::move(info));
  }
  return process_info->handle();
}

// Releasing is best effort: a null value, an unavailable API or a missing ReleaseValue entry each
// make this a no-op.
void release_value(capi::OrtValue* value) {
  if (!value) return;
  auto api = ort_api();
  if (!api) return;
  if (auto release = capi::entry<capi::fn::ReleaseValue>(**api)) release(value);
}

}  // namespace

// Linear scan of kTypes by ONNX code; any code without a row yields an invalid-argument error
// naming the code.
Result<TensorElementType> element_type_from_onnx(std::int32_t code) {
  for (const auto& r : kTypes) {
    if (r.code == code) return r.type;
  }
  return invalid(fmt::format("unsupported ONNX tensor element data type: {}", code));
}
std::int32_t onnx_code(TensorElementType type) { return row(type).code; }
std::size_t element_size(TensorElementType type) { return row(type).size; }
const char* element_type_name(TensorElementType type) { return row(type).name; }

// Formats a shape as bracketed, comma-separated dims: {2, 3} becomes "[2, 3]" and an empty
// (scalar) shape becomes "[]".
std::string shape_display(std::span<const std::int64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Row-major strides in elements, built from the last dim backwards: shape [2, 3, 4] gives [12, 4,
// 1]. The first dim never enters a product, and the products are unchecked unsigned
// multiplications.
std::vector<std::uint64_t> contiguous_strides(std::span<const std::uint64_t> shape) {
  std::vector<std::uint64_t> strides(shape.size());
  if (shape.empty()) return strides;
  strides.back() = 1;
  for (std::size_t i = shape.size() - 1; i > 0; --i) strides[i - 1] = shape[i] * strides[i];
  return strides;
}

// Converts float32 to IEEE half bits with round-to-nearest-even. Normal-range example: 1.0f is
// 0x3F800000; subtracting 0x38000000 lowers the exponent by 112 (127 − 15), and shifting right by
// 13 gives 0x3C00 with remainder 0, so nothing rounds.
std::uint16_t f32_to_f16_bits(float value) {
  const auto x = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  const std::uint32_t abs = x & 0x7FFFFFFFu;
  // NaN keeps its top ten mantissa bits and forces the half quiet bit, so a NaN whose payload sits
  // only in the dropped low bits still stays NaN instead of becoming infinity.
  if (abs > 0x7F800000u) return static_cast<std::uint16_t>(sign | 0x7E00u | ((abs >> 13) & 0x3FFu));  // NaN
  // The threshold is 65520, midway between the largest finite half (65504) and the next step up; a
  // tie rounds to the odd-free even, which is infinity, so values from there on become infinity.
  if (abs >= 0x477FF000u) return static_cast<std::uint16_t>(sign | 0x7C00u);  // rounds to or beyond infinity
  // Below 2^-14, the smallest normal half, the result is subnormal or zero.
  if (abs < 0x38800000u) {
    // Subnormal half (or zero): shift the full mantissa into place with round-to-nearest-even.
    if (abs < 0x33000000u) return static_cast<std::uint16_t>(sign);  // below half the smallest subnormal
    // Biased float exponent, 102..112 on this path; mant restores the implicit leading bit.
    // Example: 2^-24 (0x33800000) has exp 103 and shift 23, so half becomes 1, the smallest half
    // subnormal, with remainder 0.
    const std::uint32_t exp = abs >> 23;
    const std::uint32_t mant = (abs & 0x7FFFFFu) | 0x800000u;
    const std::uint32_t shift = 126 - exp;  // 14..24
    std::uint32_t half = mant >> shift;
    const std::uint32_t rem = mant & ((1u << shift) - 1);
    const std::uint32_t halfway = 1u << (shift - 1);
    // Round-to-nearest-even on the shifted-out bits; a carry from 0x3FF to 0x400 yields the
    // smallest normal half, which is the correct encoding for that rounding.
    if (rem > halfway || (rem == halfway && (half & 1u))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  // Rebias the exponent and drop 13 mantissa bits; rem holds the dropped bits, compared against
  // 0x1000, the exact halfway point.
  std::uint32_t half = ((abs - 0x38000000u) >> 13);
  const std::uint32_t rem = abs & 0x1FFFu;
  // A carry from mantissa into exponent is the correct rounding; the infinity check above keeps
  // the result at most 0x7BFF, the largest finite half.
  if (rem > 0x1000u || (rem == 0x1000u && (half & 1u))) ++half;
  return static_cast<std::uint16_t>(sign | half);
}

// Expands half bits to float32 exactly; every half value, subnormals included, is a normal float.
float f16_bits_to_f32(std::uint16_t bits) {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
  const std::uint32_t exp = (bits >> 10) & 0x1Fu;
  std::uint32_t mant = bits & 0x3FFu;
  std::uint32_t out;
  if (exp == 0) {
    if (mant == 0) {
      out = sign;
    } else {
      // Normalizes a subnormal by shifting until the implicit bit (0x400) appears, counting extra
      // shifts in e. Example: bits 0x0001 takes ten shifts, e = 9, giving exponent 127 − 15 − 9 =
      // 103, which is 2^-24.
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400u) == 0);
      out = sign | (static_cast<std::uint32_t>(127 - 15 - e) << 23) | ((mant & 0x3FFu) << 13);
    }
  } else if (exp == 0x1F) {
    // Infinity and NaN map to the float all-ones exponent, keeping the payload in the top mantissa
    // bits.
    out = sign | 0x7F800000u | (mant << 13);
  } else {
    // 112 rebiases from the half bias of 15 to the float bias of 127.
    out = sign | ((exp + 112) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(out);
}

// Narrows int64 values to little-endian int32 bytes, independent of host byte order. The first
// value outside int32 range is returned as the error and no bytes are kept; an empty span yields
// an empty vector.
std::expected<std::vector<std::uint8_t>, std::int64_t> i64_to_i32_bytes(std::span<const std::int64_t> values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(std::int32_t));
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] < std::numeric_limits<std::int32_t>::min() || values[i] > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(values[i]);
    }
    const auto u = static_cast<std::uint32_t>(static_cast<std::int32_t>(values[i]));
    for (std::size_t b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::uint8_t>(u >> (8 * b));
  }
  return out;
}

// Keeps the upper 16 bits with round-to-nearest-even: bit 15 is the halfway bit, and rounding up
// also needs a lower bit set or an odd result (bit 16). Example: 0x3F808000 is a tie with even
// 0x3F80 and stays, while 0x3F818000 rounds 0x3F81 up to 0x3F82. Carries into the exponent come
// from the plain increment.
std::uint16_t f32_to_bf16_bits(float value) {
  const auto x = std::bit_cast<std::uint32_t>(value);
  // NaN sets bfloat16's quiet bit so truncation cannot leave an all-zero mantissa, which would
  // read as infinity.
  if ((x & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<std::uint16_t>((x >> 16) | 0x40u);
  std::uint32_t upper = x >> 16;
  if ((x & 0x8000u) && ((x & 0x7FFFu) || (x & 0x10000u))) ++upper;
  return static_cast<std::uint16_t>(upper);
}

float bf16_bits_to_f32(std::uint16_t bits) {
  std::uint32_t x = static_cast<std::uint32_t>(bits) << 16;
  // NaN inputs get the float quiet bit; all other values widen exactly.
  if ((x & 0x7FFFFFFFu) > 0x7F800000u) x |= 0x400000u;
  return std::bit_cast<float>(x);
}

// Product of dims in unsigned 64-bit, failing on a negative dim or overflow. An empty shape
// (scalar) gives 1, and any zero dim gives 0.
Result<std::uint64_t> checked_element_count(std::span<const std::int64_t> shape) {
  std::uint64_t product = 1;
  for (auto d : shape) {
    if (d < 0) return invalid(fmt::format("tensor shape contains negative dimension: {}", shape_display(shape)));
    if (__builtin_mul_overflow(product, static_cast<std::uint64_t>(d), &product)) {
      return invalid(fmt::format("tensor shape too large: {}", shape_display(shape)));
    }
  }
  return product;
}

// Unchecked product over shape_, assuming the shape already passed checked_element_count or came
// from the runtime; a scalar gives 1.
std::uint64_t OrtTensor::element_count() const {
  std::uint64_t product = 1;
  for (auto d : shape_) product *= static_cast<std::uint64_t>(d);
  return product;
}

// The moved-from tensor gets a null value so its destructor releases nothing; its storage moves
// too, so the memory now lives with this object.
OrtTensor::OrtTensor(OrtTensor&& other) noexcept
    : shape_(std::move(other.shape_)),
      storage_(std::move(other.storage_)),
      value_(other.value_),
      element_type_(other.element_type_) {
  other.value_ = nullptr;
}

// Self-move does nothing; otherwise the old value is released before its storage is overwritten,
// so no value outlives the memory under it.
OrtTensor& OrtTensor::operator=(OrtTensor&& other) noexcept {
  if (this != &other) {
    release_value(value_);
    shape_ = std::move(other.shape_);
    storage_ = std::move(other.storage_);
    value_ = other.value_;
    element_type_ = other.element_type_;
    other.value_ = nullptr;
  }
  return *this;
}

OrtTensor::~OrtTensor() {
  // The value goes before the memory it points into.
  release_value(value_);
  value_ = nullptr;
}

// Creates a runtime value over caller memory without copying; the byte length is element count
// times element size. shape.data() is read before shape moves into the tensor, and if creation
// fails the storage is destroyed on return.
Result<OrtTensor> OrtTensor::over_memory(const capi::OrtMemoryInfo* info, void* data, std::vector<std::int64_t> shape,
                                         TensorElementType type, Storage storage) {
  VANTRO_TRY_ASSIGN(const auto* api, ort_api());
  VANTRO_TRY_ASSIGN(auto create, require<capi::fn::CreateTensorWithDataAsOrtValue>(*api));
  VANTRO_TRY_ASSIGN(const auto count, checked_element_count(shape));
  capi::OrtValue* value = nullptr;
  VANTRO_TRY(status_to_result(create(info, data, count * element_size(type), shape.data(), shape.size(),
                                  onnx_code(type), &value)));
  if (!value) return fail(OrtError::null_pointer());
  return OrtTensor(std::move(shape), std::move(storage), value, type);
}

// Shared path for the from_vec family: checks data length against the shape, then takes the buffer
// address before moving the vector into Storage; a vector move keeps its buffer, so the address
// stays valid. Float16 and BFloat16 share HostU16. Example: shape [2, 3] needs 6 elements, so 5
// are rejected.
template <typename Vec>
Result<OrtTensor> OrtTensor::wrap_host(Vec data, std::vector<std::int64_t> shape, TensorElementType type) {
  VANTRO_TRY_ASSIGN(const auto count, checked_element_count(shape));
  if (data.size() != count) {
    return invalid(fmt::format("data length {} doesn't match shape {} (expected {})", data.size(),
                               shape_display(shape), count));
  }
  if (data.capacity() == 0) data.reserve(1);  // a non-null address even for no elements
  void* address = data.data();
  // scratch lives until this function returns, so an injected-table memory info outlives its use
  // inside over_memory.
  std::optional<MemoryInfo> scratch;
  VANTRO_TRY_ASSIGN(const auto* info, host_memory_info(scratch));
  Storage storage;
  if constexpr (std::is_same_v<Vec, std::vector<float>>) {
    storage = HostF32{std::move(data)};
  } else if constexpr (std::is_same_v<Vec, std::vector<std::int64_t>>) {
    storage = HostI64{std::move(data)};
  } else {
    storage = HostU16{std::move(data)};
  }
  return over_memory(info, address, std::move(shape), type, std::move(storage));
}

Result<OrtTensor> OrtTensor::from_vec_f32(std::vector<float> data, std::vector<std::int64_t> shape) {
  return wrap_host(std::move(data), std::move(shape), TensorElementType::Float32);
}
Result<OrtTensor> OrtTensor::from_vec_i64(std::vector<std::int64_t> data, std::vector<std::int64_t> shape) {
  return wrap_host(std::move(data), std::move(shape), TensorElementType::Int64);
}
Result<OrtTensor> OrtTensor::from_vec_f16_bits(std::vector<std::uint16_t> data, std::vector<std::int64_t> shape) {
  return wrap_host(std::move(data), std::move(shape), TensorElementType::Float16);
}
Result<OrtTensor> OrtTensor::from_vec_bf16_bits(std::vector<std::uint16_t> data, std::vector<std::int64_t> shape) {
  return wrap_host(std::move(data), std::move(shape), TensorElementType::BFloat16);
}
// Slice variants copy into an owned vector first, so the caller's buffer isn't referenced
// afterwards.
Result<OrtTensor> OrtTensor::from_f32_slice(std::span<const float> data, std::vector<std::int64_t> shape) {
  return from_vec_f32(std::vector<float>(data.begin(), data.end()), std::move(shape));
}
Result<OrtTensor> OrtTensor::from_i64_slice(std::span<const std::int64_t> data, std::vector<std::int64_t> shape) {
  return from_vec_i64(std::vector<std::int64_t>(data.begin(), data.end()), std::move(shape));
}

// Converts each f32 element into the requested encoding before wrapping; the element count is
// checked against the shape later, in wrap_host. Types other than Float32, Float16 and BFloat16
// are rejected.
Result<OrtTensor> OrtTensor::from_f32_as(std::span<const float> data, std::vector<std::int64_t> shape,
                                         TensorElementType type) {
  switch (type) {
    case TensorElementType::Float32:
      return from_f32_slice(data, std::move(shape));
    case TensorElementType::Float16: {
      std::vector<std::uint16_t> bits(data.size());
      for (std::size_t i = 0; i < data.size(); ++i) bits[i] = f32_to_f16_bits(data[i]);
      return from_vec_f16_bits(std::move(bits), std::move(shape));
    }
    case TensorElementType::BFloat16: {
      std::vector<std::uint16_t> bits(data.size());
      for (std::size_t i = 0; i < data.size(); ++i) bits[i] = f32_to_bf16_bits(data[i]);
      return from_vec_bf16_bits(std::move(bits), std::move(shape));
    }
    default:
      return invalid(fmt::format("cannot build a {} tensor from f32 data", element_type_name(type)));
  }
}

// Wraps pre-encoded element bytes; the length must equal element count times element size exactly.
// Example: 12 bytes fit Float16 [6] or Float32 [3] but not Int64 [2].
Result<OrtTensor> OrtTensor::from_raw_bytes(std::vector<std::uint8_t> bytes, std::vector<std::int64_t> shape,
                                            TensorElementType type) {
  VANTRO_TRY_ASSIGN(const auto count, checked_element_count(shape));
  std::uint64_t expected = 0;
  if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(element_size(type)), &expected) ||
      bytes.size() != expected) {
    return invalid(fmt::format("raw tensor byte length {} does not match a {} tensor of shape {} (expected {} bytes)",
                               bytes.size(), element_type_name(type), shape_display(shape), count * element_size(type)));
  }
  RawBytes raw;
  raw.length = bytes.size();
  void* address = nullptr;
  // Bytes already on an 8-byte boundary are kept as they are; otherwise they are copied into
  // 64-bit words, giving 8-byte alignment, which covers every element size in kTypes. Example: 12
  // bytes become 2 words (16 bytes) with the last 4 zero, while raw.length still records 12.
  if (!bytes.empty() && reinterpret_cast<std::uintptr_t>(bytes.data()) % 8 == 0) {
    address = bytes.data();
    raw.buffer = std::move(bytes);
  } else {
    // At least one word even for zero bytes, so the runtime gets a non-null address.
    std::vector<std::uint64_t> words(std::max<std::size_t>(1, (bytes.size() + 7) / 8), 0);
    if (!bytes.empty()) std::memcpy(words.data(), bytes.data(), bytes.size());
    address = words.data();
    raw.buffer = std::move(words);
  }
  std::optional<MemoryInfo> scratch;
  VANTRO_TRY_ASSIGN(const auto* info, host_memory_info(scratch));
  return over_memory(info, address, std::move(shape), type, std::move(raw));
}

// Allocates through a runtime allocator instead of wrapping caller memory. The shape is checked
// first, and the owner access held in access stays held until return, covering the create call.
Result<OrtTensor> OrtTensor::allocate(std::vector<std::int64_t> shape, TensorElementType type,
                                      std::shared_ptr<Allocator> allocator) {
  VANTRO_TRY(checked_element_count(shape));
  VANTRO_TRY_ASSIGN(auto access, allocator->owner().enter("allocate tensor"));
  VANTRO_TRY_ASSIGN(const auto* api, ort_api());
  VANTRO_TRY_ASSIGN(auto create, require<capi::fn::CreateTensorAsOrtValue>(*api));
  capi::OrtValue* value = nullptr;
  VANTRO_TRY(status_to_result(create(allocator->handle(), shape.data(), shape.size(), onnx_code(type), &value)));
  if (!value) return fail(OrtError::null_pointer());
  // The default CPU allocator belongs to ONNX Runtime; only a session-device allocator needs keeping.
  auto keep = allocator->has_session() ? std::move(allocator) : nullptr;
  return OrtTensor(std::move(shape), RuntimeOwned{std::move(keep)}, value, type);
}

Result<OrtTensor> OrtTensor::allocate_cpu(std::vector<std::int64_t> shape, TensorElementType type) {
  VANTRO_TRY_ASSIGN(auto allocator, Allocator::default_cpu());
  return allocate(std::move(shape), type, std::move(allocator));
}

// Backs the tensor with an anonymous memory mapping, shared through a shared_ptr keeper and marked
// host-accessible. A byte size that overflows or exceeds size_t is reported as out of memory, as
// is a failed mapping.
Result<OrtTensor> OrtTensor::allocate_mapped(std::vector<std::int64_t> shape, TensorElementType type) {
  VANTRO_TRY_ASSIGN(const auto count, checked_element_count(shape));
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, element_size(type), &bytes) || bytes > std::numeric_limits<std::size_t>::max()) {
    return fail(OrtError::out_of_memory());
  }
  // One page even for no elements, so the value has an address.
  auto mapped = base::AnonymousMapping::map(std::max<std::size_t>(bytes, 1));
  if (!mapped) return fail(OrtError::out_of_memory());
  auto mapping = std::make_shared<base::AnonymousMapping>(std::move(*mapped));
  std::optional<MemoryInfo> scratch;
  VANTRO_TRY_ASSIGN(const auto* info, host_memory_info(scratch));
  void* address = mapping->data();
  return over_memory(info, address, std::move(shape), type, External{std::move(mapping), true});
}

// Adopts a value produced by the runtime: type and shape are read back from it, and this tensor
// releases the value on destruction. All five entry points are required up front, so a missing one
// fails before any info is created.
Result<OrtTensor> OrtTensor::from_value(capi::OrtValue* value) {
  if (!value) return fail(OrtError::null_pointer());
  VANTRO_TRY_ASSIGN(const auto* api, ort_api());
  VANTRO_TRY_ASSIGN(auto type_and_shape, require<capi::fn::GetTensorTypeAndShape>(*api));
  VANTRO_TRY(require<capi::fn::GetTensorElementType>(*api));
  VANTRO_TRY(require<capi::fn::GetDimensionsCount>(*api));
  VANTRO_TRY(require<capi::fn::GetDimensions>(*api));
  VANTRO_TRY_ASSIGN(auto release_info, require<capi::fn::ReleaseTensorTypeAndShapeInfo>(*api));
  capi::OrtTensorTypeAndShapeInfo* info = nullptr;
  VANTRO_TRY(status_to_result(type_and_shape(value, &info)));
  if (!info) return fail(OrtError::null_pointer());
  auto read = [&]() -> Result<std::pair<TensorElementType, std::vector<std::int64_t>>> {
    VANTRO_TRY_ASSIGN(auto raw, read_type_and_dims(*api, info));
    VANTRO_TRY_ASSIGN(auto type, element_type_from_onnx(raw.first));
    return std::pair{type, std::move(raw.second)};
  };
  // Reading runs before the release so the type-and-shape info is released on both success and
  // failure.
  auto result = read();
  release_info(info);
  VANTRO_TRY_ASSIGN(auto read_info, std::move(result));
  return OrtTensor(std::move(read_info.second), RuntimeOwned{}, value, read_info.first);
}

// Makes a view of count elements starting at element_offset inside owner, sharing its memory and
// memory info so the view sits on the same device; the Alias storage keeps owner alive. Example:
// owner [2, 3] has 6 elements; offset 4 with shape [2] ends at 6 and fits, while shape [3] ends at
// 7 and fails.
Result<OrtTensor> OrtTensor::alias_at(std::shared_ptr<OrtTensor> owner, std::uint64_t element_offset,
                                      std::vector<std::int64_t> shape) {
  VANTRO_TRY_ASSIGN(const auto count, checked_element_count(shape));
  std::uint64_t end = 0;
  if (__builtin_add_overflow(element_offset, count, &end)) {
    return invalid(fmt::format("alias offset {} plus {} elements overflows", element_offset, count));
  }
  const auto owner_count = owner->element_count();
  if (end > owner_count) {
    return invalid(fmt::format(
        "alias shape {} at element offset {} needs {} elements, past the end of owner shape {} with {} elements",
        shape_display(shape), element_offset, end, shape_display(owner->shape()), owner_count));
  }
  VANTRO_TRY_ASSIGN(const auto* api, ort_api());
  VANTRO_TRY_ASSIGN(auto get_info, require<capi::fn::GetTensorMemoryInfo>(*api));
  const capi::OrtMemoryInfo* info = nullptr;
  VANTRO_TRY(status_to_result(get_info(owner->value(), &info)));
  if (!info) return fail(OrtError::null_pointer());
  void* address = g_empty_placeholder;
  // Zero-element views skip raw_data and point at the placeholder, so no data pointer of the owner
  // is needed.
  if (count > 0) {
    VANTRO_TRY_ASSIGN(void* base, owner->raw_data());
    address = static_cast<std::uint8_t*>(base) + element_offset * element_size(owner->element_type());
  }
  const auto type = owner->element_type();
  return over_memory(info, address, std::move(shape), type, Alias{std::move(owner), element_offset});
}

Result<OrtTensor> OrtTensor::alias(std::shared_ptr<OrtTensor> owner, std::vector<std::int64_t> shape) {
  return alias_at(std::move(owner), 0, std::move(shape));
}

// Moves the tensor into shared ownership, then views it under the new shape.
Result<OrtTensor> OrtTensor::into_alias(OrtTensor tensor, std::vector<std::int64_t> shape) {
  return alias(std::make_shared<OrtTensor>(std::move(tensor)), std::move(shape));
}

// Makes a second value over the same memory without copying. Alias storage gives a new alias at
// the same offset; External storage with a keeper gives a new External value sharing the keeper
// and host flag. Any other storage, or External without a keeper, returns nullopt, meaning sharing
// isn't possible, as distinct from an error while trying.
std::optional<Result<OrtTensor>> OrtTensor::try_share(const OrtTensor& tensor) {
  if (const auto* a = std::get_if<Alias>(&tensor.storage_)) {
    return alias_at(a->owner, a->element_offset, tensor.shape_);
  }
  const auto* e = std::get_if<External>(&tensor.storage_);
  if (!e || !e->keeper) return std::nullopt;
  auto share = [&]() -> Result<OrtTensor> {
    VANTRO_TRY_ASSIGN(const auto* api, ort_api());
    VANTRO_TRY_ASSIGN(auto get_info, require<capi::fn::GetTensorMemoryInfo>(*api));
    const capi::OrtMemoryInfo* info = nullptr;
    VANTRO_TRY(status_to_result(get_info(tensor.value_, &info)));
    if (!info) return fail(OrtError::null_pointer());
    void* address = g_empty_placeholder;
    if (tensor.element_count() > 0) {
      VANTRO_TRY_ASSIGN(address, tensor.raw_data());
    }
    return over_memory(info, address, tensor.shape_, tensor.element_type_, External{e->keeper, e->host_accessible});
  };
  return share();
}

// Wraps an existing value whose backing memory keeper keeps alive; shape and type are taken as
// given rather than read from the value, and only the shape's validity is checked.
Result<OrtTensor> OrtTensor::from_external(capi::OrtValue* value, std::vector<std::int64_t> shape,
                                           TensorElementType type, std::shared_ptr<void> keeper,
                                           bool host_accessible) {
  if (!value) return fail(OrtError::null_pointer());
  VANTRO_TRY(checked_element_count(shape));
  return OrtTensor(std::move(shape), External{std::move(keeper), host_accessible}, value, type);
}

// A null data pointer is an error, so callers handle zero-element tensors before calling.
Result<void*> OrtTensor::raw_data() const {
  VANTRO_TRY_ASSIGN(const auto* api, ort_api());
  VANTRO_TRY_ASSIGN(auto get, require<capi::fn::GetTensorMutableData>(*api));
  void* data = nullptr;
  VANTRO_TRY(status_to_result(get(value_, &data)));
  if (!data) return fail(OrtError::null_pointer());
  return data;
}

}  // namespace vantro::ort
