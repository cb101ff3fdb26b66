/*
 * Tests for the WAV reader, resampling, audio program compilation, the FFT, log-mel features and
 * batched audio preprocessing. Small helpers build RIFF/WAVE files in memory from a WavSpec, so
 * each case sets only the header field or data it needs. whisper_program builds the default
 * transform chain that the compile and batch tests change or run. Table tests check both the error
 * kind and the exact displayed text, so any change to a message must be matched here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "fixture_files.hpp"
#include "vantro/preprocess/audio.hpp"

using namespace vantro::preprocess;
using Kind = AudioPreprocessError::Kind;

namespace {

// One synthetic WAV file. The defaults give 16-bit mono PCM at 16000 Hz, so a case sets only the
// fields it varies.
struct WavSpec {
  std::uint16_t tag = 1;  // 1 PCM, 3 float, 0xFFFE extensible
  std::uint16_t sub_tag = 1;
  std::uint16_t channels = 1;
  std::uint32_t rate = 16000;
  std::uint16_t bits = 16;
  std::vector<std::uint8_t> data;
  std::int64_t data_size_delta = 0;  // declared data size minus the bytes present
};

// Appends the value little-endian, low byte first, as RIFF requires.
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) { b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); }
// Little-endian, low byte first: for example 16000 (0x3E80) becomes 0x80, 0x3E, 0, 0.
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
// Copies exactly four characters and no terminator, because RIFF chunk ids are four bytes.
void tag(std::vector<std::uint8_t>& b, const char* t) { b.insert(b.end(), t, t + 4); }

// Lays out a RIFF header, the WAVE id, a LIST chunk, a fmt chunk and a data chunk, in that order.
// The fmt body is built first so that its size can be written ahead of it.
std::vector<std::uint8_t> wav(const WavSpec& s) {
  std::vector<std::uint8_t> fmt;
  put16(fmt, s.tag);
  put16(fmt, s.channels);
  put32(fmt, s.rate);
  // Byte rate is rate times channels times bits divided by 8: 16000 × 1 × 16 / 8 = 32000 for the
  // defaults.
  put32(fmt, s.rate * s.channels * s.bits / 8);
  // Block align is the bytes in one frame of all channels: 2 for mono 16-bit, 4 for stereo, and 0
  // when channels is 0.
  put16(fmt, std::uint16_t(s.channels * s.bits / 8));
  put16(fmt, s.bits);
  // The extensible form appends an extension size of 22, the valid bits, a zero channel mask and a
  // subformat. The subformat's first two bytes carry sub_tag, so the reader must take the sample
  // kind from there and not from the 0xFFFE tag.
  if (s.tag == 0xFFFE) {
    put16(fmt, 22);
    put16(fmt, s.bits);
    put32(fmt, 0);
    put16(fmt, s.sub_tag);
    const std::uint8_t guid_rest[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    fmt.insert(fmt.end(), guid_rest, guid_rest + 14);
  }
  std::vector<std::uint8_t> out;
  tag(out, "RIFF");
  put32(out, std::uint32_t(4 + 8 + fmt.size() + 8 + s.data.size()));
  tag(out, "WAVE");
  // The chunk declares size 3 but is followed by four bytes, the last being the RIFF pad byte. The
  // reader only finds "fmt " if it rounds odd chunk sizes up to even.
  tag(out, "LIST");  // an unknown chunk is skipped
  put32(out, 3);
  out.insert(out.end(), {1, 2, 3, 0});
  tag(out, "fmt ");
  put32(out, std::uint32_t(fmt.size()));
  out.insert(out.end(), fmt.begin(), fmt.end());
  tag(out, "data");
  // The declared size is the bytes actually present plus the delta; for past_eof that is 4 + 1000
  // = 1004, which the expected error text names.
  put32(out, std::uint32_t(std::int64_t(s.data.size()) + s.data_size_delta));
  out.insert(out.end(), s.data.begin(), s.data.end());
  return out;
}

// Writes each sample as two little-endian bytes; negative values go through their two's-complement
// bit pattern.
std::vector<std::uint8_t> pcm16(std::initializer_list<std::int16_t> v) {
  std::vector<std::uint8_t> b;
  for (auto x : v) put16(b, std::uint16_t(x));
  return b;
}

// A 440 Hz sine of amplitude 8000, rounded to int16 and stored low byte first. Only its length and
// rate matter to the tests that use it.
std::vector<std::uint8_t> mono_clip(std::size_t samples, std::uint32_t rate = 16000) {
  WavSpec s;
  s.rate = rate;
  s.data.resize(samples * 2);
  for (std::size_t i = 0; i < samples; ++i) {
    const auto v = std::int16_t(std::lround(8000.0 * std::sin(2 * std::numbers::pi * 440.0 * double(i) / rate)));
    s.data[2 * i] = std::uint8_t(v);
    s.data[2 * i + 1] = std::uint8_t(std::uint16_t(v) >> 8);
  }
  return wav(s);
}

// Chain: decode (output "pcm"), an optional pad, log_mel with 80 bins (output "features"), then
// emit_valid_frames (outputs "frames" and "samples"). Without pad, transforms[1] is log_mel and
// transforms[2] is emit_valid_frames, which the compile test's edits rely on.
vantro::metadata::AudioPreprocessingProgram whisper_program(std::optional<std::uint64_t> target_length = std::nullopt) {
  using vantro::metadata::AudioTransform;
  vantro::metadata::AudioPreprocessingProgram p;
  AudioTransform decode;
  decode.op = "decode";
  decode.outputs = std::vector<std::string>{"pcm"};
  p.transforms.push_back(decode);
  // Pad is inserted between decode and log_mel only when a target length is given, which shifts
  // the later transform indices by one.
  if (target_length) {
    AudioTransform pad;
    pad.op = "pad";
    pad.target_length = target_length;
    p.transforms.push_back(pad);
  }
  AudioTransform mel;
  mel.op = "log_mel";
  mel.num_mel_bins = 80;
  mel.outputs = std::vector<std::string>{"features"};
  p.transforms.push_back(mel);
  AudioTransform frames;
  frames.op = "emit_valid_frames";
  frames.outputs = std::vector<std::string>{"frames", "samples"};
  p.transforms.push_back(frames);
  // Output order is fixed: input_features, valid_frames, valid_samples, waveform. The batch test
  // reads results by index 0 to 3 in this order.
  for (auto [name, source, content] : {std::tuple{"input_features", "features", "audio_features"},
                                       std::tuple{"valid_frames", "frames", "valid_frames"},
                                       std::tuple{"valid_samples", "samples", "valid_samples"},
                                       std::tuple{"waveform", "pcm", "waveform"}}) {
    vantro::metadata::AudioOutputBinding o;
    o.name = name;
    o.source = source;
    o.content = content;
    p.outputs.push_back(o);
  }
  return p;
}

}  // namespace

// Each case is built with wav() and decoded. A success compares the float samples and a sample
// rate of 16000; a failure compares the error kind and the full message.
TEST(Wav, DecodeTable) {
  struct Case {
    const char* name;
    WavSpec spec;
    std::vector<float> samples;
    std::optional<Kind> kind;
    const char* message;
  };
  WavSpec stereo;
  stereo.channels = 2;
  // Two full stereo frames average to (16384 − 16384)/2 = 0 and (16384 + 0)/2 = 8192, which is
  // 0.25 after dividing by 32768. The lone 7 has no partner channel.
  stereo.data = pcm16({16384, -16384, 16384, 0, 7});  // trailing half group dropped
  WavSpec mono;
  // The scale is division by 32768: 16384 gives 0.5 and −32768 gives exactly −1.0.
  mono.data = pcm16({16384, -32768});
  WavSpec int24;
  int24.bits = 24;
  // One 24-bit sample, refused on its bit depth before any sample is read.
  int24.data = {0, 0, 0};
  WavSpec float32;
  float32.tag = 3;
  float32.bits = 32;
  float32.data = {0, 0, 0, 0};
  WavSpec ext16;
  ext16.tag = 0xFFFE;
  ext16.data = pcm16({-16384});
  WavSpec ext_float;
  ext_float.tag = 0xFFFE;
  ext_float.sub_tag = 3;
  ext_float.bits = 32;
  // No data and a block align of 0, so the channel count itself must be what is refused.
  WavSpec zero_channels;
  zero_channels.channels = 0;
  WavSpec past_eof;
  past_eof.data = pcm16({1, 2});
  // Four real bytes against a declared 1004, which must fail as a container error and not as an
  // unsupported format.
  past_eof.data_size_delta = 1000;
  WavSpec alaw;
  // Tag 6 is outside the PCM, float and extensible tags handled here, so it fails as a Wav error.
  alaw.tag = 6;
  alaw.bits = 8;
  const Case cases[] = {
      {"stereo averages", stereo, {0.0f, 0.25f}, std::nullopt, ""},
      {"mono", mono, {0.5f, -1.0f}, std::nullopt, ""},
      {"extensible pcm", ext16, {-0.5f}, std::nullopt, ""},
      {"24-bit", int24, {}, Kind::UnsupportedWav, "unsupported WAV input: expected 16-bit integer PCM, got Int with 24 bits"},
      {"float", float32, {}, Kind::UnsupportedWav, "unsupported WAV input: expected 16-bit integer PCM, got Float with 32 bits"},
      {"extensible float", ext_float, {}, Kind::UnsupportedWav,
       "unsupported WAV input: expected 16-bit integer PCM, got Float with 32 bits"},
      {"zero channels", zero_channels, {}, Kind::UnsupportedWav, "unsupported WAV input: channel count is zero"},
      {"data past eof", past_eof, {}, Kind::Wav, "failed to decode WAV: chunk 'data' of 1004 bytes extends past the end of the file"},
      {"a-law", alaw, {}, Kind::Wav, "failed to decode WAV: unsupported format tag 0x0006"},
  };
  // A failing case prints its name, so the broken row shows in the output.
  for (const auto& c : cases) {
    auto r = decode_wav_pcm16(wav(c.spec));
    if (!c.kind) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      EXPECT_EQ(r->samples, c.samples) << c.name;
      EXPECT_EQ(r->sample_rate, 16000u);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, *c.kind) << c.name;
      EXPECT_EQ(r.error().display(), c.message) << c.name;
    }
  }
}

// Truncated or incomplete containers: empty input, a bare RIFF id, RIFF/WAVE with no chunks, a
// data chunk without fmt, and a fmt chunk of only four bytes. Each must fail as Kind::Wav, never
// as UnsupportedWav.
TEST(Wav, RefusesMalformedContainers) {
  const std::vector<std::vector<std::uint8_t>> inputs = {
      {}, {'R', 'I', 'F', 'F'}, {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'},
      {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'd', 'a', 't', 'a', 0, 0, 0, 0},
      {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 4, 0, 0, 0, 1, 0, 1, 0}};
  for (const auto& bytes : inputs) {
    auto r = decode_wav_pcm16(bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Wav) << r.error().display();
  }
}

// One second at 44100 Hz must become exactly 16000 samples at 16000 Hz.
TEST(AudioResample, LengthsAndLimits) {
  std::vector<float> x(44100, 0.25f);
  auto y = resample_audio(x, 44100, 16000);
  ASSERT_TRUE(y);
  EXPECT_EQ(y->size(), 16000u);
  // A constant signal stays constant away from the edges (weights are normalised).
  EXPECT_NEAR((*y)[8000], 0.25f, 1e-6f);
  // A source rate of 0 is refused as InvalidSampleRate.
  EXPECT_EQ(resample_audio(x, 0, 16000).error().kind, Kind::InvalidSampleRate);
  // Equal rates leave the length unchanged at 44100.
  EXPECT_EQ(resample_audio(x, 16000, 16000)->size(), 44100u);
  // A 1 Hz header would expand the clip 16000-fold: refused before anything is allocated.
  std::vector<float> second(5000, 0.0f);
  // 5000 samples × 16000 = 80,000,000 output samples, over the 67108864 (2^26) limit.
  auto bomb = resample_audio(second, 1, 16000);
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().display(),
            "unsupported WAV input: resampling to 16000 Hz gives 80000000 samples, exceeding the limit of 67108864; "
            "shorten the clip");
}

TEST(AudioCompile, RejectsWhatThisRuntimeDoesNotImplement) {
  using vantro::metadata::AudioTransform;
  // Each call copies a fresh default program, applies one edit and compiles, so the cases cannot
  // affect one another.
  auto with = [](auto edit) {
    auto p = whisper_program();
    edit(p);
    return compile_audio_program(p);
  };
  struct Case {
    const char* name;
    std::expected<AudioProgram, AudioPreprocessError> result;
    const char* message;
  };
  // Every case must fail as InvalidConfig with the "invalid audio configuration: " prefix added to
  // the listed text.
  const Case cases[] = {
      {"n_fft", with([](auto& p) { p.transforms[1].n_fft = 512; }), "unsupported log-mel n_fft 512; this runtime implements 400"},
      {"hop", with([](auto& p) { p.transforms[1].hop_length = 320; }), "unsupported log-mel hop_length 320; this runtime implements 160"},
      {"bins", with([](auto& p) { p.transforms[1].num_mel_bins = 64; }), "Whisper supports 80 or 128 mel bins, got 64"},
      {"rate", with([](auto& p) {
         AudioTransform r;
         r.op = "resample";
         r.sample_rate = 8000;
         // A resample to 8000 Hz placed right after decode breaks the required 16000 Hz target.
         p.transforms.insert(p.transforms.begin() + 1, r);
       }),
       "Whisper requires a 16000 Hz target sample rate"},
      {"normalize first", with([](auto& p) {
         AudioTransform n;
         n.op = "normalize";
         // A normalize placed before log_mel has no spectrogram to act on.
         p.transforms.insert(p.transforms.begin() + 1, n);
       }),
       "log-mel normalization requires a preceding spectrogram"},
      {"no decode", with([](auto& p) { p.transforms.erase(p.transforms.begin()); }),
       "audio preprocessing must decode before computing a spectrogram"},
      {"window", with([](auto& p) { p.transforms[1].window = std::string("hamming"); }),
       "unsupported analysis window 'hamming'; this runtime implements hann"},
      {"pad value", with([](auto& p) {
         // A trim transform carrying a nonzero pad_value is refused by the padding rule, which
         // allows silence only.
         AudioTransform pad;
         pad.op = "trim";
         pad.target_length = 10;
         pad.pad_value = 0.5;
         p.transforms.push_back(pad);
       }),
       "audio padding only supports silence (pad_value 0)"},
      {"unknown source", with([](auto& p) { p.outputs[0].source = "nothing"; }),
       "audio output 'input_features' has no transform producing 'nothing'"},
      {"unknown op", with([](auto& p) { p.transforms[2].op = "mfcc"; }), "unsupported audio transform 'mfcc'"},
  };
  // The results are computed when the array is built, so this loop only checks them.
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().kind, Kind::InvalidConfig) << c.name;
    EXPECT_EQ(c.result.error().display(), std::string("invalid audio configuration: ") + c.message) << c.name;
  }
}

// Checks Fft(400) against a direct O(n²) DFT at every 13th bin. Taking k·n modulo 400 keeps the
// reference's angles small, so its own rounding stays well under the 1e-9 tolerance.
TEST(AudioFft, MatchesDirectDft) {
  Fft fft(400);
  std::vector<std::complex<double>> in(400), out(400);
  for (std::size_t n = 0; n < 400; ++n) in[n] = {std::sin(0.3 * double(n)) + 0.01 * double(n % 7), std::cos(0.05 * double(n * n % 97))};
  fft.forward(in, out);
  for (std::size_t k = 0; k < 400; k += 13) {
    std::complex<double> want = 0;
    for (std::size_t n = 0; n < 400; ++n) want += in[n] * std::polar(1.0, -2 * std::numbers::pi * double(k * n % 400) / 400);
    EXPECT_NEAR(std::abs(out[k] - want), 0.0, 1e-9) << k;
  }
}

// Compares log-mel output for a 1 kHz fixture against a stored float64-derived reference of 80
// bins × 100 frames of float32.
TEST(AudioLogMel, SineMatchesFloat64Reference) {
  const auto clip = read_fixture("sine_1khz.wav");
  const auto expected_bytes = read_fixture("sine_1khz.mel");
  ASSERT_EQ(expected_bytes.size(), 80u * 100u * 4u);
  std::vector<float> expected(80 * 100);
  // Raw copy, so the fixture's float byte order must match the host's.
  std::memcpy(expected.data(), expected_bytes.data(), expected_bytes.size());
  auto program = compile_audio_program(whisper_program());
  ASSERT_TRUE(program) << program.error().display();
  const std::span<const std::uint8_t> clips[] = {clip};
  auto out = preprocess_audio_batch(*program, clips);
  ASSERT_TRUE(out) << out.error().display();
  // Shape is batch, mel bins, frames: 1 × 80 × 100.
  ASSERT_EQ((*out)[0].shape, (std::vector<std::uint64_t>{1, 80, 100}));
  const auto& features = std::get<std::vector<float>>((*out)[0].data);
  double worst = 0;
  // Worst absolute difference over all 8000 values must stay under 1e-3.
  for (std::size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, double(std::abs(features[i] - expected[i])));
  EXPECT_LT(worst, 1e-3);
}

// With a target length of 480000, every output is padded or cut to 3000 frames and 480000 waveform
// samples.
TEST(AudioBatch, ShapesPaddingAndFrameChecks) {
  // 480000 / 160 = 3000 frames, the expected feature width.
  auto program = compile_audio_program(whisper_program(480000));
  ASSERT_TRUE(program);
  struct Case {
    std::size_t samples;
    std::uint32_t rate;
    std::int64_t valid_samples, valid_frames;
  };
  // 160000 samples give 160000 / 160 = 1000 valid frames. 640000 samples keep their full count as
  // valid_samples while frames stop at 3000. The 44100 Hz clip counts as 16000 samples and 100
  // frames, so it reaches 16000 Hz before framing.
  for (const auto& c : {Case{160000, 16000, 160000, 1000}, Case{640000, 16000, 640000, 3000}, Case{44100, 44100, 16000, 100}}) {
    const auto clip = mono_clip(c.samples, c.rate);
    const std::span<const std::uint8_t> clips[] = {clip};
    auto out = preprocess_audio_batch(*program, clips);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ((*out)[0].shape, (std::vector<std::uint64_t>{1, 80, 3000}));
    EXPECT_EQ(std::get<std::vector<std::int64_t>>((*out)[1].data), std::vector<std::int64_t>{c.valid_frames});
    EXPECT_EQ(std::get<std::vector<std::int64_t>>((*out)[2].data), std::vector<std::int64_t>{c.valid_samples});
    EXPECT_EQ((*out)[3].shape, (std::vector<std::uint64_t>{1, 480000}));
  }

  // Without a pad target, frame counts decide batching: 16000 and 16100 samples both give 100
  // frames, while 16200 gives 101.
  auto free_length = compile_audio_program(whisper_program());
  const auto a = mono_clip(16000), b = mono_clip(16100), c = mono_clip(16200), tiny = mono_clip(100);
  const std::span<const std::uint8_t> same[] = {a, b};
  auto ok = preprocess_audio_batch(*free_length, same);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0].shape, (std::vector<std::uint64_t>{2, 80, 100}));
  const std::span<const std::uint8_t> differ[] = {a, c};
  // Clips of different frame counts cannot be stacked without a fixed window, so the whole batch
  // is refused.
  EXPECT_EQ(preprocess_audio_batch(*free_length, differ).error().display(),
            "invalid audio configuration: batched audio preprocessing requires a declared fixed analysis window");
  // 100 samples give zero frames; this is a success with empty features, not an error.
  const std::span<const std::uint8_t> short_clip[] = {tiny};
  auto empty = preprocess_audio_batch(*free_length, short_clip);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::get<std::vector<float>>((*empty)[0].data).empty());
  // An empty clip list is a configuration error.
  EXPECT_EQ(preprocess_audio_batch(*free_length, {}).error().display(),
            "invalid audio configuration: audio preprocessing requires at least one clip");
}
