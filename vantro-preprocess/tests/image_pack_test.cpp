#include <gtest/gtest.h>

#include "fixture_files.hpp"
#include "vantro/preprocess/packed.hpp"

using namespace vantro::preprocess;

namespace {

PreparedImage prepared(std::uint64_t w, std::uint64_t h, std::size_t tiles = 1) {
  PreparedImage p;
  for (std::size_t k = 0; k < tiles; ++k) {
    std::vector<float> t(3 * w * h);
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = float(i);
    p.tiles.push_back(std::move(t));
  }
  p.tile_size = {w, h};
  p.original_size = {640, 480};
  p.transformed_size = {std::uint32_t(w), std::uint32_t(h)};
  return p;
}

PatchifySettings settings(std::uint64_t p, std::uint64_t t, std::uint64_t merge) {
  PatchifySettings s;
  s.patch_size = p;
  s.temporal_patch_size = t;
  s.merge_size = merge;
  return s;
}

ImageOutputBinding binding(std::string name, std::string content, ImageOutputDtype dtype = ImageOutputDtype::Int64,
                           bool optional = false) {
  ImageOutputBinding b;
  b.name = std::move(name);
  b.content = std::move(content);
  b.dtype = dtype;
  b.optional = optional;
  return b;
}

std::vector<std::pair<std::int64_t, std::int64_t>> pairs(const PackedImage& p, std::size_t n) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(p.coordinates[2 * i], p.coordinates[2 * i + 1]);
  return out;
}

using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;

}  // namespace

TEST(ImagePatchify, OrdersAndCoordinates) {
  auto merged = patchify_image(prepared(448, 448), settings(14, 2, 2), 1176);
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_EQ(merged->patch_count, 1024u);
  EXPECT_EQ(merged->pixels.size(), 1024u * 1176u);
  EXPECT_EQ(pairs(*merged, 5), (Pairs{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 2}}));
  // Channel major, first patch: R rows of both temporal copies, then G...; row 1 of R starts at element 448.
  EXPECT_EQ(merged->pixels[14], 448.0f);
  EXPECT_EQ(merged->pixels[196], 0.0f);  // second temporal copy restarts the R plane
  EXPECT_EQ(merged->pixels[392], float(448 * 448));

  auto raster_settings = settings(14, 2, 2);
  raster_settings.raster = true;
  auto raster = patchify_image(prepared(448, 448), raster_settings, 1176);
  EXPECT_EQ(pairs(*raster, 33).back(), (std::pair<std::int64_t, std::int64_t>{1, 0}));
  EXPECT_EQ(pairs(*raster, 32).back(), (std::pair<std::int64_t, std::int64_t>{0, 31}));

  auto xy_settings = settings(14, 1, 2);
  xy_settings.coordinates_xy = true;
  auto two_tiles = patchify_image(prepared(448, 448, 2), xy_settings, 588);
  ASSERT_TRUE(two_tiles);
  EXPECT_EQ(pairs(*two_tiles, 2), (Pairs{{0, 0}, {1, 0}}));
  EXPECT_EQ(two_tiles->coordinates[2 * 1024 + 1], 32);  // the second tile's rows start at 32
  EXPECT_EQ(two_tiles->coordinates[2 * 1024], 0);

  auto last = settings(2, 2, 1);
  last.channels_last = true;
  auto hwc = patchify_image(prepared(2, 2), last, 24);
  ASSERT_TRUE(hwc);
  const std::vector<float> triples = {0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11};
  EXPECT_EQ(std::vector<float>(hwc->pixels.begin(), hwc->pixels.begin() + 12), triples);
  EXPECT_EQ(std::vector<float>(hwc->pixels.begin() + 12, hwc->pixels.end()), triples);

  EXPECT_EQ(patchify_image(prepared(448, 462), settings(14, 1, 2), 588).error().message,
            "image patch grid 32x33 is not divisible by merge_size 2");
  EXPECT_EQ(patchify_image(prepared(450, 448), settings(14, 1, 1), 588).error().message,
            "image dimensions 450x448 are not divisible by declared patch_size 14");
}

