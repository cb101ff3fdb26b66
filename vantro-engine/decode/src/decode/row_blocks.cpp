/*
 * Provides each block scan and the division in both SSE2 and AVX2 form and picks one at run time
 * on every call. AVX2 runs when the processor reports it and select_kernels has not forced the
 * baseline. Both forms step from the given start in whole eight-float blocks, so they stop at the
 * same position. Every comparison is an ordered one, so a NaN lane never counts as greater or at
 * least.
 */
#include "row_blocks.hpp"

#include <immintrin.h>

#include <atomic>

namespace vantro::engine::decode::blocks {
namespace {

// Set only by select_kernels. Relaxed loads and stores suffice because the flag carries no other
// data with it.
std::atomic<bool> baseline_only{false};

bool has_avx2() {
  // The processor query runs once, on first use, while the flag is rechecked on every call, so
  // select_kernels takes effect at once.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 && !baseline_only.load(std::memory_order_relaxed);
}

// --- SSE2 (every x86-64) -----------------------------------------------------------------------

inline int mask8(__m128 lo, __m128 hi) { return _mm_movemask_ps(_mm_or_ps(lo, hi)); }

// One SSE2 block is two four-float loads, and the block is reported if any of its eight lanes
// compares greater.
std::size_t above_sse(const float* row, std::size_t i, std::size_t n, float x) {
  const __m128 v = _mm_set1_ps(x);
  for (; i + kLanes <= n; i += kLanes) {
    if (mask8(_mm_cmpgt_ps(_mm_loadu_ps(row + i), v), _mm_cmpgt_ps(_mm_loadu_ps(row + i + 4), v)) != 0) return i;
  }
  return i;
}

// Each block with no lane at least x is overwritten with fill before moving on; the block that
// stops the scan is left for the caller.
std::size_t at_least_fill_sse(float* row, std::size_t i, std::size_t n, float x, float fill) {
  const __m128 v = _mm_set1_ps(x);
  const __m128 f = _mm_set1_ps(fill);
  for (; i + kLanes <= n; i += kLanes) {
    if (mask8(_mm_cmpge_ps(_mm_loadu_ps(row + i), v), _mm_cmpge_ps(_mm_loadu_ps(row + i + 4), v)) != 0) return i;
    _mm_storeu_ps(row + i, f);
    _mm_storeu_ps(row + i + 4, f);
  }
  return i;
}

std::size_t ordered_other_sse(const float* row, std::size_t i, std::size_t n, float x) {
  const __m128 v = _mm_set1_ps(x);
  for (; i + kLanes <= n; i += kLanes) {
    const __m128 a = _mm_loadu_ps(row + i);
    const __m128 b = _mm_loadu_ps(row + i + 4);
    // cmpneq is true for NaN, so it is ANDed with cmpord(a, a), which is true only for non-NaN
    // lanes.
    if (mask8(_mm_and_ps(_mm_cmpord_ps(a, a), _mm_cmpneq_ps(a, v)),
              _mm_and_ps(_mm_cmpord_ps(b, b), _mm_cmpneq_ps(b, v))) != 0) {
      return i;
    }
  }
  return i;
}

// Divides four floats per step, then uses scalar division for the remainder; IEEE division gives
// the same result in either form.
void divide_sse(float* row, std::size_t n, float d) {
  const __m128 v = _mm_set1_ps(d);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(row + i, _mm_div_ps(_mm_loadu_ps(row + i), v));
  for (; i < n; ++i) row[i] = row[i] / d;
}

// --- AVX2 ----------------------------------------------------------------------------------------

__attribute__((target("avx2"))) std::size_t above_avx2(const float* row, std::size_t i, std::size_t n, float x) {
  const __m256 v = _mm256_set1_ps(x);
  // Checks two blocks per iteration. On a hit it returns the earlier block that has one, so the
  // result matches a one-block scan.
  for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
    const int lo = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(row + i), v, _CMP_GT_OQ));
    const int hi = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(row + i + kLanes), v, _CMP_GT_OQ));
    if ((lo | hi) != 0) return lo != 0 ? i : i + kLanes;
  }
  for (; i + kLanes <= n; i += kLanes) {
    if (_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(row + i), v, _CMP_GT_OQ)) != 0) return i;
  }
  return i;
}

__attribute__((target("avx2"))) std::size_t at_least_fill_avx2(float* row, std::size_t i, std::size_t n, float x,
                                                               float fill) {
  const __m256 v = _mm256_set1_ps(x);
  const __m256 f = _mm256_set1_ps(fill);
  for (; i + kLanes <= n; i += kLanes) {
    if (_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(row + i), v, _CMP_GE_OQ)) != 0) return i;
    _mm256_storeu_ps(row + i, f);
  }
  return i;
}

__attribute__((target("avx2"))) std::size_t ordered_other_avx2(const float* row, std::size_t i, std::size_t n,
                                                               float x) {
  const __m256 v = _mm256_set1_ps(x);
  for (; i + kLanes <= n; i += kLanes) {
    // Not-equal-ordered: neither NaN nor x.
    if (_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(row + i), v, _CMP_NEQ_OQ)) != 0) return i;
  }
  return i;
}

__attribute__((target("avx2"))) void divide_avx2(float* row, std::size_t n, float d) {
  const __m256 v = _mm256_set1_ps(d);
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) _mm256_storeu_ps(row + i, _mm256_div_ps(_mm256_loadu_ps(row + i), v));
  for (; i < n; ++i) row[i] = row[i] / d;
}

}  // namespace

// Baseline forces the SSE2 forms; Best returns to AVX2 where the processor has it.
void select_kernels(KernelSet set) { baseline_only.store(set == KernelSet::Baseline, std::memory_order_relaxed); }

std::size_t next_block_above(const float* row, std::size_t from, std::size_t n, float x) {
  return has_avx2() ? above_avx2(row, from, n, x) : above_sse(row, from, n, x);
}

std::size_t next_block_at_least_filling(float* row, std::size_t from, std::size_t n, float x, float fill) {
  return has_avx2() ? at_least_fill_avx2(row, from, n, x, fill) : at_least_fill_sse(row, from, n, x, fill);
}

std::size_t next_block_ordered_other_than(const float* row, std::size_t from, std::size_t n, float x) {
  return has_avx2() ? ordered_other_avx2(row, from, n, x) : ordered_other_sse(row, from, n, x);
}

void divide_all(float* row, std::size_t n, float d) {
  if (has_avx2()) {
    divide_avx2(row, n, d);
  } else {
    divide_sse(row, n, d);
  }
}

}  // namespace vantro::engine::decode::blocks
