// One engine on its own owner thread, reached through a command channel. Nothing here touches
// Python: the binding layer wraps it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vantro/base/channel.hpp"
#include "vantro/engine/config.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/engine/generate.hpp"

namespace vantro::python {

// The engine operations the owner thread runs. The shipped module puts the real engine behind this;
// tests put a scripted one.
class EngineBackend {
 public:
  virtual ~EngineBackend() = default;
  virtual std::expected<engine::GenerateResult, engine::EngineError> generate(
      engine::GenerateRequest request) = 0;
  virtual std::expected<engine::GenerateResult, engine::EngineError> generate_stream(
      engine::GenerateRequest request, const engine::TokenCallback& callback) = 0;
  virtual std::expected<std::vector<engine::TokenId>, engine::EngineError> tokenize(
      std::string_view text) = 0;
};

// Loads an engine; runs on the owner thread.
using EngineFactory = std::function<std::expected<std::unique_ptr<EngineBackend>, engine::EngineError>(
    const std::filesystem::path& model_dir, engine::EngineConfig config)>;

// An error as Python will see it: an exception kind and its message.
struct PyErrorValue {
  enum class Kind { TypeError, FileNotFoundError, ValueError, RuntimeError };
  Kind kind;
  std::string message;
  bool operator==(const PyErrorValue&) const = default;
};

// A one-shot operation run on the owner thread with exclusive access to the engine.
using EngineCommand = std::move_only_function<void(EngineBackend&)>;

enum class CallFailure { Busy, OwnerGone };

class EngineOwner {
 public:
  // The owner thread's full name; the OS is given its first 15 bytes.
  static constexpr std::string_view kThreadName = "vantro-python-engine";

  // Starts the owner thread, which loads the engine with `factory`, and waits for its start-up
  // report. On failure the thread has ended and the result is the inner text of the start-up
  // failure.
  static std::expected<std::unique_ptr<EngineOwner>, std::string> start(EngineFactory factory,
                                                                         std::string model_dir,
                                                                         engine::EngineConfig config);

  EngineOwner(const EngineOwner&) = delete;
  EngineOwner& operator=(const EngineOwner&) = delete;
  // Stops the owner thread and waits for it.
  ~EngineOwner();

  // Runs `op` on the owner thread and waits for its result. Fails at once with Busy when another
  // call is in progress (calls never queue), and with OwnerGone when the owner thread has ended or
  // ends before replying, or when this is a forked child (the owner thread stayed in the parent).
  template <typename R>
  std::expected<R, CallFailure> call(std::move_only_function<R(EngineBackend&)> op);

  // Stops the owner thread after the commands already queued and waits for it to end. Idempotent.
  void shutdown();

  const std::string& thread_name() const { return thread_name_; }
  std::thread::id thread_id() const { return thread_id_; }

  // True in a process forked from the one that started the owner thread: the thread did not
  // follow, and the channel's lock may have been held by it when the process forked.
  bool forked_away() const;

 private:
  EngineOwner() = default;
  bool send(EngineCommand command);
  bool claim();
  void release();

  base::Sender<std::optional<EngineCommand>> command_sender_;
  std::mutex owner_mutex_;
  std::optional<std::thread> owner_thread_;
  std::thread::id thread_id_;
  std::atomic<std::uint8_t> in_use_{0};
  std::string thread_name_{kThreadName};
  std::uint64_t fork_generation_ = 0;
};

template <typename R>
std::expected<R, CallFailure> EngineOwner::call(std::move_only_function<R(EngineBackend&)> op) {
  if (forked_away()) return std::unexpected(CallFailure::OwnerGone);
  if (!claim()) return std::unexpected(CallFailure::Busy);
  struct Release {
    EngineOwner* owner;
    ~Release() { owner->release(); }
  } release_on_exit{this};
  auto [reply_sender, reply_receiver] = base::make_channel<R>();
  const bool sent = send([op = std::move(op), reply = std::move(reply_sender)](EngineBackend& e) mutable {
    reply.send(op(e));
  });
  if (!sent) return std::unexpected(CallFailure::OwnerGone);
  std::optional<R> reply = reply_receiver.recv();
  if (!reply) return std::unexpected(CallFailure::OwnerGone);
  return std::move(*reply);
}

// The messages of the front end.
namespace messages {
inline constexpr std::string_view kBusy =
    "engine is in use by another thread — vantro Engine is not re-entrant; serialize calls or use "
    "one Engine per thread";
inline constexpr std::string_view kOwnerGone =
    "vantro Engine owner thread stopped unexpectedly; create a new Engine instance";
inline constexpr std::string_view kCallbackNotCallable =
    "callback must be callable and accept (text, token_id, finish_reason)";
inline constexpr std::string_view kCallbackRaised = "Python streaming callback raised an exception";
inline constexpr std::string_view kPathNotText =
    "Engine.from_dir(model_dir): expected a filesystem path (str/os.PathLike)";
inline constexpr std::string_view kPageSizeZero = "page_size must be greater than zero when provided";
}  // namespace messages

PyErrorValue call_failure_error(CallFailure failure);

// Makes a later exit() end the process at once, with its status, output buffers flushed, and none
// of the exit handlers and static destructors registered before this call, whenever these could
// meet engine runtime state that they cannot handle: in a process forked after the runtime started
// (its threads stayed in the parent, and its destructors wait for them for ever), or
// while an owner thread is alive (its engine may still compute while they free what it uses).
// Otherwise exit() runs as usual. Call it as late as possible before the process exits: exit
// handlers registered after it run first.
void guard_process_exit();

// Checks that `path` names a directory, following symbolic links.
std::expected<void, PyErrorValue> check_model_dir(std::string_view path);

// The start-up ValueError for `path` with the given inner text.
PyErrorValue startup_error(std::string_view path, std::string_view inner);

// A generation call's Python arguments after conversion.
struct GenerateArgs {
  std::string prompt;
  std::uint64_t max_tokens = 128;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint64_t> top_k;
  std::optional<std::uint64_t> seed;
  std::vector<std::string> stop;
};

struct GenerateCall {
  engine::GenerateRequest request;
  engine::GenerationOverrides overrides;
};

// Checks the arguments in order (prompt, max_tokens, temperature, top_p) and builds the request
// with the front end's option defaults and the derived overrides.
std::expected<GenerateCall, PyErrorValue> build_generate_call(GenerateArgs args);

// What a generation reply carries back to the calling thread.
struct ResultRecord {
  std::string text;
  std::vector<engine::TokenId> token_ids;
  std::string finish_reason;
  std::uint64_t prefix_cache_hit_len = 0;
};

using GenerateReply = std::expected<ResultRecord, PyErrorValue>;
using TokenizeReply = std::expected<std::vector<engine::TokenId>, PyErrorValue>;

// Owner-thread bodies of the generate, generate-stream and tokenize commands. `stream` is the
// engine-level callback, or null for a plain generation.
GenerateReply run_generate(EngineBackend& engine, GenerateCall call, const engine::TokenCallback* stream);
TokenizeReply run_tokenize(EngineBackend& engine, std::string_view text);

// Receives streamed text completed to whole UTF-8 characters.
using TextSink = std::function<std::expected<void, engine::EngineError>(
    std::string_view text, engine::TokenId token_id, const std::optional<engine::FinishReason>& finish)>;

// An engine callback that hands each event's text to `sink` with incomplete characters held back
// until a later event completes them; the last event (the one with a finish reason) flushes them.
engine::TokenCallback utf8_completing_callback(TextSink sink);

}  // namespace vantro::python
