/*
 * Checks the engine's public helpers without loading a model: the text each FinishReason gives,
 * how GenerationOverrides are laid over default GenerateOptions, and the exact error Engine::load
 * returns for a package that declares no workflow.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "vantro/engine/engine.hpp"

using namespace vantro::engine;

// Plain kinds give a fixed word, and a stop sequence appends its index after a colon.
TEST(FinishReason, Texts) {
  struct Case {
    FinishReason reason;
    const char* text;
  };
  const Case cases[] = {
      {{FinishReason::Kind::MaxTokens}, "max_tokens"},
      {{FinishReason::Kind::EosToken}, "eos_token"},
      {FinishReason::stop_sequence(0), "stop_sequence:0"},
      {FinishReason::stop_sequence(2), "stop_sequence:2"},
      {{FinishReason::Kind::Length}, "length"},
      {{FinishReason::Kind::ToolCalls}, "tool_calls"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reason.text(), c.text);
}

// The first case shows the defaults: greedy, temperature 1, top_p 1, top_k 0. Any exactly-zero
// temperature makes the result greedy even when greedy is set false, and a top_k of 0 with greedy
// unset leaves greedy true.
TEST(GenerationOverrides, LaidOverOptions) {
  struct Case {
    std::optional<bool> greedy;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::uint64_t> top_k;
    bool want_greedy;
    float want_temperature;
    float want_top_p;
    std::uint64_t want_top_k;
  };
  const Case cases[] = {
      {{}, {}, {}, {}, true, 1.0f, 1.0f, 0},
      {false, 0.7f, {}, {}, false, 0.7f, 1.0f, 0},
      // A temperature of exactly zero (negative zero included) forces greedy decoding.
      {false, 0.0f, {}, {}, true, 0.0f, 1.0f, 0},
      {false, -0.0f, {}, {}, true, -0.0f, 1.0f, 0},
      {false, {}, 0.5f, {}, false, 1.0f, 0.5f, 0},
      {{}, {}, {}, 0, true, 1.0f, 1.0f, 0},
      {false, {}, {}, 7, false, 1.0f, 1.0f, 7},
  };
  for (const auto& c : cases) {
    GenerationOverrides overrides;
    overrides.greedy = c.greedy;
    overrides.temperature = c.temperature;
    overrides.top_p = c.top_p;
    overrides.top_k = c.top_k;
    GenerateOptions options;
    apply_generation_overrides(options, overrides);
    EXPECT_EQ(options.greedy, c.want_greedy);
    EXPECT_EQ(options.temperature, c.want_temperature);
    EXPECT_EQ(options.top_p, c.want_top_p);
    EXPECT_EQ(options.top_k, c.want_top_k);
  }
}

// The message names the directory twice, once as its prefix and once inside the migrate_model_io
// command line.
TEST(EngineLoad, DirectoryWithoutWorkflowIsRefusedNamingItTwice) {
  const std::filesystem::path dir = std::filesystem::path(VANTRO_FIXTURES_DIR) / "tiny-nokv";
  auto engine = Engine::load(dir, EngineConfig{});
  ASSERT_FALSE(engine.has_value());
  const std::string d = dir.string();
  EXPECT_EQ(engine.error().to_string(),
            d + ": this package declares no pipeline.workflow.\n\nA single decoder is declared "
                "exactly like every other pipeline: a workflow with one ONNX component whose ports "
                "carry roles, a state_service group owning its KV cache, and a generation loop. "
                "Packages carrying the retired `model.io` block are no longer loadable.\n\nConvert "
                "the package once, offline:\n    migrate_model_io " + d + "\n");
}
