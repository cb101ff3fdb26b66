/*
 * Converts preprocessed image values into typed tensor storage for a declared output dtype. Dtype
 * text is parsed through an alias table. Float pixel values may become fp32, or fp16 or bf16 bit
 * patterns, while integer values may become any of the eight dtypes, with range checks for narrow
 * integers and a 0/1 check for bool. map_values runs the per-element conversion under base::guard
 * so that an allocation failure turns into an out-of-memory error, and the wrap overloads turn
 * each result struct into ImageTensorData.
 */
#include "vantro/preprocess/dtype.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "vantro/base/try.hpp"

namespace vantro::preprocess {
namespace {

// Several spellings map to the same dtype, and matching against them is exact and case-sensitive.
struct DtypeName {
  std::string_view text;
  ImageOutputDtype dtype;
};
constexpr std::array<DtypeName, 12> kDtypeNames{{
    {"fp32", ImageOutputDtype::Fp32},   {"float32", ImageOutputDtype::Fp32},
    {"fp16", ImageOutputDtype::Fp16},   {"half", ImageOutputDtype::Fp16},
    {"float16", ImageOutputDtype::Fp16}, {"bf16", ImageOutputDtype::Bf16},
    {"bfloat16", ImageOutputDtype::Bf16}, {"int64", ImageOutputDtype::Int64},
    {"int32", ImageOutputDtype::Int32}, {"int8", ImageOutputDtype::Int8},
    {"uint8", ImageOutputDtype::Uint8}, {"bool", ImageOutputDtype::Bool},
}};

// Out must expose a values vector. vector_name is a runtime format string whose single {} is
// filled with binding, and it is used only in the out-of-memory message. The first failing element
// conversion is returned through VANTRO_TRY_ASSIGN, and the partially built output is discarded.
template <class Out, class In, class F>
std::expected<Out, PreprocessError> map_values(std::vector<In> values, std::string_view vector_name,
                                                           std::string_view binding, F&& convert) {
  // Captures values by reference so the message can report the element count that was being
  // converted.
  auto on_failure = [&](const base::Failure&) {
    return std::unexpected(PreprocessError::out_of_memory(
        fmt::format("failed to allocate {} with {} elements", fmt::format(fmt::runtime(vector_name), binding),
                    values.size())));
  };
  return base::guard(on_failure, [&]() -> std::expected<Out, PreprocessError> {
    Out out;
    out.values.reserve(values.size());
    for (In v : values) {
      VANTRO_TRY_ASSIGN(auto converted, convert(v));
      out.values.push_back(converted);
    }
    return out;
  });
}

// A bare wrapper that lets the fp32 and ranged integer paths reuse map_values; the second wrap
// overload unpacks it into a plain vector.
template <class T>
struct Plain {
  std::vector<T> values;
};

// Used for the Fp16Bits, Bf16Bits and BoolBytes results, which construct ImageTensorData from the
// struct itself. Plain<T> results select the more specialized overload below.
template <class Out>
std::expected<ImageTensorData, PreprocessError> wrap(std::expected<Out, PreprocessError> out) {
  if (!out) return std::unexpected(std::move(out).error());
  return ImageTensorData(std::move(*out));
}
template <class T>
std::expected<ImageTensorData, PreprocessError> wrap(std::expected<Plain<T>, PreprocessError> out) {
  if (!out) return std::unexpected(std::move(out).error());
  return ImageTensorData(std::move(out->values));
}

template <class T>
std::expected<ImageTensorData, PreprocessError> ranged(std::vector<std::int64_t> values, std::string_view vector_name,
                                                       std::string_view binding, std::string_view type_name) {
  // Compares the int64 against T's limits. For uint8 the minimum is 0, so -1 fails as too small,
  // and for int8, 300 fails as too large.
  auto convert = [&](std::int64_t v) -> std::expected<T, PreprocessError> {
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      return std::unexpected(PreprocessError::invalid(
          fmt::format("image output '{}' value {} does not fit declared {}", binding, v, type_name),
          v < 0 ? "out of range integral type conversion attempted (value too small)"
                : "out of range integral type conversion attempted (value too large)"));
    }
    return static_cast<T>(v);
  };
  return wrap(map_values<Plain<T>>(std::move(values), vector_name, binding, convert));
}

}  // namespace

// Returns the name at the enumerator's underlying value, so the array order must match the order
// of the enumerators.
std::string_view dtype_name(ImageOutputDtype dtype) {
  static constexpr std::array<std::string_view, 8> names{"Fp32", "Fp16", "Bf16", "Int64",
                                                         "Int32", "Int8", "Uint8", "Bool"};
  return names[static_cast<std::size_t>(dtype)];
}

// A linear scan that returns the dtype of the first exact match.
std::expected<ImageOutputDtype, PreprocessError> parse_image_output_dtype(std::string_view text) {
  for (const auto& entry : kDtypeNames) {
    if (entry.text == text) return entry.dtype;
  }
  return std::unexpected(PreprocessError::invalid(fmt::format(
      "image output declares unsupported dtype '{}'; supported dtypes are fp32, fp16, bf16, int64, int32, int8, "
      "uint8, and bool",
      text)));
}

