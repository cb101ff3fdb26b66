// Host access to tensor data: residency, typed reads, in-place writes, copies and the greedy pick.
#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "vantro/ort/failure.hpp"
#include "greedy_max.hpp"
#include "vantro/ort/api.hpp"
#include "vantro/ort/tensor.hpp"

namespace vantro::ort {
namespace {

// Shared error text for operations that need a host pointer; operation names the caller in the
// message.
std::string device_message(const char* operation) {
  return fmt::format(
      "{} needs to reach this tensor's bytes through a host pointer, but it lives on a device; copy it to the host "
      "first, or use the device-side helpers",
      operation);
}

// Identity used in mismatch errors, such as "Float32 [2, 3]".
std::string identity_text(const OrtTensor& t) {
  return fmt::format("{} {}", element_type_name(t.element_type()), shape_display(t.shape()));
}

// Requires equal element type and identical shape; [6] and [2, 3] differ even though their counts
// match.
bool same_layout(const OrtTensor& a, const OrtTensor& b) {
  return a.element_type() == b.element_type() && a.shape() == b.shape();
}

}  // namespace

// True only when the value's memory reports the CPU device type and its name is none of "DML",
// "Cuda" or "WebGPU_Buffer", which are treated as device memory even under a CPU type. A non-CPU
// type returns false without reading the name.
Result<bool> OrtTensor::memory_device() const {
  VANTRO_TRY_ASSIGN(const auto* api, ort_api());
  VANTRO_TRY_ASSIGN(auto get_info, require<capi::fn::GetTensorMemoryInfo>(*api));
  VANTRO_TRY_ASSIGN(auto get_type, require<capi::fn::MemoryInfoGetDeviceType>(*api));
  VANTRO_TRY_ASSIGN(auto get_name, require<capi::fn::MemoryInfoGetName>(*api));
  const capi::OrtMemoryInfo* info = nullptr;
  VANTRO_TRY(status_to_result(get_info(value_, &info)));
  if (!info) return fail(OrtError::null_pointer());
  capi::OrtMemoryInfoDeviceType device = 0;
  get_type(info, &device);
  if (device != capi::kMemoryInfoDeviceCpu) return false;
  const char* name = nullptr;
  VANTRO_TRY(status_to_result(get_name(info, &name)));
  if (!name) return fail(OrtError::null_pointer());
  const std::string_view n(name);
  return !(n == "DML" || n == "Cuda" || n == "WebGPU_Buffer");
}

// Device ordinal as reported by the value's memory info.
Result<std::int32_t> OrtTensor::device_id() const {
  VANTRO_TRY_ASSIGN(const auto* api, ort_api());
  VANTRO_TRY_ASSIGN(auto get_info, require<capi::fn::GetTensorMemoryInfo>(*api));
  VANTRO_TRY_ASSIGN(auto get_id, require<capi::fn::MemoryInfoGetId>(*api));
  const capi::OrtMemoryInfo* info = nullptr;
  VANTRO_TRY(status_to_result(get_info(value_, &info)));
  if (!info) return fail(OrtError::null_pointer());
  int id = 0;
  VANTRO_TRY(status_to_result(get_id(info, &id)));
  return static_cast<std::int32_t>(id);
}

// Two gates: External storage flagged not host-accessible fails without querying the runtime, then
// memory_device must report host memory.
Status OrtTensor::check_host(const char* operation) const {
  if (const auto* e = std::get_if<External>(&storage_); e && !e->host_accessible) return invalid(device_message(operation));
  VANTRO_TRY_ASSIGN(const bool host, memory_device());
  if (!host) return invalid(device_message(operation));
  return {};
}

// Typed copy-out shared by the to_vec family; the body runs under base::guard with
// failure_to_error. The element type must match exactly, with no conversion.
template <typename T>
Result<std::vector<T>> OrtTensor::read_as(TensorElementType want, const char* operation, const char* type_text) const {
  return base::guard(failure_to_error, [&]() -> Result<std::vector<T>> {
  VANTRO_TRY(check_host(operation));
  if (element_type_ != want) {
    return invalid(fmt::format("requested {} data from {} tensor", type_text, element_type_name(element_type_)));
  }
  const auto count = element_count();
  std::vector<T> out;
  // A zero-element tensor returns empty without fetching a data pointer, which raw_data would
  // reject as null. An empty shape is a scalar with one element and is read normally.
  if (!shape_.empty() && count == 0) return out;
  VANTRO_TRY_ASSIGN(void* data, raw_data());
  out.resize(count);
  std::memcpy(out.data(), data, count * sizeof(T));  // byte copy: any source alignment
  return out;
  });
}

Result<std::vector<float>> OrtTensor::to_vec_f32() const {
  return read_as<float>(TensorElementType::Float32, "to_vec_f32", "f32");
}
Result<std::vector<std::int64_t>> OrtTensor::to_vec_i64() const {
  return read_as<std::int64_t>(TensorElementType::Int64, "to_vec_i64", "i64");
}
Result<std::vector<std::uint16_t>> OrtTensor::to_vec_f16_bits() const {
  return read_as<std::uint16_t>(TensorElementType::Float16, "to_vec_f16_bits", "Float16");
}
Result<std::vector<std::uint16_t>> OrtTensor::to_vec_bf16_bits() const {
  return read_as<std::uint16_t>(TensorElementType::BFloat16, "to_vec_bf16_bits", "BFloat16");
}
// Normalizes each byte to 0 or 1, so any nonzero stored byte reads as true.
Result<std::vector<std::uint8_t>> OrtTensor::to_vec_bool() const {
  VANTRO_TRY_ASSIGN(auto bytes, (read_as<std::uint8_t>(TensorElementType::Bool, "to_vec_bool", "Bool")));
  for (auto& b : bytes) b = b != 0 ? 1 : 0;
  return bytes;
}

// Widens Float16 and BFloat16 to f32 through f16_bits_to_f32 and bf16_bits_to_f32; Float32 is
// copied as it is, and other types fail.
Result<std::vector<float>> OrtTensor::to_vec_f32_lossy() const {
  VANTRO_TRY(check_host("to_vec_f32_lossy"));
  switch (element_type_) {
    case TensorElementType::Float32:
      return to_vec_f32();
    case TensorElementType::Float16:
    case TensorElementType::BFloat16: {
      const bool half = element_type_ == TensorElementType::Float16;
      VANTRO_TRY_ASSIGN(auto bits, half ? to_vec_f16_bits() : to_vec_bf16_bits());
      std::vector<float> out(bits.size());
      for (std::size_t i = 0; i < bits.size(); ++i) out[i] = half ? f16_bits_to_f32(bits[i]) : bf16_bits_to_f32(bits[i]);
      return out;
    }
    default:
      return invalid(fmt::format("cannot widen {} tensor to f32", element_type_name(element_type_)));
  }
}

// Copies the element bytes of any type, element count times element size: a Float16 [2, 3] yields
// 12 bytes.
Result<std::vector<std::uint8_t>> OrtTensor::to_raw_bytes() const {
  return base::guard(failure_to_error, [&]() -> Result<std::vector<std::uint8_t>> {
  VANTRO_TRY(check_host("to_raw_bytes"));
  const auto count = element_count();
  std::vector<std::uint8_t> out;
  if (!shape_.empty() && count == 0) return out;
  VANTRO_TRY_ASSIGN(void* data, raw_data());
  out.resize(count * element_size(element_type_));
  std::memcpy(out.data(), data, out.size());
  return out;
  });
}

// Borrows the bytes in place; the span is valid only while this tensor and its storage live. Host
// residency comes from memory_device alone, without the External host flag that check_host reads.
Result<std::span<const std::uint8_t>> OrtTensor::as_bytes() const {
  VANTRO_TRY_ASSIGN(const bool host, memory_device());
  if (!host) return invalid("cannot borrow bytes of a device-resident tensor; copy it to host first");
  const auto count = element_count();
  if (!shape_.empty() && count == 0) return std::span<const std::uint8_t>();
  VANTRO_TRY_ASSIGN(void* data, raw_data());
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), count * element_size(element_type_));
}

