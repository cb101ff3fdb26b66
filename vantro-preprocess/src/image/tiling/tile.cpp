// Tiling of one source image: untiled, fixed grid, any-resolution grid choice and padded-canvas tiles.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "vantro/base/try.hpp"
#include "vantro/preprocess/image.hpp"

namespace vantro::preprocess {
namespace {

// Held as a 64-bit value so that grid counts and canvas sides, which are computed in 64 bits, can
// be range-checked before they are narrowed to 32-bit image fields.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::unexpected<PreprocessError> fail(std::string message) {
  return std::unexpected(PreprocessError::invalid(std::move(message)));
}

// Rejects a zero side or an area above kPixelLimit. Both callers first bound each side to 32 bits,
// so the 64-bit product cannot overflow.
std::expected<void, PreprocessError> check_canvas(std::uint64_t w, std::uint64_t h, std::string_view name) {
  if (w == 0 || h == 0) return fail(fmt::format("{} dimensions must be greater than zero, got {}x{}", name, w, h));
  if (w * h > kPixelLimit) {
    return fail(fmt::format(
        "{} dimensions {}x{} require {} pixels, exceeding the safety limit of {}; reduce the configured image size", name,
        w, h, w * h, kPixelLimit));
  }
  return {};
}

// Copies the tile-sized window at (x, y) out of a packed RGB canvas and clips it at the right and
// bottom edges. For a 500-wide canvas, tile 224 and x = 448, the copy is 52 pixels wide. x and y
// must not exceed the canvas sides, because the subtractions are unsigned.
Rgb8Image cut(const Rgb8Image& canvas, std::uint64_t x, std::uint64_t y, std::uint32_t tile) {
  const auto w = static_cast<std::uint32_t>(std::min<std::uint64_t>(canvas.width - x, tile));
  const auto h = static_cast<std::uint32_t>(std::min<std::uint64_t>(canvas.height - y, tile));
  Rgb8Image out{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  for (std::uint32_t r = 0; r < h; ++r) {
    std::copy_n(canvas.pixels.data() + ((y + r) * canvas.width + x) * 3, std::size_t{w} * 3,
                out.pixels.data() + std::size_t{r} * w * 3);
  }
  return out;
}

// Lays the image on a canvas of whole tiles: it picks a grid, resizes the image to fit without
// distortion, pads the rest, and clears mask patches that are padding, so each tile comes with an
// n by n patch mask.
std::expected<ImageTiling, PreprocessError> tile_dynamic_hd(const Rgb8Image& image, const ImageProgram& program) {
  // These fields are set only by compile_tile for dynamic_hd, so any other program fails here
  // instead of reading an empty optional.
  if (!program.tile_interpolation || !program.mask_patch_size || !program.canvas_pad_value) {
    return fail("dynamic_hd tile metadata is missing");
  }
  const std::uint64_t w = image.width, h = image.height, T = program.tile_size, p = *program.mask_patch_size;
  // Starts from the ceiling grid at native scale. For 1000x600 with T = 336 that is 3x2 = 6 tiles,
  // and this grid is kept when max_tiles allows it.
  std::uint64_t columns = (w + T - 1) / T, rows = (h + T - 1) / T;
  if (columns * rows > program.max_tiles) {
    // Otherwise lists every (columns, rows) pair that fits max_tiles, ordered by tile count and
    // then by the pair, so the scan meets smaller grids first.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> candidates;
    for (std::uint64_t i = 1; i <= program.max_tiles; ++i) {
      for (std::uint64_t j = 1; j <= program.max_tiles / i; ++j) candidates.emplace_back(i, j);
    }
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
      const std::uint64_t pa = a.first * a.second, pb = b.first * b.second;
      return pa != pb ? pa < pb : a < b;
    });
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    if (candidates.empty()) return fail("dynamic_hd could not resolve a tile grid");
    // A 2000x500 image has aspect 4, so with max_tiles 6 the pair (4, 1) matches it exactly.
    const double aspect = static_cast<double>(w) / static_cast<double>(h);
    auto distance = [&](const auto& c) {
      return std::abs(aspect - static_cast<double>(c.first) / static_cast<double>(c.second));
    };
    auto best = candidates.front();
    double best_distance = distance(best);
    for (std::size_t k = 1; k < candidates.size(); ++k) {
      const auto& c = candidates[k];
      const double d = distance(c);
      // On an equal distance, a later and larger grid replaces the best one only when the image
      // area exceeds half of that grid's canvas. With T = 336 and max_tiles 6, a 1200x1200 image
      // meets 1x1 and then 2x2, both at distance 0. Its 1440000 pixels exceed 225792, so 2x2 wins.
      if (d < best_distance || (d == best_distance && w * h > (T * T * c.first * c.second) / 2)) {
        best = c;
        best_distance = d;
      }
    }
    if (best.first > kU32Max) return fail("dynamic_hd grid width is too large");
    if (best.second > kU32Max) return fail("dynamic_hd grid height is too large");
    columns = best.first;
    rows = best.second;
  }
  // Canvas sides are checked against 32 bits before the narrowing casts and the pixel limit.
  const std::uint64_t cw = T * columns, ch = T * rows;
  if (cw > kU32Max) return fail("dynamic_hd canvas width is too large");
  if (ch > kU32Max) return fail("dynamic_hd canvas height is too large");
  VANTRO_TRY(check_canvas(cw, ch, "dynamic_hd canvas"));
  // The smaller ratio fits the image inside the canvas with its aspect kept. Fitting 1000x600 into
  // 1008x672 gives rw = 1.008 and rh = 1.12, so the content becomes 1008x604.
  const double rw = static_cast<double>(cw) / static_cast<double>(w);
  const double rh = static_cast<double>(ch) / static_cast<double>(h);
  std::uint64_t nw, nh;
  if (rw < rh) {
    nw = cw;
    nh = static_cast<std::uint64_t>(std::floor(rw * static_cast<double>(h)));
  } else {
    nh = ch;
    nw = static_cast<std::uint64_t>(std::floor(rh * static_cast<double>(w)));
  }
  if (nw < 10 || nh < 10) {
    return fail(fmt::format(
        "dynamic_hd resize produced extreme dimensions {}x{}; provide a less extreme source image", nw, nh));
  }
  // The content uses the resize step's interpolation, while tile_interpolation is kept for the
  // thumbnail.
  VANTRO_TRY_ASSIGN(auto content, resize_rgb(image, static_cast<std::uint32_t>(nw), static_cast<std::uint32_t>(nh),
                                             program.interpolation));
  const std::uint8_t v = *program.canvas_pad_value;
  // The canvas starts filled with the pad byte and the content rows go to its top-left corner, so
  // padding lies only at the right and bottom.
  Rgb8Image canvas{static_cast<std::uint32_t>(cw), static_cast<std::uint32_t>(ch),
                   std::vector<std::uint8_t>(cw * ch * 3, v)};
  for (std::uint64_t r = 0; r < nh; ++r) {
    std::copy_n(content.pixels.data() + r * nw * 3, nw * 3, canvas.pixels.data() + r * cw * 3);
  }
  // The division is exact because compile_tile requires mask_patch_size to divide tile_size. The
  // canvas mask holds one byte per patch, and 1 means content.
  const std::uint64_t n = T / p;
  const std::uint64_t mask_w = n * columns, mask_h = n * rows;
  std::vector<std::uint8_t> mask(mask_w * mask_h, 1);
  // Only patches that are wholly padding are cleared: a 20-pixel right margin with p = 14 zeroes
  // one mask column.
  if (cw - nw >= p) {
    const std::uint64_t padded = (cw - nw) / p;
    for (std::uint64_t r = 0; r < mask_h; ++r) std::fill_n(mask.data() + r * mask_w + (mask_w - padded), padded, 0);
  }
  if (ch - nh >= p) {
    // In the 1008x604 example with p = 14, the 68-pixel bottom margin clears the last 4 mask rows.
    const std::uint64_t padded = (ch - nh) / p;
    std::fill(mask.begin() + static_cast<std::ptrdiff_t>((mask_h - padded) * mask_w), mask.end(), 0);
  }
  if (columns * rows > kU32Max) return fail("image tile grid is too large");
  // Both vectors are sized to this count so that tiles and masks stay index-aligned, with the
  // thumbnail included.
  const std::uint64_t count = columns * rows + (program.include_thumbnail ? 1 : 0);
  ImageTiling out;
  out.tiles.reserve(count);
  out.masks.emplace().reserve(count);
  // The thumbnail is the whole padded canvas shrunk to one tile. Its mask is all ones.
  VANTRO_TRY_ASSIGN(auto thumbnail, resize_rgb(canvas, program.tile_size, program.tile_size, *program.tile_interpolation));
  const std::vector<std::uint8_t> thumbnail_mask(n * n, 1);
  if (program.thumbnail_order == ThumbnailOrder::Prepend) {
    out.tiles.push_back(thumbnail);
    out.masks->push_back(thumbnail_mask);
  }
  // Tiles are emitted row by row. Each tile's mask is the n by n block of the canvas mask that
  // starts at patch row r * n and patch column c * n.
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < columns; ++c) {
      out.tiles.push_back(cut(canvas, c * T, r * T, program.tile_size));
      std::vector<std::uint8_t> tile_mask;
      tile_mask.reserve(n * n);
      for (std::uint64_t y = 0; y < n; ++y) {
        const auto* row = mask.data() + (r * n + y) * mask_w + c * n;
        tile_mask.insert(tile_mask.end(), row, row + n);
      }
      out.masks->push_back(std::move(tile_mask));
    }
  }
  if (program.thumbnail_order == ThumbnailOrder::Append) {
    out.tiles.push_back(std::move(thumbnail));
    out.masks->push_back(thumbnail_mask);
  }
  out.grid = {static_cast<std::uint32_t>(columns), static_cast<std::uint32_t>(rows)};
  out.canvas_size = {static_cast<std::uint32_t>(cw), static_cast<std::uint32_t>(ch)};
  return out;
}

}  // namespace

