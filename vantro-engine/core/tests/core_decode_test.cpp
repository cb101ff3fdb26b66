// The decode core's hosted contracts, the forward-pass path choice and the token policy, on a
// deterministic fake decoder.
#include <gtest/gtest.h>

#include "core_fakes.hpp"
#include "engine/decode_core/decode_core.hpp"
#include "engine/decode_core/participant.hpp"
#include "lexmint/reader/tokenizer_file.hpp"
#include "vantro/engine/decode/processors.hpp"

namespace vantro::engine::core::test {
namespace {

using decode::FinishReason;
using workflow::StagedToolProtocol;
using workflow::StreamCallback;
using workflow::StreamChunk;
using workflow::ToolCalls;
using workflow::ToolDecoderSnapshot;
using workflow::ToolProtocolFailure;

// One request over the fake decoder: generic step (no runner) or a past/present runner.
struct Rig {
  // With `runner` false the participant gets the generic step, and with true it gets the
  // past/present path. The factory lambda keeps a raw pointer to each `FakeRunner` it hands over,
  // so tests can read the runner's counters after the participant takes ownership. `fake_runner`
  // stays nullptr until the factory actually runs.
  explicit Rig(bool runner, FakeGraphOptions graph_options = {}) : graph(std::move(graph_options)) {
    const DecodePath path = runner ? DecodePath{DecodePath::PastPresent{}} : DecodePath{DecodePath::Generic{}};
    state.target = ok(build_decoder_participant(graph, path, graph.ports(), std::nullopt, 1 << 20,
                                                [this](std::optional<std::uint64_t>, bool)
                                                    -> std::expected<std::unique_ptr<DecodeRunner>, EngineError> {
                                                  auto r = std::make_unique<FakeRunner>();
                                                  fake_runner = r.get();
                                                  return r;
                                                }));
    // Greedy is the default so every rig is deterministic and comparable with `reference`. Cases
    // that need sampling override it before calling `core()`.
    options.greedy = true;
  }

  // The prompt becomes the decoder state's token history, and commits append to this same vector.
  // For example, prompt {4, 2} grows to three tokens after one commit.
  void prompt(std::vector<TokenId> ids) { state.tokens = std::move(ids); }

  DecodeCore& core(std::optional<std::uint64_t> context_limit = std::nullopt,
                   std::optional<StreamCallback> stream = std::nullopt, StagedToolProtocol* tools = nullptr) {
    // Sampling state is rebuilt from the current options on every call, so options must be set
    // before `core()`. Tests read `rig.sampling` afterwards to see what the core committed.
    sampling = ok(new_sampling_state(options, 0));
    // `emplace` destroys any earlier core, so each call starts a fresh request over the same
    // graph, KV and scheduler fakes.
    core_.emplace(context_limit, context, sampling, options, processors, tokenizer, std::move(stream), tools);
    return *core_;
  }

  // Runs the loop until "done" or `limit` iterations; returns the committed ids.
  std::vector<TokenId> generate(DecodeCore& c, int limit = 6) {
    // Each iteration is exactly one forward pass followed by one token policy, the strict
    // alternation the core enforces. If `done` never turns true, the loop simply stops after
    // `limit` iterations.
    for (int i = 0; i < limit; ++i) {
      // The decode contract declares no output ports, so its environment stays empty.
      HostedCall decode{kAutoregressiveDecode, {}};
      ok(c.invoke_hosted(decode.invocation));
      HostedCall policy{kTokenPolicy, {"done", "token"}};
      ok(c.invoke_hosted(policy.invocation));
      // `done` is a one-element bool vector because the rig runs a single request.
      if (ok(policy.at("done").to_vec_bool())[0]) break;
    }
    return sampling.generated_ids;
  }