TEST(ImagePack, BindingChecksAndSideOutputs) {
  ImageProgram program;
  program.input_shape = {-1, 3, 4, 4};
  struct Case {
    std::vector<ImageOutputBinding> bindings;
    const char* message;
  };
  const Case cases[] = {
      {{}, "preprocessing.image.outputs must contain at least one output binding"},
      {{binding("", "pixels")}, "image output binding name must not be empty"},
      {{binding("pixels", "pixels", ImageOutputDtype::Fp32), binding("pixels", "original_size")},
       "image output binding name 'pixels' is duplicated"},
      {{binding("pixels", "pixels", ImageOutputDtype::Int64)}, "pixel output 'pixels' must declare fp32, fp16, or bf16, not Int64"},
      {{binding("ids", "token_ids")}, "required image output 'ids' uses unsupported content role 'token_ids'"},
      {{binding("grid", "grid_dimensions")}, "required image output 'grid' with content grid_dimensions requires a patchify transform"},
  };
  for (const auto& c : cases) {
    auto r = pack_image_outputs({{prepared(4, 4)}, c.bindings}, program, ThumbnailOrder::None);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
  auto ok = pack_image_outputs({{prepared(4, 4, 5), prepared(4, 4, 1)},
                                {binding("pixels", "pixels", ImageOutputDtype::Fp32), binding("Pixels", "original_size"),
                                 binding("ids", "token_ids", ImageOutputDtype::Int64, true),
                                 binding("grid", "grid_dimensions", ImageOutputDtype::Int64, true),
                                 binding("mask", "validity_mask", ImageOutputDtype::Bool)}},
                               program, ThumbnailOrder::None);
  ASSERT_TRUE(ok) << ok.error().message;
  ASSERT_EQ(ok->tensors.size(), 3u);
  EXPECT_EQ(ok->tensors[0].shape, (std::vector<std::int64_t>{6, 3, 4, 4}));
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(ok->tensors[1].data), (std::vector<std::int64_t>{480, 640, 480, 640}));
  EXPECT_EQ(std::get<BoolBytes>(ok->tensors[2].data).values, std::vector<std::uint8_t>(6, 1));
  EXPECT_EQ(ok->summaries[1].offset, 5u);
  EXPECT_EQ(ok->summaries[1].item_count, 1u);
  EXPECT_FALSE(ok->summaries[0].patch_grid);
  EXPECT_EQ(ok->total_tiles, 6u);

  ImageProgram fixed = program;
  fixed.input_shape = {1, 3, 4, 4};
  auto mismatch = pack_image_outputs({{prepared(4, 4, 2)}, {binding("pixels", "pixels", ImageOutputDtype::Fp32)}}, fixed,
                                     ThumbnailOrder::None);
  EXPECT_EQ(mismatch.error().message,
            "image pixel output 'pixels' produced shape [2, 3, 4, 4], but the model declares [1, 3, 4, 4]; axis 0 expected 1, got 2");
}

TEST(ImagePack, PaddedPatches) {
  ImageProgram program;
  program.patchify = settings(2, 1, 1);
  program.pad_target_length = 5;
  program.input_shape = {-1, -1, -1};
  // 2x6 and 2x10 tiles give 3 and 5 patches of 2x2.
  auto small = prepared(6, 2), large = prepared(10, 2);
  auto coords = binding("xy", "patch_coordinates");
  auto run = [&](std::vector<ImageOutputBinding> bindings) {
    return pack_image_outputs({{small, large}, std::move(bindings)}, program, ThumbnailOrder::None);
  };
  auto r = run({binding("pixels", "pixels", ImageOutputDtype::Fp32), coords, binding("mask", "validity_mask")});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->tensors[0].shape, (std::vector<std::int64_t>{2, 5, 12}));
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(r->tensors[1].data),
            (std::vector<std::int64_t>{0, 0, 0, 1, 0, 2, -1, -1, -1, -1, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4}));
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(r->tensors[2].data), (std::vector<std::int64_t>{1, 1, 1, 0, 0, 1, 1, 1, 1, 1}));
  EXPECT_EQ(r->summaries[1].offset, 5u);
  EXPECT_EQ(r->summaries[1].extent, 5u);

  coords.pad_value = 0.5;
  EXPECT_EQ(run({coords}).error().message, "image output 'xy' pad value 0.5 cannot be represented as an integer");
  auto unsigned_coords = binding("xy", "patch_coordinates", ImageOutputDtype::Uint8);
  EXPECT_EQ(run({unsigned_coords}).error().message, "image output 'xy' value -1 does not fit declared uint8");
  program.pad_target_length = 4;
  EXPECT_EQ(run({binding("pixels", "pixels", ImageOutputDtype::Fp32)}).error().message,
            "image pad target_length 4 is smaller than the produced patch count 5");
}