// Scores each pair by the pixels the image keeps when it is scaled to fit that canvas. The score
// is capped at the source area, so upscaling earns nothing, and ties go to the least unused
// canvas. With T = 336, a 672x336 image keeps 225792 pixels on both 2x1 and 2x2, and 2x1 wins
// because it wastes nothing.
std::expected<std::pair<std::uint32_t, std::uint32_t>, PreprocessError> choose_anyres_grid(
    std::uint32_t width, std::uint32_t height, const ImageProgram& program) {
  const double w = width, h = height;
  const std::uint64_t T = program.tile_size;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> best;
  std::uint64_t best_effective = 0, best_waste = 0;
  for (const auto& [a, b] : program.aspect_ratios) {
    const std::uint64_t product = std::uint64_t{a} * b;
    // Skipping these pairs also keeps the area product below within 64 bits.
    if (product > kU32Max || product > program.max_tiles || a * T > kU32Max || b * T > kU32Max) continue;
    const double s = std::min(static_cast<double>(a * T) / w, static_cast<double>(b * T) / h);
    const auto scaled = static_cast<std::uint64_t>(std::floor(s * w)) * static_cast<std::uint64_t>(std::floor(s * h));
    const std::uint64_t effective = std::min<std::uint64_t>(std::uint64_t{width} * height, scaled);
    const std::uint64_t area = a * T * b * T;
    const std::uint64_t waste = area > effective ? area - effective : 0;
    if (!best || effective > best_effective || (effective == best_effective && waste < best_waste)) {
      best = {a, b};
      best_effective = effective;
      best_waste = waste;
    }
  }
  if (!best) return fail("no image tiling aspect ratio fits max_tiles");
  return *best;
}