  // What a fresh greedy run from the current history produces.
  static std::vector<TokenId> reference(std::vector<TokenId> history, int n) {
    // `model_argmax` works over 64-bit ids, so the history is widened once. Each chosen token is
    // appended, which makes this an uncached greedy replay to compare against.
    std::vector<std::int64_t> context(history.begin(), history.end());
    std::vector<TokenId> out;
    for (int i = 0; i < n; ++i) {
      const auto t = model_argmax(context);
      out.push_back(t);
      context.push_back(t);
    }
    return out;
  }

  FakeGraph graph;
  FakeKv kv;
  FakeScheduler scheduler;
  FakeTokenizer tokenizer;
  DecoderState state;
  FakeRunner* fake_runner = nullptr;
  // The 7 is the key that tests later use to index `kv.lengths` and `scheduler.recorded`. This
  // member is declared after `graph`, `kv`, `scheduler` and `state`, so those objects already
  // exist when it binds to them.
  DecodeContext context{graph, kv, scheduler, state, nullptr, 7};
  GenerateOptions options;
  ProcessorList processors;
  SamplingState sampling;
  // Declared last so the core is destroyed before the state it was built over.
  std::optional<DecodeCore> core_;
};

// Checks that a policy before any forward pass is refused, and that a second forward pass without
// a policy in between is refused too. A contract the core does not implement is not an error.
TEST(DecodeCore, ContractsAlternateStrictly) {
  Rig rig(false);
  rig.prompt({1, 2, 3});
  auto& core = rig.core();
  EXPECT_EQ(core.implemented_contracts(), (std::vector<std::string>{"vantro.autoregressive-decode", "vantro.token-policy"}));

  HostedCall policy{"vantro.token-policy", {"token"}};
  auto first = core.invoke_hosted(policy.invocation);
  ASSERT_FALSE(first);
  EXPECT_EQ(text_of(first.error()),
            "the generation loop applied its token policy before any decoder forward pass produced logits");

  HostedCall other{"vantro.text-assembly", {"token"}};
  // An unimplemented contract returns false rather than failing, and it runs no forward pass and
  // leaves nothing pending.
  EXPECT_FALSE(ok(core.invoke_hosted(other.invocation)));
  EXPECT_FALSE(core.has_pending_forward());
  EXPECT_EQ(rig.graph.runs, 0);

  HostedCall decode{"vantro.autoregressive-decode", {}};
  EXPECT_TRUE(ok(core.invoke_hosted(decode.invocation)));
  EXPECT_TRUE(decode.env.empty());
  // The refused second pass does not run the graph: the run count stays at 1 and the first pass's
  // logits stay pending.
  auto twice = core.invoke_hosted(decode.invocation);
  ASSERT_FALSE(twice);
  EXPECT_EQ(text_of(twice.error()),
            "the generation loop ran two decoder forward passes without applying its token policy between them; the "
            "second pass's scores would replace the first's unread");
  EXPECT_TRUE(core.has_pending_forward());
  EXPECT_EQ(rig.graph.runs, 1);
  EXPECT_TRUE(ok(core.invoke_hosted(policy.invocation)));
  // After the one decode/policy pair, exactly the first greedy token is committed.
  EXPECT_EQ(rig.sampling.generated_ids, Rig::reference({1, 2, 3}, 1));
}

TEST(DecodeCore, OutputPortsFollowTheDeclaration) {
  Rig rig(false);
  rig.prompt({4, 5});
  auto& core = rig.core();
  HostedCall decode{"vantro.autoregressive-decode", {}};
  ok(core.invoke_hosted(decode.invocation));
  // Port names are listed in name order. With prompt {4, 5} and one committed token, `lengths` and
  // `cache_lengths` are 2 + 1 = 3, and `accepted_len` is 1.
  HostedCall policy{"vantro.token-policy", {"accepted_len", "active", "cache_lengths", "done", "lengths", "token"}};
  ok(core.invoke_hosted(policy.invocation));
  ASSERT_EQ(policy.env.size(), 6u);
  const auto token = rig.sampling.generated_ids.at(0);
  EXPECT_EQ(ok(policy.at("token").to_vec_i64()), (std::vector<std::int64_t>{token}));
  // The token is reported as shape [1, 1], one batch row holding one token.
  EXPECT_EQ(policy.at("token").shape(), (std::vector<std::int64_t>{1, 1}));
  EXPECT_EQ(ok(policy.at("lengths").to_vec_i64()), (std::vector<std::int64_t>{3}));
  EXPECT_EQ(ok(policy.at("cache_lengths").to_vec_i64()), (std::vector<std::int64_t>{3}));
  EXPECT_EQ(ok(policy.at("accepted_len").to_vec_i64()), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(ok(policy.at("done").to_vec_bool()), (std::vector<std::uint8_t>{0}));
  EXPECT_EQ(ok(policy.at("active").to_vec_bool()), (std::vector<std::uint8_t>{1}));

  ok(core.invoke_hosted(decode.invocation));
  // Ports are filled in name order, so `done` is written before `logits` is refused. The refusal
  // comes after the token was already committed.
  HostedCall bad{"vantro.token-policy", {"done", "logits", "token"}};
  auto refused = core.invoke_hosted(bad.invocation);
  ASSERT_FALSE(refused);
  EXPECT_EQ(text_of(refused.error()),
            "the token policy declares output port 'logits', which this runtime's policy executor does not produce");
  EXPECT_EQ(bad.env.size(), 1u);  // "done" came before it in name order
  EXPECT_EQ(rig.sampling.generated_ids.size(), 2u);  // the token stays committed
}

// Both the generic step and the runner path must produce the same greedy continuation as the
// uncached replay.
TEST(DecodeCore, GreedyGenerationMatchesAFreshRunOnBothPaths) {
  for (const bool runner : {false, true}) {
    SCOPED_TRACE(runner ? "runner" : "generic");
    Rig rig(runner);
    rig.prompt({3, 1, 4, 1, 5});
    auto& core = rig.core();
    EXPECT_EQ(rig.generate(core, 6), Rig::reference({3, 1, 4, 1, 5}, 6));
    // A cursor of 10 is 5 prompt tokens plus 6 generated minus 1, because the sixth token is
    // committed but not yet fed. The KV length for key 7 matches, and the scheduler recorded one
    // step per forward pass.
    EXPECT_EQ(rig.state.cursor, 10u);  // the last committed token is not fed yet
    EXPECT_EQ(rig.kv.lengths[7], 10u);
    EXPECT_EQ(rig.scheduler.recorded[7], 6);
    if (runner) EXPECT_EQ(rig.fake_runner->greedy_steps, 6);  // device path: no logits row on the host
  }
}

// Traced with an 8-token prompt: a limit of 10 is reached by the second token (8 + 2). With a
// limit of 9, the first token reaches it but is also EOS, and EOS is reported. Without
// `stop_on_eos`, or without any limit, the 3-iteration loop runs out with no finish reason.
TEST(DecodeCore, FinishReasons) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> context_limit;
    bool eos_first;
    bool stop_on_eos;
    std::size_t generated;
    std::optional<FinishReason> finish;
  };
  const auto expected = Rig::reference({1, 2, 3, 4, 5, 6, 7, 8}, 3);
  const Case cases[] = {
      {"limit 10, prompt 8: Length on the second token", 10, false, true, 2, FinishReason{FinishReason::Kind::Length}},
      {"an end-of-sequence token wins over the limit", 9, true, true, 1, FinishReason{FinishReason::Kind::EosToken}},
      {"stop_on_eos false commits it like any token", std::nullopt, true, false, 3, std::nullopt},
      {"no limit and no stop: the loop runs out", std::nullopt, false, true, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(false);
    rig.prompt({1, 2, 3, 4, 5, 6, 7, 8});
    // Making the first greedy token an EOS id lets the cases test EOS handling without knowing
    // which token the fake model picks.
    if (c.eos_first) rig.options.eos_token_ids = {expected[0]};
    rig.options.stop_on_eos = c.stop_on_eos;
    auto& core = rig.core(c.context_limit);
    EXPECT_EQ(rig.generate(core, 3).size(), c.generated);
    EXPECT_EQ(core.finish_state(), c.finish);
  }
}

// The first half checks that streamed chunks carry text per token and carry the finish reason on
// the last chunk. The second half checks that a callback error fails the policy step after the
// token is committed.
TEST(DecodeCore, StreamCarriesTheFinishAndAFailingCallbackStopsTheStep) {
  Rig rig(false);
  rig.prompt({4, 2});
  const auto expected = Rig::reference({4, 2}, 2);
  // The two tokens must differ, or the first one would already be EOS and the stream would hold
  // one chunk instead of two.
  ASSERT_NE(expected[0], expected[1]);
  rig.options.eos_token_ids = {expected[1]};
  std::vector<StreamChunk> chunks;
  auto& core = rig.core(std::nullopt, StreamCallback([&](const StreamChunk& chunk) -> std::expected<void, EngineError> {
                          chunks.push_back(chunk);
                          return {};
                        }));
  EXPECT_TRUE(core.streams_tokens());
  rig.generate(core, 5);
  ASSERT_EQ(chunks.size(), 2u);
  // The fake tokenizer renders a token as its id in angle brackets.
  EXPECT_EQ(chunks[0].text, fmt::format("<{}>", expected[0]));
  EXPECT_EQ(chunks[0].finish, std::nullopt);
  EXPECT_EQ(chunks[1].finish, FinishReason{FinishReason::Kind::EosToken});
  EXPECT_EQ(chunks[1].token_id, expected[1]);

  Rig failing(false);
  failing.prompt({4, 2});
  auto& core2 = failing.core(std::nullopt, StreamCallback([](const StreamChunk&) -> std::expected<void, EngineError> {
                               return std::unexpected(EngineError::message("client went away"));
                             }));
  HostedCall decode{"vantro.autoregressive-decode", {}};
  ok(core2.invoke_hosted(decode.invocation));
  HostedCall policy{"vantro.token-policy", {"token"}};
  auto r = core2.invoke_hosted(policy.invocation);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "client went away");
  // History grows from 2 to 3 and one token is generated even though the call failed, which shows
  // the commit happens before the callback runs.
  EXPECT_EQ(failing.state.tokens.size(), 3u);  // committed before the callback
  EXPECT_EQ(failing.sampling.generated_ids.size(), 1u);

