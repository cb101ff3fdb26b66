// Media preprocessing: a 4032x3024 image through dynamic_hd tiling (12 tiles and a thumbnail),
// normalization and patchify, per stage; a 30 s WAV clip end to end. Baselines: copying the source
// image, and reading the clip's samples.
#include <cmath>
#include <cstring>
#include <numbers>

#include "bench_harness.hpp"
#include "vantro/preprocess/audio.hpp"
#include "vantro/preprocess/packed.hpp"

using namespace vantro::preprocess;
using vantro::bench::best_seconds;
using vantro::bench::keep;
using vantro::bench::Report;

int main() {
  // 4,032 × 3,024 pixels at three bytes each is 36,578,304 bytes, zero-filled until the loop
  // below.
  Rgb8Image source{4032, 3024, std::vector<std::uint8_t>(std::size_t{4032} * 3024 * 3)};
  // Each byte is bits 24 to 31 of i times a fixed multiplier, which gives varying content without
  // a random generator.
  for (std::size_t i = 0; i < source.pixels.size(); ++i) source.pixels[i] = std::uint8_t((i * 2654435761u) >> 24);
  ImageProgram program;
  program.tiling = Tiling::DynamicHd;
  program.tile_size = 448;
  program.max_tiles = 12;
  program.include_thumbnail = true;
  program.thumbnail_order = ThumbnailOrder::Append;
  program.mask_patch_size = 14;
  program.canvas_pad_value = 0;
  program.tile_interpolation = Interpolation::Bicubic;
  program.interpolation = Interpolation::Bicubic;
  PatchifySettings patchify;
  patchify.patch_size = 14;
  patchify.temporal_patch_size = 2;
  patchify.merge_size = 2;
  program.patchify = patchify;
  program.input_shape = {-1, -1};
  PixelValueStep normalize;
  normalize.kind = PixelValueStep::Kind::Normalize;
  for (int c = 0; c < 3; ++c) {
    normalize.mean[c] = 127.5f;
    normalize.std[c] = 63.75f;
  }

  // The baseline copies the source pixel buffer; keep holds the copy so the work is not optimized
  // away.
  const double copy = best_seconds(5, [&] {
    auto c = source.pixels;
    keep(c);
  });
  Report("preprocess", "image_copy_baseline", copy * 1e3, "ms").print();

  ImageTiling tiling;
  // Assigning inside the timed lambda leaves the last run's tiles in `tiling` for the normalize
  // stage below.
  const double tile = best_seconds(3, [&] { tiling = tile_image(source, program).value(); });
  Report("preprocess", "dynamic_hd_tiles", tile * 1e3, "ms").baseline("image_copy", copy * 1e3).field("tiles", double(tiling.tiles.size())).print();

  PreparedImage prepared;
  const double norm = best_seconds(3, [&] {
    // Clearing at the start of each pass stops the tile list from growing across the three timed
    // repetitions.
    prepared.tiles.clear();
    for (const auto& t : tiling.tiles) prepared.tiles.push_back(normalize_tile(t, {&normalize, 1}).value());
  });
  // Set outside the timed block, before pack_image_outputs reads the prepared image.
  prepared.tile_size = {448, 448};
  Report("preprocess", "normalize_tiles", norm * 1e3, "ms").baseline("image_copy", copy * 1e3).print();

  const double pack = best_seconds(3, [&] {
    ImageOutputBinding pixels;
    pixels.name = "pixels";
    pixels.content = "pixels";
    auto out = pack_image_outputs({{prepared}, {pixels}}, program, ThumbnailOrder::Append).value();
    keep(out);
  });
  Report("preprocess", "patchify_pack", pack * 1e3, "ms").baseline("image_copy", copy * 1e3).print();

  // 30 s of 16 kHz mono.
  const std::size_t n = 480000;
  // A 44-byte header plus two bytes per 16-bit sample: 44 + 960,000 = 960,044 bytes.
  std::vector<std::uint8_t> wav(44 + 2 * n);
  auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(&wav[at], &v, 4); };
  std::memcpy(&wav[0], "RIFF", 4);
  // The RIFF size field is the file length minus 8: 36 + 960,000 = 960,036.
  put32(4, std::uint32_t(36 + 2 * n));
  std::memcpy(&wav[8], "WAVEfmt ", 8);
  put32(16, 16);
  const std::uint16_t fmt[] = {1, 1};
  // Writes format code 1 and channel count 1 as two consecutive 16-bit fields at offset 20.
  std::memcpy(&wav[20], fmt, 4);
  put32(24, 16000);
  // The byte rate is 16,000 samples per second times 2 bytes, and the next field pair is block
  // align 2 and 16 bits per sample.
  put32(28, 32000);
  const std::uint16_t block[] = {2, 16};
  std::memcpy(&wav[32], block, 4);
  std::memcpy(&wav[36], "data", 4);
  put32(40, std::uint32_t(2 * n));
  for (std::size_t i = 0; i < n; ++i) {
    // A 440 Hz sine at amplitude 8,000, which stays inside the int16 range.
    const auto v = std::int16_t(8000 * std::sin(2 * std::numbers::pi * 440.0 * double(i) / 16000));
    std::memcpy(&wav[44 + 2 * i], &v, 2);
  }
  vantro::metadata::AudioPreprocessingProgram spec;
  // Decodes and then computes 80 log-mel bins into "features", which is exposed as the single
  // output input_features.
  spec.transforms.resize(2);
  spec.transforms[0].op = "decode";
  spec.transforms[1].op = "log_mel";
  spec.transforms[1].num_mel_bins = 80;
  spec.transforms[1].outputs = std::vector<std::string>{"features"};
  spec.outputs.resize(1);
  spec.outputs[0].name = "input_features";
  spec.outputs[0].source = "features";
  spec.outputs[0].content = "audio_features";
  const auto audio = compile_audio_program(spec).value();
  // The wav_read baseline times only decoding of the same bytes, so the log-mel figure can be
  // compared against reading alone.
  const double read = best_seconds(5, [&] { keep(decode_wav_pcm16(wav).value()); });
  const std::span<const std::uint8_t> clips[] = {wav};
  // A one-clip batch over the generated WAV bytes.
  const double mel = best_seconds(3, [&] { keep(preprocess_audio_batch(audio, clips).value()); });
  Report("preprocess", "audio_30s_log_mel", mel * 1e3, "ms").baseline("wav_read", read * 1e3).print();
  return 0;
}
