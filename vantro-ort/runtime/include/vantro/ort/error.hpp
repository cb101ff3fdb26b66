// The binding's error type with its display texts, and the thread identities it reports.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace vantro::ort {

// One thread as affinity records see it: its name (if any) and a 64-bit id that is never reused.
struct ThreadIdentity {
  std::optional<std::string> name;
  std::uint64_t id = 0;

  // "'name' (ThreadId(N))" or "<unnamed> (ThreadId(N))".
  std::string display() const;
  bool operator==(const ThreadIdentity&) const = default;
};

// The calling thread's identity, made on first use and kept for the thread's lifetime.
const ThreadIdentity& current_thread_identity();

struct ThreadAffinityError {
  std::string resource;
  std::string operation;
  ThreadIdentity owner;
  ThreadIdentity offender;
  ThreadIdentity created_on;

  std::string display() const;
};

class OrtError {
 public:
  enum class Kind : std::uint8_t {
    Runtime,
    NullPointer,
    ApiUnavailable,
    RuntimeLibrary,
    ApiVersionMismatch,
    InvalidArgument,
    SessionCreation,
    Tokenizer,
    Io,
    ThreadAffinity,
    OutOfMemory,
  };

  static OrtError runtime(std::int32_t code, std::string message);
  static OrtError null_pointer();
  static OrtError api_unavailable(std::string function);
  static OrtError runtime_library(std::string text);
  static OrtError api_version_mismatch(std::string text);
  static OrtError invalid_argument(std::string text);
  static OrtError session_creation(std::string text);
  static OrtError tokenizer(std::string text);
  // An I/O failure: its error code and its own description.
  static OrtError io(std::error_code code, std::string description);
  static OrtError thread_affinity(ThreadAffinityError error);
  static OrtError out_of_memory();

  Kind kind() const { return kind_; }
  // Runtime: the status code; Io: the error code's value.
  std::int32_t code() const { return code_; }
  // The payload text (message, function name, description...), without the display prefix.
  const std::string& message() const { return message_; }
  std::error_code io_code() const { return io_code_; }
  const std::optional<ThreadAffinityError>& affinity() const { return affinity_; }

  std::string display() const;
  std::string debug() const;
  static const char* kind_name(Kind kind);

 private:
  static OrtError with_text(Kind kind, std::string text);
  Kind kind_ = Kind::NullPointer;
  std::int32_t code_ = 0;
  std::string message_;
  std::error_code io_code_;
  std::optional<ThreadAffinityError> affinity_;
};

template <typename T>
using Result = std::expected<T, OrtError>;
using Status = std::expected<void, OrtError>;

inline std::unexpected<OrtError> fail(OrtError error) { return std::unexpected(std::move(error)); }
inline std::unexpected<OrtError> invalid(std::string text) {
  return std::unexpected(OrtError::invalid_argument(std::move(text)));
}

}  // namespace vantro::ort
