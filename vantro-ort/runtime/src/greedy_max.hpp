// First index of the largest float in a row, in forms for each vector width the host may have.
#pragma once

#include <cstddef>

namespace vantro::ort::greedy {

enum class Isa { Baseline, Avx2, Avx512 };

// Whether this host runs `isa`'s form (Baseline always).
bool isa_available(Isa isa);

// The widest form this host runs, chosen once.
Isa best_isa();

// First index of the NaN-ignoring maximum of `values` (+0.0 and -0.0 compare equal; when the
// maximum is negative infinity the first value that is not NaN is taken), or n when every value is
// NaN. Every form gives the same index; `isa` must be available.
std::size_t first_max(const float* values, std::size_t n, Isa isa);

inline std::size_t first_max(const float* values, std::size_t n) { return first_max(values, n, best_isa()); }

}  // namespace vantro::ort::greedy
