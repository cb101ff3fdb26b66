#include <gtest/gtest.h>

#include "vantro/preprocess/image.hpp"

using namespace vantro::preprocess;
using vantro::metadata::VisionOutputBinding;
using vantro::metadata::VisionPreprocessingProgram;
using vantro::metadata::VisionTransform;

namespace {

VisionTransform op(std::string name) {
  VisionTransform t;
  t.op = std::move(name);
  return t;
}
VisionTransform resize(std::uint32_t size, std::optional<std::string> mode = std::nullopt) {
  auto t = op("resize");
  t.size = size;
  t.mode = std::move(mode);
  return t;
}
VisionTransform rescale(double s) {
  auto t = op("rescale");
  t.scale = s;
  return t;
}
VisionTransform normalize(std::vector<float> mean, std::vector<float> std) {
  auto t = op("normalize");
  t.mean = std::move(mean);
  t.std = std::move(std);
  return t;
}
VisionTransform tile(std::uint64_t size, std::string mode = "dynamic_anyres") {
  auto t = op("tile");
  t.tile_size = size;
  t.mode = std::move(mode);
  return t;
}
VisionOutputBinding output(std::string name = "pixels", std::string content = "pixels", std::string source = "") {
  VisionOutputBinding o;
  o.name = std::move(name);
  o.content = std::move(content);
  o.dtype = "fp32";
  o.source = std::move(source);
  return o;
}
VisionTransform named(VisionTransform t, std::vector<std::string> in, std::vector<std::string> out) {
  if (!in.empty()) t.inputs = std::move(in);
  t.outputs = std::move(out);
  return t;
}

std::expected<ImageProgram, PreprocessError> compile(std::vector<std::int64_t> shape, std::vector<VisionTransform> ts,
                                                     std::vector<VisionOutputBinding> os) {
  VisionPreprocessingProgram p{std::move(ts), std::move(os)};
  return compile_image_program(shape, p, nullptr);
}

}  // namespace

TEST(ImageProgram, DefaultRoad) {
  auto p = compile({1, 3, 224, 224}, {}, {});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->target_width, 224u);
  EXPECT_EQ(p->resize_mode, ResizeMode::Crop);
  EXPECT_EQ(p->value_steps.size(), 1u);
  EXPECT_EQ(p->value_steps[0].factor, 255.0f);
  EXPECT_EQ(p->outputs.size(), 1u);
  EXPECT_FALSE(p->channels_last);
  EXPECT_EQ(p->input_shape, (std::vector<std::int64_t>{1, 3, 224, 224}));
  auto last = compile({1, 224, 200, 3}, {}, {});
  EXPECT_TRUE(last->channels_last);
  EXPECT_EQ(last->target_width, 200u);
  EXPECT_EQ(last->target_height, 224u);
  EXPECT_EQ(compile({1, 3, 3, 224}, {}, {})->target_height, 3u);

  struct Case {
    std::vector<std::int64_t> shape;
    const char* message;
  };
  const Case failures[] = {
      {{}, "vision pixel input shape must not be empty"},
      {{1, 3, -1, -1}, "dynamic vision input width requires preprocessing.image.resize.size metadata"},
      {{1, 4, 224, 224}, "vision input must declare an RGB channel dimension, but the model declares [1, 4, 224, 224]"},
      {{1, 3, 224},
       "legacy image preprocessing requires a rank-4 vision input, but the model declares [1, 3, 224]; packed inputs "
       "require preprocessing.image.transforms and outputs"},
      {{1, 3, 0, 224}, "vision pixel input shape contains an invalid dimension: [1, 3, 0, 224]"},
      {{1, 3, -2, 224}, "vision pixel input shape contains an invalid dimension: [1, 3, -2, 224]"},
      {{1, 3, 5000, 5000},
       "image resize dimensions 5000x5000 require 25000000 pixels, exceeding the safety limit of 16777216; reduce the "
       "configured image size"},
  };
  for (const auto& f : failures) {
    auto r = compile(f.shape, {}, {});
    ASSERT_FALSE(r) << f.message;
    EXPECT_EQ(r.error().message, f.message);
  }
  EXPECT_TRUE(compile({1, 3, 4096, 4096}, {}, {}));
  // The typed road reads [1, 4, H, W] channels first.
  EXPECT_TRUE(compile({1, 4, 224, 224}, {op("decode"), resize(224)}, {output()}));
}

