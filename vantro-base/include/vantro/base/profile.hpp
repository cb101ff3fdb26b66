// Lightweight timing spans: a profile table by span name and a capped list of trace records.
// Two process-wide switches decide what a finished span leaves behind; they come from the source
// installed with `set_profile_switch_source` (none installed: both off).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

namespace vantro::base {

struct ProfileSwitches {
  bool profile = false;              // finished spans add to the profile table
  std::optional<std::string> trace;  // the trace target; present: finished spans are recorded
};
using ProfileSwitchSource = ProfileSwitches (*)();

// Where spans read their switches from, at every start and sample; nullptr turns both off.
void set_profile_switch_source(ProfileSwitchSource source);

class ProfileSpan {
 public:
  static ProfileSpan start(const char* name, std::source_location location = std::source_location::current());
  void add_attribute(std::string key, std::string value) { attributes_.emplace_back(std::move(key), std::move(value)); }
  // Whether the span will be recorded as a trace (its attributes are kept only then).
  bool traced() const { return trace_; }
  // Finishes the span: records its time when profiling or tracing was on at start.
  void finish() &&;

 private:
  ProfileSpan() = default;
  std::vector<std::pair<std::string, std::string>> attributes_;
  std::chrono::steady_clock::time_point start_;
  const char* name_ = "";
  std::source_location location_;
  bool profile_ = false;
  bool trace_ = false;
};

struct ProfileEntry {
  unsigned __int128 total_ns = 0;
  std::uint64_t count = 0;
};

struct TraceSpanRecord {
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string name;
  std::uint64_t thread = 0;
  std::uint64_t start_us = 0;
  std::uint64_t duration_us = 0;
};

inline constexpr std::size_t kMaxTraceSpans = 1'000'000;

std::optional<std::string> current_trace_target();
void record_profile_sample(const char* name, unsigned __int128 elapsed_ns);

// Copies of the collections (for reporting and tests).
std::map<std::string, ProfileEntry> profile_table_snapshot();
std::size_t trace_span_count();
std::vector<TraceSpanRecord> trace_spans_snapshot();

// The tracer clock (CLOCK_MONOTONIC in whole microseconds) and the per-thread sequence number.
std::uint64_t trace_clock_us();
std::uint64_t trace_thread_id();

}  // namespace vantro::base
