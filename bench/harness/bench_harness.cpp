/*
 * Implements the result line declared in the header. The constructor, baseline and field pass
 * every name through word, which turns spaces into dashes so each part stays a single key=value
 * token. Numeric fields are formatted to six significant digits. line joins the parts in a fixed
 * order: bench, case, value and unit, then the baseline with its ratio when one is set, then the
 * fields in the order they were added.
 */
#include "bench_harness.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace vantro::bench {
namespace {

std::string number(double value) { return fmt::format("{:.6g}", value); }

// Spaces would split a key=value pair.
std::string word(std::string text) {
  // Only plain spaces are replaced; tabs and line breaks pass through unchanged.
  for (char& c : text)
    if (c == ' ') c = '-';
  return text;
}

}  // namespace

Report::Report(std::string bench, std::string case_name, double value, std::string unit)
    : bench_(word(std::move(bench))), case_(word(std::move(case_name))), value_(value), unit_(word(std::move(unit))) {}

Report& Report::baseline(std::string name, double value) {
  // emplace on an optional replaces any baseline set earlier, so only the last call is reported.
  baseline_.emplace(word(std::move(name)), value);
  return *this;
}

Report& Report::field(std::string key, double value) { return field(std::move(key), number(value)); }

Report& Report::field(std::string key, std::string value) {
  fields_.emplace_back(word(std::move(key)), word(std::move(value)));
  return *this;
}

std::string Report::line() const {
  std::string out = fmt::format("bench={} case={} value={} unit={}", bench_, case_, number(value_), unit_);
  if (baseline_) {
    out += fmt::format(" baseline={} baseline_value={} ratio={}", baseline_->first, number(baseline_->second),
                       fmt::format("{:.3f}", value_ / baseline_->second));
  }
  for (const auto& [key, value] : fields_) out += fmt::format(" {}={}", key, value);
  return out;
}

void Report::print() const {
  std::fputs(line().c_str(), stdout);
  std::fputc('\n', stdout);
  // Flushing after each line makes each result appear as soon as it is printed, even when standard
  // output is a pipe.
  std::fflush(stdout);
}

}  // namespace vantro::bench
