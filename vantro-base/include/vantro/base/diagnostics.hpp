// Process-wide structured diagnostics: events with a level, a target module path, a message and
// named fields. Events are discarded unless a subscriber is installed.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantro::diag {

enum class Level { Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

struct Field {
  std::string name;
  std::string value;
};

struct Event {
  Level level;
  std::string target;   // module path, e.g. "vantro_engine::pipeline::workflow"
  std::string message;
  std::vector<Field> fields;

  // Value of the first field called `name`, or nullptr.
  const std::string* field(std::string_view name) const;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual bool enabled(Level level, std::string_view target) const {
    (void)level;
    (void)target;
    return true;
  }
  virtual void on_event(const Event& event) = 0;
};

// Installs `subscriber` for the whole process (nullptr removes it); returns the previous one.
std::shared_ptr<Subscriber> set_subscriber(std::shared_ptr<Subscriber> subscriber);

// True when an installed subscriber wants events of this level and target; lets callers skip
// building fields nobody will see.
bool enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  emit(Level::Error, target, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  emit(Level::Warn, target, message, std::move(fields));
}
inline void info(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  emit(Level::Info, target, message, std::move(fields));
}
inline void debug(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  emit(Level::Debug, target, message, std::move(fields));
}
inline void trace(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  emit(Level::Trace, target, message, std::move(fields));
}

// Records every event; for tests that check required diagnostics.
class CapturingSubscriber final : public Subscriber {
 public:
  void on_event(const Event& event) override;
  std::vector<Event> events() const;
  // Events whose message contains `needle` (and, if given, whose level matches).
  std::vector<Event> matching(std::string_view needle) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Installs a subscriber for the lifetime of the guard and restores the previous one after.
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(std::shared_ptr<Subscriber> subscriber);
  ~ScopedSubscriber();
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

 private:
  std::shared_ptr<Subscriber> previous_;
};

}  // namespace vantro::diag
