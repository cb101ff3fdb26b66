/*
 * Builds the text of runtime errors and identifies threads for thread-affinity reports. OrtError
 * is made through per-kind factories that set its kind and a message, plus a numeric code for
 * runtime and IO errors. display gives the user-facing text and debug a quoted form tagged with
 * the kind. current_thread_identity gives each thread a name and a small sequential number the
 * first time it asks, and ThreadAffinityError uses such identities to name the owner, the offender
 * and the creating thread.
 */
#include "vantro/ort/error.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "vantro/base/display.hpp"

namespace vantro::ort {
namespace {

// Starts at 1 and is only incremented, so identity numbers are unique within the process and
// follow the order in which threads first ask for theirs.
std::atomic<std::uint64_t> g_next_thread_id{1};

// Only the first line is returned; a missing file or an empty read gives nullopt.
std::optional<std::string> read_comm(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// The thread's name: "main" for the process's first thread; otherwise the name it was given,
// where a name merely inherited from the main thread counts as no name.
std::optional<std::string> thread_name() {
  // On Linux the main thread's thread id equals the process id, which is how the first thread is
  // told apart here.
  const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
  const auto pid = ::getpid();
  if (tid == pid) return std::string("main");
  char buffer[64] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0 || buffer[0] == '\0') return std::nullopt;
  std::string name(buffer);
  // The comm file under the process id's task entry holds the main thread's current name, read
  // fresh on each call.
  if (auto process = read_comm(fmt::format("/proc/self/task/{}/comm", pid)); process && *process == name) {
    return std::nullopt;
  }
  return name;
}

}  // namespace

std::string ThreadIdentity::display() const {
  const auto id_text = display::debug_id("ThreadId", id);
  if (name) return fmt::format("'{}' ({})", *name, id_text);
  return fmt::format("<unnamed> ({})", id_text);
}

const ThreadIdentity& current_thread_identity() {
  // Built on each thread's first call and kept for the thread's life, so a later rename is not
  // reflected, and the number is not an OS thread id.
  thread_local const ThreadIdentity identity{thread_name(), g_next_thread_id.fetch_add(1)};
  return identity;
}

std::string ThreadAffinityError::display() const {
  return fmt::format(
      "{} is in use by thread {} and cannot be used by thread {} at the same time (operation `{}`; the resource was "
      "created on thread {}). ORT io bindings, session-derived allocators, and the values bound to them are not "
      "thread-safe, so one thread must own the resource for a whole run. Fix: give each worker thread its own "
      "session-derived resources, or serialize the workers so only one is inside this resource at a time.",
      resource, owner.display(), offender.display(), operation, created_on.display());
}

// Sets only kind and message; code_ and the other fields keep their default values.
OrtError OrtError::with_text(Kind kind, std::string text) {
  OrtError e;
  e.kind_ = kind;
  e.message_ = std::move(text);
  return e;
}

OrtError OrtError::runtime(std::int32_t code, std::string message) {
  auto e = with_text(Kind::Runtime, std::move(message));
  e.code_ = code;
  return e;
}
OrtError OrtError::null_pointer() { return OrtError{}; }
OrtError OrtError::api_unavailable(std::string function) { return with_text(Kind::ApiUnavailable, std::move(function)); }
OrtError OrtError::runtime_library(std::string text) { return with_text(Kind::RuntimeLibrary, std::move(text)); }
OrtError OrtError::api_version_mismatch(std::string text) {
  return with_text(Kind::ApiVersionMismatch, std::move(text));
}
OrtError OrtError::invalid_argument(std::string text) { return with_text(Kind::InvalidArgument, std::move(text)); }
OrtError OrtError::session_creation(std::string text) { return with_text(Kind::SessionCreation, std::move(text)); }
OrtError OrtError::tokenizer(std::string text) { return with_text(Kind::Tokenizer, std::move(text)); }
// The error_code is kept whole and its numeric value is also stored in code_.
OrtError OrtError::io(std::error_code code, std::string description) {
  auto e = with_text(Kind::Io, std::move(description));
  e.io_code_ = code;
  e.code_ = code.value();
  return e;
}
// The only factory that sets affinity_; message_ stays empty, and display takes the text from the
// affinity error.
OrtError OrtError::thread_affinity(ThreadAffinityError error) {
  OrtError e;
  e.kind_ = Kind::ThreadAffinity;
  e.affinity_ = std::move(error);
  return e;
}

// The empty text is never shown: display and debug print fixed words for this kind.
OrtError OrtError::out_of_memory() { return with_text(Kind::OutOfMemory, {}); }

const char* OrtError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::Runtime: return "Runtime";
    case Kind::NullPointer: return "NullPointer";
    case Kind::ApiUnavailable: return "ApiUnavailable";
    case Kind::RuntimeLibrary: return "RuntimeLibrary";
    case Kind::ApiVersionMismatch: return "ApiVersionMismatch";
    case Kind::InvalidArgument: return "InvalidArgument";
    case Kind::SessionCreation: return "SessionCreation";
    case Kind::Tokenizer: return "Tokenizer";
    case Kind::Io: return "Io";
    case Kind::ThreadAffinity: return "ThreadAffinity";
    case Kind::OutOfMemory: return "OutOfMemory";
  }
  // Reached only for a value outside the listed enumerators.
  return "Unknown";
}

std::string OrtError::display() const {
  switch (kind_) {
    case Kind::Runtime: return fmt::format("ORT error: {} (code: {})", message_, code_);
    case Kind::NullPointer: return "Null pointer returned from ORT API";
    case Kind::ApiUnavailable: return fmt::format("ORT API function unavailable: {}", message_);
    case Kind::RuntimeLibrary:
    // These two kinds get no prefix; the stored message is the whole text.
    case Kind::ApiVersionMismatch: return message_;
    case Kind::InvalidArgument: return fmt::format("Invalid argument: {}", message_);
    case Kind::SessionCreation: return fmt::format("Session creation failed: {}", message_);
    case Kind::Tokenizer: return fmt::format("Tokenizer error: {}", message_);
    case Kind::Io: return fmt::format("IO error: {}", message_);
    // Empty only if affinity_ was never set, and the thread_affinity factory always sets it.
    case Kind::ThreadAffinity: return affinity_ ? affinity_->display() : std::string();
    case Kind::OutOfMemory: return "out of memory";
  }
  return {};
}

std::string OrtError::debug() const {
  switch (kind_) {
    case Kind::Runtime:
      return fmt::format("Runtime {{ code: {}, message: {} }}", code_, display::quoted(message_));
    case Kind::NullPointer: return "NullPointer";
    case Kind::OutOfMemory: return "OutOfMemory";
    case Kind::Io: return fmt::format("Io({})", display::quoted(message_));
    // The text comes from display, because message_ is empty for this kind.
    case Kind::ThreadAffinity: return fmt::format("ThreadAffinity({})", display::quoted(display()));
    // Every other kind, tokenizer and invalid argument among them, prints its kind name and then
    // the quoted message.
    default: return fmt::format("{}({})", kind_name(kind_), display::quoted(message_));
  }
}

}  // namespace vantro::ort
