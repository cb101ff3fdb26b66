// Element types, numbered as ONNX TensorProto data types, and tensor storage sizes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

namespace orvik::ir {

enum class DataType : std::uint8_t {
  Undefined = 0,
  Float32 = 1,
  Uint8 = 2,
  Int8 = 3,
  Uint16 = 4,
  Int16 = 5,
  Int32 = 6,
  Int64 = 7,
  String = 8,
  Bool = 9,
  Float16 = 10,
  Float64 = 11,
  Uint32 = 12,
  Uint64 = 13,
  Complex64 = 14,
  Complex128 = 15,
  BFloat16 = 16,
  Float8E4M3FN = 17,
  Float8E4M3FNUZ = 18,
  Float8E5M2 = 19,
  Float8E5M2FNUZ = 20,
  Uint4 = 21,
  Int4 = 22,
  Float4E2M1 = 23,
  Float8E8M0 = 24,
  Uint2 = 25,
  Int2 = 26,
};

inline constexpr std::uint8_t kMaxModelDataType = 26;

constexpr std::uint8_t code(DataType t) { return static_cast<std::uint8_t>(t); }

// True for the codes a model may carry (1 to 26).
constexpr bool is_model_data_type(std::int64_t raw) { return raw >= 1 && raw <= kMaxModelDataType; }

// Debug name ("Float32", "BFloat16", ...); codes outside 0..26 print as "DataType(n)".
std::string_view data_type_name(DataType t);

// Bytes for a tensor of `dtype` with `dims`; nothing on element-count or byte-count overflow and
// for Undefined. Strings are not sized (0). Packed 4-bit and 2-bit types round up.
std::optional<std::uint64_t> checked_storage_bytes_for(DataType dtype, std::span<const std::uint64_t> dims);

// Bytes of `count` elements; an overflow or Undefined throws InvariantViolation
// ("storage_bytes overflow").
std::uint64_t storage_bytes(DataType dtype, std::uint64_t count);

}  // namespace orvik::ir

template <>
struct fmt::formatter<orvik::ir::DataType> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(orvik::ir::DataType t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(orvik::ir::data_type_name(t), ctx);
  }
};
