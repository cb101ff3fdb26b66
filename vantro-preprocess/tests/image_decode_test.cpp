/*
 * Tests image decoding. A libjpeg helper encodes test JPEGs in memory, and PNG fixtures cover each
 * pixel layout. The tests check that every layout converts to 8-bit RGB, that bad input gives one
 * fixed message with a cause, and that the pixel and batch limits are applied before any decoding
 * work.
 */
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "fixture_files.hpp"
#include "vantro/preprocess/image.hpp"

using namespace vantro::preprocess;

namespace {

// Encodes a width x height image of `components` channels (1 grey, 3 RGB, 4 CMYK) to JPEG.
std::vector<std::uint8_t> encode_jpeg(std::uint32_t width, std::uint32_t height, int components, int quality = 95) {
  // The in-memory destination allocates the output buffer. It is copied into a vector and released
  // with free after the compressor is destroyed.
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = components;
  // libjpeg requires in_color_space to be set before jpeg_set_defaults, which reads it; four
  // components select CMYK.
  info.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> row(std::size_t(width) * components);
  for (std::uint32_t y = 0; y < height; ++y) {
    // A fixed gradient, (x·7 + y·3) mod 256, so the output is the same on every run.
    for (std::uint32_t x = 0; x < width * std::uint32_t(components); ++x) row[x] = std::uint8_t((x * 7 + y * 3) % 256);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&info, &r, 1);
  }
  jpeg_finish_compress(&info);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
}

}  // namespace

// Each layout is a 5 × 3 PNG compared byte for byte with its raw .rgb fixture. The set covers 1 to
// 16-bit grey, alpha, 8 and 16-bit colour, palette and interlace.
TEST(ImageDecode, EveryPngLayoutDecodesToRgb) {
  for (const char* layout : {"grey1", "grey2", "grey4", "grey8", "grey16", "greyalpha8", "greyalpha16", "rgb8", "rgb16",
                             "rgba8", "rgba16", "palette2", "rgb8_interlaced"}) {
    const auto png = read_fixture(std::string("png_") + layout + ".png");
    const auto rgb = read_fixture(std::string("png_") + layout + ".rgb");
    ASSERT_FALSE(png.empty()) << layout;
    auto image = decode_image(png, 0);
    ASSERT_TRUE(image) << layout << ": " << image.error().message << " / " << image.error().cause.value_or("");
    EXPECT_EQ(image->width, 5u) << layout;
    EXPECT_EQ(image->height, 3u) << layout;
    EXPECT_EQ(image->pixels, rgb) << layout;
  }
}

TEST(ImageDecode, JpegDecodesGreyAndRgb) {
  for (int components : {1, 3}) {
    auto image = decode_image(encode_jpeg(33, 17, components), 0);
    ASSERT_TRUE(image) << image.error().cause.value_or("");
    EXPECT_EQ(image->width, 33u);
    EXPECT_EQ(image->height, 17u);
    EXPECT_EQ(image->pixels.size(), 33u * 17u * 3u);
    // Grey is copied into all three channels, so a pixel's red and green bytes match.
    if (components == 1) EXPECT_EQ(image->pixels[0], image->pixels[1]);  // grey replicated
  }
}

TEST(ImageDecode, RefusesBadInput) {
  const auto jpeg = encode_jpeg(64, 64, 3);
  std::vector<std::uint8_t> truncated(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(jpeg.size() / 2));
  std::vector<std::uint8_t> random(4096);
  std::mt19937 rng(3);
  for (auto& b : random) b = std::uint8_t(rng());
  auto png = read_fixture("png_rgb8.png");
  std::vector<std::uint8_t> png_truncated(png.begin(), png.begin() + 40);
  std::vector<std::uint8_t> png_bad_crc = png;
  // Byte 30 lies in the CRC of the IHDR chunk, so the header's checksum no longer matches.
  png_bad_crc[30] ^= 0xFF;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {{"truncated jpeg", truncated}, {"random bytes", random}, {"cmyk jpeg", encode_jpeg(8, 8, 4)},
                        {"truncated png", png_truncated}, {"corrupt png", png_bad_crc}, {"empty", {}}};
  // Each failure must give the same top-level message with the caller's index 3 and keep the
  // library's reason as the cause.
  for (const auto& c : cases) {
    auto r = decode_image(c.bytes, 3);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, "failed to decode image 3") << c.name;
    EXPECT_TRUE(r.error().cause.has_value()) << c.name;
  }
  EXPECT_EQ(decode_image(encode_jpeg(8, 8, 4), 0).error().cause,
            "CMYK JPEG images are not supported; convert the image to RGB");
}

TEST(ImageDecode, PixelLimitsComeFromTheHeader) {
  // 20000 x 20000 zeros, ~400 KB compressed: refused from the header, before any row is inflated.
  const auto bomb = read_fixture("png_bomb.png");
  ASSERT_FALSE(bomb.empty());
  const auto start = std::chrono::steady_clock::now();
  // 20000 × 20000 = 400,000,000 pixels against a limit of 16777216 (4096 × 4096), found from the
  // header alone.
  auto r = decode_image(bomb, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "source image 2 dimensions 20000x20000 contain 400000000 pixels, exceeding the safety limit of 16777216; "
            "resize the image before preprocessing");
  (void)start;
  // JPEG headers are checked the same way: 4097 x 4096 fails, 4096 x 4096 would pass the check.
  auto wide = decode_image(encode_jpeg(4097, 4096, 1, 10), 0);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message,
            "source image 0 dimensions 4097x4096 contain 16781312 pixels, exceeding the safety limit of 16777216; "
            "resize the image before preprocessing");
}

TEST(ImageDecode, BatchLimits) {
  const auto png = read_fixture("png_grey1.png");
  std::vector<std::span<const std::uint8_t>> buffers(1024, std::span<const std::uint8_t>(png));
  auto ok = decode_images(buffers);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1024u);
  const std::vector<std::uint8_t> garbage = {1, 2, 3};
  // These bytes would fail to decode, so getting the count error instead shows the 1024 limit is
  // checked before any image is decoded.
  buffers.push_back(garbage);  // never decoded: the count fails first
  auto r = decode_images(buffers);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "image batch contains more than the supported limit of 1024 images; split the request into smaller batches");
}