// A read-only view in place, valid while the tensor lives; unlike the copying readers it needs
// float alignment, so an unaligned pointer is reported instead of read.
Result<std::span<const float>> OrtTensor::f32_values() const {
  VANTRO_TRY(check_host("f32_values"));
  if (element_type_ != TensorElementType::Float32) {
    return invalid(fmt::format("requested f32 data from {} tensor", element_type_name(element_type_)));
  }
  const auto count = element_count();
  if (!shape_.empty() && count == 0) return std::span<const float>();
  VANTRO_TRY_ASSIGN(void* data, raw_data());
  if (reinterpret_cast<std::uintptr_t>(data) % alignof(float) != 0) {
    return invalid(fmt::format("tensor data pointer {} is not aligned to {} bytes as {} elements require, so it cannot "
                               "be read in place",
                               data, alignof(float), "Float32"));
  }
  return std::span<const float>(static_cast<const float*>(data), count);
}

// No host check, so the pointer may address device memory.
Result<void*> OrtTensor::data_ptr() const { return raw_data(); }

// Mutable int64 pointer from a const tensor; it needs 8-byte alignment because callers write int64
// values through it.
Result<std::int64_t*> OrtTensor::writable_i64() const {
  VANTRO_TRY_ASSIGN(void* data, raw_data());
  if (reinterpret_cast<std::uintptr_t>(data) % 8 != 0) {
    return invalid(fmt::format(
        "tensor data pointer {} is not aligned to {} bytes as {} elements require, so it cannot be written in place",
        data, 8, "Int64"));
  }
  return static_cast<std::int64_t*>(data);
}

