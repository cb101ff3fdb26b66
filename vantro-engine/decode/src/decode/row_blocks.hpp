// Whole-row kernels over blocks of eight floats. They use the same IEEE comparisons and divisions
// as the scalar code, so results are bit-identical; they let a pass skip blocks in which nothing
// happens. Each kernel takes the AVX2 form when the processor has it.
#pragma once

#include <cstddef>

namespace vantro::engine::decode::blocks {

constexpr std::size_t kLanes = 8;

// Each scan starts at `from` and steps by whole blocks. It returns the start of the first block
// that holds a lane of interest, or the first position from which fewer than kLanes floats remain.

// A lane greater than x (NaN never is).
std::size_t next_block_above(const float* row, std::size_t from, std::size_t n, float x);
// A lane at least x (NaN never is); every block passed over is filled with `fill`.
std::size_t next_block_at_least_filling(float* row, std::size_t from, std::size_t n, float x, float fill);
// A lane that is neither NaN nor x.
std::size_t next_block_ordered_other_than(const float* row, std::size_t from, std::size_t n, float x);

// row[i] = row[i] / d for every i.
void divide_all(float* row, std::size_t n, float d);

// Which kernel forms run: the AVX2 ones when the processor has AVX2 (the default), or the SSE2
// ones. Lets tests cover both forms on one machine.
enum class KernelSet { Best, Baseline };
void select_kernels(KernelSet set);

}  // namespace vantro::engine::decode::blocks
