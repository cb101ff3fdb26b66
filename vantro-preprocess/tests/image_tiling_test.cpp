/*
 * Tests the image tiler's grid choice, canvas sizes, patch masks, thumbnail placement and error
 * messages for the anyres, DynamicHd and fixed-grid modes. Each test builds a solid-colour source
 * with flat and a program with tiled, then checks choose_anyres_grid or tile_image against
 * hand-computed sizes.
 */
#include <gtest/gtest.h>

#include "vantro/preprocess/image.hpp"

using namespace vantro::preprocess;

namespace {

// Pixels are packed RGB, three bytes each; the size_t cast keeps w * h from overflowing 32-bit
// arithmetic.
Rgb8Image flat(std::uint32_t w, std::uint32_t h, std::uint8_t v = 200) {
  return {w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 3, v)};
}

// Every mode gets the same six aspect ratios and stretch/bilinear resizing; a thumbnail is
// requested exactly when an order other than None is given.
ImageProgram tiled(Tiling tiling, std::uint32_t tile, std::uint64_t max_tiles, ThumbnailOrder order = ThumbnailOrder::None) {
  ImageProgram p;
  p.tiling = tiling;
  p.tile_size = tile;
  p.max_tiles = max_tiles;
  p.aspect_ratios = {{1, 1}, {1, 2}, {2, 1}, {1, 3}, {3, 1}, {2, 2}};
  p.thumbnail_order = order;
  p.include_thumbnail = order != ThumbnailOrder::None;
  p.resize_mode = ResizeMode::Stretch;
  p.interpolation = Interpolation::Bilinear;
  // Only DynamicHd gets a mask patch size, a pad value of 0 (the grey later checked in padding)
  // and bicubic tile interpolation.
  if (tiling == Tiling::DynamicHd) {
    p.mask_patch_size = 14;
    p.canvas_pad_value = 0;
    p.tile_interpolation = Interpolation::Bicubic;
  }
  return p;
}

}  // namespace

TEST(ImageTiling, AnyresGridChoice) {
  auto p = tiled(Tiling::DynamicAnyres, 336, 4);
  // A 2:1 source allowed up to 4 tiles is expected to pick the 2x1 grid, which gives a 672x336
  // canvas of two 336-pixel tiles and no masks.
  auto grid = choose_anyres_grid(1000, 500, p);
  ASSERT_TRUE(grid);
  EXPECT_EQ(*grid, (std::pair<std::uint32_t, std::uint32_t>{2, 1}));
  auto t = tile_image(flat(1000, 500), p);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tiles.size(), 2u);
  EXPECT_EQ(t->canvas_size, (std::pair<std::uint32_t, std::uint32_t>{672, 336}));
  EXPECT_FALSE(t->masks);
  // With max_tiles 1 the 1x1 ratio is the only usable one; removing it leaves no candidate, and
  // that must be an error.
  EXPECT_EQ(*choose_anyres_grid(1000, 500, tiled(Tiling::DynamicAnyres, 336, 1)), (std::pair<std::uint32_t, std::uint32_t>{1, 1}));
  auto none_fit = tiled(Tiling::DynamicAnyres, 336, 1);
  none_fit.aspect_ratios = {{2, 1}, {1, 2}};
  EXPECT_EQ(choose_anyres_grid(1000, 500, none_fit).error().message, "no image tiling aspect ratio fits max_tiles");
}