// Writes value into elements [start, start + count). Example: with 4 elements, start 3 and count 2
// give end 5 and fail; count 0 succeeds without touching the data.
Status OrtTensor::fill_i64_range(std::uint64_t start, std::uint64_t count, std::int64_t value) {
  VANTRO_TRY(check_host("fill_i64_range"));
  if (element_type_ != TensorElementType::Int64) {
    return invalid(fmt::format("fill_i64_range requires an Int64 tensor, got {}", element_type_name(element_type_)));
  }
  std::uint64_t end = 0;
  if (__builtin_add_overflow(start, count, &end)) return invalid("fill_i64_range range overflows usize");
  if (end > element_count()) {
    return invalid(fmt::format("fill_i64_range end {} exceeds tensor capacity {}", end, element_count()));
  }
  if (count == 0) return {};
  VANTRO_TRY_ASSIGN(auto* data, writable_i64());
  std::fill(data + start, data + end, value);
  return {};
}

// Overwrites the first values.size() elements, leaving the rest as they were.
Status OrtTensor::write_i64_prefix(std::span<const std::int64_t> values) {
  VANTRO_TRY(check_host("write_i64_prefix"));
  if (element_type_ != TensorElementType::Int64) {
    return invalid(fmt::format("write_i64_prefix requires an Int64 tensor, got {}", element_type_name(element_type_)));
  }
  if (values.size() > element_count()) {
    return invalid(fmt::format("write_i64_prefix length {} exceeds tensor capacity {}", values.size(), element_count()));
  }
  if (values.empty()) return {};
  VANTRO_TRY_ASSIGN(auto* data, writable_i64());
  std::memcpy(data, values.data(), values.size_bytes());
  return {};
}

// Writes whole elements from element_offset on: the byte count must be a multiple of the element
// size (5 bytes into Float16 fails), and the offset plus written elements must stay within the
// count. memcpy means no alignment is needed.
Status OrtTensor::write_raw_bytes_at(std::uint64_t element_offset, std::span<const std::uint8_t> bytes) {
  VANTRO_TRY(check_host("write_raw_bytes_at"));
  const auto size = element_size(element_type_);
  if (bytes.size() % size != 0) {
    return invalid(fmt::format("write_raw_bytes_at got {} bytes, which is not a whole number of {} elements ({} bytes each)",
                               bytes.size(), element_type_name(element_type_), size));
  }
  std::uint64_t end = 0;
  if (__builtin_add_overflow(element_offset, bytes.size() / size, &end)) {
    return invalid("write_raw_bytes_at range overflows usize");
  }
  if (end > element_count()) {
    return invalid(fmt::format("write_raw_bytes_at would write elements {}..{} of a tensor with {} elements (shape {})",
                               element_offset, end, element_count(), shape_display(shape_)));
  }
  if (bytes.empty()) return {};
  VANTRO_TRY_ASSIGN(void* data, raw_data());
  std::memcpy(static_cast<std::uint8_t*>(data) + element_offset * size, bytes.data(), bytes.size());
  return {};
}

// Host-to-host byte copy between tensors of identical type and shape; memmove allows source and
// destination to overlap, as with two aliases of one owner.
Status OrtTensor::copy_from_host(const OrtTensor& source) {
  VANTRO_TRY(check_host("copy_from_host destination"));
  VANTRO_TRY(source.check_host("copy_from_host source"));
  if (!same_layout(*this, source)) {
    return invalid(fmt::format("copy_from_host requires identical tensors, destination {}, source {}",
                               identity_text(*this), identity_text(source)));
  }
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(element_count(), static_cast<std::uint64_t>(element_size(element_type_)), &bytes)) {
    return invalid("copy_from_host tensor byte size overflows");
  }
  if (bytes == 0) return {};
  VANTRO_TRY_ASSIGN(void* dst, raw_data());
  VANTRO_TRY_ASSIGN(void* src, source.raw_data());
  std::memmove(dst, src, bytes);
  return {};
}

