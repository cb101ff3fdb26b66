// The shipped module's factory: the real engine behind the owner thread.
#include "module_factory.hpp"
#include "vantro/base/try.hpp"
#include "vantro/engine/engine.hpp"

namespace vantro::python {
namespace {

// Adapts engine::Engine to the EngineBackend interface by passing each call straight through; the
// engine is moved in and owned for the adapter's whole lifetime.
class RealEngine final : public EngineBackend {
 public:
  explicit RealEngine(engine::Engine engine) : engine_(std::move(engine)) {}

  std::expected<engine::GenerateResult, engine::EngineError> generate(engine::GenerateRequest request) override {
    return engine_.generate(std::move(request));
  }
  std::expected<engine::GenerateResult, engine::EngineError> generate_stream(
      engine::GenerateRequest request, const engine::TokenCallback& callback) override {
    return engine_.generate_stream(std::move(request), callback);
  }
  std::expected<std::vector<engine::TokenId>, engine::EngineError> tokenize(std::string_view text) override {
    return engine_.tokenize(text);
  }

 private:
  engine::Engine engine_;
};

}  // namespace

// Each call of the returned factory loads a new engine from model_dir with the given config, and a
// successful load is moved into a RealEngine handed out as a unique_ptr to EngineBackend.
EngineFactory module_engine_factory() {
  return [](const std::filesystem::path& model_dir, engine::EngineConfig config)
             -> std::expected<std::unique_ptr<EngineBackend>, engine::EngineError> {
    VANTRO_TRY_ASSIGN(engine::Engine loaded, engine::Engine::load(model_dir, std::move(config)));
    return std::make_unique<RealEngine>(std::move(loaded));
  };
}

}  // namespace vantro::python
