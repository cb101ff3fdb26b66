/*
 * Shared handler helpers: a range check and decimal rendering for 128-bit extents, element-type
 * classification, two ways to read an element type from an Int attribute, and copying an input's
 * shape to an output.
 */
#include "handlers/common.hpp"

namespace orvik::shape::handlers {

std::string i128_text(__int128 value) {
  if (value == 0) return "0";
  const bool negative = value < 0;
  // Negating value + 1 and then adding 1 back in unsigned form avoids overflow at the most
  // negative value. Example: -5 → -(-4) = 4 → 5.
  unsigned __int128 u = negative ? static_cast<unsigned __int128>(-(value + 1)) + 1 : static_cast<unsigned __int128>(value);
  std::string s;
  while (u) {
    // Digits are produced least-significant first and prepended, so 120 builds "0", "20" and then
    // "120".
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  return negative ? "-" + s : s;
}

std::expected<std::int64_t, InferenceError> check_inferred_extent(std::string_view op, __int128 value) {
  // Accepts only 0 through INT64_MAX. Anything else becomes an op error quoting the exact 128-bit
  // value.
  if (value < 0 || value > static_cast<__int128>(INT64_MAX))
    return op_error(op, fmt::format("inferred extent {} is outside 0..=isize::MAX", i128_text(value)));
  return static_cast<std::int64_t>(value);
}

bool is_integer_type(DataType t) {
  switch (t) {
    // Bool counts as an integer type here.
    case DataType::Uint8: case DataType::Int8: case DataType::Uint16: case DataType::Int16:
    case DataType::Int32: case DataType::Int64: case DataType::Bool: case DataType::Uint32:
    case DataType::Uint64: case DataType::Uint4: case DataType::Int4: case DataType::Uint2:
    case DataType::Int2:
      return true;
    default:
      return false;
  }
}

bool is_float_type(DataType t) {
  switch (t) {
    case DataType::Float32: case DataType::Float16: case DataType::Float64: case DataType::BFloat16:
    case DataType::Float8E4M3FN: case DataType::Float8E4M3FNUZ: case DataType::Float8E5M2:
    case DataType::Float8E5M2FNUZ: case DataType::Float4E2M1: case DataType::Float8E8M0:
      return true;
    default:
      return false;
  }
}

std::optional<DataType> strict_dtype(std::int64_t raw) {
  // Only the low 32 bits are read, so 2^32 + 1 is accepted as code 1. -1 becomes 0xFFFFFFFF and is
  // rejected.
  const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(raw));
  if (low < 1 || low > ir::kMaxModelDataType) return std::nullopt;
  return static_cast<DataType>(low);
}

std::optional<DataType> lenient_dtype(const HandlerContext& ctx, std::string_view name) {
  const std::int64_t* v = attr_int(ctx, name);
  // Compares the full 64-bit value, so 2^32 + 1 is rejected here. An absent or non-Int attribute
  // also gives nothing.
  if (!v || *v < 1 || *v > ir::kMaxModelDataType) return std::nullopt;
  return static_cast<DataType>(*v);
}

void set_same_as_input(HandlerContext& ctx, std::size_t input, std::size_t output) {
  // Does nothing when the input has no ranked tensor, leaving the output unset.
  if (const RankedTensor* t = ctx.tensor(input)) ctx.set_output_tensor(output, *t);
}

}  // namespace orvik::shape::handlers
