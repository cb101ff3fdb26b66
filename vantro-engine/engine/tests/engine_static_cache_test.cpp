// A decoder package whose graph writes its own fixed-capacity KV cache: its request sessions step
// the cache in place, and the ids equal a plain ONNX Runtime loop over the same graph.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core_fakes.hpp"
#include "engine/engine_state.hpp"
#include "engine/generate/pipeline_generate.hpp"
#include "requests.hpp"
#include "test_files.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/engine/engine.hpp"

namespace vantro::engine {
namespace {

using core::test::ok;
using test_requests::token_request;
namespace fs = std::filesystem;
namespace pg = pipeline_generation;

const fs::path kFixtures(VANTRO_FIXTURES_DIR);
const fs::path kPackage = kFixtures / "static-cache-package";
constexpr std::uint64_t kCapacity = 32;

struct Expected {
  std::vector<std::vector<TokenId>> prompts;
  std::vector<std::vector<TokenId>> greedy;
  std::uint64_t max_new_tokens = 0;
};

// The fixture script's prompts and the greedy ids of its runtime loop.
const Expected& expected() {
  static const Expected e = [] {
    Expected out;
    out.prompts = test_files::id_lists(kPackage / "expected.json", "prompts");
    out.greedy = test_files::id_lists(kPackage / "expected.json", "greedy");
    out.max_new_tokens = out.greedy.front().size();
    return out;
  }();
  return e;
}

std::unique_ptr<EngineState> load_state(std::optional<fs::path> draft = std::nullopt) {
  auto state = std::make_unique<EngineState>();
  EngineConfig config;
  config.draft_model_dir = std::move(draft);
  ok(load_engine_state(*state, kPackage, config));
  return state;
}

std::vector<TokenId> concat(std::vector<TokenId> a, const std::vector<TokenId>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(StaticCacheDecoder, GreedyIdsEqualTheRuntimeLoop) {
  auto engine = Engine::load(kPackage, EngineConfig{});
  ASSERT_TRUE(engine) << engine.error().to_string();
  const auto& e = expected();
  // Twice over: the second round starts from the prompts the first recorded.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < e.prompts.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", prompt " << i);
      auto out = engine->generate(token_request(e.prompts[i], e.max_new_tokens));
      ASSERT_TRUE(out) << out.error().to_string();
      EXPECT_EQ(out->token_ids, e.greedy[i]);
      EXPECT_EQ(out->finish_reason.text(), "max_tokens");
    }
  }
}

// The load announces the decode path as the cache the graph writes, with its capacity.
TEST(StaticCacheDecoder, TheLoadNamesTheCacheAndItsCapacity) {
  auto events = std::make_shared<vantro::diag::CapturingSubscriber>();
  vantro::diag::ScopedSubscriber scope(events);
  auto engine = Engine::load(kPackage, EngineConfig{});
  ASSERT_TRUE(engine) << engine.error().to_string();
  const auto announced = events->matching("resolved decode path");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(*announced[0].field("decode_path"), fmt::format("static-cache max_len={}", kCapacity));
}

// Rows of NaN with one -inf (the plain package's maximum): the greedy pick ignores NaN as every
// other decoder's does, plainly and under prompt lookup.
TEST(StaticCacheDecoder, GreedyPicksIgnoreNanLikeEveryDecoder) {
  auto engine = Engine::load(fs::path(VANTRO_FIXTURES_DIR) / "static-cache-nan-rows-package", EngineConfig{});
  ASSERT_TRUE(engine) << engine.error().to_string();
  const auto& e = expected();
  auto plain = engine->generate(token_request(e.prompts[0], e.max_new_tokens));
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(plain->token_ids, e.greedy[0]);
  auto lookup = token_request(e.prompts[0], e.max_new_tokens);
  lookup.options.speculative = decode::PromptLookupConfig{2, 3};
  auto speculated = engine->generate(std::move(lookup));
  ASSERT_TRUE(speculated) << speculated.error().to_string();
  EXPECT_EQ(speculated->token_ids, e.greedy[0]);
}

// The session's target is the static-cache form: its runner is the cache, of the graph's
// capacity, holding the history after a turn; its KV is never exported.
TEST(StaticCacheDecoder, SessionsTakeTheStaticCacheForm) {
  auto state = load_state();
  const auto id = ok(pg::open_persistent_decoder_session(*state));
  const auto& target = state->decoder_sessions.at(id).state->target;
  EXPECT_TRUE(target.static_cache);
  ASSERT_TRUE(target.runner);
  EXPECT_EQ(target.runner->capacity(), std::optional<std::uint64_t>(kCapacity));
  const auto& e = expected();
  const auto out = ok(pg::run_decoder_turn(*state, id, token_request(e.prompts[0], 4), nullptr,
                                           workflow::ToolCallPolicy::none(), nullptr, nullptr));
  EXPECT_EQ(out.token_ids, std::vector<TokenId>(e.greedy[0].begin(), e.greedy[0].begin() + 4));
  const auto& held = *state->decoder_sessions.at(id).state;
  // The last token is fed by the next turn.
  EXPECT_EQ(held.target.runner->length(), e.prompts[0].size() + 3);
  EXPECT_EQ(held.cursor, held.target.runner->length());
  ok(pg::end_persistent_decoder_session(*state, id));
}

// A second turn on a session writes its prompt after what the cache holds, one position per run;
// the ids are those of the whole history as one fresh prompt.
TEST(StaticCacheDecoder, ASecondTurnContinuesTheCache) {
  auto state = load_state();
  const auto& e = expected();
  const std::vector<TokenId> more{9, 4, 6};
  const auto id = ok(pg::open_persistent_decoder_session(*state));
  const auto first = ok(pg::run_decoder_turn(*state, id, token_request(e.prompts[1], 5), nullptr,
                                             workflow::ToolCallPolicy::none(), nullptr, nullptr));
  const auto second = ok(pg::run_decoder_turn(*state, id, token_request(more, 6), nullptr,
                                              workflow::ToolCallPolicy::none(), nullptr, nullptr));
  auto engine = Engine::load(kPackage, EngineConfig{});
  ASSERT_TRUE(engine) << engine.error().to_string();
  const auto fresh = engine->generate(token_request(concat(concat(e.prompts[1], first.token_ids), more), 6));
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_EQ(first.token_ids, std::vector<TokenId>(e.greedy[1].begin(), e.greedy[1].begin() + 5));
  EXPECT_EQ(second.token_ids, fresh->token_ids);
}

// Prompt lookup and a draft model verify proposals on the cache and rewind it past the rejected
// ones, also in a first cycle that proposes (the last prompt repeats its own tokens, and a draft
// always proposes): the ids stay the plain greedy ones.
TEST(StaticCacheDecoder, SpeculationRewindsTheCacheToTheAcceptedTokens) {
  const auto& e = expected();
  ASSERT_EQ(e.prompts.back(), (std::vector<TokenId>{3, 7, 10, 8, 11, 11, 11}));
  struct Road {
    const char* name;
    std::optional<fs::path> draft;
    decode::SpeculativeSettings mode;
  };
  const Road roads[] = {
      {"prompt lookup", std::nullopt, decode::PromptLookupConfig{1, 3}},
      {"draft model", kFixtures / "speculative" / "draft-disagree", decode::SpeculativeDraftModel{}},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    auto state = load_state(road.draft);
    for (std::size_t i = 0; i < e.prompts.size(); ++i) {
      SCOPED_TRACE(i);
      auto request = token_request(e.prompts[i], e.max_new_tokens);
      request.options.speculative = road.mode;
      const auto out = pg::generate_decoder_request(*state, std::move(request), workflow::ToolCallPolicy::none(),
                                                    nullptr, nullptr);
      ASSERT_TRUE(out) << out.error().to_string();
      EXPECT_EQ(out->token_ids, e.greedy[i]);
    }
    const auto& stats = state->speculation_stats;
    EXPECT_GT(stats.accepted_tokens, 0u);
    if (!road.draft) {
      EXPECT_GT(stats.proposed_tokens, stats.accepted_tokens);
    }
  }
}

// A turn that fails after the cache moved (a JSON constraint over a vocabulary of words allows no
// token) cannot be restored, as a runner is not rewound to a turn's baseline: the error is the
// failure (its kind and typed cause), and its message names the failed restoration after it.
TEST(StaticCacheDecoder, AnUnrestorableTurnLeadsWithItsCause) {
  auto state = load_state();
  const auto id = ok(pg::open_persistent_decoder_session(*state));
  auto request = token_request(expected().prompts[0], 2);
  request.options.constraint = decode::GenerateConstraint{decode::GenerateConstraint::Kind::Json, ""};
  const auto out = pg::run_decoder_turn(*state, id, std::move(request), nullptr, workflow::ToolCallPolicy::none(),
                                        nullptr, nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(),
            "constrained decoding (json_constraint) allows no token after 0 generated tokens; the constraint cannot be "
            "continued with this vocabulary: atomic decoder turn failed and its baseline restoration also failed: "
            "failed to restore target decoder participant to atomic-turn baseline: cannot rewind runner-backed decoder "
            "state to token 0; start a fresh session and replay the prefix instead");
  EXPECT_EQ(out.error().kind(), EngineError::Kind::Decode);
  EXPECT_TRUE(out.error().holds<decode::DecodeError>());
}

// A request allowing more context than the cache holds ends at the cache's capacity with `length`.
TEST(StaticCacheDecoder, GenerationStopsAtTheCacheCapacity) {
  auto engine = Engine::load(kPackage, EngineConfig{});
  ASSERT_TRUE(engine) << engine.error().to_string();
  const auto& e = expected();
  auto request = token_request(e.prompts[0], 100);
  request.options.max_context = 100;
  const auto out = engine->generate(request);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->finish_reason.text(), "length");
  EXPECT_EQ(e.prompts[0].size() + out->token_ids.size(), kCapacity);
  EXPECT_EQ(std::vector<TokenId>(out->token_ids.begin(), out->token_ids.begin() + e.max_new_tokens), e.greedy[0]);
}

}  // namespace
}  // namespace vantro::engine