  // A token that does not decode: decoded only to stream it, the failure is the stream's; with
  // processors the token policy decodes it first and the failure is the policy's.
  for (const bool with_processor : {false, true}) {
    SCOPED_TRACE(with_processor ? "with a processor" : "without processors");
    Rig untextable(false);
    untextable.prompt({4, 2});
    // The fake tokenizer has no text for this id, so detokenizing it fails.
    untextable.tokenizer.failing = {expected[0]};
    // The processor's presence is what makes the policy decode the token itself. With a penalty of
    // 1.0 it is there only for that.
    if (with_processor) untextable.processors.push_back(std::make_unique<decode::RepetitionPenalty>(std::nullopt, 1.0f));
    auto& core3 = untextable.core(
        std::nullopt, StreamCallback([](const StreamChunk&) -> std::expected<void, EngineError> { return {}; }));
    ok(core3.invoke_hosted(decode.invocation));
    auto r3 = core3.invoke_hosted(policy.invocation);
    ASSERT_FALSE(r3);
    // The capital letter shows which step failed. Lowercase "failed" is the stream's own decode,
    // and "Failed" is the policy's decode, which happens first when processors are present.
    EXPECT_EQ(text_of(r3.error()), fmt::format("{}ailed to detokenize token {}: Tokenizer error: no text for {}",
                                               with_processor ? "F" : "f", expected[0], expected[0]));
  }
}

// This host only supports commit-only publication, so a provisional revision is refused with
// guidance.
TEST(DecodeCore, PublishingAProvisionalRevisionIsRefused) {
  Rig rig(false);
  auto r = rig.core().publish_provisional_revision({});
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()),
            "this workflow host has no typed provisional revision transport; use publication_mode: commit_only or "
            "install a transaction-aware output transport");
}

