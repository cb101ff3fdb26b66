/*
 * Finds the first index of the largest float in an array, in one form per vector width. Each form
 * runs two passes over the data: a NaN-ignoring maximum, then a scan for the earliest element
 * equal to it. Baseline uses SSE2 when the build has it and plain loops otherwise. The AVX2 and
 * AVX-512 forms are compiled with per-function target attributes and run only when first_max is
 * given that Isa. best_isa picks the widest form the CPU reports, once per process.
 */
#include "greedy_max.hpp"

#include <cstdint>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vantro::ort::greedy {
namespace {

// Starting value of every running maximum: an empty or all-NaN array keeps it, then the second
// pass matches nothing and returns n.
constexpr float kMinusInf = -std::numeric_limits<float>::infinity();

// The maximum is found first, then the first index equal to it: max is order-free (NaN ignored, a
// zero of either sign), so each width finds the same value and the same first index.
// maxps returns its second operand when either is NaN, so a running maximum kept there never
// becomes NaN.

float max_baseline(const float* values, std::size_t n) {
  std::size_t i = 0;
  float best = kMinusInf;
#if defined(__SSE2__)
  // Four independent 4-lane accumulators cover 16 floats per step.
  __m128 m0 = _mm_set1_ps(best), m1 = m0, m2 = m0, m3 = m0;
  for (; i + 16 <= n; i += 16) {
    m0 = _mm_max_ps(_mm_loadu_ps(values + i), m0);
    m1 = _mm_max_ps(_mm_loadu_ps(values + i + 4), m1);
    m2 = _mm_max_ps(_mm_loadu_ps(values + i + 8), m2);
    m3 = _mm_max_ps(_mm_loadu_ps(values + i + 12), m3);
  }
  alignas(16) float lanes[4];
  // The lanes are folded to one scalar; none holds NaN, so the plain comparison suffices. Without
  // SSE2 this block is skipped and the scalar loop below covers the whole array from i = 0.
  _mm_store_ps(lanes, _mm_max_ps(_mm_max_ps(m0, m1), _mm_max_ps(m2, m3)));
  for (float lane : lanes) best = lane > best ? lane : best;
#endif
  // Scalar tail, where a NaN compares false and leaves best unchanged; for n = 21 the vector loop
  // covers 16 values and this loop the last 5.
  for (; i < n; ++i) best = values[i] > best ? values[i] : best;
  return best;
}

// NaN equals nothing.
std::size_t first_equal_baseline(const float* values, std::size_t n, float target) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 t = _mm_set1_ps(target);
  for (; i + 4 <= n; i += 4) {
    // movemask packs one bit per lane with the lowest index in bit 0, so the count of trailing
    // zeros is the offset of the earliest match.
    if (const int mask = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(values + i), t))) {
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
#endif
  for (; i < n; ++i) {
    if (values[i] == target) return i;
  }
  return n;
}

#if defined(__x86_64__)

__attribute__((target("avx2"))) float max_avx2(const float* values, std::size_t n) {
  std::size_t i = 0;
  __m256 m0 = _mm256_set1_ps(kMinusInf), m1 = m0, m2 = m0, m3 = m0;
  // For n = 45: one 32-float step, one 8-float step in the loop below (i becomes 40), then 5
  // scalar values.
  for (; i + 32 <= n; i += 32) {
    m0 = _mm256_max_ps(_mm256_loadu_ps(values + i), m0);
    m1 = _mm256_max_ps(_mm256_loadu_ps(values + i + 8), m1);
    m2 = _mm256_max_ps(_mm256_loadu_ps(values + i + 16), m2);
    m3 = _mm256_max_ps(_mm256_loadu_ps(values + i + 24), m3);
  }
  __m256 m = _mm256_max_ps(_mm256_max_ps(m0, m1), _mm256_max_ps(m2, m3));
  for (; i + 8 <= n; i += 8) m = _mm256_max_ps(_mm256_loadu_ps(values + i), m);
  // Horizontal reduction from 8 lanes to 4, then 2, then 1, leaving the result in the lowest lane.
  __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
  h = _mm_max_ps(h, _mm_movehl_ps(h, h));
  h = _mm_max_ss(h, _mm_shuffle_ps(h, h, 1));
  float best = _mm_cvtss_f32(h);
  for (; i < n; ++i) best = values[i] > best ? values[i] : best;
  return best;
}

// Lanes of the 8 floats at `at` equal to `t`, as bits.
__attribute__((target("avx2"))) inline unsigned hits_avx2(const float* at, __m256 t) {
  return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(at), t, _CMP_EQ_OQ)));
}

__attribute__((target("avx2"))) std::size_t first_equal_avx2(const float* values, std::size_t n, float target) {
  std::size_t i = 0;
  const __m256 t = _mm256_set1_ps(target);
  for (; i + 32 <= n; i += 32) {
    // Four 8-bit masks are joined into one 32-bit word in index order, so the lowest set bit is
    // the first match in the whole 32-float block.
    const unsigned k = hits_avx2(values + i, t) | hits_avx2(values + i + 8, t) << 8 |
                         hits_avx2(values + i + 16, t) << 16 | hits_avx2(values + i + 24, t) << 24;
    if (k) return i + static_cast<std::size_t>(__builtin_ctz(k));
  }
  for (; i + 8 <= n; i += 8) {
    if (const unsigned k = hits_avx2(values + i, t)) return i + static_cast<std::size_t>(__builtin_ctz(k));
  }
  for (; i < n; ++i) {
    if (values[i] == target) return i;
  }
  return n;
}

