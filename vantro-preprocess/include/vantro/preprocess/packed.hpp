// Preparation and packing of image batches into the model's tensors.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vantro/preprocess/image.hpp"

namespace vantro::preprocess {

// One image's float tiles and its sizes, consumed by patchify_image and, inside
// PreparedImageBatch, by pack_image_outputs.
struct PreparedImage {
  // Each tile stores its whole R plane, then G, then B: a 2 × 2 tile is 12 floats, with R at 0–3,
  // G at 4–7 and B at 8–11.
  std::vector<std::vector<float>> tiles;  // planar R, G, B per tile
  std::optional<std::vector<std::vector<std::uint8_t>>> masks;
  std::pair<std::uint32_t, std::uint32_t> original_size{0, 0};     // width, height
  std::pair<std::uint32_t, std::uint32_t> transformed_size{0, 0};  // width, height
  std::pair<std::uint32_t, std::uint32_t> grid{1, 1};              // columns, rows
  std::pair<std::uint64_t, std::uint64_t> tile_size{0, 0};         // width, height
};

struct PreparedImageBatch {
  std::vector<PreparedImage> images;
  std::vector<ImageOutputBinding> bindings;
};

struct ImageOutputTensor {
  // dtype names the element type separately from data; as dtype.hpp states, the variant's
  // alternatives follow the order of ImageOutputDtype.
  ImageTensorData data;
  std::string name;
  std::string content;
  // Signed extents, the same element type as the declared shapes that check_pixel_output_shape
  // compares against.
  std::vector<std::int64_t> shape;
  ImageOutputDtype dtype = ImageOutputDtype::Fp32;
};

struct ImageExpansionSummary {
  std::optional<std::array<std::uint64_t, 3>> patch_grid;  // tile count, grid height, grid width
  std::uint64_t image_index = 0;
  std::pair<std::uint32_t, std::uint32_t> original_size{0, 0};
  std::pair<std::uint32_t, std::uint32_t> tile_grid{1, 1};
  std::uint64_t tile_count = 0;
  std::uint64_t item_count = 0;
  std::uint64_t merge_size = 1;
  std::uint64_t offset = 0;
  std::uint64_t extent = 0;
  friend bool operator==(const ImageExpansionSummary&, const ImageExpansionSummary&) = default;
};

struct PackedImageOutputs {
  std::vector<ImageOutputTensor> tensors;
  std::vector<ImageExpansionSummary> summaries;
  std::vector<std::uint64_t> tile_counts;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> tile_grids;
  std::uint64_t total_tiles = 0;
  ThumbnailOrder thumbnail_order = ThumbnailOrder::None;
};

struct PackedImage {
  std::vector<float> pixels;
  std::vector<std::int64_t> coordinates;
  std::uint64_t patch_count = 0;
  std::uint64_t tile_count = 0;
  std::uint64_t grid_height = 0;
  std::uint64_t grid_width = 0;
};

std::expected<PackedImage, PreprocessError> patchify_image(const PreparedImage& image, const PatchifySettings& settings,
                                                           std::uint64_t feature_size);
// Takes the batch by value, so a caller can move its tiles in rather than copy them.
std::expected<PackedImageOutputs, PreprocessError> pack_image_outputs(PreparedImageBatch batch, const ImageProgram& program,
                                                                      ThumbnailOrder thumbnail_order);
std::expected<PackedImageOutputs, PreprocessError> prepare_image_batch(const ImageProgram& program,
                                                                       std::span<const Rgb8Image> images,
                                                                       std::span<const PixelValueStep> steps,
                                                                       std::vector<ImageOutputBinding> bindings);
std::expected<PackedImageOutputs, PreprocessError> select_image_outputs(const ImageProgram& program,
                                                                        std::span<const Rgb8Image> images);
std::expected<PackedImageOutputs, PreprocessError> decode_image_batch(const ImageProgram& program,
                                                                      std::span<const std::span<const std::uint8_t>> encoded);
std::expected<void, PreprocessError> check_pixel_output_shape(std::string_view name, std::span<const std::int64_t> produced,
                                                              std::span<const std::int64_t> declared);

}  // namespace vantro::preprocess