// Only host-to-host copies succeed here; a device tensor on either side returns an error.
Status OrtTensor::copy_from(const OrtTensor& source) {
  if (!same_layout(*this, source)) {
    return invalid(fmt::format("CUDA tensor copy requires identical tensors, destination {}, source {}",
                               identity_text(*this), identity_text(source)));
  }
  VANTRO_TRY_ASSIGN(const bool dst_host, memory_device());
  VANTRO_TRY_ASSIGN(const bool src_host, source.memory_device());
  if (dst_host && src_host) return copy_from_host(source);
  return invalid("tensor copy involves CUDA memory but this build has no CUDA support");
}

// Always fails: device-resident pairs get a message naming the missing feature, and pairs with a
// host side get one saying device tensors are required.
Status OrtTensor::copy_from_async(const OrtTensor& source) {
  if (!same_layout(*this, source)) {
    return invalid(fmt::format("asynchronous CUDA tensor copy requires identical tensors, destination {}, source {}",
                               identity_text(*this), identity_text(source)));
  }
  VANTRO_TRY_ASSIGN(const bool dst_host, memory_device());
  VANTRO_TRY_ASSIGN(const bool src_host, source.memory_device());
  if (dst_host || src_host) return invalid("asynchronous CUDA tensor copy requires device-resident tensors");
  return invalid("asynchronous CUDA copy requires the cuda feature");
}

// Allocates a runtime-owned CPU tensor of the same layout and copies into it through copy_from, so
// it succeeds only when this tensor is host-resident.
Result<OrtTensor> OrtTensor::copy_to_host() const {
  VANTRO_TRY_ASSIGN(auto copy, allocate_cpu(shape_, element_type_));
  VANTRO_TRY(copy.copy_from(*this));
  return copy;
}

// Copies into a vector-backed host tensor: the four typed cases go through the typed readers, and
// every other type goes through as_bytes and from_raw_bytes, which realigns the copy.
Result<OrtTensor> OrtTensor::clone_to_host() const {
  switch (element_type_) {
    case TensorElementType::Float32: {
      VANTRO_TRY_ASSIGN(auto v, to_vec_f32());
      return from_vec_f32(std::move(v), shape_);
    }
    case TensorElementType::Float16: {
      VANTRO_TRY_ASSIGN(auto v, to_vec_f16_bits());
      return from_vec_f16_bits(std::move(v), shape_);
    }
    case TensorElementType::BFloat16: {
      VANTRO_TRY_ASSIGN(auto v, to_vec_bf16_bits());
      return from_vec_bf16_bits(std::move(v), shape_);
    }
    case TensorElementType::Int64: {
      VANTRO_TRY_ASSIGN(auto v, to_vec_i64());
      return from_vec_i64(std::move(v), shape_);
    }
    default: {
      VANTRO_TRY_ASSIGN(auto bytes, as_bytes());
      return from_raw_bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), shape_, element_type_);
    }
  }
}

namespace {

// Best value seen so far; found stays false when no maximum was reported, and comparisons only use
// value once found is true.
struct Candidate {
  float value = -std::numeric_limits<float>::infinity();
  std::size_t index = 0;
  bool found = false;
};

// greedy::first_max signals no maximum by returning n, which becomes a not-found candidate.
Candidate max_of(const float* values, std::size_t n) {
  const std::size_t index = greedy::first_max(values, n);
  if (index == n) return {};
  return {values[index], index, true};
}

// Elements widened per pass; the two stack buffers in argmax_16 take 16 KiB of floats and 8 KiB of
// half bits.
constexpr std::size_t kChunk = 4096;

void widen_f16(const std::uint16_t* bits, std::size_t n, float* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = f16_bits_to_f32(bits[i]);
}

#if defined(__x86_64__)
// Converts eight halves per step with the F16C instruction and uses the scalar routine for the
// tail. Example: n = 20 runs two vector steps (0–15) and four scalar ones.
__attribute__((target("avx,f16c"))) void widen_f16_f16c(const std::uint16_t* bits, std::size_t n, float* out) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bits + i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) out[i] = f16_bits_to_f32(bits[i]);
}
#endif