// Example: 1.0f has bits 0x3F800000 and e = 127. It takes the normal path with half exponent 15
// and mantissa 0, giving 0x3C00.
std::uint16_t float_to_fp16(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t e = (bits >> 23) & 0xFFu;
  const std::uint32_t mantissa = bits & 0x7FFFFFu;
  // Infinity keeps mantissa 0 (0x7C00), and any NaN becomes the quiet NaN 0x7E00 with its sign
  // kept.
  if (e == 255) return sign | (mantissa != 0 ? 0x7E00u : 0x7C00u);
  // Float exponents above 142 exceed half's largest finite exponent, so the value becomes signed
  // infinity.
  if (e > 142) return sign | 0x7C00u;
  if (e >= 113) {
    // Normal half: exponent e - 112, mantissa rounded from 23 to 10 bits; a carry runs into the exponent.
    std::uint32_t half = ((e - 112) << 10) | (mantissa >> 13);
    const std::uint32_t rest = mantissa & 0x1FFFu;
    // Rounds to nearest with ties to even. rest holds the 13 dropped bits, and 0x1000 is exactly
    // half of their range.
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
    // A rounding carry out of the top normal exponent reaches the infinity pattern, so the result
    // is clamped to infinity.
    if (half >= 0x7C00u) return sign | 0x7C00u;
    return static_cast<std::uint16_t>(sign | half);
  }
  if (e >= 102) {
    // Subnormal half: the full significand shifted into units of 2^-24.
    const std::uint32_t significand = mantissa | 0x800000u;
    const std::uint32_t shift = 126 - e;  // 14..24
    std::uint32_t half = significand >> shift;
    const std::uint32_t rest = significand & ((1u << shift) - 1u);
    const std::uint32_t halfway = 1u << (shift - 1);
    if (rest > halfway || (rest == halfway && (half & 1u))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  // Magnitudes below 2^-25, which is half of the smallest half subnormal, round to signed zero.
  return sign;
}

std::uint16_t float_to_bf16(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  // Rounding a NaN's pattern can carry into the sign (giving -0) or clear the mantissa (giving
  // infinity): keep its upper half and set the quiet bit instead.
  if ((bits & 0x7F800000u) == 0x7F800000u && (bits & 0x7FFFFFu) != 0) {
    return static_cast<std::uint16_t>((bits >> 16) | 0x0040u);
  }
  // Keeps the upper 16 bits. Adding 0x7FFF plus the lowest kept bit rounds to nearest with ties to
  // even. Example: 0x3F808000 becomes 0x3F80FFFF and truncates to 0x3F80, so the tie goes to the
  // even value.
  return static_cast<std::uint16_t>((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
}

// fp32 moves the vector through without per-element work. Integer and bool dtypes are rejected for
// pixel outputs.
std::expected<ImageTensorData, PreprocessError> convert_pixel_values(std::vector<float> values,
                                                                     ImageOutputDtype dtype,
                                                                     std::string_view binding) {
  switch (dtype) {
    case ImageOutputDtype::Fp32:
      return ImageTensorData(std::move(values));
    case ImageOutputDtype::Fp16:
      return wrap(map_values<Fp16Bits>(std::move(values), "fp16 pixel output '{}'", binding,
                                  [](float v) -> std::expected<std::uint16_t, PreprocessError> { return float_to_fp16(v); }));
    case ImageOutputDtype::Bf16:
      return wrap(map_values<Bf16Bits>(std::move(values), "bf16 pixel output '{}'", binding,
                                  [](float v) -> std::expected<std::uint16_t, PreprocessError> { return float_to_bf16(v); }));
    default:
      return std::unexpected(PreprocessError::invalid(fmt::format(
          "image pixel output '{}' must declare fp32, fp16, or bf16, not {}", binding, dtype_name(dtype))));
  }
}

// Float targets first cast each int64 to float, which rounds magnitudes above 2^24 to the nearest
// representable value. Int64 passes through unchanged, the narrower integer types are
// range-checked, and bool accepts only 0 or 1.
std::expected<ImageTensorData, PreprocessError> convert_integer_values(std::vector<std::int64_t> values,
                                                                       ImageOutputDtype dtype,
                                                                       std::string_view binding) {
  using R = std::expected<ImageTensorData, PreprocessError>;
  switch (dtype) {
    case ImageOutputDtype::Fp32: {
      return wrap(map_values<Plain<float>>(std::move(values), "fp32 image output '{}'", binding,
          [](std::int64_t v) -> std::expected<float, PreprocessError> { return static_cast<float>(v); }));
    }
    case ImageOutputDtype::Fp16:
      return wrap(map_values<Fp16Bits>(std::move(values), "fp16 image output '{}'", binding,
          [](std::int64_t v) -> std::expected<std::uint16_t, PreprocessError> { return float_to_fp16(static_cast<float>(v)); }));
    case ImageOutputDtype::Bf16:
      return wrap(map_values<Bf16Bits>(std::move(values), "bf16 image output '{}'", binding,
          [](std::int64_t v) -> std::expected<std::uint16_t, PreprocessError> { return float_to_bf16(static_cast<float>(v)); }));
    case ImageOutputDtype::Int64:
      return R(ImageTensorData(std::move(values)));
    case ImageOutputDtype::Int32:
      return ranged<std::int32_t>(std::move(values), "int32 image output '{}'", binding, "int32");
    case ImageOutputDtype::Int8:
      return ranged<std::int8_t>(std::move(values), "int8 image output '{}'", binding, "int8");
    case ImageOutputDtype::Uint8:
      return ranged<std::uint8_t>(std::move(values), "uint8 image output '{}'", binding, "uint8");
    case ImageOutputDtype::Bool:
      return wrap(map_values<BoolBytes>(std::move(values), "bool image output '{}'", binding,
          [&](std::int64_t v) -> std::expected<std::uint8_t, PreprocessError> {
            if (v != 0 && v != 1) {
              return std::unexpected(PreprocessError::invalid(fmt::format(
                  "image output '{}' value {} cannot be represented as bool; expected 0 or 1", binding, v)));
            }
            return static_cast<std::uint8_t>(v);
          }));
  }
  // Reached only when dtype holds a value outside the enumerators, because every listed case
  // returns.
  return std::unexpected(PreprocessError::invalid("unknown image output dtype"));
}

}  // namespace vantro::preprocess