TEST(ImagePack, DynamicMasks) {
  ImageProgram program;
  auto image = prepared(4, 4, 2);
  image.masks = std::vector<std::vector<std::uint8_t>>{std::vector<std::uint8_t>(16, 1), std::vector<std::uint8_t>(16, 0)};
  auto r = pack_image_outputs({{image}, {binding("mask", "validity_mask")}}, program, ThumbnailOrder::None);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->tensors[0].shape, (std::vector<std::int64_t>{2, 4, 4}));
  image.masks = std::vector<std::vector<std::uint8_t>>{std::vector<std::uint8_t>(12, 1), std::vector<std::uint8_t>(12, 1)};
  EXPECT_EQ(pack_image_outputs({{image}, {binding("mask", "validity_mask")}}, program, ThumbnailOrder::None).error().message,
            "dynamic validity mask cells must form a square");
  auto plain = prepared(4, 4);
  EXPECT_EQ(pack_image_outputs({{image, plain}, {binding("mask", "validity_mask")}}, program, ThumbnailOrder::None).error().message,
            "image output 'mask' requires validity masks for every image");
}

TEST(ImageBatch, DecodesPreparesAndPacksEndToEnd) {
  vantro::metadata::VisionPreprocessingProgram none;
  auto program = compile_image_program(std::vector<std::int64_t>{1, 3, 8, 8}, none, nullptr);
  ASSERT_TRUE(program);
  const auto png = read_fixture("png_rgb8.png");
  const std::span<const std::uint8_t> one[] = {png};
  auto out = decode_image_batch(*program, one);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_EQ(out->tensors.size(), 1u);
  EXPECT_EQ(out->tensors[0].shape, (std::vector<std::int64_t>{1, 3, 8, 8}));
  for (float v : std::get<std::vector<float>>(out->tensors[0].data)) {
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 1.0f);
  }
  const std::span<const std::uint8_t> two[] = {png, png};
  EXPECT_EQ(decode_image_batch(*program, two).error().message,
            "image pixel output 'pixels' produced shape [2, 3, 8, 8], but the model declares [1, 3, 8, 8]; axis 0 expected 1, got 2");
  EXPECT_EQ(decode_image_batch(*program, {}).error().message, "at least one image is required");

  // Two pixel outputs of one explicitly named program: one run each, tensors in binding order.
  using vantro::metadata::VisionTransform;
  VisionTransform decode, resize, rescale;
  decode.op = "decode";
  decode.outputs = std::vector<std::string>{"a"};
  resize.op = "resize";
  resize.size = 8u;
  resize.inputs = std::vector<std::string>{"a"};
  resize.outputs = std::vector<std::string>{"b"};
  rescale.op = "rescale";
  rescale.scale = 0.5;
  rescale.inputs = std::vector<std::string>{"b"};
  rescale.outputs = std::vector<std::string>{"c"};
  vantro::metadata::VisionOutputBinding raw, half;
  raw.name = "raw";
  raw.content = "pixels";
  raw.dtype = "fp32";
  raw.source = "b";
  half = raw;
  half.name = "half";
  half.source = "c";
  vantro::metadata::VisionPreprocessingProgram named{{decode, resize, rescale}, {raw, half}};
  auto two_runs = compile_image_program(std::vector<std::int64_t>{-1, 3, 8, 8}, named, nullptr);
  ASSERT_TRUE(two_runs) << two_runs.error().message;
  auto packed = decode_image_batch(*two_runs, one);
  ASSERT_TRUE(packed) << packed.error().message;
  ASSERT_EQ(packed->tensors.size(), 2u);
  const auto& a = std::get<std::vector<float>>(packed->tensors[0].data);
  const auto& b = std::get<std::vector<float>>(packed->tensors[1].data);
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i] * 0.5f, b[i]);
}
