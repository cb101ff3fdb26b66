// The decode core over real ONNX Runtime sessions of the tiny fixture decoders, against the
// fixtures' independent reference: the generation loop's hosted contracts drive the generic decode
// step, which carries the KV between steps.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "core_fakes.hpp"
#include "engine/decode_core/decode_core.hpp"
#include "engine/decode_core/participant.hpp"

namespace vantro::engine::core::test {
namespace {

using workflow::StreamCallback;
using workflow::StreamChunk;

// Totals in reference_next are reduced modulo this, so every reference token falls in 0..15.
constexpr int kFixtureVocab = 16;
// Sets both the layer sum in reference_next and the number of past/present port pairs in
// fixture_ports (2 layers × key/value = 4 pairs).
constexpr int kLayers = 2;

// The tiny-kv model's next token after a context of (token, position) rows.
TokenId reference_next(const std::vector<TokenId>& context) {
  // Row j adds (j+1) × Σ over layers of (layer+1)·((token+layer)+(j+1)). For context {2}: layer 0
  // gives 1·(2+0+1)=3, layer 1 gives 2·(3+1)=8, so the row is 11, the total is 1·11=11, and the
  // next token is 11 mod 16 = 11.
  double total = 0.0;
  for (std::size_t j = 0; j < context.size(); ++j) {
    double row = 0.0;
    for (int layer = 0; layer < kLayers; ++layer) {
      row += (layer + 1) * ((static_cast<double>(context[j]) + layer) + (static_cast<double>(j) + 1));
    }
    total += static_cast<double>(j + 1) * row;
  }
  return static_cast<TokenId>(std::fmod(total, kFixtureVocab));
}

// Each call acquires the environment and builds a session from <fixtures>/<name>/model.onnx with
// the default config of an empty RuntimeConfig.
OrtGraphSession open(const std::string& name) {
  const auto model = std::filesystem::path(VANTRO_FIXTURES_DIR) / name / "model.onnx";
  auto env = ok(ort::OrtEnvironment::acquire("decode-core-tests"));
  return OrtGraphSession(ok(ort::Session::create(env, model.string(),
                                                 ort::default_session_config(runtime_config::RuntimeConfig{}))));
}

// Port names must match the fixture graphs. With kv set, pairs come out as
// past_key_values.0.key→present.0.key, .0.value, then layer 1, four in total.
DecoderPorts fixture_ports(bool kv) {
  DecoderPorts p;
  p.token_input = "input_ids";
  p.attention_mask_input = "attention_mask";
  p.position_ids_input = "position_ids";
  p.logits_output = "logits";
  if (kv) {
    for (int layer = 0; layer < kLayers; ++layer) {
      for (const char* kind : {"key", "value"}) {
        p.kv_pairs.emplace_back(fmt::format("past_key_values.{}.{}", layer, kind), fmt::format("present.{}.{}", layer, kind));
      }
    }
  }
  return p;
}

// Holds what one generate run produced: the generated ids, all streamed chunk text joined
// together, and the finish reason if one was set.
struct Generation {
  std::vector<TokenId> ids;
  std::string streamed;
  std::optional<decode::FinishReason> finish;
};

// Each iteration runs the hosted decode contract and then the token-policy contract. The loop
// stops when the policy's first "done" flag is true or after steps iterations, whichever comes
// first.
Generation generate(GraphSession& session, bool kv, std::vector<TokenId> prompt, int steps) {
  FakeKv cache;
  FakeScheduler scheduler;
  FakeTokenizer tokenizer;
  DecoderState state;
  state.target = ok(build_decode_state(session, fixture_ports(kv), std::nullopt, 1 << 20));
  state.tokens = std::move(prompt);
  DecodeContext context{session, cache, scheduler, state, nullptr, 1};
  GenerateOptions options;
  // Token 0 is the only end token, so a generated 0 finishes the run as EosToken.
  options.eos_token_ids = {0};
  ProcessorList processors;
  auto sampling = ok(new_sampling_state(options, 0));
  Generation out;
  DecodeCore core(std::nullopt, context, sampling, options, processors, tokenizer,
                  StreamCallback([&](const StreamChunk& chunk) -> std::expected<void, EngineError> {
                    out.streamed += chunk.text;
                    return {};
                  }),
                  nullptr);
  for (int i = 0; i < steps; ++i) {
    HostedCall decode{"vantro.autoregressive-decode", {}};
    ok(core.invoke_hosted(decode.invocation));
    HostedCall policy{"vantro.token-policy", {"active", "done", "token"}};
    ok(core.invoke_hosted(policy.invocation));
    // Only element 0 is read, because the context is built for one sequence.
    if (ok(policy.at("done").to_vec_bool())[0]) break;
  }
  out.ids = core.generated_token_ids();
  out.finish = core.finish_state();
  return out;
}

TEST(DecodeCoreOrt, TinyDecoderWithoutKvCountsUpToEos) {
  auto session = open("tiny-nokv");
  // Prompt {2, 3} should count upward: tokens 4 through 15 (12 tokens), then 0 ends it at step 13,
  // well under the 32-step cap.
  const auto g = generate(session, false, {2, 3}, 32);
  std::vector<TokenId> expected;
  for (TokenId t = 4; t < 16; ++t) expected.push_back(t);
  expected.push_back(0);
  EXPECT_EQ(g.ids, expected);
  EXPECT_EQ(g.finish, decode::FinishReason{decode::FinishReason::Kind::EosToken});
  std::string texts;
  // The fake tokenizer's text for each id is expected as "<id>", so the stream reads
  // "<4><5>…<15><0>".
  for (const auto id : expected) texts += fmt::format("<{}>", id);
  EXPECT_EQ(g.streamed, texts);
}

TEST(DecodeCoreOrt, TinyDecoderWithKvMatchesTheReference) {
  auto session = open("tiny-kv");
  const std::vector<TokenId> prompt{2, 5, 7};
  const auto g = generate(session, true, prompt, 10);
  std::vector<TokenId> context = prompt;
  std::vector<TokenId> expected;
  // The expected sequence has as many tokens as were generated (at most 10, fewer if a 0 ends the
  // run early). Each reference token is appended to the context before the next one is computed.
  for (std::size_t i = 0; i < g.ids.size(); ++i) {
    expected.push_back(reference_next(context));
    context.push_back(expected.back());
  }
  // Guards against an empty result, which would make the equality check pass trivially.
  ASSERT_FALSE(g.ids.empty());
  EXPECT_EQ(g.ids, expected);
}

TEST(DecodeCoreOrt, AnAbortedTurnContinuesLikeTheBaseline) {
  auto session = open("tiny-kv");
  FakeKv cache;
  FakeScheduler scheduler;
  FakeTokenizer tokenizer;
  DecoderState state;
  state.target = ok(build_decode_state(session, fixture_ports(true), std::nullopt, 1 << 20));
  state.tokens = {3, 9};
  DecodeContext context{session, cache, scheduler, state, nullptr, 1};
  GenerateOptions options;
  ProcessorList processors;
  auto sampling = ok(new_sampling_state(options, 0));
  // One step is a forward pass to logits followed by the token policy. Each step appends its token
  // to state.tokens, which the baseline snapshot relies on.
  auto step = [&] {
    auto forward = ok(next_logits(context, options, processors));
    return ok(apply_token_policy(context, sampling, options, processors, tokenizer, std::move(forward), nullptr)).token;
  };
  for (int i = 0; i < 3; ++i) step();
  const auto baseline = state.tokens;
  // The turn is admitted after three steps, so the four steps that follow are what the abort must
  // undo.
  auto turn = ok(admit_atomic_decoder_turn(std::make_unique<FakeTransaction>(), state, {}, {}));
  for (int i = 0; i < 4; ++i) step();
  FakeTurnEngine engine;
  ok(abort_atomic_decoder_turn(std::move(turn), engine, state));
  EXPECT_EQ(state.tokens, baseline);
  std::vector<TokenId> continued;
  // If stale KV from the aborted steps were still carried, these tokens would differ from the
  // reference computed over the baseline alone.
  for (int i = 0; i < 4; ++i) continued.push_back(step());
  std::vector<TokenId> expected;
  auto context_tokens = baseline;
  for (int i = 0; i < 4; ++i) {
    expected.push_back(reference_next(context_tokens));
    context_tokens.push_back(expected.back());
  }
  EXPECT_EQ(continued, expected);
}

}  // namespace
}  // namespace vantro::engine::core::test