// GCC 12's AVX-512 headers self-initialise their undefined vectors, which -Wuninitialized reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

__attribute__((target("avx512f"))) float max_avx512(const float* values, std::size_t n) {
  std::size_t i = 0;
  __m512 m0 = _mm512_set1_ps(kMinusInf), m1 = m0, m2 = m0, m3 = m0;
  for (; i + 64 <= n; i += 64) {
    m0 = _mm512_max_ps(_mm512_loadu_ps(values + i), m0);
    m1 = _mm512_max_ps(_mm512_loadu_ps(values + i + 16), m1);
    m2 = _mm512_max_ps(_mm512_loadu_ps(values + i + 32), m2);
    m3 = _mm512_max_ps(_mm512_loadu_ps(values + i + 48), m3);
  }
  __m512 m = _mm512_max_ps(_mm512_max_ps(m0, m1), _mm512_max_ps(m2, m3));
  for (; i + 16 <= n; i += 16) m = _mm512_max_ps(_mm512_loadu_ps(values + i), m);
  // n - i is 1 to 15 here, because the 16-float loop took every full group, so the shift below
  // never reaches 16; n - i = 5 gives the mask 0b11111.
  if (i < n) {
    // Lanes past the end keep the running maximum; masked-off lanes are not read.
    const auto keep = static_cast<__mmask16>((1u << (n - i)) - 1);
    m = _mm512_max_ps(_mm512_mask_loadu_ps(m, keep, values + i), m);
  }
  // All 16 lanes started at negative infinity and only took non-NaN values, so the reduction sees
  // no NaN.
  return _mm512_reduce_max_ps(m);
}

// Lanes of the 16 floats at `at` equal to `t`, as bits.
__attribute__((target("avx512f"))) inline std::uint64_t hits_avx512(const float* at, __m512 t) {
  return _mm512_cmp_ps_mask(_mm512_loadu_ps(at), t, _CMP_EQ_OQ);
}

__attribute__((target("avx512f"))) std::size_t first_equal_avx512(const float* values, std::size_t n,
                                                                   float target) {
  std::size_t i = 0;
  const __m512 t = _mm512_set1_ps(target);
  for (; i + 64 <= n; i += 64) {
    // Each compare gives 16 bits, widened to 64 before shifting, so the four blocks fill one word
    // in index order.
    const std::uint64_t k = hits_avx512(values + i, t) | hits_avx512(values + i + 16, t) << 16 |
                            hits_avx512(values + i + 32, t) << 32 | hits_avx512(values + i + 48, t) << 48;
    if (k) return i + static_cast<std::size_t>(__builtin_ctzll(k));
  }
  for (; i + 16 <= n; i += 16) {
    if (const std::uint64_t k = hits_avx512(values + i, t)) return i + static_cast<std::size_t>(__builtin_ctzll(k));
  }
  if (i < n) {
    // Masked-off lanes are zeroed at load and also left out of the compare, so a target of zero
    // cannot match past the end.
    const auto keep = static_cast<__mmask16>((1u << (n - i)) - 1);
    const auto k = static_cast<unsigned>(
        _mm512_mask_cmp_ps_mask(keep, _mm512_maskz_loadu_ps(keep, values + i), t, _CMP_EQ_OQ));
    if (k) return i + static_cast<std::size_t>(__builtin_ctz(k));
  }
  return n;
}

#pragma GCC diagnostic pop

#endif

}  // namespace

bool isa_available(Isa isa) {
  switch (isa) {
    case Isa::Baseline:
      return true;
#if defined(__x86_64__)
    case Isa::Avx2:
      // Asks the running CPU, not the build flags; on other architectures both wide forms fall to
      // the default and report false.
      return __builtin_cpu_supports("avx2");
    case Isa::Avx512:
      return __builtin_cpu_supports("avx512f");
#endif
    default:
      return false;
  }
}

Isa best_isa() {
  // A function-local static: evaluated on the first call only, with thread-safe initialization
  // under C++ rules, and reused after.
  static const Isa chosen = isa_available(Isa::Avx512) ? Isa::Avx512
                            : isa_available(Isa::Avx2) ? Isa::Avx2
                                                       : Isa::Baseline;
  return chosen;
}

std::size_t first_max(const float* values, std::size_t n, Isa isa) {
  // Both passes of one call use the same width. A wide Isa runs its instructions without any
  // check, so it must have passed isa_available; on non-x86 builds every Isa takes the baseline
  // form.
  switch (isa) {
#if defined(__x86_64__)
    case Isa::Avx512:
      return first_equal_avx512(values, n, max_avx512(values, n));
    case Isa::Avx2:
      return first_equal_avx2(values, n, max_avx2(values, n));
#endif
    default:
      return first_equal_baseline(values, n, max_baseline(values, n));
  }
}

}  // namespace vantro::ort::greedy