// A staged tool-call decoder that records observed ids; "finish" yields a call once 9 was seen.
class FakeTools final : public StagedToolProtocol {
 public:
  // A snapshot is a copy of the observed ids. `assign` casts the snapshot back to `Snap`, so it
  // only accepts snapshots taken from this class.
  struct Snap final : ToolDecoderSnapshot {
    std::vector<TokenId> ids;
  };
  // The copy lets a turn's baseline be restored after an abort without sharing storage with the
  // live list.
  std::unique_ptr<ToolDecoderSnapshot> snapshot() const override {
    auto s = std::make_unique<Snap>();
    s->ids = ids;
    return s;
  }
  void assign(const ToolDecoderSnapshot& s) override { ids = static_cast<const Snap&>(s).ids; }
  std::expected<void, ToolProtocolFailure> observe_tokens(const values::TokenTextDecoder&, std::span<const TokenId> seen) override {
    // When `fail_observe` is set, the call fails without recording anything, which exercises the
    // core's error prefix.
    if (fail_observe) return std::unexpected(ToolProtocolFailure(ToolProtocolError{"unterminated call"}));
    ids.insert(ids.end(), seen.begin(), seen.end());
    return {};
  }
  // The context text is kept so the test can see which core step asked for the final parse. The
  // call list is returned only when id 9 was observed.
  std::expected<std::optional<ToolCalls>, ToolProtocolFailure> finish(std::string_view context) override {
    last_context = std::string(context);
    if (std::find(ids.begin(), ids.end(), 9u) == ids.end()) return std::optional<ToolCalls>();
    return std::optional<ToolCalls>(ToolCalls{{"call_0", "lookup", "{}"}});
  }
  std::vector<TokenId> ids;
  bool fail_observe = false;
  std::string last_context;
};

