// The image path: compiled programs, decoding, resizing and tiling of 8-bit RGB images.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vantro/metadata/types.hpp"
#include "vantro/preprocess/dtype.hpp"
#include "vantro/preprocess/error.hpp"

namespace vantro::preprocess {

// Per-image pixel cap, checked from the header before decoding. At 3 bytes per RGB pixel a
// full-size image is 50,331,648 bytes, so the batch byte limit of 1,073,741,824 fits about 21 of
// them, far fewer than kMaxImagesPerBatch.
inline constexpr std::uint64_t kPixelLimit = 16'777'216;
inline constexpr std::uint64_t kElementLimit = 67'108'864;
inline constexpr std::size_t kMaxImagesPerBatch = 1024;
inline constexpr std::uint64_t kMaxTilesPerImage = 4097;
// Decoded bytes of all images of one batch (each image is at most kPixelLimit RGB pixels).
inline constexpr std::uint64_t kMaxDecodedBatchBytes = std::uint64_t{1} << 30;

// Interleaved R, G, B bytes, rows top to bottom.
struct Rgb8Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Holds width × height × 3 bytes, e.g. 12 for a 2 × 2 image; pixel (x, y) starts at byte (y ×
  // width + x) × 3.
  std::vector<std::uint8_t> pixels;
  // Defaulted equality compares both sizes and every pixel byte.
  friend bool operator==(const Rgb8Image&, const Rgb8Image&) = default;
};

// These enumerators carry explicit numbers, so inserting a new one changes no existing value.
enum class Interpolation : std::uint8_t { Bicubic = 0, Bilinear = 1, Lanczos3 = 2, Nearest = 3 };
enum class ResizeMode : std::uint8_t { Crop = 0, Stretch = 1, Pad = 2, PixelArea = 3, PatchBudget = 4 };
enum class Tiling : std::uint8_t { None = 0, FixedGrid = 1, DynamicAnyres = 2, DynamicHd = 3 };
enum class ThumbnailOrder : std::uint8_t { None = 0, Prepend = 1, Append = 2 };

struct PixelValueStep {
  enum class Kind : std::uint8_t { Divide = 0, Multiply = 1, Normalize = 2 };
  Kind kind = Kind::Divide;
  float factor = 1.0f;
  // mean and std hold three entries, one per channel of the RGB images.
  float mean[3] = {0, 0, 0};
  float std[3] = {1, 1, 1};
  friend bool operator==(const PixelValueStep&, const PixelValueStep&) = default;
};

struct ImageOutputBinding {
  std::string name;
  std::string content;
  ImageOutputDtype dtype = ImageOutputDtype::Fp32;
  std::optional<double> pad_value;
  bool optional = false;
  std::optional<std::string> source;
  friend bool operator==(const ImageOutputBinding&, const ImageOutputBinding&) = default;
};

struct PixelAreaResize {
  std::uint64_t min_pixels = 0, max_pixels = 0, size_multiple = 0;
  friend bool operator==(const PixelAreaResize&, const PixelAreaResize&) = default;
};
struct PatchBudgetResize {
  std::uint64_t patch_size = 0, max_patches = 0, pooling_kernel_size = 0;
  friend bool operator==(const PatchBudgetResize&, const PatchBudgetResize&) = default;
};
using DynamicResize = std::variant<PixelAreaResize, PatchBudgetResize>;

struct PatchifySettings {
  std::uint64_t patch_size = 0, temporal_patch_size = 1, merge_size = 1;
  bool channels_last = false;
  bool temporal_major = false;
  bool raster = false;
  bool coordinates_xy = false;
  friend bool operator==(const PatchifySettings&, const PatchifySettings&) = default;
};

// Compiled program produced by compile_image_program, compile_image_metadata or
// validate_image_transforms, and taken by fit_to_size, resize_untiled_image, tile_image and the
// packing functions.
struct ImageProgram {
  bool explicitly_named = false;
  // std::map keeps the branches in key order, so iterating them is deterministic.
  std::map<std::string, std::vector<PixelValueStep>> branches;
  std::optional<double> pad_value;
  std::optional<std::uint64_t> pad_target_length;
  std::optional<DynamicResize> dynamic_resize;
  std::vector<PixelValueStep> value_steps;
  std::vector<ImageOutputBinding> outputs;
  std::optional<PatchifySettings> patchify;
  std::optional<std::uint64_t> mask_patch_size;
  std::optional<std::uint8_t> canvas_pad_value;
  std::optional<Interpolation> tile_interpolation;
  std::vector<std::int64_t> input_shape;
  // Defaults to the single 1 × 1 grid, consistent with max_tiles = 1.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> aspect_ratios{{1, 1}};  // (columns, rows)
  std::uint64_t max_tiles = 1;
  std::uint32_t tile_size = 0;
  bool include_thumbnail = false;
  ThumbnailOrder thumbnail_order = ThumbnailOrder::None;
  Tiling tiling = Tiling::None;
  std::uint32_t target_width = 0;
  std::uint32_t target_height = 0;
  Interpolation interpolation = Interpolation::Bicubic;
  ResizeMode resize_mode = ResizeMode::Crop;
  bool channels_last = false;
};

// ---- Compilation ----
std::expected<ImageProgram, PreprocessError> compile_image_program(std::span<const std::int64_t> shape,
                                                                   const metadata::VisionPreprocessingProgram& program,
                                                                   const std::set<std::string>* structural_names);
std::expected<ImageProgram, PreprocessError> compile_image_metadata(std::span<const std::int64_t> shape,
                                                                    std::vector<metadata::VisionTransform> transforms,
                                                                    std::vector<metadata::VisionOutputBinding> outputs);
// Takes the model's width and height directly, where compile_image_metadata takes the input shape.
std::expected<ImageProgram, PreprocessError> validate_image_transforms(std::vector<metadata::VisionTransform> transforms,
                                                                       std::vector<metadata::VisionOutputBinding> outputs,
                                                                       std::int64_t model_width, std::int64_t model_height);
// Narrows a signed 64-bit extent to the unsigned 32-bit size type of Rgb8Image, or fails with a
// PreprocessError.
std::expected<std::uint32_t, PreprocessError> check_vision_dimension(std::string_view name, std::int64_t extent);
std::expected<Interpolation, PreprocessError> parse_image_interpolation(const std::optional<std::string>& text);
std::expected<void, PreprocessError> check_image_size(std::uint32_t width, std::uint32_t height, std::string_view name);
std::expected<std::uint64_t, PreprocessError> checked_rgb_element_count(std::uint64_t width, std::uint64_t height,
                                                                        std::string_view name);

// ---- Decoding ----
// JPEG or PNG by magic bytes, to 8-bit RGB. The header's size is checked against the per-image
// pixel limit before any pixel memory is reserved; `index` names the image in messages.
std::expected<Rgb8Image, PreprocessError> decode_image(std::span<const std::uint8_t> encoded, std::size_t index);
// Decodes every buffer, with the batch-size and total-decoded-bytes limits checked before each decode.
std::expected<std::vector<Rgb8Image>, PreprocessError> decode_images(std::span<const std::span<const std::uint8_t>> encoded);

// ---- Resizing ----
std::expected<Rgb8Image, PreprocessError> resize_rgb(const Rgb8Image& image, std::uint32_t width, std::uint32_t height,
                                                     Interpolation interpolation);
std::expected<Rgb8Image, PreprocessError> fit_to_size(const Rgb8Image& image, const ImageProgram& program,
                                                      std::uint32_t width, std::uint32_t height);
// The size resize_untiled_image resamples to, without resampling.
std::expected<std::pair<std::uint32_t, std::uint32_t>, PreprocessError> untiled_target_size(
    std::uint32_t width, std::uint32_t height, const ImageProgram& program);
std::expected<Rgb8Image, PreprocessError> resize_untiled_image(const Rgb8Image& image, const ImageProgram& program);

// ---- Tiling ----
struct ImageTiling {
  std::vector<Rgb8Image> tiles;
  std::optional<std::vector<std::vector<std::uint8_t>>> masks;
  std::pair<std::uint32_t, std::uint32_t> grid{1, 1};         // columns, rows
  std::pair<std::uint32_t, std::uint32_t> canvas_size{0, 0};  // width, height
};
std::expected<ImageTiling, PreprocessError> tile_image(const Rgb8Image& image, const ImageProgram& program);
// Takes the grid explicitly; choose_anyres_grid returns a (columns, rows) pair in the same order.
std::expected<ImageTiling, PreprocessError> tile_on_canvas(const Rgb8Image& image, const ImageProgram& program,
                                                           std::uint32_t columns, std::uint32_t rows);
// The dynamic_anyres grid choice: (columns, rows).
std::expected<std::pair<std::uint32_t, std::uint32_t>, PreprocessError> choose_anyres_grid(
    std::uint32_t width, std::uint32_t height, const ImageProgram& program);

// ---- Normalization ----
std::expected<std::vector<float>, PreprocessError> normalize_tile(const Rgb8Image& tile,
                                                                  std::span<const PixelValueStep> steps);

}  // namespace vantro::preprocess
