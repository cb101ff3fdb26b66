// The benchmarks' shared harness: a best-of-N timer, the ratio to a baseline measured in the same
// run, and one output line per result:
//
//   bench=<program> case=<what> value=<v> unit=<u> [baseline=<name> baseline_value=<v> ratio=<r>] [<key>=<v>...]
//
// `ratio` is value / baseline_value (both in `unit`): for times above 1 means slower than the
// baseline, for rates above 1 means faster. Names and case texts hold no spaces. bench_harness.py
// writes and reads the same lines.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantro::bench {

using Clock = std::chrono::steady_clock;

// CPU time of the calling thread, in microseconds.
inline double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds taken by the fastest of `repeats` calls of `body`.
template <class Body>
double best_seconds(int repeats, Body&& body) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    body();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

// Seconds per call of `body`, from the fastest of `repeats` runs of `iterations` calls each.
template <class Body>
double best_seconds_per_iteration(int repeats, long iterations, Body&& body) {
  return best_seconds(repeats, [&] {
           for (long i = 0; i < iterations; ++i) body();
         }) /
         static_cast<double>(iterations);
}

// Median of `values`: the middle one, or the mean of the middle two.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  if (values.size() % 2 == 1) return *mid;
  return (*mid + *std::max_element(values.begin(), mid)) / 2;
}

// Keeps a computed value from being optimised away.
template <class T>
void keep(const T& value) {
  asm volatile("" : : "g"(&value) : "memory");
}

// One result line.
class Report {
 public:
  Report(std::string bench, std::string case_name, double value, std::string unit);

  // The baseline measured in the same run, in the same unit.
  Report& baseline(std::string name, double value);
  // A further figure shown after the ratio.
  Report& field(std::string key, double value);
  Report& field(std::string key, std::string value);

  std::string line() const;
  // Writes the line to standard output.
  void print() const;

 private:
  std::string bench_;
  std::string case_;
  double value_;
  std::string unit_;
  std::optional<std::pair<std::string, double>> baseline_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace vantro::bench
