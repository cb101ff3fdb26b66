/*
 * Gives Engine an empty state under which no package can be loaded. load always fails with a
 * message that points to offline conversion. generate, generate_stream and tokenize each return a
 * fixed error without reading their arguments.
 */
#include <fmt/format.h>

#include "vantro/base/try.hpp"
#include "vantro/engine/engine.hpp"

namespace vantro::engine {
namespace {

// No exception leaves a public engine operation.
template <class Body>
auto guarded(Body&& body) {
  // Turns a failure caught by base::guard into an unexpected EngineError.
  return base::guard([](const base::Failure& f) { return std::unexpected(EngineError::from_failure(f)); },
                     std::forward<Body>(body));
}

}  // namespace

// Nothing is loaded yet: the engine owns neither a decoder runtime nor a workflow pipeline.
struct Engine::State {};

// The move operations and the destructor are defaulted here, where State is a complete type, as
// unique_ptr's deleter requires.
Engine::Engine(std::unique_ptr<State> state) : state_(std::move(state)) {}
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;
Engine::~Engine() = default;

EngineError missing_workflow_error(const std::filesystem::path& model_dir) {
  const std::string dir = model_dir.string();
  // The directory appears twice: as the prefix of the message and as the argument of the
  // conversion command.
  return EngineError::message(fmt::format(
      "{}: this package declares no pipeline.workflow.\n\n"
      "A single decoder is declared exactly like every other pipeline: a workflow with one ONNX "
      "component whose ports carry roles, a state_service group owning its KV cache, and a "
      "generation loop. Packages carrying the retired `model.io` block are no longer loadable.\n\n"
      "Convert the package once, offline:\n"
      "    migrate_model_io {}\n",
      dir, dir));
}

std::expected<Engine, EngineError> Engine::load(const std::filesystem::path& model_dir,
                                                EngineConfig config) {
  (void)config;
  // The config is ignored. The body runs under guarded, so a failure while building the message
  // also comes back as an EngineError.
  return guarded([&]() -> std::expected<Engine, EngineError> {
    // No generation workflow can be read from any directory yet.
    return std::unexpected(missing_workflow_error(model_dir));
  });
}

std::expected<GenerateResult, EngineError> Engine::generate(GenerateRequest request) {
  (void)request;
  // Same text as the missing-session error in the decoder path of generate.cpp.
  return std::unexpected(EngineError::message("ORT decoder session is unavailable"));
}

std::expected<GenerateResult, EngineError> Engine::generate_stream(GenerateRequest request,
                                                                   const TokenCallback& callback) {
  (void)request;
  (void)callback;
  return std::unexpected(EngineError::message("ORT decoder session is unavailable"));
}

std::expected<std::vector<TokenId>, EngineError> Engine::tokenize(std::string_view text) {
  (void)text;
  // Same text as tokenize's error when the state has no tokenizer.
  return std::unexpected(EngineError::message("no tokenizer available for this workflow package"));
}

}  // namespace vantro::engine
