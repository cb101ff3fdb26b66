#include <gtest/gtest.h>

#include "fixture_files.hpp"
#include "vantro/preprocess/image.hpp"

using namespace vantro::preprocess;

namespace {

Rgb8Image grey_row(std::initializer_list<std::uint8_t> values, bool vertical = false) {
  Rgb8Image img;
  img.width = vertical ? 1 : std::uint32_t(values.size());
  img.height = vertical ? std::uint32_t(values.size()) : 1;
  for (auto v : values) img.pixels.insert(img.pixels.end(), {v, v, v});
  return img;
}

std::vector<std::uint8_t> reds(const Rgb8Image& img) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < img.pixels.size(); i += 3) out.push_back(img.pixels[i]);
  return out;
}

Rgb8Image gradient(std::uint32_t w, std::uint32_t h) {
  Rgb8Image img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 3)};
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = std::uint8_t(i * 13 % 251);
  return img;
}

ImageProgram fit_program(ResizeMode mode, std::uint32_t w = 224, std::uint32_t h = 224) {
  ImageProgram p;
  p.resize_mode = mode;
  p.target_width = w;
  p.target_height = h;
  return p;
}

}  // namespace

TEST(ImageResize, HandComputedSamples) {
  struct Case {
    const char* name;
    Rgb8Image in;
    std::uint32_t w, h;
    Interpolation kernel;
    std::vector<std::uint8_t> out;
  };
  // 4 -> 2 triangle: centre 1.0, scale 2, weights 0.75, 0.75, 0.25 over inputs 0..2 (sum 1.75):
  // (0.75*0 + 0.75*100 + 0.25*200) / 1.75 = 71.43 -> 71; second output (0.25*100 + 0.75*200 + 0.75*255) / 1.75 = 209.3 -> 209.
  // 2 -> 1 any kernel: the mean of the two, 127.5 rounds half away from zero to 128.
  // 2 -> 4 triangle: centres 0.25, 0.75, 1.25, 1.75; the first and last touch one input only.
  const Case cases[] = {
      {"triangle 4->2", grey_row({0, 100, 200, 255}), 2, 1, Interpolation::Bilinear, {71, 209}},
      {"triangle 2->1 tie", grey_row({0, 255}), 1, 1, Interpolation::Bilinear, {128}},
      {"bicubic 2->1 tie", grey_row({0, 255}), 1, 1, Interpolation::Bicubic, {128}},
      {"lanczos 2->1 tie", grey_row({0, 255}), 1, 1, Interpolation::Lanczos3, {128}},
      {"triangle 2->4", grey_row({0, 200}), 4, 1, Interpolation::Bilinear, {0, 50, 150, 200}},
      {"triangle 2->4 height", grey_row({0, 200}, true), 1, 4, Interpolation::Bilinear, {0, 50, 150, 200}},
      // Catmull-Rom on a step: output 3 (centre 1.75) weighs inputs 0..3 by -0.0703, 0.8672, 0.2266, -0.0234,
      // so 255 * 0.2031 = 51.8 -> 52; the overshoots next to the step are clamped to 0 and 255.
      {"bicubic step", grey_row({0, 0, 255, 255}), 8, 1, Interpolation::Bicubic, {0, 0, 0, 52, 203, 255, 255, 255}},
      {"same size copies", grey_row({1, 2, 3}), 3, 1, Interpolation::Lanczos3, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    auto r = resize_rgb(c.in, c.w, c.h, c.kernel);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(reds(*r), c.out) << c.name;
  }
}

TEST(ImageResize, MatchesNumpyReference) {
  for (const char* kernel : {"bicubic", "bilinear", "lanczos3"}) {
    for (auto [sw, sh, w, h] : {std::tuple{17u, 13u, 7u, 5u}, std::tuple{6u, 5u, 14u, 11u}, std::tuple{9u, 8u, 4u, 19u}}) {
      const std::string name = std::string("resize_") + kernel + "_" + std::to_string(sw) + "x" + std::to_string(sh) +
                               "_to_" + std::to_string(w) + "x" + std::to_string(h);
      Rgb8Image in{sw, sh, read_fixture(name + ".in")};
      const auto expected = read_fixture(name + ".out");
      ASSERT_EQ(in.pixels.size(), std::size_t(sw) * sh * 3) << name;
      const std::string_view kn = kernel;
      const Interpolation k = kn == "bicubic"    ? Interpolation::Bicubic
                              : kn == "bilinear" ? Interpolation::Bilinear
                                                 : Interpolation::Lanczos3;
      auto r = resize_rgb(in, w, h, k);
      ASSERT_TRUE(r) << name;
      ASSERT_EQ(r->pixels.size(), expected.size()) << name;
      // The reference sums in another order; a byte may differ by one where a value sits on .5.
      std::size_t off = 0;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_LE(std::abs(int(r->pixels[i]) - int(expected[i])), 1) << name << " at " << i;
        off += r->pixels[i] != expected[i];
      }
      EXPECT_LE(off, expected.size() / 50) << name;
    }
  }
}

