/*
 * Keeps one process-wide sink under a mutex and, for each thread, a stack of non-owning references
 * to the contexts of spans opened on that thread. open_span copies the current sink pointer into
 * the span, so a span keeps reporting to the sink it started with even if the slot is swapped
 * meanwhile. Attributes live in a shared, mutex-guarded context, so they can be replaced while the
 * span is open. finish acts only once per span: it drops the context, removes its stack entry,
 * measures the elapsed time and hands the record to the saved consumer on the finishing thread.
 */
#include "orvik/tracer/tracer.hpp"

#include <time.h>

#include <atomic>

#include "vantro/base/saturating.hpp"

namespace orvik::tracer {
namespace {

std::mutex g_sink_mutex;
std::shared_ptr<const TraceSink> g_sink;
// Each thread draws its id from here on its first call to trace_thread_id, so ids follow the order
// in which threads first ask for one.
std::atomic<std::uint64_t> g_next_thread_id{0};

// Per-thread stack of the contexts of spans opened here and not yet finished. The references do
// not own: a span finished on another thread leaves a dead entry here, which is pruned.
thread_local std::vector<std::weak_ptr<SpanContext>> t_open_spans;

// Called before every push and every depth count, so entries left by spans finished on other
// threads do not pile up.
void prune_dead_entries() {
  std::erase_if(t_open_spans, [](const std::weak_ptr<SpanContext>& w) { return w.expired(); });
}

// Returns a copy taken under the lock, so the caller can keep using a sink after another thread
// installs a new one.
std::shared_ptr<const TraceSink> current_sink() {
  std::lock_guard lock(g_sink_mutex);
  return g_sink;
}

}  // namespace

// Linear search, so a repeated key is overwritten where it stands; setting nodes, bytes, nodes
// gives the order [nodes, bytes].
void SpanAttributes::set(std::string key, JsonValue value) {
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

const JsonValue* SpanAttributes::find(std::string_view key) const {
  for (const auto& [k, v] : entries_)
    if (k == key) return &v;
  return nullptr;
}

// The swap gives the old sink back to the caller; spans already open hold their own reference to
// it and still record there.
std::shared_ptr<const TraceSink> install_trace_sink(std::shared_ptr<const TraceSink> sink) {
  std::lock_guard lock(g_sink_mutex);
  std::swap(g_sink, sink);
  return sink;
}

TraceSpan::TraceSpan(TraceSpan&& o) noexcept
    : name_(std::move(o.name_)),
      category_(std::move(o.category_)),
      start_(o.start_),
      sink_(std::move(o.sink_)),
      context_(std::move(o.context_)),
      source_(std::move(o.source_)) {}

// The target's own open span is finished and recorded before it takes over the other's state; the
// moved-from shared_ptrs are null, so the source's later destructor does nothing.
TraceSpan& TraceSpan::operator=(TraceSpan&& o) noexcept {
  if (this != &o) {
    finish();
    name_ = std::move(o.name_);
    category_ = std::move(o.category_);
    start_ = o.start_;
    sink_ = std::move(o.sink_);
    context_ = std::move(o.context_);
    source_ = std::move(o.source_);
  }
  return *this;
}

TraceSpan::~TraceSpan() { finish(); }

// A null context means the span was never opened, was already finished or was moved from; this is
// what makes a second finish record nothing.
void TraceSpan::finish() {
  if (!context_) return;
  std::shared_ptr<SpanContext> context = std::move(context_);
  std::shared_ptr<const TraceSink> sink = std::move(sink_);
  context_.reset();
  // Remove this span's entry from the finishing thread's stack, newest first.
  for (auto it = t_open_spans.rbegin(); it != t_open_spans.rend(); ++it) {
    // Other threads' finished spans leave expired entries, so only a live lock that equals this
    // context is matched.
    auto live = it->lock();
    if (live && live == context) {
      // std::next(it).base() turns the reverse iterator into the forward iterator for the same
      // element, as erase needs.
      t_open_spans.erase(std::next(it).base());
      break;
    }
  }
  prune_dead_entries();
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  // Worked example: 2.5 s elapsed gives secs 2 and nanos 500000000, so duration is 2000000 +
  // 500000 = 2500000 microseconds.
  const std::uint64_t duration = static_cast<std::uint64_t>(secs.count()) * 1'000'000 +
                                 static_cast<std::uint64_t>(nanos.count()) / 1'000;
  SpanAttributes attrs;
  {
    std::lock_guard lock(context->mutex);
    // Copied under the context's lock, because end_span_with_attributes may replace the attributes
    // from another thread at the same time.
    attrs = context->attributes;
  }
  // Added after the user's attributes, so it comes last; if the user already set a "source" key,
  // that entry is overwritten in place.
  if (source_) attrs.set("source", JsonValue::string(source_->file + ":" + std::to_string(source_->line)));
  // With a disabled sink or one without a consumer, the span still closes and leaves the stack,
  // but nothing is recorded.
  if (!sink || !sink->enabled || !sink->consumer) return;
  FinishedSpan out;
  out.duration = duration;
  out.name = std::move(name_);
  out.category = std::move(category_);
  if (!attrs.empty()) out.attributes = std::move(attrs);
  const std::uint64_t now = monotonic_micros();
  // The start is back-dated from the current monotonic time and clamped to 0 when now is smaller
  // than the duration, for example when the clock read failed and gave 0.
  out.start = now >= duration ? now - duration : 0;
  out.trace_id = sink->trace_id;
  // This is the id of the finishing thread, which may differ from the thread that opened the span.
  out.thread_id = trace_thread_id();
  sink->consumer->record(std::move(out));
}

std::optional<TraceSpan> open_span(std::string_view name, std::string_view category,
                                   std::optional<SourceLocation> source) {
  auto sink = current_sink();
  // With no sink or a disabled one, the only work is this locked copy of the slot.
  if (!sink || !sink->enabled) return std::nullopt;
  TraceSpan span;
  span.name_ = std::string(name);
  span.category_ = std::string(category);
  span.sink_ = std::move(sink);
  span.context_ = std::make_shared<SpanContext>();
  span.source_ = std::move(source);
  prune_dead_entries();
  t_open_spans.push_back(span.context_);
  // The clock is read last, so the span's own setup is not counted in its duration.
  span.start_ = std::chrono::steady_clock::now();
  return std::optional<TraceSpan>(std::move(span));
}

std::optional<TraceSpan> load_span(std::string_view name, std::string_view category) {
  // __FILE__ and __LINE__ expand here, so every span made by load_span carries this same file and
  // line.
  return open_span(name, category, SourceLocation{__FILE__, __LINE__});
}

SpanAttributes new_span_attributes() { return {}; }

SpanAttributes& set_span_attribute(SpanAttributes& attributes, std::string key, std::uint64_t value) {
  attributes.set(std::move(key), JsonValue::u64(value));
  return attributes;
}

SpanAttributes& set_span_text_attribute(SpanAttributes& attributes, std::string key, std::string value) {
  attributes.set(std::move(key), JsonValue::string(std::move(value)));
  return attributes;
}

void end_span_with_attributes(std::optional<TraceSpan>& span, SpanAttributes attributes) {
  // An absent or already finished span drops the attributes without error.
  if (!span || !span->context_) return;
  std::lock_guard lock(span->context_->mutex);
  span->context_->attributes = std::move(attributes);
}

void finish_trace_span(std::optional<TraceSpan>& span) {
  if (span) span->finish();
}

std::uint64_t trace_thread_id() {
  // A thread_local initializer runs once per thread, and fetch_add gives each thread a distinct
  // value that stays the same on later calls.
  thread_local const std::uint64_t id = g_next_thread_id.fetch_add(1);
  return id;
}

std::uint64_t monotonic_micros() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  using vantro::base::saturating_add, vantro::base::saturating_mul;
  // Saturating arithmetic clamps an extreme tv_sec at the 64-bit maximum instead of wrapping.
  return saturating_add(saturating_mul(static_cast<std::uint64_t>(ts.tv_sec), 1'000'000u),
                        static_cast<std::uint64_t>(ts.tv_nsec) / 1'000);
}

std::size_t open_span_depth() {
  prune_dead_entries();
  return t_open_spans.size();
}

}  // namespace orvik::tracer
