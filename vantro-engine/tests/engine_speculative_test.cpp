// Speculative generation through Engine::generate on the tiny-kv decoder: with a draft model that
// agrees with it, one that disagrees at chosen positions, and prompt lookup, every request gives
// exactly the tokens of plain decoding under the same options.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "vantro/engine/engine.hpp"

using namespace vantro::engine;

namespace {

// Set at build time to the fixtures folder.
const std::filesystem::path kFixtures(VANTRO_FIXTURES_DIR);

// Throws with the load error's text, so a bad fixture aborts the test with a readable reason.
Engine load(std::optional<std::filesystem::path> draft) {
  EngineConfig config;
  config.draft_model_dir = std::move(draft);
  auto engine = Engine::load(kFixtures / "tiny-kv", config);
  if (!engine) throw std::runtime_error(engine.error().to_string());
  return std::move(*engine);
}

// Every request uses the same prompt, in which 3, 7 appears twice.
GenerateResult run(Engine& engine, GenerateOptions options, decode::SpeculativeSettings mode) {
  options.speculative = std::move(mode);
  auto result = engine.generate(GenerateRequest{options, PromptTokens{{3, 7, 2, 9, 3, 7}}});
  if (!result) throw std::runtime_error(result.error().to_string());
  return std::move(*result);
}

// Four requests: greedy with 24 new tokens, sampled at temperature 1.5 with seeds 1 and 9, and a
// budget of a single token.
TEST(EngineSpeculation, EveryModeGivesThePlainTokens) {
  auto plain = load(std::nullopt);
  auto agree = load(kFixtures / "speculative" / "draft-agree");
  auto disagree = load(kFixtures / "speculative" / "draft-disagree");
  std::vector<GenerateOptions> requests;
  GenerateOptions greedy;
  greedy.max_new_tokens = 24;
  requests.push_back(greedy);
  for (const std::uint64_t seed : {1u, 9u}) {
    GenerateOptions sampled = greedy;
    sampled.greedy = false;
    sampled.temperature = 1.5f;
    sampled.seed = seed;
    requests.push_back(sampled);
  }
  GenerateOptions short_budget = greedy;
  short_budget.max_new_tokens = 1;
  requests.push_back(short_budget);
  for (std::size_t r = 0; r < requests.size(); ++r) {
    // The reference is the plain engine with speculation off, under the same options.
    const auto want = run(plain, requests[r], decode::SpeculativeNone{});
    ASSERT_FALSE(want.token_ids.empty());
    struct Case {
      const char* name;
      Engine* engine;
      decode::SpeculativeSettings mode;
    };
    const Case cases[] = {
        {"draft agrees", &agree, decode::SpeculativeDraftModel{}},
        {"draft disagrees", &disagree, decode::SpeculativeDraftModel{}},
        {"prompt lookup", &plain, decode::PromptLookupConfig{2, 3}},
    };
    for (const auto& c : cases) {
      auto options = requests[r];
      // Each speculative run proposes 3 tokens per step; the tokens, text and finish kind must
      // still match the reference.
      options.num_speculative_tokens = 3;
      const auto got = run(*c.engine, options, c.mode);
      EXPECT_EQ(got.token_ids, want.token_ids) << c.name << ", request " << r;
      EXPECT_EQ(got.text, want.text) << c.name << ", request " << r;
      EXPECT_EQ(got.finish_reason.kind, want.finish_reason.kind) << c.name << ", request " << r;
    }
  }
}

// The missing draft directory is caught at load time, not at the first generate call.
TEST(EngineSpeculation, ADraftDirectoryWithoutAModelIsRefused) {
  EngineConfig config;
  config.draft_model_dir = kFixtures / "speculative" / "no-such-draft";
  auto engine = Engine::load(kFixtures / "tiny-kv", config);
  ASSERT_FALSE(engine);
  EXPECT_NE(engine.error().to_string().find("Failed to resolve draft model directory"), std::string::npos)
      << engine.error().to_string();
}

}  // namespace