TEST(ImageResize, GeometricFits) {
  const Rgb8Image src = gradient(640, 480);
  auto crop = fit_to_size(src, fit_program(ResizeMode::Crop), 224, 224);
  ASSERT_TRUE(crop);
  auto scaled = resize_rgb(src, 299, 224, Interpolation::Bicubic);
  ASSERT_TRUE(scaled);
  EXPECT_EQ(crop->width, 224u);
  // Cut at x = 37 of the 299 x 224 intermediate.
  for (std::uint32_t y : {0u, 100u, 223u}) {
    EXPECT_TRUE(std::equal(crop->pixels.begin() + y * 224 * 3, crop->pixels.begin() + (y + 1) * 224 * 3,
                           scaled->pixels.begin() + (y * 299 + 37) * 3));
  }

  auto pad = fit_to_size(src, fit_program(ResizeMode::Pad), 224, 224);
  ASSERT_TRUE(pad);
  auto inner = resize_rgb(src, 224, 168, Interpolation::Bicubic);
  EXPECT_TRUE(std::all_of(pad->pixels.begin(), pad->pixels.begin() + 28 * 224 * 3, [](auto v) { return v == 0; }));
  EXPECT_TRUE(std::equal(inner->pixels.begin(), inner->pixels.end(), pad->pixels.begin() + 28 * 224 * 3));

  auto thin = fit_to_size(gradient(1, 1000), fit_program(ResizeMode::Pad), 224, 224);
  ASSERT_TRUE(thin);
  auto column = resize_rgb(gradient(1, 1000), 1, 224, Interpolation::Bicubic);
  for (std::uint32_t y = 0; y < 224; ++y) {
    EXPECT_EQ(thin->pixels[(y * 224 + 111) * 3], column->pixels[y * 3]);
    EXPECT_EQ(thin->pixels[(y * 224 + 110) * 3], 0);
  }

  auto same = fit_to_size(src, fit_program(ResizeMode::Stretch), 640, 480);
  EXPECT_EQ(same->pixels, src.pixels);
}

TEST(ImageResize, DynamicTargetSizes) {
  ImageProgram area = fit_program(ResizeMode::PixelArea);
  area.dynamic_resize = PixelAreaResize{3136, 1003520, 28};
  ImageProgram budget = fit_program(ResizeMode::PatchBudget);
  budget.dynamic_resize = PatchBudgetResize{14, 256, 2};
  ImageProgram thin_budget = fit_program(ResizeMode::PatchBudget);
  thin_budget.dynamic_resize = PatchBudgetResize{16, 256, 1};
  ImageProgram ties = fit_program(ResizeMode::PixelArea);
  ties.dynamic_resize = PixelAreaResize{1, 1u << 30, 28};
  struct Case {
    const ImageProgram* program;
    std::uint32_t w, h, want_w, want_h;
  };
  const Case cases[] = {
      {&area, 640, 480, 644, 476},   {&area, 4000, 3000, 1148, 840}, {&area, 20, 10, 84, 56},
      {&ties, 42, 70, 56, 56},       // 1.5 -> 2 and 2.5 -> 2: ties go to the even multiple
      {&area, 200, 1, 812, 28},      // aspect ratio exactly 200 passes; 196 x 0 is below min_pixels
      {&budget, 1000, 1000, 224, 224}, {&budget, 640, 480, 252, 168}, {&thin_budget, 2000, 5, 4096, 16},
  };
  for (const auto& c : cases) {
    auto r = untiled_target_size(c.w, c.h, *c.program);
    ASSERT_TRUE(r) << c.w << "x" << c.h << ": " << r.error().message;
    EXPECT_EQ(*r, (std::pair{c.want_w, c.want_h})) << c.w << "x" << c.h;
  }
  EXPECT_EQ(untiled_target_size(201, 1, area).error().message,
            "pixel_area resize requires absolute aspect ratio <= 200, got 201");
  ImageProgram huge = fit_program(ResizeMode::PixelArea);
  huge.dynamic_resize = PixelAreaResize{1, std::uint64_t{1} << 40, 28};
  EXPECT_EQ(untiled_target_size(4704, 4704, huge).error().message,
            "pixel_area resize dimensions 4704x4704 require 22127616 pixels, exceeding the safety limit of 16777216; "
            "reduce the configured image size");
}

TEST(ImageResize, SizeChecks) {
  const Rgb8Image src = gradient(4, 4);
  EXPECT_EQ(resize_rgb(src, 0, 4, Interpolation::Bicubic).error().message,
            "resized image dimensions must be greater than zero, got 0x4");
  EXPECT_EQ(resize_rgb(src, 4097, 4096, Interpolation::Bicubic).error().message,
            "resized image dimensions 4097x4096 require 16781312 pixels, exceeding the safety limit of 16777216; reduce "
            "the configured image size");
  // A crop of a thin source needs an intermediate larger than the limit.
  EXPECT_EQ(fit_to_size(gradient(1, 100), fit_program(ResizeMode::Crop), 4096, 4096).error().message,
            "center-crop intermediate image dimensions 4096x409600 require 1677721600 pixels, exceeding the safety limit "
            "of 16777216; reduce the configured image size");
}
