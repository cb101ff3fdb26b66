/*
 * Holds the one process-wide diagnostics subscriber and routes events to it. The subscriber lives
 * in a mutex-guarded shared_ptr slot, and an atomic flag records whether one is installed so that
 * enabled and emit can return without locking when nothing listens. Each caller takes its own
 * shared_ptr copy, so a subscriber that is replaced during a call stays alive until that call
 * ends. CapturingSubscriber keeps every event it receives for later inspection, and
 * ScopedSubscriber installs a subscriber for its own lifetime and then puts the previous one back.
 */
#include "vantro/base/diagnostics.hpp"

#include <atomic>

namespace vantro::diag {
namespace {

std::mutex& subscriber_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<Subscriber>& subscriber_slot() {
  static std::shared_ptr<Subscriber> s;
  return s;
}
std::atomic<bool>& installed_flag() {
  static std::atomic<bool> f{false};
  return f;
}

// The acquire load pairs with the release store in set_subscriber; when it reads false, no
// subscriber is installed and the mutex is skipped. Returning a copy keeps the subscriber alive
// even if set_subscriber swaps it out meanwhile.
std::shared_ptr<Subscriber> current() {
  if (!installed_flag().load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(subscriber_mutex());
  return subscriber_slot();
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "UNKNOWN";
}

const std::string* Event::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

std::shared_ptr<Subscriber> set_subscriber(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(subscriber_mutex());
  auto previous = std::move(subscriber_slot());
  subscriber_slot() = std::move(subscriber);
  // The flag is updated under the same lock as the slot, so it tracks whether the slot holds a
  // subscriber; passing null turns the fast path back on.
  installed_flag().store(subscriber_slot() != nullptr, std::memory_order_release);
  return previous;
}

bool enabled(Level level, std::string_view target) {
  auto s = current();
  return s && s->enabled(level, target);
}

// Checks enabled before building the Event, so a disabled level or target costs no string copies.
void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  auto s = current();
  if (!s || !s->enabled(level, target)) return;
  try {
    s->on_event(Event{level, std::string(target), std::string(message), std::move(fields)});
  } catch (...) {
    // A subscriber's failure must not reach the code that reported the event.
  }
}

void CapturingSubscriber::on_event(const Event& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

std::vector<Event> CapturingSubscriber::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Event> CapturingSubscriber::matching(std::string_view needle) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.message.find(needle) != std::string::npos) out.push_back(e);
  return out;
}

void CapturingSubscriber::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

ScopedSubscriber::ScopedSubscriber(std::shared_ptr<Subscriber> subscriber)
    : previous_(set_subscriber(std::move(subscriber))) {}

// Restores whatever was installed before this object's constructor ran, so nested scopes unwind
// correctly only when they are destroyed in reverse order.
ScopedSubscriber::~ScopedSubscriber() { set_subscriber(std::move(previous_)); }

}  // namespace vantro::diag
