// The house's timing spans (vantro/base/profile.hpp) switched by the runtime configuration:
// VANTRO_PROFILE fills the profile table, a VANTRO_TRACE target enables trace records.
#pragma once

#include "vantro/base/profile.hpp"

namespace vantro::ort {

using base::current_trace_target;
using base::kMaxTraceSpans;
using base::ProfileEntry;
using base::ProfileSpan;
using base::profile_table_snapshot;
using base::record_profile_sample;
using base::trace_clock_us;
using base::trace_span_count;
using base::trace_spans_snapshot;
using base::trace_thread_id;
using base::TraceSpanRecord;

// The switches as the runtime configuration holds them.
base::ProfileSwitches runtime_profile_switches();

// Makes the runtime configuration the spans' switch source; a program that includes this header
// does so before main.
void use_runtime_profile_switches();
namespace detail {
inline const bool runtime_profile_switches_installed = (use_runtime_profile_switches(), true);
}  // namespace detail

}  // namespace vantro::ort
