/*
 * Runs a model engine on one dedicated owner thread, and turns Python-facing arguments into engine
 * requests and typed errors. EngineOwner::start moves the factory, directory and config into that
 * thread. The thread loads the engine, reports success or the error text over a start-up channel,
 * then serves commands from a second channel until it gets a stop message or the channel ends.
 * Process-wide counters of forks and live owner threads let shutdown tell an inherited owner from
 * its own. They also let the guard_process_exit handler end the process at once while an owner
 * thread may still run.
 */
#include "vantro/python/owner.hpp"

#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "vantro/base/diagnostics.hpp"
#include "vantro/base/display.hpp"
#include "vantro/base/thread.hpp"
#include "vantro/base/try.hpp"
#include "vantro/python/utf8_stream.hpp"

namespace vantro::python {
namespace {

constexpr std::string_view kTarget = "vantro_python::engine";

// Start-up report: empty on success, else the failure's text.
using StartupReport = std::optional<std::string>;

// Everything the owner thread needs is moved into it as one value. The shared fatal flag lets
// start read, after joining, whether the thread was ended by an exception.
struct OwnerThreadArgs {
  EngineFactory factory;
  std::string model_dir;
  engine::EngineConfig config;
  base::Sender<StartupReport> startup;
  base::Receiver<std::optional<EngineCommand>> commands;
  std::shared_ptr<std::atomic<bool>> ended_by_fatal_error;
};

// Each received item is an optional command, and the empty one is the stop message that shutdown
// sends. A falsy recv result also ends the loop. The engine is destroyed when serve returns, so it
// is released on the owner thread itself.
void serve(std::unique_ptr<EngineBackend> engine, base::Receiver<std::optional<EngineCommand>>& commands) {
  while (auto message = commands.recv()) {
    if (!*message) break;
    (**message)(*engine);
  }
}

// Raised in every child process a fork() creates, so an owner can tell that it was inherited.
std::atomic<std::uint64_t> fork_generation{0};

// Owner threads started and not yet ended (in a forked child: those of the parent at the fork).
std::atomic<std::uint64_t> live_owner_threads{0};

// Installed by on_exit, so it receives exit's status. If no fork has been counted and no owner
// thread is alive, it returns and exit continues as usual. Otherwise it flushes the C++ and C
// streams and calls _exit, which skips every exit handler and static destructor still waiting to
// run.
void end_exit_early(int status, void*) {
  if (fork_generation.load(std::memory_order_relaxed) == 0 &&
      live_owner_threads.load(std::memory_order_acquire) == 0) {
    return;
  }
  std::cout.flush();
  std::clog.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

// This is a pthread_atfork child handler, so it runs in each child right after fork. Every owner
// inherited by that child then sees a generation different from the one it stored.
void count_fork_in_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t current_fork_generation() {
  // The static's initializer registers the child handler once, on the first call. Forks made
  // before that first call are not counted.
  [[maybe_unused]] static const int registered = ::pthread_atfork(nullptr, nullptr, count_fork_in_child);
  return fork_generation.load(std::memory_order_relaxed);
}

// Keeps `value` as it is for the rest of the process: neither destroyed nor touched again.
template <typename T>
void abandon(T& value) {
  // The heap copy is never deleted, so its destructor never runs. For a joinable std::thread,
  // running the destructor would call std::terminate.
  static_cast<void>(new T(std::move(value)));
}

// Sends at most one start-up report. If an exception ends the thread before that, args and its
// start-up sender are destroyed when this function returns, and start sees the thread end without
// a report.
void owner_thread_main(OwnerThreadArgs args) {
  base::name_this_thread(EngineOwner::kThreadName);
  // No exception leaves this thread: a fatal error ends it, which releases the engine and closes
  // the command channel, so waiting and later callers see the owner gone.
  const auto fatal = [&](const base::Failure& failure) {
    args.ended_by_fatal_error->store(true);
    // Failures of kind Unknown set the flag but are not logged. The logging runs inside its own
    // guard whose handler ignores failures, so a failure while logging cannot escape this lambda.
    if (failure.kind == base::Failure::Kind::Unknown) return;
    base::guard([](const base::Failure&) {}, [&] {
      diag::error(kTarget, "engine owner thread ended by a fatal error",
                  {{"thread", std::string(EngineOwner::kThreadName)}, {"error", std::string(failure.what)}});
    });
  };
  base::guard(fatal, [&] {
    auto loaded = args.factory(std::filesystem::path(args.model_dir), std::move(args.config));
    if (!loaded) {
      args.startup.send(StartupReport(loaded.error().to_string()));
      return;
    }
    std::unique_ptr<EngineBackend> engine = std::move(*loaded);
    // A false result from send ends the thread without serving, and the engine is destroyed on
    // return.
    if (!args.startup.send(StartupReport())) return;
    // Drops this side of the start-up channel, which has no further use once success is reported.
    args.startup.reset();
    serve(std::move(engine), args.commands);
  });
  // Reached on every path out of guard, including a fatal error. The release store pairs with the
  // acquire load in end_exit_early.
  live_owner_threads.fetch_sub(1, std::memory_order_release);
}

}  // namespace

// Returns only after the owner thread has reported. On success the owner holds the thread and the
// command sender. On a load error, a spawn failure or an exception during loading, it returns the
// error text and no owner thread remains.
std::expected<std::unique_ptr<EngineOwner>, std::string> EngineOwner::start(EngineFactory factory,
                                                                            std::string model_dir,
                                                                            engine::EngineConfig config) {
  // Read before the thread exists: a child forked from here on has no owner thread.
  const std::uint64_t generation = current_fork_generation();
  auto [command_sender, command_receiver] = base::make_channel<std::optional<EngineCommand>>();
  auto [startup_sender, startup_receiver] = base::make_channel<StartupReport>();
  auto fatal = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  // Counted before the thread can run, so the thread's own decrement can never come first and wrap
  // the unsigned counter below zero. A spawn failure undoes the count.
  live_owner_threads.fetch_add(1, std::memory_order_relaxed);
  try {
    thread = std::thread(owner_thread_main,
                         OwnerThreadArgs{std::move(factory), std::move(model_dir), std::move(config),
                                         std::move(startup_sender), std::move(command_receiver), fatal});
  } catch (const std::system_error& e) {
    live_owner_threads.fetch_sub(1, std::memory_order_relaxed);
    return std::unexpected(fmt::format("failed to spawn Python engine owner: {}", e.what()));
  }
  // Blocks until the thread sends its report or ends without one. An empty outer optional means
  // the thread ended without reporting. An inner optional that holds text is a load error, and an
  // empty inner one is success.
  std::optional<StartupReport> report = startup_receiver.recv();
  if (!report || *report) {
    // In both failure cases the thread is already ending, so join waits only briefly. Reading
    // fatal after join makes the thread's store visible.
    thread.join();
    if (report) return std::unexpected(std::move(**report));
    return std::unexpected(std::string(fatal->load() ? "Python engine owner panicked during initialization"
                                                     : "Python engine owner exited before reporting initialization"));
  }
  std::unique_ptr<EngineOwner> owner(new EngineOwner());
  owner->fork_generation_ = generation;
  owner->command_sender_ = std::move(command_sender);
  owner->thread_id_ = thread.get_id();
  owner->owner_thread_.emplace(std::move(thread));
  return owner;
}

EngineOwner::~EngineOwner() { shutdown(); }

// True only in a child forked after start. The child handler raised fork_generation there, and
// start stored the value read before the thread existed.
bool EngineOwner::forked_away() const { return fork_generation_ != current_fork_generation(); }

void EngineOwner::shutdown() {
  // The owner thread does not exist in a forked child, so the thread and sender are leaked
  // unchanged rather than destroyed. A second call finds owner_thread_ empty and returns.
  if (forked_away()) {
    // Nothing to stop or join here, and locking the channel could wait forever.
    if (owner_thread_) {
      abandon(command_sender_);
      abandon(*owner_thread_);
      owner_thread_.reset();
    }
    return;
  }
  // The stop message must go out before join, because serve returns only on it or on a closed
  // channel. Without it, join would wait forever.
  command_sender_.send(std::nullopt);  // ignored when the owner thread is already gone
  {
    std::lock_guard lock(owner_mutex_);
    if (owner_thread_) {
      // A command running on the owner thread can destroy the owner. A thread joining itself makes
      // std::thread::join throw, so the thread is detached instead.
      if (owner_thread_->get_id() == std::this_thread::get_id()) {
        owner_thread_->detach();  // released from its own thread: it ends on the stop message
      } else {
        owner_thread_->join();
      }
      // Emptying the optional makes a later shutdown skip the join, which keeps shutdown
      // idempotent.
      owner_thread_.reset();
    }
  }
  command_sender_.reset();
}

bool EngineOwner::send(EngineCommand command) {
  // The command is wrapped in a filled optional so it is never taken for the empty stop message.
  // The result is false once the channel no longer accepts sends.
  return command_sender_.send(std::optional<EngineCommand>(std::move(command)));
}

bool EngineOwner::claim() {
  std::uint8_t idle = 0;
  // Only one caller at a time gets true, because the exchange from 0 to 1 fails while the flag is
  // 1. Each true must be matched by release, or every later claim fails.
  return in_use_.compare_exchange_strong(idle, 1, std::memory_order_seq_cst);
}

void EngineOwner::release() { in_use_.store(0, std::memory_order_release); }

void guard_process_exit() {
  // Exit handlers run last registered first, so this one runs before every handler and static
  // destructor registered until now.
  ::on_exit(end_exit_early, nullptr);
}

// Every failure other than Busy maps to the owner-gone message.
PyErrorValue call_failure_error(CallFailure failure) {
  return {PyErrorValue::Kind::RuntimeError,
          std::string(failure == CallFailure::Busy ? messages::kBusy : messages::kOwnerGone)};
}

std::expected<void, PyErrorValue> check_model_dir(std::string_view path) {
  struct stat info {};
  // A NUL inside the text would make the system inspect a shorter path: such a path cannot be
  // inspected.
  const bool inspected = path.find('\0') == std::string_view::npos &&
                         ::stat(std::string(path).c_str(), &info) == 0;
  // Any stat failure, not only a missing path, is reported as FileNotFoundError. stat follows
  // symbolic links, so a link to a directory passes the directory check.
  if (!inspected) {
    return std::unexpected(PyErrorValue{
        PyErrorValue::Kind::FileNotFoundError,
        fmt::format("genai model directory not found: {}. Pass a directory containing the model ONNX "
                    "graph(s), tokenizer.json, and model metadata/config.",
                    display::quoted(path))});
  }
  if (!S_ISDIR(info.st_mode)) {
    return std::unexpected(PyErrorValue{
        PyErrorValue::Kind::ValueError,
        fmt::format("genai model path is not a directory: {}. Engine.from_dir expects a model "
                    "directory, not an individual .onnx file.",
                    display::quoted(path))});
  }
  return {};
}

PyErrorValue startup_error(std::string_view path, std::string_view inner) {
  // The inner text is placed unchanged: one ending in a period reads "..".
  return {PyErrorValue::Kind::ValueError,
          fmt::format("failed to load genai model from {}: {}. Verify the directory contains compatible "
                      "ONNX graph(s), tokenizer.json, and inference_metadata.yaml or genai_config.json.",
                      display::quoted(path), inner)};
}

std::expected<GenerateCall, PyErrorValue> build_generate_call(GenerateArgs args) {
  auto invalid = [](std::string_view message) {
    return std::unexpected(PyErrorValue{PyErrorValue::Kind::ValueError, std::string(message)});
  };
  // The checks run in a fixed order (prompt, max_tokens, temperature, top_p), and the first one
  // that fails decides the error.
  if (args.prompt.empty())
    return invalid("prompt must not be empty; pass text containing at least one model token");
  if (args.max_tokens == 0)
    return invalid("max_tokens must be greater than zero; choose the maximum number of new tokens");
  // NaN and infinity fail isfinite. -0.0f is not below 0.0f, so it passes.
  if (args.temperature && (!std::isfinite(*args.temperature) || *args.temperature < 0.0f))
    return invalid("temperature must be finite and non-negative; use 0 for greedy decoding");
  if (args.top_p && (!std::isfinite(*args.top_p) || *args.top_p < 0.0f || *args.top_p > 1.0f))
    return invalid("top_p must be finite and between 0 and 1 inclusive");

  GenerateCall call;
  engine::GenerationOverrides& o = call.overrides;
  o.temperature = args.temperature;
  o.top_p = args.top_p;
  o.top_k = args.top_k;
  // A given temperature alone decides: 0 or -0.0 means greedy, and any other value means sampling.
  // Without a temperature, any top_p, any seed or a top_k other than 0 turns greedy off. Otherwise
  // greedy keeps its default, so top_k 0 by itself changes nothing.
  if (args.temperature) {
    o.greedy = *args.temperature == 0.0f;
  } else if (args.top_p || args.seed || (args.top_k && *args.top_k != 0)) {
    o.greedy = false;
  }
  engine::GenerateOptions& options = call.request.options;
  options.max_new_tokens = args.max_tokens;
  options.seed = args.seed;
  for (auto& text : args.stop) options.stop.push_back(engine::decode::StopSequence::text(std::move(text)));
  call.request.prompt = engine::PromptText{std::move(args.prompt)};
  return call;
}

GenerateReply run_generate(EngineBackend& engine, GenerateCall call, const engine::TokenCallback* stream) {
  // The overrides are applied to the options here and also stored on the request.
  engine::apply_generation_overrides(call.request.options, call.overrides);
  // The engine lays the package's generation defaults beneath the same per-call values.
  call.request.overrides = call.overrides;
  // A null stream selects the non-streaming call.
  auto result = stream ? engine.generate_stream(std::move(call.request), *stream)
                       : engine.generate(std::move(call.request));
  if (!result) {
    return std::unexpected(PyErrorValue{
        PyErrorValue::Kind::RuntimeError,
        fmt::format("text generation failed: {}. Verify the prompt fits the model context, generation "
                    "parameters are valid, and the model directory contains matching ONNX graphs, "
                    "metadata/config, and tokenizer files.",
                    result.error().to_string())});
  }
  return ResultRecord{std::move(result->text), std::move(result->token_ids),
                      result->finish_reason.text(), result->prefix_cache_hit_len};
}

TokenizeReply run_tokenize(EngineBackend& engine, std::string_view text) {
  auto ids = engine.tokenize(text);
  if (!ids) {
    return std::unexpected(PyErrorValue{
        PyErrorValue::Kind::ValueError,
        fmt::format("failed to tokenize input text: {}. Verify the model directory contains a valid "
                    "tokenizer.json compatible with the loaded model.",
                    ids.error().to_string())});
  }
  return std::move(*ids);
}

engine::TokenCallback utf8_completing_callback(TextSink sink) {
  // The decoder sits behind a shared_ptr, so every copy of the returned callback shares one
  // held-back tail. An event carrying a finish reason also flushes that tail. For example, "!\xF0"
  // on the final event yields "!" followed by U+FFFD.
  auto decoder = std::make_shared<Utf8StreamDecoder>();
  return [decoder, sink = std::move(sink)](const engine::StreamEvent& event)
             -> std::expected<void, engine::EngineError> {
    std::string text = decoder->feed(event.text);
    if (event.finish_reason) text += decoder->finish();
    return sink(text, event.token_id, event.finish_reason);
  };
}

}  // namespace vantro::python