// Widening for the greedy pick: NaN payloads do not matter there, so bfloat16 is a plain shift.
void widen_bf16_for_max(const std::uint16_t* bits, std::size_t n, float* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(bits[i]) << 16);
}

using WidenFn = void (*)(const std::uint16_t*, std::size_t, float*);

// Picks the F16C widener once, on the first call, from a runtime CPU check; other targets always
// use the scalar routine.
WidenFn f16_widener() {
#if defined(__x86_64__)
  static const WidenFn chosen = __builtin_cpu_supports("f16c") ? widen_f16_f16c : widen_f16;
  return chosen;
#else
  return widen_f16;
#endif
}

// Argmax over 16-bit floats in chunks of kChunk: each chunk is copied into aligned bits, widened
// and scanned. A later chunk replaces the best only on a strictly greater value, so ties keep the
// earlier chunk. Example: n = 10000 runs chunks starting at 0, 4096 and 8192, the last with 1808
// elements. Returns 0 when no chunk found a maximum.
std::size_t argmax_16(const std::uint8_t* bytes, std::size_t n, WidenFn widen) {
  alignas(32) float scratch[kChunk];
  alignas(32) std::uint16_t bits[kChunk];
  Candidate best;
  for (std::size_t start = 0; start < n; start += kChunk) {
    const std::size_t len = std::min(kChunk, n - start);
    // Copied because bytes may be unaligned for 16-bit reads.
    std::memcpy(bits, bytes + start * 2, len * 2);
    widen(bits, len, scratch);
    const auto chunk = max_of(scratch, len);
    if (chunk.found && (!best.found || chunk.value > best.value)) {
      best = chunk;
      best.index += start;
    }
  }
  return best.found ? best.index : 0;
}

}  // namespace

// Index of the greatest value as reported by greedy::first_max, or 0 when none is found, an empty
// row included.
TokenId argmax_row(std::span<const float> row) {
  const auto best = max_of(row.data(), row.size());
  return static_cast<TokenId>(best.found ? best.index : 0);
}

// Argmax over the final row of the flat buffer, its last shape.back() elements. Example: Float32
// [1, 5, 32000] has 160000 elements, so the row starts at byte (160000 − 32000) × 4.
Result<TokenId> argmax_last_row(const OrtTensor& tensor) {
  const auto& shape = tensor.shape();
  const char* op = "argmax_last_row";
  if (const auto* e = std::get_if<OrtTensor::External>(&tensor.storage()); e && !e->host_accessible) {
    return invalid(device_message(op));
  }
  VANTRO_TRY_ASSIGN(const bool host, tensor.memory_device());
  if (!host) return invalid(device_message(op));
  // A scalar shape or a trailing dim of 0 leaves no row to scan.
  if (shape.empty() || shape.back() < 1) {
    return invalid(fmt::format("argmax_last_row requires a positive trailing dim, got shape {}", shape_display(shape)));
  }
  const auto row = static_cast<std::uint64_t>(shape.back());
  const auto total = tensor.element_count();
  // Happens when an earlier dim is 0: [0, 8] has 0 elements but an 8-element row.
  if (total < row) return invalid(fmt::format("argmax_last_row row size {} exceeds tensor length {}", row, total));
  VANTRO_TRY_ASSIGN(void* data, tensor.data_ptr());
  const auto type = tensor.element_type();
  const auto* bytes = static_cast<const std::uint8_t*>(data) + (total - row) * element_size(type);
  std::size_t index = 0;
  switch (type) {
    case TensorElementType::Float32: {
      // Reads in place when float-aligned; otherwise the row is copied into a float vector first.
      if (reinterpret_cast<std::uintptr_t>(bytes) % alignof(float) == 0) {
        index = argmax_row(std::span<const float>(reinterpret_cast<const float*>(bytes), row));
      } else {
        std::vector<float> aligned(row);
        std::memcpy(aligned.data(), bytes, row * sizeof(float));
        index = argmax_row(aligned);
      }
      break;
    }
    case TensorElementType::Float16:
      index = argmax_16(bytes, row, f16_widener());
      break;
    case TensorElementType::BFloat16:
      index = argmax_16(bytes, row, widen_bf16_for_max);
      break;
    default:
      return invalid(fmt::format("argmax_last_row does not support {} logits", element_type_name(type)));
  }
  return static_cast<TokenId>(index);
}

}  // namespace vantro::ort
