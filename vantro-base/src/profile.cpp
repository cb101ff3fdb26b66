/*
 * Collects timing data in two process-wide tables: totals per span name for profiling, and a
 * capped list of span records for tracing. A switch source installed with
 * set_profile_switch_source decides, each time it is consulted, whether profiling is on and where
 * traces go; with no source installed, both are off. ProfileSpan::start snapshots those switches
 * along with the start time. finish then records into one or both tables, each under its own
 * mutex, and the snapshot functions copy the tables out.
 */
#include "vantro/base/profile.hpp"

#include <fmt/format.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>

namespace vantro::base {
namespace {

struct Collections {
  std::mutex profile_mutex;
  std::map<std::string, ProfileEntry> profile;
  std::mutex trace_mutex;
  std::vector<TraceSpanRecord> trace;
};

// Allocated once and never deleted, so the tables are still usable after static objects are
// destroyed.
Collections& collections() {
  static auto* c = new Collections();
  return *c;
}

std::atomic<std::uint64_t> g_next_trace_thread{0};
std::atomic<ProfileSwitchSource> g_switch_source{nullptr};

ProfileSwitches switches() {
  const auto source = g_switch_source.load(std::memory_order_acquire);
  return source ? source() : ProfileSwitches{};
}

}  // namespace

void set_profile_switch_source(ProfileSwitchSource source) {
  g_switch_source.store(source, std::memory_order_release);
}

std::uint64_t trace_clock_us() {
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  // Computed in 128 bits and clamped to the uint64 maximum so that a large tv_sec cannot wrap; a
  // failed clock read gives 0.
  const unsigned __int128 us = static_cast<unsigned __int128>(ts.tv_sec) * 1'000'000u +
                               static_cast<unsigned __int128>(ts.tv_nsec) / 1'000u;
  return us > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(us);
}

std::uint64_t trace_thread_id() {
  // Each thread gets the next number on its first call and keeps it afterwards; numbering starts
  // at 0.
  thread_local const std::uint64_t id = g_next_trace_thread.fetch_add(1);
  return id;
}

std::optional<std::string> current_trace_target() { return switches().trace; }

void record_profile_sample(const char* name, unsigned __int128 elapsed_ns) {
  if (!switches().profile) return;
  auto& c = collections();
  // Span names are mostly literals: a per-thread table keyed by the name's address finds the entry
  // without building a string or walking the map. A hit is confirmed against the entry's own key,
  // so a reused address with other text is looked up afresh. Entries are never erased.
  struct Slot {
    const char* name = nullptr;
    const std::string* key = nullptr;
    ProfileEntry* entry = nullptr;
  };
  thread_local std::array<Slot, 64> slots{};
  // The low three bits of the address are shifted out before one of the 64 slots is picked; the
  // table is thread_local, so the slot is read without the lock.
  auto& slot = slots[(reinterpret_cast<std::uintptr_t>(name) >> 3) % slots.size()];
  std::lock_guard lock(c.profile_mutex);
  // A stale slot (another name at the same index, or the same address now holding other text) is
  // replaced by a map lookup, which inserts a zeroed entry the first time a name is seen. std::map
  // nodes never move, so the stored key and entry pointers stay valid.
  if (slot.name != name || !slot.key || std::strcmp(slot.key->c_str(), name) != 0) {
    auto& [key, entry] = *c.profile.try_emplace(name).first;
    slot = Slot{name, &key, &entry};
  }
  slot.entry->total_ns += elapsed_ns;
  slot.entry->count += 1;
}

ProfileSpan ProfileSpan::start(const char* name, std::source_location location) {
  ProfileSpan span;
  span.start_ = std::chrono::steady_clock::now();
  const auto on = switches();
  span.profile_ = on.profile;
  span.trace_ = on.trace.has_value();
  span.name_ = name;
  span.location_ = location;
  return span;
}

// A single elapsed time serves both the profile total and the trace duration. The trace switch was
// read at start, but the trace target is checked again below, so a trace turned off during the
// span drops the record.
void ProfileSpan::finish() && {
  if (!profile_ && !trace_) return;
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  if (profile_) record_profile_sample(name_, static_cast<unsigned __int128>(ns));
  if (!trace_) return;
  attributes_.emplace_back("source", fmt::format("{}:{}", location_.file_name(), location_.line()));
  if (!current_trace_target()) return;
  const auto second = std::chrono::steady_clock::now();
  const auto tracer_now = trace_clock_us();
  const auto since_start_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(second - start_).count());
  TraceSpanRecord record;
  record.attributes = std::move(attributes_);
  record.name = name_;
  record.thread = trace_thread_id();
  // The start is placed on the trace clock's scale by subtracting the span's age from the current
  // trace time. Example: a tracer time of 5000000 µs and a span 300 µs old give a start of
  // 4999700. The result is clamped to 0 if the span is older than the clock.
  record.start_us = tracer_now > since_start_us ? tracer_now - since_start_us : 0;
  record.duration_us = static_cast<std::uint64_t>(ns / 1000);
  auto& c = collections();
  std::lock_guard lock(c.trace_mutex);
  // Once kMaxTraceSpans records are held, further spans are dropped.
  if (c.trace.size() > kMaxTraceSpans - 1) return;
  c.trace.push_back(std::move(record));
}

std::map<std::string, ProfileEntry> profile_table_snapshot() {
  auto& c = collections();
  std::lock_guard lock(c.profile_mutex);
  return c.profile;
}

std::size_t trace_span_count() {
  auto& c = collections();
  std::lock_guard lock(c.trace_mutex);
  return c.trace.size();
}

std::vector<TraceSpanRecord> trace_spans_snapshot() {
  auto& c = collections();
  std::lock_guard lock(c.trace_mutex);
  return c.trace;
}

}  // namespace vantro::base