TEST(ImageTiling, DynamicHdGridCanvasAndMasks) {
  struct Case {
    std::uint32_t w, h, tile;
    std::uint64_t max_tiles;
    std::pair<std::uint32_t, std::uint32_t> grid, canvas;
    std::size_t zero_rows;  // mask rows (of the whole canvas) lying wholly in padding
  };
  // Worked numbers: tile 448 over patch 14 gives 32 mask rows per tile. 1000x600 on a 1344-wide
  // canvas has 806 content rows and 90 padding rows, floor(90 / 14) = 6 all-zero mask rows;
  // 5000x100 has 35 content rows and 413 padding rows, floor(413 / 14) = 29.
  const Case cases[] = {
      {1000, 600, 448, 12, {3, 2}, {1344, 896}, 6},  // content 1344 x 806: 90 rows of padding, 6 mask rows
      {5000, 100, 448, 4, {4, 1}, {1792, 448}, 29},  // content 1792 x 35: 413 rows of padding
  };
  for (const auto& c : cases) {
    auto t = tile_image(flat(c.w, c.h), tiled(Tiling::DynamicHd, c.tile, c.max_tiles, ThumbnailOrder::Append));
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->grid, c.grid);
    EXPECT_EQ(t->canvas_size, c.canvas);
    const std::size_t grid_tiles = std::size_t(c.grid.first) * c.grid.second;
    ASSERT_EQ(t->tiles.size(), grid_tiles + 1);
    ASSERT_EQ(t->masks->size(), grid_tiles + 1);
    const std::size_t n = c.tile / 14;
    // The bottom row of tiles carries the zero mask rows; the thumbnail's mask is all ones.
    const auto& bottom = (*t->masks)[grid_tiles - 1];
    std::size_t zero_rows = 0;
    // Each tile mask is n x n, row-major; a row counts only if all n entries are 0, so a mask row
    // that is partly content is not counted.
    for (std::size_t r = 0; r < n; ++r) zero_rows += std::all_of(bottom.begin() + r * n, bottom.begin() + (r + 1) * n, [](auto v) { return v == 0; });
    EXPECT_EQ(zero_rows, c.zero_rows) << c.w << "x" << c.h;
    EXPECT_TRUE(std::all_of(t->masks->back().begin(), t->masks->back().end(), [](auto v) { return v == 1; }));
    // Padding is the canvas grey (0), content is the source grey (200).
    EXPECT_EQ(t->tiles[grid_tiles - 1].pixels.back(), 0);
    EXPECT_EQ(t->tiles[0].pixels.front(), 200);
  }
  // 5000x3 resized to 1792 wide has 3 * 1792 / 5000 = 1 row, which tile_image rejects instead of
  // tiling.
  auto extreme = tile_image(flat(5000, 3), tiled(Tiling::DynamicHd, 448, 4));
  ASSERT_FALSE(extreme);
  EXPECT_EQ(extreme.error().message,
            "dynamic_hd resize produced extreme dimensions 1792x1; provide a less extreme source image");
}

TEST(ImageTiling, ThumbnailPlacementAndFixedGrid) {
  // The left half of the source is dark, the right bright: tile order shows in the first pixel.
  Rgb8Image src = flat(200, 200, 250);
  // Each row is 600 bytes; filling its first 300 bytes darkens the left 100 pixels to 10.
  for (std::uint32_t y = 0; y < 200; ++y) std::fill_n(src.pixels.begin() + y * 600, 300, 10);
  // 99 marks the no-thumbnail case; Prepend puts the thumbnail at index 0 and shifts grid tiles by
  // one, Append puts it after the four grid tiles.
  for (auto [order, count, thumbnail_at] : {std::tuple{ThumbnailOrder::Prepend, 5u, 0u}, std::tuple{ThumbnailOrder::Append, 5u, 4u},
                                            std::tuple{ThumbnailOrder::None, 4u, 99u}}) {
    auto p = tiled(Tiling::FixedGrid, 50, 6, order);
    p.aspect_ratios = {{2, 2}};
    auto t = tile_image(src, p);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->tiles.size(), count);
    const std::size_t first_grid = order == ThumbnailOrder::Prepend ? 1 : 0;
    EXPECT_EQ(t->tiles[first_grid].pixels[0], 10);       // top-left
    // Index 49 * 3 is the last pixel of the top-right tile's first row, the pixel farthest from
    // the dark/bright boundary at that tile's left edge.
    EXPECT_EQ(t->tiles[first_grid + 1].pixels[49 * 3], 250);  // top-right, away from the blurred seam
    if (thumbnail_at != 99u) EXPECT_EQ(t->tiles[thumbnail_at].width, 50u);
  }
  // A 3x2 ratio with tile 224 yields six tiles on a 672x448 canvas; with the helper's default
  // ratio list the same image is expected to give a single tile.
  auto p = tiled(Tiling::FixedGrid, 224, 6);
  p.aspect_ratios = {{3, 2}};
  auto six = tile_image(flat(640, 480), p);
  ASSERT_TRUE(six);
  EXPECT_EQ(six->tiles.size(), 6u);
  EXPECT_EQ(six->canvas_size, (std::pair<std::uint32_t, std::uint32_t>{672, 448}));
  auto one = tile_image(flat(640, 480), tiled(Tiling::FixedGrid, 224, 6));
  EXPECT_EQ(one->tiles.size(), 1u);
}
