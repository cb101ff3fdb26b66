/*
 * Validates model extents, interpolation names, image sizes and element counts, and turns one RGB8
 * tile into floats. Each check either returns a typed value or reports an invalid-input error.
 * normalize_tile sizes its output with checked_rgb_element_count before it applies the compiled
 * value steps.
 */
#include <fmt/format.h>

#include <limits>

#include "vantro/base/try.hpp"
#include "vantro/preprocess/image.hpp"

namespace vantro::preprocess {

// Accepts 1 through 2^32 - 1. An extent of -1 marks a dynamic model dimension and gets its own
// message, because only a declared resize size can fill it.
std::expected<std::uint32_t, PreprocessError> check_vision_dimension(std::string_view name, std::int64_t extent) {
  if (extent == 0 || extent < -1) {
    return std::unexpected(PreprocessError::invalid(fmt::format("vision input has invalid {} dimension {}", name, extent)));
  }
  if (extent == -1) {
    return std::unexpected(PreprocessError::invalid(
        fmt::format("dynamic vision input {} requires preprocessing.image.resize.size metadata", name)));
  }
  if (extent >= (std::int64_t{1} << 32)) {
    return std::unexpected(PreprocessError::invalid(fmt::format("vision input {} dimension {} is too large", name, extent)));
  }
  return static_cast<std::uint32_t>(extent);
}

std::expected<Interpolation, PreprocessError> parse_image_interpolation(const std::optional<std::string>& text) {
  // A missing name means bicubic, and lanczos is accepted as another name for lanczos3.
  if (!text || *text == "bicubic") return Interpolation::Bicubic;
  if (*text == "bilinear") return Interpolation::Bilinear;
  if (*text == "lanczos3" || *text == "lanczos") return Interpolation::Lanczos3;
  return std::unexpected(PreprocessError::invalid(fmt::format("unsupported image interpolation '{}'", *text)));
}

std::expected<void, PreprocessError> check_image_size(std::uint32_t width, std::uint32_t height, std::string_view name) {
  if (width == 0 || height == 0) {
    return std::unexpected(PreprocessError::invalid(
        fmt::format("{} dimensions must be greater than zero, got {}x{}", name, width, height)));
  }
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels > kPixelLimit) {
    return std::unexpected(PreprocessError::invalid(fmt::format(
        "{} dimensions {}x{} require {} pixels, exceeding the safety limit of {}; reduce the configured image size", name,
        width, height, pixels, kPixelLimit)));
  }
  return {};
}

// The product is taken in 128 bits, so width * 3 * height from any 64-bit sides is tested before
// the cast instead of wrapping.
std::expected<std::uint64_t, PreprocessError> checked_rgb_element_count(std::uint64_t width, std::uint64_t height,
                                                                        std::string_view name) {
  const unsigned __int128 product = static_cast<unsigned __int128>(width) * 3 * height;
  if (product > std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(PreprocessError::invalid(fmt::format("{} element count overflowed", name)));
  }
  const auto count = static_cast<std::uint64_t>(product);
  if (count > kElementLimit) {
    return std::unexpected(PreprocessError::invalid(fmt::format(
        "{} requires {} elements, exceeding the safety limit of {}; reduce image dimensions", name, count, kElementLimit)));
  }
  return count;
}

// Output is planar with channels first: element c * width * height + p is channel c of pixel p.
// Each byte runs through the steps in order, so Divide 255 followed by Normalize with mean 0.5 and
// std 0.5 maps 255 to 1.0 and 0 to -1.0.
std::expected<std::vector<float>, PreprocessError> normalize_tile(const Rgb8Image& tile,
                                                                  std::span<const PixelValueStep> steps) {
  VANTRO_TRY_ASSIGN(const std::uint64_t count, checked_rgb_element_count(tile.width, tile.height, "normalized image tile"));
  auto on_failure = [](const base::Failure&) {
    return std::unexpected(PreprocessError::out_of_memory("failed to allocate normalized image tile"));
  };
  return base::guard(on_failure, [&]() -> std::expected<std::vector<float>, PreprocessError> {
    std::vector<float> out;
    out.reserve(count);
    // tile.pixels must hold width * height * 3 bytes, since the loops index it directly.
    const std::size_t pixels = std::size_t{tile.width} * tile.height;
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::size_t p = 0; p < pixels; ++p) {
        float x = static_cast<float>(tile.pixels[p * 3 + c]);
        for (const auto& step : steps) {
          switch (step.kind) {
            case PixelValueStep::Kind::Divide: x = x / step.factor; break;
            case PixelValueStep::Kind::Multiply: x = x * step.factor; break;
            case PixelValueStep::Kind::Normalize: x = (x - step.mean[c]) / step.std[c]; break;
          }
        }
        out.push_back(x);
      }
    }
    return out;
  });
}

}  // namespace vantro::preprocess
