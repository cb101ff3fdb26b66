// The in-house tracer: timed spans with insertion-ordered JSON attributes, handed to a
// process-wide trace sink when they finish. With the sink slot empty (the default) no span is
// opened and tracing costs one check of the slot.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantro/document/value.hpp"

namespace orvik::tracer {

using vantro::document::JsonValue;

// Insertion-ordered attributes; setting a key again replaces its value and keeps its position.
class SpanAttributes {
 public:
  void set(std::string key, JsonValue value);
  const JsonValue* find(std::string_view key) const;
  bool empty() const { return entries_.empty(); }
  const std::vector<std::pair<std::string, JsonValue>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, JsonValue>> entries_;
};

struct FinishedSpan {
  std::optional<std::uint64_t> duration;  // microseconds
  std::string name;
  std::string category;
  std::optional<SpanAttributes> attributes;  // absent when empty
  std::uint64_t start = 0;                   // microseconds on the monotonic clock
  std::uint64_t trace_id = 0;
  std::uint64_t thread_id = 0;
  std::uint32_t reserved = 0xFFFFFFFFu;
  std::uint8_t flags = 0;
};

class SpanConsumer {
 public:
  virtual ~SpanConsumer() = default;
  // Runs on the thread that finishes the span; may be called concurrently.
  virtual void record(FinishedSpan span) = 0;
};

struct TraceSink {
  std::shared_ptr<SpanConsumer> consumer;
  std::uint64_t trace_id = 0;
  bool enabled = true;
};

// Installs (or, with null, clears) the process-wide sink; returns the previous one.
std::shared_ptr<const TraceSink> install_trace_sink(std::shared_ptr<const TraceSink> sink);

struct SpanContext {
  std::mutex mutex;
  SpanAttributes attributes;
};

struct SourceLocation {
  std::string file;
  std::uint32_t line = 0;
};

// An open span; finishing it (or releasing the handle) records it once.
class TraceSpan {
 public:
  TraceSpan(const TraceSpan&) = delete;
  TraceSpan& operator=(const TraceSpan&) = delete;
  TraceSpan(TraceSpan&& other) noexcept;
  TraceSpan& operator=(TraceSpan&& other) noexcept;
  ~TraceSpan();

  bool is_open() const { return context_ != nullptr; }
  const std::string& name() const { return name_; }

 private:
  friend std::optional<TraceSpan> open_span(std::string_view, std::string_view, std::optional<SourceLocation>);
  friend void end_span_with_attributes(std::optional<TraceSpan>&, SpanAttributes);
  friend void finish_trace_span(std::optional<TraceSpan>&);
  TraceSpan() = default;
  void finish();

  std::string name_;
  std::string category_;
  std::chrono::steady_clock::time_point start_;
  std::shared_ptr<const TraceSink> sink_;
  std::shared_ptr<SpanContext> context_;
  std::optional<SourceLocation> source_;
};

// Opens a span when an enabled sink is installed; it becomes the thread's current span.
std::optional<TraceSpan> open_span(std::string_view name, std::string_view category,
                                   std::optional<SourceLocation> source = std::nullopt);
// The loader's stage spans (one fixed source location for all of them).
std::optional<TraceSpan> load_span(std::string_view name, std::string_view category);

SpanAttributes new_span_attributes();
SpanAttributes& set_span_attribute(SpanAttributes& attributes, std::string key, std::uint64_t value);
SpanAttributes& set_span_text_attribute(SpanAttributes& attributes, std::string key, std::string value);
// Replaces an open span's attributes; without a span the attributes are dropped.
void end_span_with_attributes(std::optional<TraceSpan>& span, SpanAttributes attributes);
// Records and closes the span; a finished or absent span is left alone.
void finish_trace_span(std::optional<TraceSpan>& span);

// Per-thread id from a process-wide counter starting at 0.
std::uint64_t trace_thread_id();
// Microseconds on the monotonic clock (0 when the clock cannot be read).
std::uint64_t monotonic_micros();
// Entries on the calling thread's open-span stack that still refer to a live span.
std::size_t open_span_depth();

}  // namespace orvik::tracer
