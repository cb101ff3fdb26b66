// The error of the image path: one complete message, with the lower failure as its cause.
#pragma once
#include <optional>
#include <string>

namespace vantro::preprocess {

struct PreprocessError {
  enum class Kind { Invalid, OutOfMemory };
  Kind kind = Kind::Invalid;
  std::string message;
  std::optional<std::string> cause;  // the lower failure's text (image library, reservation)

  static PreprocessError invalid(std::string message, std::optional<std::string> cause = std::nullopt) {
    return {Kind::Invalid, std::move(message), std::move(cause)};
  }
  static PreprocessError out_of_memory(std::string message) {
    return {Kind::OutOfMemory, std::move(message), std::string("out of memory")};
  }
  const std::string& display() const { return message; }
  friend bool operator==(const PreprocessError&, const PreprocessError&) = default;
};

}  // namespace vantro::preprocess
