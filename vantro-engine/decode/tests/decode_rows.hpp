// Values and comparisons shared by the sampling tests.
#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vantro::engine::decode::testing_rows {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Rows compared element by element, NaN equal to NaN.
inline bool same_row(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) ? !std::isnan(b[i]) : a[i] != b[i]) return false;
  }
  return true;
}

inline std::string show(const std::vector<float>& row) {
  std::string s = "[";
  for (float x : row) s += std::to_string(x) + " ";
  return s + "]";
}

}  // namespace vantro::engine::decode::testing_rows
