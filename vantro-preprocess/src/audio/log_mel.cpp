/*
 * Computes log-mel features. build_log_mel_plan checks the bin count and rate, then precomputes a
 * 400-point periodic Hann window and one row of 201 triangular filter weights per mel band.
 * log_mel_spectrogram takes a reflect-padded frame every 160 samples, windows it, runs the plan's
 * Fft, sums filtered power per band and rescales the log10 values against the largest one. Fft is
 * a recursive mixed-radix DFT over a twiddle table built once per length. The spectrogram reads
 * the window and filter rows unchecked, so its plan must come from build_log_mel_plan.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "vantro/preprocess/audio.hpp"

namespace vantro::preprocess {
namespace {

constexpr std::size_t kFftLength = 400;
constexpr std::size_t kBins = kFftLength / 2 + 1;
constexpr std::size_t kHop = 160;

// Tries 4 ahead of 2, so even lengths use radix 4 when they can; 400 splits as 4, 4, 5, 5. A prime
// n is returned whole.
std::size_t smallest_factor(std::size_t n) {
  for (std::size_t p : {4u, 2u, 3u, 5u}) {
    if (n % p == 0) return p;
  }
  for (std::size_t p = 7; p * p <= n; p += 2) {
    if (n % p == 0) return p;
  }
  return n;
}

}  // namespace

Fft::Fft(std::size_t length) : length_(length), twiddles_(length) {
  for (std::size_t j = 0; j < length; ++j) {
    const double angle = -2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(length);
    twiddles_[j] = {std::cos(angle), std::sin(angle)};
  }
}

// Span sizes are not checked. in and out must be separate buffers, because outputs are written
// while inputs are still being read.
void Fft::forward(std::span<const std::complex<double>> in, std::span<std::complex<double>> out) const {
  transform(in.data(), 1, length_, out.data());
}

// Mixed-radix decimation in time: p sub-transforms of length n / p, combined by p-point DFTs.
void Fft::transform(const std::complex<double>* in, std::size_t stride, std::size_t n,
                    std::complex<double>* out) const {
  if (n == 1) {
    out[0] = in[0];
    return;
  }
  const std::size_t p = smallest_factor(n);
  const std::size_t m = n / p;
  // Sub-transform q takes elements q, q + p, q + 2p, ... and writes its m results to out[q*m, q*m
  // + m).
  for (std::size_t q = 0; q < p; ++q) transform(in + q * stride, stride * p, m, out + q * m);
  // n always divides length_. For a 400-point transform, unit is 1 at the top and 4 one level
  // down, where n = 100.
  const std::size_t unit = length_ / n;  // twiddle index step for e^(-2 pi i / n)
  std::complex<double> scratch[8];
  std::vector<std::complex<double>> large;
  std::complex<double>* t = scratch;
  // Factors up to 8 use the stack array; only larger ones allocate, and 400 never does.
  if (p > 8) {
    large.resize(p);
    t = large.data();
  }
  for (std::size_t k = 0; k < m; ++k) {
    // Copied first, because the loop below overwrites the same slots k + s*m that hold these
    // inputs.
    for (std::size_t q = 0; q < p; ++q) t[q] = out[q * m + k];
    for (std::size_t s = 0; s < p; ++s) {
      const std::size_t index = k + s * m;
      std::complex<double> sum = 0.0;
      // A single table lookup covers both the stage twiddle and the p-point kernel, e^(-2 pi i q
      // index / n), reduced mod length_ by periodicity.
      for (std::size_t q = 0; q < p; ++q) sum += t[q] * twiddles_[(q * index * unit) % length_];
      out[index] = sum;
    }
  }
}

std::expected<LogMelPlan, AudioPreprocessError> build_log_mel_plan(std::uint64_t num_mel_bins, std::uint32_t sample_rate) {
  auto invalid = [](std::string m) {
    return std::unexpected(AudioPreprocessError{AudioPreprocessError::Kind::InvalidConfig, std::move(m)});
  };
  if (num_mel_bins != 80 && num_mel_bins != 128) {
    return invalid(fmt::format("Whisper supports 80 or 128 mel bins, got {}", num_mel_bins));
  }
  if (sample_rate != 16000) return invalid(fmt::format("Whisper requires a {} Hz target sample rate", 16000));
  LogMelPlan plan;
  plan.num_mel_bins = num_mel_bins;
  plan.sample_rate = sample_rate;
  plan.window.resize(kFftLength);
  for (std::size_t j = 0; j < kFftLength; ++j) {
    // Dividing by 400 rather than 399 makes the window periodic: the weight is 0 at j = 0 and 1 at
    // j = 200.
    const float angle = (static_cast<float>(j) * 6.2831855f) / 400.0f;
    plan.window[j] = 0.5f - (std::cos(angle) * 0.5f);
  }
  // Band m uses edges hz[m], hz[m+1] and hz[m+2], so 80 bands need 82 points. These are evenly
  // spaced on the mel axis and mapped to Hz linearly below a break and exponentially above it.
  std::vector<double> hz(num_mel_bins + 2);
  for (std::size_t j = 0; j < hz.size(); ++j) {
    const double mel = static_cast<double>(j) * 45.245640471924965 / static_cast<double>(num_mel_bins + 1);
    hz[j] = mel < 14.999999999999998 ? mel * 66.66666666666667
                                     : 1000.0 * std::exp((mel - 14.999999999999998) * 0.06875177742094912);
  }
  plan.mel_filters.resize(num_mel_bins * kBins);
  for (std::size_t m = 0; m < num_mel_bins; ++m) {
    const double lower = hz[m], centre = hz[m + 1], upper = hz[m + 2];
    for (std::size_t k = 0; k < kBins; ++k) {
      // Bins are 40 Hz apart; bin 200 is 8000 Hz.
      const double f = k == 200 ? 8000.0 : static_cast<double>(k) * 16000.0 / 400.0;
      const double rising = (f - lower) / (centre - lower);
      const double falling = (upper - f) / (upper - centre);
      // Triangle peaking at centre and zero outside [lower, upper], scaled by 2 / (upper - lower)
      // so its area is 1.
      const double weight = (2.0 / (upper - lower)) * std::max(0.0, std::min(rising, falling));
      plan.mel_filters[m * kBins + k] = static_cast<float>(weight);
    }
  }
  return plan;
}

std::vector<float> log_mel_spectrogram(const LogMelPlan& plan, std::span<const float> x) {
  const std::size_t n = x.size();
  // Counts whole hops only: 480000 samples give 3000 frames, and fewer than 160 give none.
  const std::size_t frames = n / kHop;
  const std::size_t bands = plan.num_mel_bins;
  std::vector<float> out(bands * frames);
  if (frames == 0) return out;
  // Mirrors indices about both ends without repeating the edge sample: for n = 5, -1 maps to 1 and
  // 5 maps to 3. n = 1 is handled first because the period would be 0.
  const auto reflect = [n](std::int64_t p) -> std::size_t {
    if (n == 1) return 0;
    const auto period = static_cast<std::int64_t>(2 * n - 2);
    std::int64_t r = p % period;
    if (r < 0) r += period;
    return static_cast<std::size_t>(r < static_cast<std::int64_t>(n) ? r : period - r);
  };
  std::vector<std::complex<double>> in(kFftLength), spectrum(kFftLength);
  float power[kBins];
  for (std::size_t t = 0; t < frames; ++t) {
    // Frame t is centred on sample 160 t.
    const auto start = static_cast<std::int64_t>(kHop * t) - 200;
    for (std::size_t j = 0; j < kFftLength; ++j) {
      const float v = x[reflect(start + static_cast<std::int64_t>(j))] * plan.window[j];
      in[j] = {static_cast<double>(v), 0.0};
    }
    plan.fft.forward(in, spectrum);
    for (std::size_t k = 0; k < kBins; ++k) {
      const auto re = static_cast<float>(spectrum[k].real());
      const auto im = static_cast<float>(spectrum[k].imag());
      power[k] = re * re + im * im;
    }
    for (std::size_t m = 0; m < bands; ++m) {
      const float* row = plan.mel_filters.data() + m * kBins;
      float sum = -0.0f;
      for (std::size_t k = 0; k < kBins; ++k) sum += row[k] * power[k];
      // The floor keeps log10 finite, at -10 for silence.
      out[m * frames + t] = std::log10(std::max(sum, 1e-10f));
    }
  }
  const float top = *std::max_element(out.begin(), out.end());
  // Clips to 8 below the largest value, then maps v to (v + 4) / 4: with a top of 2, -6 becomes
  // -0.5 and 2 becomes 1.5.
  for (float& v : out) v = (std::max(v, top - 8.0f) + 4.0f) * 0.25f;
  return out;
}

}  // namespace vantro::preprocess
