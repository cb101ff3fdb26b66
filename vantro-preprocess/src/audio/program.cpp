/*
 * Compiles a declared list of audio transforms into an AudioProgram, then runs that program over a
 * batch of WAV clips. compile_audio_program walks the transforms in order and checks each one. It
 * records the target sample rate, the pad-or-trim length and the mel bin count, and gathers the
 * names the transforms produce so every program output can be matched to a source; it ends by
 * building the log-mel plan. preprocess_audio_batch decodes each clip to mono 16-bit PCM,
 * resamples it with resample_audio, pads or trims it and computes its log-mel features. It
 * concatenates features, waveform and per-clip valid counts into the requested tensors.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "vantro/base/try.hpp"
#include "vantro/preprocess/audio.hpp"

namespace vantro::preprocess {
namespace {

using Kind = AudioPreprocessError::Kind;

// Wraps a message as an InvalidConfig error. It is used both for bad program declarations and for
// batch shapes the compiled program cannot handle.
std::unexpected<AudioPreprocessError> invalid(std::string message) {
  return std::unexpected(AudioPreprocessError{Kind::InvalidConfig, std::move(message)});
}

// Normalised sinc, sin(pi u) / (pi u). Inputs within 2^-52 of zero return the limit 1 instead of
// evaluating 0/0.
double sinc(double u) {
  if (std::abs(u) < 0x1p-52) return 1.0;
  const double x = std::numbers::pi * u;
  return std::sin(x) / x;
}

// Narrows an unsigned count for an int64 tensor. Any value above INT64_MAX is reported as
// InvalidConfig rather than wrapping negative.
std::expected<std::int64_t, AudioPreprocessError> to_i64(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return invalid("out of range integral type conversion attempted");
  }
  return static_cast<std::int64_t>(v);
}

}  // namespace

// InvalidSampleRate and OutOfMemory ignore the message field. The trailing return covers a kind
// value outside the listed enumerators.
std::string AudioPreprocessError::display() const {
  switch (kind) {
    case Kind::InvalidConfig: return fmt::format("invalid audio configuration: {}", message);
    case Kind::InvalidSampleRate: return "sample rate must be greater than zero";
    case Kind::UnsupportedWav: return fmt::format("unsupported WAV input: {}", message);
    case Kind::Wav: return fmt::format("failed to decode WAV: {}", message);
    case Kind::OutOfMemory: return "audio preprocessing ran out of memory";
  }
  return message;
}

// Order matters: decode must appear before log_mel, and log_mel before normalize. A later resample
// or log_mel sample_rate replaces an earlier one, and a later pad or trim replaces the target
// length. spectrogram and the emit_* ops are accepted only so that their declared outputs count as
// sources.
std::expected<AudioProgram, AudioPreprocessError> compile_audio_program(const metadata::AudioPreprocessingProgram& program) {
  bool decoded = false;
  bool log_mel = false;
  std::optional<std::uint64_t> num_mel_bins;
  std::uint32_t rate = 16000;
  AudioProgram out;
  std::vector<std::string> names;
  for (const auto& t : program.transforms) {
    if (t.op == "decode") {
      decoded = true;
    } else if (t.op == "resample") {
      if (!t.sample_rate) return invalid("audio 'resample' transform requires sample_rate");
      rate = *t.sample_rate;
    } else if (t.op == "pad" || t.op == "trim") {
      if (!t.target_length) return invalid(fmt::format("audio '{}' transform requires target_length", t.op));
      // An absent pad_value counts as silence; any nonzero value is refused.
      if (t.pad_value && *t.pad_value != 0.0) return invalid("audio padding only supports silence (pad_value 0)");
      out.pad_or_trim = true;
      out.target_length = *t.target_length;
    } else if (t.op == "log_mel") {
      if (!decoded) return invalid("audio preprocessing must decode before computing a spectrogram");
      // Optional parameters are accepted only when absent or equal to what the runtime implements:
      // n_fft 400, hop 160, a hann window and the slaney mel scale.
      if (t.n_fft && *t.n_fft != 400) {
        return invalid(fmt::format("unsupported log-mel n_fft {}; this runtime implements {}", *t.n_fft, 400));
      }
      if (t.hop_length && *t.hop_length != 160) {
        return invalid(fmt::format("unsupported log-mel hop_length {}; this runtime implements {}", *t.hop_length, 160));
      }
      if (t.window && *t.window != "hann") {
        return invalid(fmt::format("unsupported analysis window '{}'; this runtime implements hann", *t.window));
      }
      if (t.mel_scale && *t.mel_scale != "slaney") {
        return invalid(fmt::format("unsupported mel scale '{}'; this runtime implements slaney", *t.mel_scale));
      }
      if (!t.num_mel_bins) return invalid("audio 'log_mel' transform requires num_mel_bins");
      num_mel_bins = *t.num_mel_bins;
      if (t.sample_rate) rate = *t.sample_rate;
      log_mel = true;
    } else if (t.op == "normalize") {
      // Normalize is only checked here; it records nothing in out.
      const std::string mode = t.mode.value_or("whisper_log_mel");
      if (mode != "whisper_log_mel") return invalid(fmt::format("unsupported audio normalization mode '{}'", mode));
      if (!log_mel) return invalid("log-mel normalization requires a preceding spectrogram");
    } else if (t.op != "spectrogram" && t.op != "emit_valid_frames" && t.op != "emit_valid_samples") {
      return invalid(fmt::format("unsupported audio transform '{}'", t.op));
    }
    // Output names are gathered from every accepted transform, including ops that otherwise do
    // nothing. Duplicates are harmless because the list is only searched.
    if (t.outputs) names.insert(names.end(), t.outputs->begin(), t.outputs->end());
  }
  if (!decoded) return invalid("audio preprocessing must declare a decode transform");
  // This check also guarantees that num_mel_bins was set, because log_mel becomes true only after
  // it is assigned. The dereference below therefore never sees an empty optional.
  if (!log_mel) return invalid("audio preprocessing must declare a log_mel transform");
  for (const auto& o : program.outputs) {
    // Each declared output must name a produced source. Its content string is not checked here;
    // preprocess_audio_batch checks it.
    if (std::find(names.begin(), names.end(), o.source) == names.end()) {
      return invalid(fmt::format("audio output '{}' has no transform producing '{}'", o.name, o.source));
    }
    out.outputs.push_back({o.name, o.content});
  }
  // A plan-building error ends compilation before sample_rate is stored.
  VANTRO_TRY_ASSIGN(out.log_mel_plan, build_log_mel_plan(*num_mel_bins, rate));
  out.sample_rate = rate;
  return out;
}

// Scales n by to/from and rounds to nearest. 44100 samples from 44100 Hz to 16000 Hz give 16000,
// while a single sample from 48000 Hz to 16000 Hz gives round(0.33) = 0. A zero source rate leaves
// n unchanged.
std::uint64_t resampled_length(std::uint64_t n, std::uint32_t from, std::uint32_t to) {
  if (n == 0 || from == to || from == 0) return n;
  return static_cast<std::uint64_t>(std::round(static_cast<double>(n) * static_cast<double>(to) / static_cast<double>(from)));
}

std::expected<std::vector<float>, AudioPreprocessError> resample_audio(std::span<const float> x, std::uint32_t from,
                                                                       std::uint32_t to) {
  if (from == 0 || to == 0) return std::unexpected(AudioPreprocessError{Kind::InvalidSampleRate, {}});
  if (x.empty() || from == to) return std::vector<float>(x.begin(), x.end());
  const std::uint64_t count = resampled_length(x.size(), from, to);
  // The length limit is checked before the output vector is allocated.
  if (count > kMaxResampledSamples) {
    return std::unexpected(AudioPreprocessError{
        Kind::UnsupportedWav, fmt::format("resampling to {} Hz gives {} samples, exceeding the limit of {}; shorten the clip",
                                          to, count, kMaxResampledSamples)});
  }
  // For 48000 Hz to 16000 Hz, ratio is 1/3, so cutoff is 1/3, narrowing the sinc to filter at the
  // new Nyquist rate. step is 3, so output i reads around input position 3i. Upsampling keeps
  // cutoff at 1.
  const double ratio = static_cast<double>(to) / static_cast<double>(from);
  const double cutoff = std::min(ratio, 1.0);
  const double step = static_cast<double>(from) / static_cast<double>(to);
  const auto n = static_cast<std::int64_t>(x.size());
  std::vector<float> y(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const double pos = step * static_cast<double>(i);
    const auto base = static_cast<std::int64_t>(std::floor(pos));
    double weights = 0.0, sum = 0.0;
    // Up to 32 taps run from base-15 to base+16, clipped to the input. The second factor,
    // sinc(d/16), tapers the kernel to zero at a distance of 16 samples.
    for (std::int64_t j = std::max<std::int64_t>(base - 15, 0); j <= base + 16 && j < n; ++j) {
      const double d = pos - static_cast<double>(j);
      const double w = cutoff * sinc(cutoff * d) * sinc(d / 16.0);
      weights += w;
      sum += w * static_cast<double>(x[static_cast<std::size_t>(j)]);
    }
    // Dividing by the summed weights keeps a constant signal constant, including near the ends
    // where taps are clipped. A weight sum within 2^-52 of zero yields silence.
    y[i] = std::abs(weights) <= 0x1p-52 ? 0.0f : static_cast<float>(sum / weights);
  }
  return y;
}

std::expected<std::vector<AudioOutputTensor>, AudioPreprocessError> preprocess_audio_batch(
    const AudioProgram& program, std::span<const std::span<const std::uint8_t>> clips) {
  // Any base::Failure raised inside the guarded body is turned into an OutOfMemory error by this
  // handler.
  auto on_failure = [](const base::Failure&) {
    return std::unexpected(AudioPreprocessError{Kind::OutOfMemory, {}});
  };
  return base::guard(on_failure, [&]() -> std::expected<std::vector<AudioOutputTensor>, AudioPreprocessError> {
    if (clips.empty()) return invalid("audio preprocessing requires at least one clip");
    std::vector<float> features, waveform;
    std::vector<std::int64_t> valid_frames, valid_samples;
    std::uint64_t frames = 0;
    for (std::size_t c = 0; c < clips.size(); ++c) {
      VANTRO_TRY_ASSIGN(auto wav, decode_wav_pcm16(clips[c]));
      VANTRO_TRY_ASSIGN(auto samples, resample_audio(wav.samples, wav.sample_rate, program.sample_rate));
      // n is the resampled length before padding or trimming, and the valid counts are based on
      // it.
      const std::uint64_t n = samples.size();
      if (program.pad_or_trim) {
        if (program.target_length > kMaxResampledSamples) {
          return invalid(fmt::format("audio target_length {} exceeds the limit of {} samples", program.target_length,
                                     kMaxResampledSamples));
        }
        // Pads with zeros or cuts the tail so the clip is exactly target_length samples.
        samples.resize(program.target_length, 0.0f);
      }
      const std::uint64_t used = samples.size();
      // The frame count is floor(used / hop_length) and must match the first clip; for example,
      // 480000 samples at a hop of 160 give 3000 frames. Without pad_or_trim, clips of different
      // lengths pass only if their floors agree.
      const std::uint64_t f = used / program.hop_length;
      if (c == 0) {
        frames = f;
      } else if (f != frames) {
        return invalid("batched audio preprocessing requires a declared fixed analysis window");
      }
      const auto mel = log_mel_spectrogram(program.log_mel_plan, samples);
      features.insert(features.end(), mel.begin(), mel.end());
      // Valid frames are ceil(n / hop_length), capped at frames. A 16000-sample clip padded to
      // 480000 reports 100 of 3000 frames; one trimmed from 500000 would compute 3125 and be
      // capped to 3000.
      VANTRO_TRY_ASSIGN(auto vf, to_i64(std::min(frames, (n + program.hop_length - 1) / program.hop_length)));
      VANTRO_TRY_ASSIGN(auto vs, to_i64(n));
      valid_frames.push_back(vf);
      valid_samples.push_back(vs);
      waveform.insert(waveform.end(), samples.begin(), samples.end());
    }
    // batch is at least one because empty input was rejected, so the division below has a nonzero
    // divisor.
    const std::uint64_t batch = clips.size();
    std::vector<AudioOutputTensor> out;
    for (const auto& spec : program.outputs) {
      if (spec.content == "audio_features") {
        // Features are laid out clip by clip as [batch, num_mel_bins, frames].
        out.push_back({spec.name, {batch, program.log_mel_plan.num_mel_bins, frames}, features});
      } else if (spec.content == "waveform") {
        out.push_back({spec.name, {batch, waveform.size() / batch}, waveform});
      } else if (spec.content == "valid_frames") {
        out.push_back({spec.name, {batch}, valid_frames});
      } else if (spec.content == "valid_samples") {
        out.push_back({spec.name, {batch}, valid_samples});
      } else {
        // Unknown content strings are only detected here, after every clip has been decoded.
        return invalid(fmt::format("unsupported audio output content '{}'", spec.content));
      }
    }
    return out;
  });
}

}  // namespace vantro::preprocess