// Three turns in sequence. A committed turn keeps its ids, an aborted turn rolls back to the ids
// held when it began, and a semantic commit parses the tool call and sets the ToolCalls finish
// reason.
TEST(DecodeCore, StagedToolCallsFollowTheTurn) {
  Rig rig(false);
  FakeTools tools;
  auto& core = rig.core(std::nullopt, std::nullopt, &tools);
  const auto turn = test_turn();
  const std::vector<TokenId> first{1, 2};
  ok(core.begin_turn(turn));
  ok(core.observe_staged_output(first));
  core.commit_staged(workflow::TurnCommitted{});
  EXPECT_EQ(tools.ids, first);
  EXPECT_EQ(tools.turn_baseline, nullptr);

  ok(core.begin_turn(turn));
  const std::vector<TokenId> second{9, 3};
  ok(core.observe_staged_output(second));
  core.abort_staged(workflow::TurnAbortToBaseline{});
  // The second turn saw {9, 3}, but the abort restored {1, 2}, so no call is found from it.
  EXPECT_EQ(tools.ids, first);  // the aborted turn's observations are forgotten

  ok(core.begin_turn(turn));
  ok(core.observe_staged_output(second));
  // Validating the semantic commit calls `finish("semantic commit")`. Because 9 was seen this
  // time, one "lookup" call comes back.
  ok(core.validate_semantic_commit());
  EXPECT_EQ(tools.last_context, "semantic commit");
  EXPECT_EQ(core.finish_state(), FinishReason{FinishReason::Kind::ToolCalls});
  ASSERT_TRUE(core.committed_tool_calls());
  EXPECT_EQ(core.committed_tool_calls()->calls()->at(0).name, "lookup");
  EXPECT_EQ(core.committed_snapshot()->calls()->size(), 1u);

  tools.fail_observe = true;
  auto r = core.observe_staged_output(second);
  ASSERT_FALSE(r);
  // The core prefixes the protocol's failure text with the step it was in.
  EXPECT_EQ(text_of(r.error()), "observe staged generated output before output publication: unterminated call");
}

