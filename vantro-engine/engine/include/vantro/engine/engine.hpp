// The generation engine: built by `Engine::load` on its owner thread and used only there.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "vantro/engine/config.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/engine/generate.hpp"

namespace vantro::engine {

class Engine {
 public:
  static std::expected<Engine, EngineError> load(const std::filesystem::path& model_dir,
                                                 EngineConfig config);

  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;
  ~Engine();

  std::expected<GenerateResult, EngineError> generate(GenerateRequest request);
  std::expected<GenerateResult, EngineError> generate_stream(GenerateRequest request,
                                                             const TokenCallback& callback);
  std::expected<std::vector<TokenId>, EngineError> tokenize(std::string_view text);

 private:
  struct State;
  explicit Engine(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The refusal for a directory that declares no generation workflow; names the directory twice.
EngineError missing_workflow_error(const std::filesystem::path& model_dir);

}  // namespace vantro::engine
