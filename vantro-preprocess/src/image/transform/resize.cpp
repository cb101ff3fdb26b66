// Separable resampling (height first, 32-bit float intermediates) and the geometric fits.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "vantro/base/saturating.hpp"
#include "vantro/base/try.hpp"
#include "vantro/preprocess/image.hpp"

namespace vantro::preprocess {
namespace {

// Scales RGB8 images and picks their target sizes. Separable filtering first builds per-axis tap
// lists from a kernel and its support, then runs a row pass into a float buffer and a column pass
// that rounds back to bytes. fit_to_size wraps this for cover-and-crop, fit-and-pad or plain
// stretch, and untiled_target_size derives the size from a fixed target, a pixel-area rule or a
// patch budget. Every requested size passes check_named_size before any buffer is allocated.
// Allocation failures inside guarded bodies come back as out_of_memory errors rather than
// propagating.
float sinc(float x) {
  if (x == 0.0f) return 1.0f;
  const float px = std::numbers::pi_v<float> * x;
  return std::sin(px) / px;
}

// Takes the signed distance in input pixels, already divided by the downscale factor; every branch
// except Nearest is symmetric, so only the absolute value matters there.
float kernel(Interpolation interpolation, float x) {
  const float a = std::abs(x);
  switch (interpolation) {
    case Interpolation::Bicubic:  // Catmull-Rom
      if (a < 1.0f) return (1.5f * a - 2.5f) * a * a + 1.0f;
      if (a < 2.0f) return ((-0.5f * a + 2.5f) * a - 4.0f) * a + 2.0f;
      return 0.0f;
    case Interpolation::Bilinear:
      return a < 1.0f ? 1.0f - a : 0.0f;
    case Interpolation::Lanczos3:
      // Windowed sinc: the sinc(x/3) factor tapers the main sinc to zero at |x| = 3.
      return a < 3.0f ? sinc(x) * sinc(x / 3.0f) : 0.0f;
    case Interpolation::Nearest:
      // Half-open interval, so a sample exactly between two pixels goes to only one of them.
      return (x >= -0.5f && x < 0.5f) ? 1.0f : 0.0f;
  }
  return 0.0f;
}

// Radius in unscaled input pixels beyond which kernel() is zero; axis_weights multiplies it by the
// downscale factor to size each tap window.
float support(Interpolation interpolation) {
  switch (interpolation) {
    case Interpolation::Bicubic: return 2.0f;
    case Interpolation::Bilinear: return 1.0f;
    case Interpolation::Lanczos3: return 3.0f;
    case Interpolation::Nearest: return 0.5f;
  }
  return 1.0f;
}

// The input indices and normalised weights of every output index along one axis.
struct AxisWeights {
  // For output index o, the taps are input indices first[o] .. first[o]+count[o]-1.
  std::vector<std::size_t> first;
  std::vector<std::size_t> count;
  std::vector<std::size_t> offset;  // into weights
  std::vector<float> weights;
};

// Builds the tap list for mapping n input samples onto out samples. Example, n=4, out=2, Bilinear:
// ratio=2, reach=2, output 0 is centred at 1.0, taps are inputs 0..2 with raw weights 0.75, 0.75,
// 0.25, normalised to about 0.43, 0.43, 0.14.
AxisWeights axis_weights(std::size_t n, std::size_t out, Interpolation interpolation) {
  AxisWeights w;
  w.first.resize(out);
  w.count.resize(out);
  w.offset.resize(out);
  const float ratio = static_cast<float>(n) / static_cast<float>(out);
  // When shrinking, the kernel is stretched by the ratio so every input contributes
  // (antialiasing); when enlarging, the kernel keeps its natural width.
  const float scale = std::max(1.0f, ratio);
  const float reach = support(interpolation) * scale;
  const auto last = static_cast<std::int64_t>(n);
  for (std::size_t o = 0; o < out; ++o) {
    // Centre in input coordinates, where input pixel i covers [i, i+1) and its centre is i+0.5.
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    auto lo = static_cast<std::int64_t>(std::floor(centre - reach));
    auto hi = static_cast<std::int64_t>(std::ceil(centre + reach));
    // Clamping keeps lo inside the image and hi at least lo+1, so each output has one or more taps
    // even when the window falls outside the input.
    lo = std::clamp<std::int64_t>(lo, 0, last - 1);
    hi = std::clamp<std::int64_t>(hi, lo + 1, last);
    w.first[o] = static_cast<std::size_t>(lo);
    w.count[o] = static_cast<std::size_t>(hi - lo);
    w.offset[o] = w.weights.size();
    float total = 0.0f;
    for (std::int64_t i = lo; i < hi; ++i) {
      // Equivalent to (i + 0.5 - centre) / scale: the distance between the input pixel centre and
      // the output centre, in kernel units.
      const float k = kernel(interpolation, (static_cast<float>(i) - (centre - 0.5f)) / scale);
      w.weights.push_back(k);
      total += k;
    }
    // Normalising makes the weights sum to one, so flat regions keep their value near edges where
    // taps were clipped; an all-zero window is left as is.
    if (total != 0.0f) {
      for (std::size_t j = 0; j < w.count[o]; ++j) w.weights[w.offset[o] + j] /= total;
    }
  }
  return w;
}

// Catmull-Rom and Lanczos overshoot, so sums like 260.3 or -3.0 occur and are clamped to 255 and
// 0.
std::uint8_t to_byte(float v) {
  const float r = std::round(v);  // halves away from zero
  return static_cast<std::uint8_t>(std::clamp(r, 0.0f, 255.0f));
}

std::unexpected<PreprocessError> fail(std::string message) {
  return std::unexpected(PreprocessError::invalid(std::move(message)));
}

std::expected<void, PreprocessError> check_named_size(std::uint64_t w, std::uint64_t h, std::string_view name) {
  if (w == 0 || h == 0) return fail(fmt::format("{} dimensions must be greater than zero, got {}x{}", name, w, h));
  // The product is taken in 128 bits, so two large 64-bit sides cannot wrap around before the
  // comparison with kPixelLimit.
  const unsigned __int128 pixels = static_cast<unsigned __int128>(w) * h;
  if (pixels > kPixelLimit) {
    return fail(fmt::format(
        "{} dimensions {}x{} require {} pixels, exceeding the safety limit of {}; reduce the configured image size", name,
        w, h, pixels, kPixelLimit));
  }
  return {};
}

// Expects a non-negative v.
std::uint64_t round_half_away(double v) { return static_cast<std::uint64_t>(std::round(v)); }

// Copies a w x h window row by row; the caller must keep x+w and y+h inside the source.
Rgb8Image crop(const Rgb8Image& image, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  Rgb8Image out{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  for (std::uint32_t r = 0; r < h; ++r) {
    const std::uint8_t* src = image.pixels.data() + (std::size_t{y + r} * image.width + x) * 3;
    std::copy(src, src + std::size_t{w} * 3, out.pixels.data() + std::size_t{r} * w * 3);
  }
  return out;
}

// Runs body through base::guard and maps a reported base::Failure to an out_of_memory error.
std::expected<Rgb8Image, PreprocessError> guarded(auto&& body) {
  auto on_failure = [](const base::Failure&) {
    return std::unexpected(PreprocessError::out_of_memory("failed to allocate resized image"));
  };
  return base::guard(on_failure, body);
}

}  // namespace

std::expected<Rgb8Image, PreprocessError> resize_rgb(const Rgb8Image& image, std::uint32_t width, std::uint32_t height,
                                                     Interpolation interpolation) {
  VANTRO_TRY(check_named_size(width, height, "resized image"));
  return guarded([&]() -> std::expected<Rgb8Image, PreprocessError> {
    // Same size returns a copy without filtering.
    if (width == image.width && height == image.height) return image;
    const std::size_t sw = image.width, sh = image.height;
    // Height first: every output row is a weighted sum of input rows, kept as floats.
    const AxisWeights rows = axis_weights(sh, height, interpolation);
    // Intermediate buffer is source-width by target-height, RGB interleaved, so the column pass
    // reads full source rows.
    std::vector<float> mid(sw * 3 * height);
    for (std::size_t o = 0; o < height; ++o) {
      float* dst = mid.data() + o * sw * 3;
      std::fill(dst, dst + sw * 3, 0.0f);
      for (std::size_t j = 0; j < rows.count[o]; ++j) {
        const float weight = rows.weights[rows.offset[o] + j];
        const std::uint8_t* src = image.pixels.data() + (rows.first[o] + j) * sw * 3;
        for (std::size_t x = 0; x < sw * 3; ++x) dst[x] += weight * static_cast<float>(src[x]);
      }
    }
    // The column pass applies the same weights to all three channels of each tap.
    const AxisWeights cols = axis_weights(sw, width, interpolation);
    Rgb8Image out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
    for (std::size_t y = 0; y < height; ++y) {
      const float* src = mid.data() + y * sw * 3;
      std::uint8_t* dst = out.pixels.data() + y * width * 3;
      for (std::size_t o = 0; o < width; ++o) {
        float acc[3] = {0.0f, 0.0f, 0.0f};
        for (std::size_t j = 0; j < cols.count[o]; ++j) {
          const float weight = cols.weights[cols.offset[o] + j];
          const float* px = src + (cols.first[o] + j) * 3;
          for (int c = 0; c < 3; ++c) acc[c] += weight * px[c];
        }
        for (int c = 0; c < 3; ++c) dst[o * 3 + static_cast<std::size_t>(c)] = to_byte(acc[c]);
      }
    }
    return out;
  });
}

std::expected<Rgb8Image, PreprocessError> fit_to_size(const Rgb8Image& image, const ImageProgram& program,
                                                      std::uint32_t width, std::uint32_t height) {
  VANTRO_TRY(check_named_size(width, height, "resized image"));
  const double sw = image.width, sh = image.height;
  if (program.resize_mode == ResizeMode::Crop) {
    // Crop mode: the larger scale makes the image cover the target. Example, 640x480 to 224x224: s
    // = 0.4667, giving 299x224, then a crop at x=37, y=0.
    const double s = std::max(width / sw, height / sh);
    // Taking the max with the target stops rounding from producing a side one pixel short of the
    // crop.
    const std::uint64_t nw = std::max<std::uint64_t>(width, round_half_away(sw * s));
    const std::uint64_t nh = std::max<std::uint64_t>(height, round_half_away(sh * s));
    VANTRO_TRY(check_named_size(nw, nh, "center-crop intermediate image"));
    VANTRO_TRY_ASSIGN(auto scaled, resize_rgb(image, static_cast<std::uint32_t>(nw), static_cast<std::uint32_t>(nh),
                                              program.interpolation));
    // Centre offsets; the remainder of an odd difference leaves the extra pixel on the right or
    // bottom.
    const auto x = static_cast<std::uint32_t>(std::min<std::uint64_t>(nw, (nw - width) / 2));
    const auto y = static_cast<std::uint32_t>(std::min<std::uint64_t>(nh, (nh - height) / 2));
    return guarded([&]() -> std::expected<Rgb8Image, PreprocessError> {
      return crop(scaled, x, y, std::min<std::uint32_t>(static_cast<std::uint32_t>(nw) - x, width),
                  std::min<std::uint32_t>(static_cast<std::uint32_t>(nh) - y, height));
    });
  }
  if (program.resize_mode == ResizeMode::Pad) {
    // Pad mode: the smaller scale makes the image fit inside the target. Example, 640x480 to
    // 224x224: s = 0.35, giving 224x168, placed at y0=28.
    const double s = std::min(width / sw, height / sh);
    // Clamps a rounded side to the target and to at least 1, so a very thin image still gets one
    // row or column.
    auto fit = [](double v, std::uint32_t limit) {
      const std::uint64_t r = std::min<std::uint64_t>(round_half_away(v), limit);
      return static_cast<std::uint32_t>(r == 0 ? 1 : r);
    };
    const std::uint32_t nw = fit(sw * s, width), nh = fit(sh * s, height);
    VANTRO_TRY_ASSIGN(auto scaled, resize_rgb(image, nw, nh, program.interpolation));
    return guarded([&]() -> std::expected<Rgb8Image, PreprocessError> {
      // Zero-filled canvas, so the padding is black.
      Rgb8Image canvas{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3, 0)};
      const std::uint32_t x0 = (width - nw) / 2, y0 = (height - nh) / 2;
      for (std::uint32_t r = 0; r < nh; ++r) {
        std::copy_n(scaled.pixels.data() + std::size_t{r} * nw * 3, std::size_t{nw} * 3,
                    canvas.pixels.data() + (std::size_t{y0 + r} * width + x0) * 3);
      }
      return canvas;
    });
  }
  // Any other mode stretches to the exact size and ignores aspect ratio.
  return resize_rgb(image, width, height, program.interpolation);
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, PreprocessError> untiled_target_size(
    std::uint32_t w, std::uint32_t h, const ImageProgram& program) {
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  // Without dynamic resize the configured target is used as is, whatever the input size.
  if (!program.dynamic_resize) return Size{program.target_width, program.target_height};
  if (const auto* area = std::get_if<PixelAreaResize>(&*program.dynamic_resize)) {
    const double ratio = static_cast<double>(std::max(w, h)) / static_cast<double>(std::min(w, h));
    if (ratio > 200.0) return fail(fmt::format("pixel_area resize requires absolute aspect ratio <= 200, got {}", ratio));
    if (area->size_multiple > std::numeric_limits<std::uint32_t>::max()) return fail("pixel_area size_multiple is too large");
    const std::uint64_t m = area->size_multiple;
    // Rounds to the nearest multiple of m, with ties going to the even multiple. With m=28, both
    // 42 and 70 become 56.
    auto round_side = [m](std::uint64_t side) -> std::uint64_t {
      std::uint64_t q = side / m;
      const std::uint64_t rem = side - q * m;
      if (rem > m - rem || (rem == m - rem && (q & 1u))) ++q;
      return std::min<std::uint64_t>(q * m, std::numeric_limits<std::uint32_t>::max());
    };
    const std::uint64_t hr = round_side(h), wr = round_side(w);
    const double pixels = static_cast<double>(w) * static_cast<double>(h);
    const double md = static_cast<double>(m);
    std::uint64_t nh = hr, nw = wr;
    // Pixel limits are checked on the rounded sides. Example, 1000x1000, m=28, max 500000: rounded
    // to 1008x1008, over the limit, so beta = 1.414 and each side floors to 25*28 = 700, giving
    // 490000 pixels.
    if (wr * hr > area->max_pixels) {
      const double beta = std::sqrt(pixels / static_cast<double>(area->max_pixels));
      // Flooring when shrinking and ceiling when growing keep the result on the limit's side; each
      // side stays one multiple of m or more.
      nh = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::floor(h / beta / md))) * m;
      nw = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::floor(w / beta / md))) * m;
    } else if (wr * hr < area->min_pixels) {
      const double beta = std::sqrt(static_cast<double>(area->min_pixels) / pixels);
      nh = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(h * beta / md))) * m;
      nw = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(w * beta / md))) * m;
    }
    VANTRO_TRY(check_named_size(nw, nh, "pixel_area resize"));
    return Size{static_cast<std::uint32_t>(nw), static_cast<std::uint32_t>(nh)};
  }
  const auto& budget = std::get<PatchBudgetResize>(*program.dynamic_resize);
  // The budget allows P patches of p x p pixels; sides are multiples of M = p*k, so each side
  // splits into whole pooled patches.
  const std::uint64_t p = budget.patch_size, P = budget.max_patches, k = budget.pooling_kernel_size;
  std::uint64_t target = 0, M = 0, area = 0, L = 0;
  if (__builtin_mul_overflow(P, p, &target) || __builtin_mul_overflow(target, p, &target)) {
    return fail("patch-budget target pixel count overflowed");
  }
  if (__builtin_mul_overflow(p, k, &M)) return fail("patch-budget size multiple overflowed");
  // s scales the input area to the target area. Example, p=16, k=2, P=256, 640x480: target 65536,
  // M=32, s = 0.462, giving 288x192 = 55296 pixels.
  const double s = std::sqrt(static_cast<double>(target) / (static_cast<double>(w) * static_cast<double>(h)));
  const double md = static_cast<double>(M);
  std::uint64_t nh = static_cast<std::uint64_t>(std::floor(s * h / md)) * M;
  std::uint64_t nw = static_cast<std::uint64_t>(std::floor(s * w / md)) * M;
  if (nw == 0 && nh == 0) {
    return fail(fmt::format("patch-budget resize for {}x{} rounded both dimensions to zero at size multiple {}", w, h, M));
  }
  if (__builtin_mul_overflow(k, k, &area)) return fail("patch-budget pooling area overflowed");
  if (__builtin_mul_overflow(P / area, M, &L)) return fail("patch-budget maximum side length overflowed");
  // For very elongated inputs the short side is raised to one multiple M, and the long side
  // follows the integer aspect quotient, capped at L = (P / k^2) * M.
  if (nh == 0) {
    nh = M;
    nw = std::min(L, base::saturating_mul(w / h, M));
  } else if (nw == 0) {
    nw = M;
    nh = std::min(L, base::saturating_mul(h / w, M));
  }
  std::uint64_t product = 0;
  // The final area must still fit the patch budget, including after the elongated-side adjustment.
  if (__builtin_mul_overflow(nw, nh, &product) || product > target) {
    return fail(fmt::format("patch-budget resize {}x{} exceeds max_patches {} at patch_size {}", nw, nh, P, p));
  }
  if (nw > std::numeric_limits<std::uint32_t>::max()) return fail("patch-budget width is too large");
  if (nh > std::numeric_limits<std::uint32_t>::max()) return fail("patch-budget height is too large");
  VANTRO_TRY(check_image_size(static_cast<std::uint32_t>(nw), static_cast<std::uint32_t>(nh), "patch-budget resize"));
  return Size{static_cast<std::uint32_t>(nw), static_cast<std::uint32_t>(nh)};
}

// Computes the target size, then applies the program's resize mode to reach it.
std::expected<Rgb8Image, PreprocessError> resize_untiled_image(const Rgb8Image& image, const ImageProgram& program) {
  VANTRO_TRY_ASSIGN(auto size, untiled_target_size(image.width, image.height, program));
  return fit_to_size(image, program, size.first, size.second);
}

}  // namespace vantro::preprocess