TEST(ImageProgram, TypedTransforms) {
  auto p = compile({1, 3, 224, 224}, {op("decode"), resize(336), rescale(1.0 / 255), normalize({0.5, 0.5, 0.5}, {0.5, 0.5, 0.5})},
                   {output()});
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->resize_mode, ResizeMode::Stretch);
  EXPECT_EQ(p->interpolation, Interpolation::Bicubic);
  EXPECT_EQ(p->target_width, 336u);
  EXPECT_EQ(p->input_shape, (std::vector<std::int64_t>{1, 3, 336, 336}));
  ASSERT_EQ(p->value_steps.size(), 2u);
  EXPECT_EQ(p->value_steps[0].kind, PixelValueStep::Kind::Multiply);
  EXPECT_EQ(p->value_steps[1].kind, PixelValueStep::Kind::Normalize);
  EXPECT_EQ(compile({1, 3, 224, 224}, {op("decode"), resize(224, "shortest_edge_center_crop")}, {output()})->resize_mode,
            ResizeMode::Crop);

  auto budget = resize(0);
  budget.size.reset();
  budget.mode = "aspect_ratio_patch_budget";
  budget.patch_size = 14;
  budget.max_patches = 256;
  budget.pooling_kernel_size = 2;
  auto b = compile({1, 3, -1, -1}, {op("decode"), budget}, {output()});
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->target_width, 28u);
  EXPECT_EQ(b->input_shape, (std::vector<std::int64_t>{1, 3, -1, -1}));

  auto hd = tile(448, "dynamic_hd");
  hd.mask_patch_size = 14;
  hd.canvas_pad_value = 127;
  auto t = compile({1, 3, 224, 224}, {op("decode"), resize(448), hd}, {output()});
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->tiling, Tiling::DynamicHd);
  EXPECT_EQ(t->max_tiles, 6u);
  EXPECT_EQ(t->aspect_ratios.size(), 6u);
  EXPECT_EQ(t->canvas_pad_value, std::uint8_t{127});

  std::vector<VisionTransform> sixty_four(64, op("emit_original_size"));
  sixty_four[0] = op("decode");
  EXPECT_TRUE(compile({1, 3, 224, 224}, sixty_four, {output()}));
}