// Fits the whole image onto the tile canvas with fit_to_size and cuts it into tiles, without patch
// masks. The thumbnail is fitted from the source image, not from the canvas.
std::expected<ImageTiling, PreprocessError> tile_on_canvas(const Rgb8Image& image, const ImageProgram& program,
                                                           std::uint32_t columns, std::uint32_t rows) {
  const std::uint64_t T = program.tile_size;
  const std::uint64_t cw = columns * T, ch = rows * T;
  if (cw > kU32Max) return fail("tiled image width is too large");
  if (ch > kU32Max) return fail("tiled image height is too large");
  VANTRO_TRY(check_canvas(cw, ch, "tiled image canvas"));
  VANTRO_TRY_ASSIGN(auto canvas, fit_to_size(image, program, static_cast<std::uint32_t>(cw), static_cast<std::uint32_t>(ch)));
  const std::uint64_t n = std::uint64_t{columns} * rows + (program.include_thumbnail ? 1 : 0);
  // The limit counts the thumbnail.
  if (n > kMaxTilesPerImage) {
    return fail(fmt::format(
        "image tiling produces {} tiles, exceeding the supported limit of {}; reduce max_tiles or the configured grid", n,
        kMaxTilesPerImage));
  }
  ImageTiling out;
  out.tiles.reserve(n);
  VANTRO_TRY_ASSIGN(auto thumbnail, fit_to_size(image, program, program.tile_size, program.tile_size));
  if (program.thumbnail_order == ThumbnailOrder::Prepend) out.tiles.push_back(thumbnail);
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < columns; ++c) {
      out.tiles.push_back(cut(canvas, std::min(cw, c * T), std::min(ch, r * T), program.tile_size));
    }
  }
  if (program.thumbnail_order == ThumbnailOrder::Append) out.tiles.push_back(std::move(thumbnail));
  out.grid = {columns, rows};
  out.canvas_size = {static_cast<std::uint32_t>(cw), static_cast<std::uint32_t>(ch)};
  return out;
}

// base::guard passes a base::Failure to on_failure, which reports it as out of memory.
std::expected<ImageTiling, PreprocessError> tile_image(const Rgb8Image& image, const ImageProgram& program) {
  auto on_failure = [](const base::Failure&) {
    return std::unexpected(PreprocessError::out_of_memory("failed to allocate image tile batch"));
  };
  return base::guard(on_failure, [&]() -> std::expected<ImageTiling, PreprocessError> {
    switch (program.tiling) {
      case Tiling::None: {
        VANTRO_TRY_ASSIGN(auto resized, resize_untiled_image(image, program));
        ImageTiling out;
        out.canvas_size = {resized.width, resized.height};
        out.tiles.push_back(std::move(resized));
        return out;
      }
      case Tiling::FixedGrid:
        // Uses the first pair as the grid. With the list that compile_tile installs, that pair is
        // (1, 1).
        return tile_on_canvas(image, program, program.aspect_ratios.front().first, program.aspect_ratios.front().second);
      case Tiling::DynamicAnyres: {
        VANTRO_TRY_ASSIGN(auto grid, choose_anyres_grid(image.width, image.height, program));
        return tile_on_canvas(image, program, grid.first, grid.second);
      }
      case Tiling::DynamicHd:
        return tile_dynamic_hd(image, program);
    }
    return fail("unknown image tiling");
  });
}

}  // namespace vantro::preprocess
