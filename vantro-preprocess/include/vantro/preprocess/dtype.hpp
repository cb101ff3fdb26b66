// Declared element types of image outputs and the conversions into them.
#pragma once
#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>
#include <vector>

#include "vantro/preprocess/error.hpp"

namespace vantro::preprocess {

enum class ImageOutputDtype : std::uint8_t { Fp32, Fp16, Bf16, Int64, Int32, Int8, Uint8, Bool };

std::string_view dtype_name(ImageOutputDtype dtype);  // the variant name: "Fp32", "Fp16", ...

struct Fp16Bits { std::vector<std::uint16_t> values; friend bool operator==(const Fp16Bits&, const Fp16Bits&) = default; };
struct Bf16Bits { std::vector<std::uint16_t> values; friend bool operator==(const Bf16Bits&, const Bf16Bits&) = default; };
struct BoolBytes { std::vector<std::uint8_t> values; friend bool operator==(const BoolBytes&, const BoolBytes&) = default; };

// One alternative per dtype, in the order of ImageOutputDtype.
using ImageTensorData = std::variant<std::vector<float>, Fp16Bits, Bf16Bits, std::vector<std::int64_t>,
                                     std::vector<std::int32_t>, std::vector<std::int8_t>,
                                     std::vector<std::uint8_t>, BoolBytes>;

std::expected<ImageOutputDtype, PreprocessError> parse_image_output_dtype(std::string_view text);

// IEEE binary16, round to nearest even; NaN becomes the quiet NaN with the sign.
std::uint16_t float_to_fp16(float value);
// bfloat16, round to nearest even on the bit pattern; NaN stays a quiet NaN.
std::uint16_t float_to_bf16(float value);

std::expected<ImageTensorData, PreprocessError> convert_pixel_values(std::vector<float> values,
                                                                     ImageOutputDtype dtype,
                                                                     std::string_view binding);
std::expected<ImageTensorData, PreprocessError> convert_integer_values(std::vector<std::int64_t> values,
                                                                       ImageOutputDtype dtype,
                                                                       std::string_view binding);

}  // namespace vantro::preprocess