TEST(ImageProgram, TypedTransformFailures) {
  auto with = [](VisionTransform t, auto edit) {
    edit(t);
    return t;
  };
  auto area = with(op("resize"), [](auto& t) {
    t.mode = "pixel_area";
    t.min_pixels = 10;
    t.max_pixels = 5;
    t.size_multiple = 28;
  });
  auto area_sized = with(area, [](auto& t) {
    t.max_pixels = 50;
    t.size = 224u;
  });
  auto big_alignment = with(op("resize"), [](auto& t) {
    t.mode = "aspect_ratio_patch_budget";
    t.patch_size = 14;
    t.max_patches = 10;
    t.pooling_kernel_size = 2;
    t.size_multiple = 5000;
  });
  auto hd15 = with(tile(448, "dynamic_hd"), [](auto& t) {
    t.mask_patch_size = 15;
    t.canvas_pad_value = 0;
  });
  auto hd_half = with(tile(448, "dynamic_hd"), [](auto& t) {
    t.mask_patch_size = 14;
    t.canvas_pad_value = 127.5;
  });
  auto append = with(tile(336), [](auto& t) { t.thumbnail_order = "append"; });
  auto many = with(tile(336), [](auto& t) { t.max_tiles = 4097; });
  auto unflat = with(op("patchify"), [](auto& t) {
    t.patch_size = 14;
    t.flatten = false;
  });
  auto patchify = with(op("patchify"), [](auto& t) { t.patch_size = 14; });
  auto pad = with(op("pad"), [](auto& t) { t.target_length = 100; });
  struct Case {
    std::vector<std::int64_t> shape;
    std::vector<VisionTransform> transforms;
    std::vector<VisionOutputBinding> outputs;
    const char* message;
  };
  std::vector<VisionTransform> sixty_five(65, op("emit_original_size"));
  const std::vector<std::int64_t> shape{1, 3, 224, 224};
  const Case cases[] = {
      {shape, sixty_five, {output()}, "preprocessing.image.transforms contains 65 entries, exceeding the supported limit of 64"},
      {shape, {op("decode")}, {}, "preprocessing.image.outputs must not be empty when typed image transforms are declared"},
      {shape, {}, {output()}, "preprocessing.image.transforms must not be empty when typed image outputs are declared"},
      {shape, {op("decode"), resize(224, "Crop")}, {output()},
       "unsupported image resize transform mode 'Crop'; expected stretch, crop, pad, pixel_area, or aspect_ratio_patch_budget"},
      {shape, {op("decode"), rescale(2), resize(224)}, {output()},
       "resize must occur once and before tile, rescale, normalize, patchify, or pad"},
      {shape, {op("decode"), area}, {output()}, "pixel_area resize requires 0 < min_pixels <= max_pixels and size_multiple > 0"},
      {shape, {op("decode"), area_sized}, {output()},
       "pixel_area resize computes its target from the source image and must not declare size"},
      {shape, {op("decode"), big_alignment}, {output()},
       "image resize dimensions 5000x5000 require 25000000 pixels, exceeding the safety limit of 16777216; reduce the "
       "configured image size"},
      {shape, {op("decode"), many}, {output()}, "image tile transform max_tiles 4097 exceeds the supported limit of 4096; reduce max_tiles"},
      {shape, {op("decode"), append}, {output()}, "image tile include_thumbnail=false conflicts with thumbnail_order=Append"},
      {shape, {op("decode"), hd15}, {output()}, "dynamic_hd mask_patch_size must be greater than zero and divide tile_size"},
      {shape, {op("decode"), hd_half}, {output()}, "dynamic_hd canvas_pad_value must be an integer in the range 0..=255, got 127.5"},
      {shape, {op("decode"), unflat}, {output()},
       "image patchify flatten=false requires a following flatten transform before packed output"},
      {shape, {op("decode"), patchify, pad, op("flatten")}, {output()},
       "flatten must follow one unflattened patchify transform and precede pad"},
      {shape, {op("decode"), pad}, {output()}, "image pad transform requires a preceding patchify transform"},
      {shape, {op("decode"), patchify, pad, pad}, {output()}, "image pad transform may occur only once"},
      {shape, {op("decode"), normalize({0.5, 0.5}, {1, 1, 1})}, {output()},
       "image normalize transform mean must contain 3 RGB values, got 2"},
      {shape, {op("decode"), normalize({0.5, 0.5, 0.5}, {1, 0, 1})}, {output()},
       "image normalization mean/std values must be finite and std must be greater than zero"},
      {{1, 3, 336, -1}, {op("decode"), rescale(2)}, {output()},
       "dynamic vision input width requires preprocessing.image.resize.size metadata"},
      {shape, {op("decode"), op("blur")}, {output()},
       "unsupported required image transform 'blur'; supported operations are decode, decode_rgb, convert_rgb, resize, "
       "rescale, normalize, tile, patchify, flatten, emit_original_size, emit_transformed_size, emit_validity_mask, "
       "emit_patch_coordinates, emit_grid_coordinates, and pad"},
  };
  for (const auto& c : cases) {
    auto r = compile(c.shape, c.transforms, c.outputs);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
  auto flat_ok = compile(shape, {op("decode"), unflat, op("flatten"), pad}, {output()});
  EXPECT_TRUE(flat_ok) << flat_ok.error().message;
}

TEST(ImageProgram, NamedValueFlow) {
  const std::vector<std::int64_t> shape{1, 3, 224, 224};
  const std::vector<VisionTransform> chain = {
      named(op("decode"), {}, {"a"}), named(resize(224), {"a"}, {"b"}), named(rescale(0.5), {"b"}, {"c"}),
      named(normalize({1, 2, 3}, {1, 1, 1}), {"c"}, {"d"}), named(op("emit_original_size"), {"b"}, {"size"})};
  auto p = compile(shape, chain, {output("pixels", "pixels", "d"), output("raw", "pixels", "c")});
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_TRUE(p->explicitly_named);
  EXPECT_EQ(p->branches.at("d").size(), 2u);
  EXPECT_EQ(p->branches.at("c").size(), 1u);
  EXPECT_TRUE(p->branches.at("b").empty());

  struct Case {
    std::vector<VisionTransform> transforms;
    std::vector<VisionOutputBinding> outputs;
    const char* message;
  };
  auto patchify = op("patchify");
  patchify.patch_size = 14;
  auto pad = op("pad");
  pad.target_length = 10;
  const Case cases[] = {
      {chain, {output("pixels", "pixels", "a")},
       "image output 'pixels' selects source 'a' from a structural branch that the current packer cannot execute "
       "independently; resize, tile, patchify, flatten, and pad must follow the output's selected dataflow path"},
      {chain, {output("pixels", "pixels", "size")},
       "image output 'pixels' declares content 'pixels' but source 'size' carries OriginalSize; bind the output to a "
       "compatible transform value"},
      {chain, {output("pixels", "colour", "d")},
       "image output 'pixels' declares content 'colour' but source 'd' carries Raster; bind the output to a compatible "
       "transform value"},
      {{named(op("decode"), {}, {"a"}), named(resize(224), {"z"}, {"b"}), named(rescale(1), {}, {"z"})}, {output("p", "pixels", "b")},
       "image transform 1 ('resize') consumes unknown value 'z'; declare a preceding transform output with that name"},
      {{named(op("decode"), {}, {"a"}), named(resize(224), {"a"}, {"a"})}, {output("p", "pixels", "a")},
       "image transform 1 ('resize') redefines value 'a'; transform output names must be unique"},
      {{named(op("decode"), {}, {"a"}), named(op("decode"), {}, {"b"})}, {output("p", "pixels", "b")},
       "image transform 1 ('decode') must not declare inputs"},
      {{named(op("decode"), {}, {"a"}), named(op("emit_validity_mask"), {"a"}, {"m"})}, {output("p", "pixels", "a")},
       "image transform 1 ('emit_validity_mask') received incompatible input Raster"},
      {{named(op("decode"), {}, {"a"}), named(patchify, {"a"}, {"p"}), named(op("emit_patch_coordinates"), {"p"}, {"xy"}),
        named(pad, {"p", "xy"}, {"pp"})},
       {output("p", "pixels", "pp")},
       "image transform 3 ('pad') declares 1 outputs, but this operation produces 2; fix "
       "preprocessing.image.transforms[3].outputs"},
      {{named(op("decode"), {}, {"a"}), named(patchify, {"a"}, {"p"}), named(op("emit_patch_coordinates"), {"p"}, {"xy"}),
        named(pad, {"p", "xy"}, {"pp", "pxy"}), named(rescale(1), {}, {"r"})},
       {output("p", "pixels", "pp")},
       "image transform 4 ('rescale') must declare inputs because the preceding transform produced 2 values"},
      {{op("decode"), resize(224)}, {output("p", "pixels", "a")},
       "image transform 0 ('decode') must declare outputs in an explicitly named preprocessing program"},
  };
  for (const auto& c : cases) {
    auto r = compile(shape, c.transforms, c.outputs);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(ImageProgram, StructuralNamesAreLeftOut) {
  VisionPreprocessingProgram p{{}, {output("image_offsets", "original_size")}};
  const std::set<std::string> structural{"image_offsets"};
  auto r = compile_image_program(std::vector<std::int64_t>{1, 3, 32, 32}, p, &structural);
  ASSERT_TRUE(r);  // only structural outputs and no transforms: the default road
  EXPECT_EQ(r->outputs[0].name, "pixels");
  p.transforms.push_back(op("decode"));
  EXPECT_EQ(compile_image_program(std::vector<std::int64_t>{1, 3, 32, 32}, p, &structural).error().message,
            "preprocessing.image.outputs must not be empty when typed image transforms are declared");
}

TEST(ImageProgram, ElementCountChecks) {
  EXPECT_EQ(checked_rgb_element_count(4096, 5461, "tile").value(), 67104768u);
  EXPECT_EQ(checked_rgb_element_count(4096, 5462, "tile").error().message,
            "tile requires 67117056 elements, exceeding the safety limit of 67108864; reduce image dimensions");
  EXPECT_EQ(checked_rgb_element_count(std::uint64_t{1} << 62, 8, "tile").error().message, "tile element count overflowed");
}
