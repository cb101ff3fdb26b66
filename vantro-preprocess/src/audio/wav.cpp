// A RIFF/WAVE reader over a byte buffer: PCM, IEEE-float and WAVEFORMATEXTENSIBLE format chunks.
#include <fmt/format.h>

#include <cstring>

#include "vantro/base/try.hpp"
#include "vantro/preprocess/audio.hpp"

namespace vantro::preprocess {
namespace {

// Sample encoding named by format tag 1 (Int) or 3 (Float); read_wav refuses other tags.
enum class SampleFormat { Int, Float };

// Holds the format fields from the fmt chunk plus a view of the data chunk. data points into the
// caller's buffer, so a WavClip must not outlive it.
struct WavClip {
  SampleFormat format = SampleFormat::Int;
  std::uint16_t bits = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::span<const std::uint8_t> data;
};

// Little-endian readers; callers must already have checked that the bytes exist.
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::unexpected<AudioPreprocessError> wav_error(std::string message) {
  return std::unexpected(AudioPreprocessError{AudioPreprocessError::Kind::Wav, std::move(message)});
}

// Walks the chunks after the 12-byte RIFF header and stops at the first data chunk, so later
// chunks are never read. Unknown chunks are skipped, and a repeated fmt chunk before data
// overwrites the earlier fields. The RIFF size field at offset 4 is not consulted.
std::expected<WavClip, AudioPreprocessError> read_wav(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return wav_error("not a RIFF/WAVE file");
  }
  WavClip clip;
  bool have_format = false;
  bool have_data = false;
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size() && !have_data) {
    const std::uint8_t* header = bytes.data() + pos;
    const std::uint32_t size = u32(header + 4);
    pos += 8;
    // The size is compared against the remaining bytes, which the loop guard keeps non-negative.
    if (size > bytes.size() - pos) {
      return wav_error(fmt::format("chunk '{}' of {} bytes extends past the end of the file",
                                   std::string_view(reinterpret_cast<const char*>(header), 4), size));
    }
    const std::uint8_t* body = bytes.data() + pos;
    if (std::memcmp(header, "fmt ", 4) == 0) {
      if (size < 16) return wav_error(fmt::format("format chunk of {} bytes is too short", size));
      std::uint16_t tag = u16(body);
      clip.channels = u16(body + 2);
      clip.sample_rate = u32(body + 4);
      clip.bits = u16(body + 14);
      // WAVE_FORMAT_EXTENSIBLE: the real tag is taken from the sub-format at offset 24, which
      // needs the 40-byte extended chunk.
      if (tag == 0xFFFE) {
        if (size < 40) return wav_error(fmt::format("extensible format chunk of {} bytes is too short", size));
        tag = u16(body + 24);  // the sub-format GUID starts with the format tag
      }
      if (tag == 1) {
        clip.format = SampleFormat::Int;
      } else if (tag == 3) {
        clip.format = SampleFormat::Float;
      } else {
        return wav_error(fmt::format("unsupported format tag {:#06x}", tag));
      }
      have_format = true;
    } else if (std::memcmp(header, "data", 4) == 0) {
      if (!have_format) return wav_error("data chunk precedes the format chunk");
      clip.data = bytes.subspan(pos, size);
      have_data = true;
    }
    // Chunk bodies are padded to an even length. An odd final chunk can push pos one past the end,
    // and the loop guard then stops.
    pos += size + (size & 1u);
  }
  if (!have_format) return wav_error("missing format chunk");
  if (!have_data) return wav_error("missing data chunk");
  return clip;
}

}  // namespace

// Accepts only 16-bit integer PCM with at least one channel and returns mono samples. Each frame's
// channels are averaged and scaled by 2^-15, so a stereo frame of 16384 and 16384 gives 0.5, and
// -32768 maps to -1.0.
std::expected<DecodedWav, AudioPreprocessError> decode_wav_pcm16(std::span<const std::uint8_t> bytes) {
  VANTRO_TRY_ASSIGN(auto clip, read_wav(bytes));
  if (clip.format != SampleFormat::Int || clip.bits != 16) {
    return std::unexpected(AudioPreprocessError{
        AudioPreprocessError::Kind::UnsupportedWav,
        fmt::format("expected 16-bit integer PCM, got {} with {} bits", clip.format == SampleFormat::Int ? "Int" : "Float",
                    clip.bits)});
  }
  if (clip.channels == 0) {
    return std::unexpected(AudioPreprocessError{AudioPreprocessError::Kind::UnsupportedWav, "channel count is zero"});
  }
  if (clip.data.size() % 2 != 0) return wav_error("data chunk ends inside a sample");
  const std::size_t samples = clip.data.size() / 2;
  // Samples left over after the last whole frame are dropped.
  const std::size_t frames = samples / clip.channels;
  DecodedWav out;
  out.sample_rate = clip.sample_rate;
  out.samples.reserve(frames);
  const float channels = static_cast<float>(clip.channels);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = -0.0f;
    for (std::size_t c = 0; c < clip.channels; ++c) {
      const auto v = static_cast<std::int16_t>(u16(clip.data.data() + 2 * (f * clip.channels + c)));
      sum += static_cast<float>(v);
    }
    out.samples.push_back(sum / channels * 0x1p-15f);
  }
  return out;
}

}  // namespace vantro::preprocess
