// The engine's generic error: what every public engine operation returns on failure.
#pragma once

#include <string>
#include <utility>

namespace vantro::engine {

class EngineError {
 public:
  // An error carrying its own message.
  static EngineError message(std::string text) { return EngineError(std::move(text)); }

  EngineError(EngineError&&) noexcept = default;
  EngineError& operator=(EngineError&&) noexcept = default;
  EngineError(const EngineError&) = delete;
  EngineError& operator=(const EngineError&) = delete;

  // The plain rendering: the outermost message.
  const std::string& to_string() const { return text_; }

 private:
  explicit EngineError(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace vantro::engine
