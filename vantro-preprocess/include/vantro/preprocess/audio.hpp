// Audio programs: WAV clips to log-mel features, waveforms and valid lengths.
#pragma once
#include <complex>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vantro/metadata/types.hpp"

namespace vantro::preprocess {

struct AudioPreprocessError {
  enum class Kind { InvalidConfig, InvalidSampleRate, UnsupportedWav, Wav, OutOfMemory };
  Kind kind = Kind::InvalidConfig;
  std::string message;  // payload of InvalidConfig, UnsupportedWav and Wav

  std::string display() const;
  friend bool operator==(const AudioPreprocessError&, const AudioPreprocessError&) = default;
};

// Forward complex DFT of one fixed length, unnormalized: X[k] = sum x[n] e^(-2 pi i k n / N).
class Fft {
 public:
  explicit Fft(std::size_t length);
  std::size_t length() const { return length_; }
  void forward(std::span<const std::complex<double>> in, std::span<std::complex<double>> out) const;

 private:
  void transform(const std::complex<double>* in, std::size_t stride, std::size_t n,
                 std::complex<double>* out) const;
  std::size_t length_;
  std::vector<std::complex<double>> twiddles_;  // e^(-2 pi i j / N), j < N
};

struct LogMelPlan {
  std::vector<float> window;       // 400 periodic Hann weights
  std::vector<float> mel_filters;  // num_mel_bins rows of 201
  Fft fft{400};
  std::uint64_t num_mel_bins = 0;
  std::uint32_t sample_rate = 16000;
};

struct AudioOutputSpec {
  std::string name;
  std::string content;
  friend bool operator==(const AudioOutputSpec&, const AudioOutputSpec&) = default;
};

struct AudioProgram {
  bool pad_or_trim = false;
  std::uint64_t target_length = 0;
  LogMelPlan log_mel_plan;
  std::vector<AudioOutputSpec> outputs;
  std::uint64_t hop_length = 160;
  std::uint32_t sample_rate = 16000;
};

struct AudioOutputTensor {
  std::string name;
  std::vector<std::uint64_t> shape;
  std::variant<std::vector<float>, std::vector<std::int64_t>> data;
};

struct DecodedWav {
  std::vector<float> samples;  // mono, in [-1, 1)
  std::uint32_t sample_rate = 0;
};

// Samples a clip may hold after resampling; checked before resampling allocates.
inline constexpr std::uint64_t kMaxResampledSamples = 67'108'864;

std::expected<AudioProgram, AudioPreprocessError> compile_audio_program(const metadata::AudioPreprocessingProgram& program);
std::expected<std::vector<AudioOutputTensor>, AudioPreprocessError> preprocess_audio_batch(
    const AudioProgram& program, std::span<const std::span<const std::uint8_t>> clips);
std::expected<LogMelPlan, AudioPreprocessError> build_log_mel_plan(std::uint64_t num_mel_bins, std::uint32_t sample_rate);
std::vector<float> log_mel_spectrogram(const LogMelPlan& plan, std::span<const float> samples);
std::expected<DecodedWav, AudioPreprocessError> decode_wav_pcm16(std::span<const std::uint8_t> clip);
// Output count of resample_audio: round(n * to / from), halves away from zero.
std::uint64_t resampled_length(std::uint64_t n, std::uint32_t from, std::uint32_t to);
std::expected<std::vector<float>, AudioPreprocessError> resample_audio(std::span<const float> samples,
                                                                       std::uint32_t from, std::uint32_t to);

}  // namespace vantro::preprocess