// The device token path is chosen only with a runner, greedy decoding (or temperature 0), no
// log-probabilities and no processor that rewrites scores. Stop sequences do not rewrite scores,
// so they keep the device path.
TEST(SamplingPath, ChoiceFollowsProcessorsOptionsAndRunner) {
  struct Case {
    const char* name;
    bool runner;
    bool greedy;
    float temperature;
    bool penalty;
    bool stops;
    bool logprobs;
    bool device;
  };
  const Case cases[] = {
      {"greedy, no processors, runner", true, true, 1.0f, false, false, false, true},
      {"a repetition penalty forces the host", true, true, 1.0f, true, false, false, false},
      {"stop sequences keep the device path", true, true, 1.0f, false, true, false, true},
      {"temperature 0 counts as greedy", true, false, 0.0f, false, false, false, true},
      {"the generic step has no device argmax", false, true, 1.0f, false, false, false, false},
      {"log-probabilities need the row", true, true, 1.0f, false, false, true, false},
      {"sampling needs the row", true, false, 0.8f, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.runner);
    rig.prompt({2, 7});
    rig.options.greedy = c.greedy;
    rig.options.temperature = c.temperature;
    if (c.logprobs) rig.options.logprobs = 2;
    if (c.penalty) rig.processors.push_back(std::make_unique<decode::RepetitionPenalty>(std::nullopt, 1.3f));
    if (c.stops) rig.processors.push_back(std::make_unique<decode::StopSequences>(std::vector<decode::StopSequence>{decode::StopSequence::text("zz")}));
    // Only the kind of forward output is checked: `DeviceToken` means the argmax came back without
    // a host logits row.
    auto out = ok(next_logits(rig.context, rig.options, rig.processors));
    EXPECT_EQ(std::holds_alternative<ForwardOutput::DeviceToken>(out.value), c.device);
  }
}

// Temperature 3 spreads the distribution so that two seeds are likely to draw different sequences.
// Greedy runs never draw, so their seed is irrelevant.
TEST(TokenPolicy, SeedsDecideSampledTokensOnly) {
  auto run = [](bool greedy, std::uint64_t seed) {
    Rig rig(false);
    rig.prompt({1, 2, 3});
    rig.options.greedy = greedy;
    rig.options.temperature = 3.0f;
    rig.options.seed = seed;
    rig.processors.push_back(std::make_unique<decode::Temperature>(3.0f));
    auto& core = rig.core();
    return rig.generate(core, 8);
  };
  // The same seed reproduces the same sampled run, and another seed changes it.
  EXPECT_EQ(run(true, 1), run(true, 2));  // greedy draws nothing
  EXPECT_EQ(run(false, 11), run(false, 11));
  EXPECT_NE(run(false, 11), run(false, 12));
}

TEST(TokenPolicy, LogprobsAndCommitBookkeeping) {
  Rig rig(false);
  rig.prompt({5, 6});
  // A count of 0 still records the committed token's own log-probability as its only entry.
  rig.options.logprobs = 0;
  rig.processors.push_back(std::make_unique<decode::RepetitionPenalty>(std::nullopt, 1.0f));
  auto& core = rig.core();
  rig.generate(core, 2);
  ASSERT_TRUE(core.generated_logprobs());
  ASSERT_EQ(core.generated_logprobs()->size(), 2u);
  EXPECT_EQ(core.generated_logprobs()->at(0).top_logprobs.size(), 1u);  // count 0: just the committed token
  // `step_count` rises once per applied policy, so two iterations give 2.
  EXPECT_EQ(rig.sampling.step_count, 2u);
  const auto g = rig.sampling.generated_ids;
  EXPECT_EQ(rig.sampling.text, fmt::format("<{}><{}>", g[0], g[1]));  // with processors the text accumulates

  Rig bare(false);
  bare.prompt({5, 6});
  auto& core2 = bare.core();
  bare.generate(core2, 2);
  // The bare rig has no processors, no stream and no log-probability request. The policy then
  // never decodes text, and no log-probabilities are kept.
  EXPECT_EQ(bare.sampling.text, "");  // without processors and stream nothing is decoded
  EXPECT_FALSE(core2.generated_logprobs());
}

