/*
 * Maps data type codes to display names and works out how many bytes a tensor of a given type and
 * shape takes, checking every multiplication for overflow. The payload accessors read type and
 * dims from whichever alternative the payload holds, so the size check works the same for inline
 * and external tensors.
 */
#include "orvik/ir/dtype.hpp"

#include <array>
#include <string>

#include "orvik/ir/errors.hpp"
#include "orvik/ir/payload.hpp"

namespace orvik::ir {
namespace {

constexpr std::array<std::string_view, 27> kNames = {
    "Undefined", "Float32",        "Uint8",      "Int8",           "Uint16",     "Int16",  "Int32",
    "Int64",     "String",         "Bool",       "Float16",        "Float64",    "Uint32", "Uint64",
    "Complex64", "Complex128",     "BFloat16",   "Float8E4M3FN",   "Float8E4M3FNUZ", "Float8E5M2",
    "Float8E5M2FNUZ", "Uint4",     "Int4",       "Float4E2M1",     "Float8E8M0", "Uint2",  "Int2",
};

// Element width in bytes; 0 marks the packed and unsized kinds handled separately.
std::uint64_t width(std::uint8_t c) {
  switch (c) {
    case 1: case 6: case 12: case 34: case 38: case 40: case 41:
      return 4;
    case 4: case 5: case 10: case 16:
      return 2;
    case 7: case 11: case 13: case 14:
      return 8;
    case 15: case 28: case 33: case 39:
      return 16;
    default:
      return 1;
  }
}

}  // namespace

// Codes inside the table use its name. Any other code gets a DataType(n) string, built once on
// first use, because the returned view must outlive the call.
std::string_view data_type_name(DataType t) {
  auto c = code(t);
  if (c < kNames.size()) return kNames[c];
  static const auto others = [] {
    std::array<std::string, 256> names;
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = "DataType(" + std::to_string(i) + ")";
    return names;
  }();
  return others[c];
}

namespace {
// Packed codes round up to whole bytes: 5 elements of codes 21–23 take 5/2+1 = 3 bytes, and of
// codes 25–26 take 1+1 = 2. Code 0 has no size, and code 8 stores no bytes.
std::optional<std::uint64_t> bytes_of(std::uint8_t c, std::uint64_t n) {
  switch (c) {
    case 0:
      return std::nullopt;
    case 8:
      return 0;
    case 21: case 22: case 23:
      return n / 2 + (n % 2);
    case 25: case 26:
      return n / 4 + (n % 4 != 0 ? 1 : 0);
    default: {
      std::uint64_t out;
      if (__builtin_mul_overflow(n, width(c), &out)) return std::nullopt;
      return out;
    }
  }
}
}  // namespace

std::optional<std::uint64_t> checked_storage_bytes_for(DataType dtype, std::span<const std::uint64_t> dims) {
  // An empty dims list is a scalar with one element, and any zero dim gives 0 bytes.
  std::uint64_t n = 1;
  for (auto d : dims) {
    if (__builtin_mul_overflow(n, d, &n)) return std::nullopt;
  }
  return bytes_of(code(dtype), n);
}

std::uint64_t storage_bytes(DataType dtype, std::uint64_t count) {
  auto b = bytes_of(code(dtype), count);
  if (!b) throw InvariantViolation("storage_bytes overflow");
  return *b;
}

DataType InitializerPayload::dtype() const {
  return std::visit([](const auto& d) { return d.dtype; }, data);
}

std::span<const std::uint64_t> InitializerPayload::dims() const {
  return std::visit([](const auto& d) { return std::span<const std::uint64_t>(d.dims); }, data);
}

std::optional<std::uint64_t> checked_storage_bytes(const InitializerPayload& tensor) {
  return checked_storage_bytes_for(tensor.dtype(), tensor.dims());
}

}  // namespace orvik::ir
