/*
 * Builds EngineError values around a variant source, records an optional stack trace at
 * construction, and renders the error as text in several forms. `source_text` turns each
 * alternative of the source into its message, and `source_causes` supplies the deeper errors that
 * only NumericRange and ErrorCause have. Contexts are inserted at the front, so the newest one
 * prints first. `to_string`, `causes`, `chained` and `detailed` each combine the contexts, the
 * source, its causes and an optional later failure. Trace capture depends on VANTRO_BACKTRACE,
 * which is read once per process and shared through an atomic.
 */
#include "vantro/engine/error.hpp"

#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "vantro/base/overloaded.hpp"

namespace vantro::engine {
namespace {

using base::Overloaded;

// This fixed text is the next cause under every NumericRange source, whatever that source's own
// text says (see source_causes).
constexpr std::string_view kIntegerConversion = "out of range integral type conversion attempted";

std::string capacity_text(const EngineError::CapacityReservation& c) {
  // The overflow flag wins, so size and alignment are not shown for it; otherwise size 4096 and
  // align 16 give "memory allocation of 4096 bytes (alignment 16) failed".
  if (c.overflow) return "capacity overflow";
  return fmt::format("memory allocation of {} bytes (alignment {}) failed", c.size, c.align);
}

std::string source_text(const EngineError::Source& source) {
  return std::visit(
      Overloaded{
          [](const EngineError::Message& m) { return m.text; },
          [](const EngineError::StaticMessage& m) { return std::string(m.text); },
          [](const EngineError::OutOfMemory&) { return std::string("out of memory"); },
          [](const EngineError::NumericRange& e) { return e.text; },
          [](const ErrorCause& e) { return e.display(); },
          [](const EngineError::CapacityReservation& c) { return capacity_text(c); },
      },
      source);
}

// The underlying errors of the source, outermost first.
std::vector<std::string> source_causes(const EngineError::Source& source) {
  if (std::holds_alternative<EngineError::NumericRange>(source)) return {std::string(kIntegerConversion)};
  // An ErrorCause brings its own chain; messages, out-of-memory and capacity sources have no
  // deeper cause.
  if (const auto* cause = std::get_if<ErrorCause>(&source)) return cause->causes();
  return {};
}

// Decided once per process from VANTRO_BACKTRACE ("1" or "full").
bool backtrace_enabled() {
  // -1 means the variable has not been read yet, 0 means capture is off and 1 means it is on;
  // relaxed ordering is enough because only this single int is published.
  static std::atomic<int> state{-1};
  int s = state.load(std::memory_order_relaxed);
  if (s < 0) {
    const char* v = std::getenv("VANTRO_BACKTRACE");
    // Any other value, including "0", an empty string or an unset variable, turns capture off.
    s = (v && (std::strcmp(v, "1") == 0 || std::strcmp(v, "full") == 0)) ? 1 : 0;
    int expected = -1;
    // If another thread stored its decision first, the failed exchange writes that value into
    // expected and it is adopted, so every caller sees one decision.
    if (!state.compare_exchange_strong(expected, s)) s = expected;
  }
  return s == 1;
}

std::shared_ptr<const std::string> capture_backtrace() {
  if (!backtrace_enabled()) return nullptr;
  void* frames[64];
  // At most 64 frames are recorded; deeper stacks are cut off at the innermost 64.
  const int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string text;
  for (int i = 0; i < n; ++i) {
    // If backtrace_symbols returned null, every frame prints as "?"; the index is right-aligned in
    // width 4, as in "   3: ...".
    text += fmt::format("{:>4}: {}\n", i, symbols ? symbols[i] : "?");
  }
  // backtrace_symbols returns a single malloc'd block, so one free releases every string; free of
  // null does nothing.
  std::free(symbols);
  // The trace is held through a shared pointer to const, so copies of the error share one string
  // instead of duplicating it.
  return std::make_shared<const std::string>(std::move(text));
}

}  // namespace

// The trace is taken here, so it shows where the error was built and each construction pays for a
// stack walk while capture is on.
EngineError::EngineError(Source source) : source_(std::move(source)), backtrace_(capture_backtrace()) {}

EngineError EngineError::from_failure(const base::Failure& failure) {
  switch (failure.kind) {
    case base::Failure::Kind::OutOfMemory: return out_of_memory();
    case base::Failure::Kind::Exception: return message(fmt::format("internal engine error: {}", failure.what));
    // Unknown leaves the switch and reaches the static message below, which also covers any kind
    // value not listed.
    case base::Failure::Kind::Unknown: break;
  }
  return static_message("internal engine error: unknown exception");
}

EngineError::Kind EngineError::kind() const {
  // Owned and static messages both report Kind::Message, and an ErrorCause reports the kind of the
  // error it wraps.
  return std::visit(Overloaded{
                        [](const Message&) { return Kind::Message; },
                        [](const StaticMessage&) { return Kind::Message; },
                        [](const OutOfMemory&) { return Kind::OutOfMemory; },
                        [](const NumericRange&) { return Kind::NumericRange; },
                        [](const ErrorCause& c) { return c.kind(); },
                        [](const CapacityReservation&) { return Kind::CapacityReservation; },
                    },
                    source_);
}

EngineError EngineError::with_context(std::string context) && {
  // Front insertion lists the newest context first: adding "load" and then "start" prints "start:
  // load: <source>".
  contexts_.insert(contexts_.begin(), Context{{}, std::move(context), false});
  return std::move(*this);
}

EngineError EngineError::with_static_context(StaticText context) && {
  // The literal is kept as a view with an empty owned string and the flag set, unlike
  // with_context, which stores an owned string.
  contexts_.insert(contexts_.begin(), Context{context.text, {}, true});
  return std::move(*this);
}

EngineError EngineError::with_later_failure(std::string text) && {
  // A second call replaces the earlier text; only one later failure is kept.
  later_failure_ = std::move(text);
  return std::move(*this);
}

std::string EngineError::context() const {
  std::string out;
  for (const auto& c : contexts_) {
    // The separator goes only between entries, so an error with no contexts yields an empty
    // string.
    if (!out.empty()) out += ": ";
    out += c.text();
  }
  return out;
}

std::string EngineError::to_string() const {
  std::string out = source_text(source_);
  // For example, contexts "start" and "load", source "out of memory" and later failure "cleanup
  // failed" give "start: load: out of memory: cleanup failed".
  if (!contexts_.empty()) out = fmt::format("{}: {}", context(), out);
  if (later_failure_) out = fmt::format("{}: {}", out, *later_failure_);
  return out;
}

std::string EngineError::plain() const {
  // When contexts exist, only the outermost one is returned and the source text is dropped.
  if (!contexts_.empty()) return std::string(contexts_.front().text());
  return source_text(source_);
}

std::vector<std::string> EngineError::causes() const {
  std::vector<std::string> out;
  for (const auto& c : contexts_) out.emplace_back(c.text());
  out.push_back(source_text(source_));
  // The source's underlying causes follow its text, so a NumericRange error ends with its text and
  // then the integer-conversion sentence.
  for (auto& cause : source_causes(source_)) out.push_back(std::move(cause));
  if (later_failure_) out.push_back(*later_failure_);
  return out;
}

std::string EngineError::chained() const {
  std::string out;
  // Unlike to_string, this includes the source's underlying causes between the source text and the
  // later failure.
  for (const auto& element : causes()) {
    if (!out.empty()) out += ": ";
    out += element;
  }
  return out;
}

std::string EngineError::detailed() const {
  std::string out = chained();
  if (backtrace_) {
    out += "\n\nbacktrace:\n";
    out += *backtrace_;
  } else {
    // This wording tells a reader that capture was off, rather than leaving an empty trace.
    out += "\n\nbacktrace: not captured";
  }
  return out;
}

EngineError unavailable_component_input_error(std::string_view component, std::string_view input,
                                              std::string_view value) {
  return EngineError::message(
      fmt::format("workflow component '{}' input '{}' references unavailable value '{}'", component, input, value));
}

EngineError numeric_range_error(EngineError::NumericRange::Overflow overflow, StaticText context) {
  // The static context is copied into an owned string, whereas write_set_reservation_error passes
  // its StaticText on unchanged.
  return EngineError::numeric_range(overflow, std::string(context.text));
}
EngineError numeric_range_error_owned(EngineError::NumericRange::Overflow overflow, std::string context) {
  return EngineError::numeric_range(overflow, std::move(context));
}
EngineError write_set_reservation_error(EngineError::CapacityReservation failure, StaticText context) {
  return EngineError::capacity_reservation(failure, context);
}
// The error is taken by value so that the rvalue-qualified with_context can be called on it.
EngineError add_context(EngineError error, std::string context) { return std::move(error).with_context(std::move(context)); }
EngineError add_static_context(EngineError error, StaticText context) {
  return std::move(error).with_static_context(context);
}

}  // namespace vantro::engine