TEST(TokenPolicy, DetokenizeFailureNamesTheToken) {
  Rig rig(false);
  rig.prompt({1});
  rig.processors.push_back(std::make_unique<decode::RepetitionPenalty>(std::nullopt, 1.0f));
  const auto t = Rig::reference({1}, 1)[0];
  // Uses the token the fake model will pick first, so the policy's own decode fails on it.
  rig.tokenizer.failing = {t};
  rig.sampling = ok(new_sampling_state(rig.options, 0));
  auto out = ok(next_logits(rig.context, rig.options, rig.processors));
  // No stream is passed, so the failure can only come from the policy's decode, which processors
  // make necessary.
  auto r = apply_token_policy(rig.context, rig.sampling, rig.options, rig.processors, rig.tokenizer, std::move(out), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), fmt::format("Failed to detokenize token {}: Tokenizer error: no text for {}", t, t));
  // The failure is reported before the step is counted, so `step_count` stays 0.
  EXPECT_EQ(rig.sampling.step_count, 0u);
}

// Committing tokens over a byte-fallback vocabulary (tests/fixtures/tiny_models.py,
// tiny-byte-fallback: ids 3..258 are <0x00>..<0xFF>, 260 "a", 261 "b"): a stop text completed
// inside a run of byte tokens ends the request at that token, the run ending there; the stream
// still holds a run until it is settled, and its pieces join to the decode of the committed ids.
TEST(TokenPolicy, AStopTextCompletedInsideAByteRunEndsAtItsToken) {
  auto read = lexmint::reader::read_tokenizer_file(std::filesystem::path(VANTRO_FIXTURES_DIR) / "tiny-byte-fallback" /
                                                   "tokenizer.json");
  ASSERT_TRUE(read);
  const values::TokenizerTextDecoder decoder(*read);
  // U+1F600 takes four UTF-8 bytes, and the second string is the UTF-8 form of U+FFFD.
  const std::string grin = "\U0001F600", bad = "\xEF\xBF\xBD";
  const auto bytes = [](std::string_view text) {
    std::vector<TokenId> out;
    // Maps each byte to its byte-fallback id, 3 plus the byte value.
    for (const char c : text) out.push_back(3 + static_cast<unsigned char>(c));
    return out;
  };
  const auto ids = [](std::initializer_list<std::vector<TokenId>> parts) {
    std::vector<TokenId> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  const TokenId a = 260, b = 261;
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += grin;
  const auto stop = [](std::size_t i) { return std::optional<FinishReason>(FinishReason::stop_sequence(i)); };
  struct Case {
    const char* what;
    std::vector<TokenId> ids;
    std::vector<std::string> stops;
    std::optional<FinishReason> finish;  // none: every id is committed
    std::vector<std::string> pieces;     // one per committed id
  };
  // When a stop text completes inside a byte run, the run is released at the token that completes
  // it. When the stop lies after the run, the run is held as empty pieces and released together
  // with the next word.
  const Case cases[] = {
      {"the first of twenty emoji", bytes(twenty), {grin}, stop(0), {"", "", "", grin}},
      {"two emoji", bytes(twenty), {grin + grin}, stop(0), {"", "", "", "", "", "", "", grin + grin}},
      {"a word, then the run", ids({{a}, bytes(grin), {b}}), {"a" + grin}, stop(0), {"a", "", "", "", grin}},
      {"the second entry", ids({{a}, bytes(grin), {b}}), {"zz", grin}, stop(1), {"a", "", "", "", grin}},
      // As before: stops found in released text.
      {"after the run", ids({{a}, bytes(grin), {b}}), {"b"}, stop(0), {"a", "", "", "", "", grin + "b"}},
      {"across the run's end", ids({{a}, bytes(grin), {b}}), {grin + "b"}, stop(0), {"a", "", "", "", "", grin + "b"}},
      {"words only", {a, b, a, b}, {"ba"}, stop(0), {"a", "b", "a"}},
      {"no match", ids({{a}, bytes(grin), {b, a}}), {"zz"}, std::nullopt, {"a", "", "", "", "", grin + "b", "a"}},
      // The run reads as the emoji at its fourth byte, as five U+FFFD once a stray byte follows.
      {"a run that turns invalid", ids({{a}, bytes(grin + "\xFF"), {b}}), {grin + "b"}, std::nullopt,
       {"a", "", "", "", "", "", bad + bad + bad + bad + bad + "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GenerateOptions options;
    options.max_new_tokens = c.ids.size();
    for (const auto& s : c.stops) options.stop.push_back(decode::StopSequence::text(s));
    ProcessorList processors;
    // The stop list is shared between the options and the processor that matches it.
    processors.push_back(std::make_unique<decode::StopSequences>(options.stop));
    auto sampling = ok(new_sampling_state(options, 0));
    std::vector<std::string> pieces;
    const StreamCallback stream = [&](const StreamChunk& chunk) -> std::expected<void, EngineError> {
      pieces.push_back(chunk.text);
      return {};
    };
    // History starts from a one-token prompt, and each id is pushed before `commit_selected_token`
    // sees it.
    std::vector<TokenId> history{1};
    std::optional<FinishReason> finish;
    for (const auto id : c.ids) {
      history.push_back(id);
      finish = ok(commit_selected_token(sampling, history, id, options, processors, decoder, &stream));
      // A finish reason ends the case at that token, so later ids are never committed.
      if (finish) break;
    }
    EXPECT_EQ(finish, c.finish);
    EXPECT_EQ(pieces, c.pieces);
    std::string joined;
    for (const auto& piece : pieces) joined += piece;
    // Streamed pieces must join to exactly the decode of the committed ids and to the accumulated
    // text, whichever case ends the run.
    EXPECT_EQ(joined, ok(decoder.decode_token_ids(sampling.generated_ids)));
    EXPECT_EQ(sampling.text, joined);
  }
}

// A non-empty request list is kept and the model's ids are ignored. An empty list takes the
// model's ids. A fallback is appended unless it is already listed. When no fallback was given, the
// list's first id becomes the fallback.
TEST(EosIds, AddedToTheRequest) {
  struct Case {
    const char* name;
    std::vector<TokenId> list;
    std::optional<TokenId> fallback;
    std::vector<TokenId> model;
    std::vector<TokenId> want_list;
    std::optional<TokenId> want_fallback;
  };
  const Case cases[] = {
      {"a request list stays; its first id is the fallback", {5}, std::nullopt, {2, 3}, {5}, 5},
      {"nothing anywhere", {}, std::nullopt, {}, {}, std::nullopt},
      {"the model's ids fill an empty list", {}, std::nullopt, {2, 3}, {2, 3}, 2},
      {"a fallback joins the list", {2}, 9, {4}, {2, 9}, 9},
      {"a fallback already listed", {9, 2}, 9, {4}, {9, 2}, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GenerateOptions o;
    o.eos_token_ids = c.list;
    o.fallback_eos_token_id = c.fallback;
    decode::add_eos_token_ids(o, c.model);
    EXPECT_EQ(o.eos_token_ids, c.want_list);
    EXPECT_EQ(o.fallback_eos_token_id, c.want_fallback);
    // Calling it twice shows that merging is idempotent, with no duplicated ids.
    decode::add_eos_token_ids(o, c.model);
    EXPECT_EQ(o.eos_token_ids, c.want_list);  // a second call changes nothing
  }
}

}  // namespace
}  // namespace vantro::engine::core::test
