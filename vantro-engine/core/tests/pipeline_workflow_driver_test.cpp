// The authored decoder workflow driven through the real decode core over the fake decoder.
#include <gtest/gtest.h>

#include "core_fakes.hpp"
#include "engine/decode_core/participant.hpp"
#include "pipeline/workflow/driver.hpp"
#include "vantro/metadata/decoder_workflow.hpp"

namespace vantro::engine::workflow {
namespace {

using namespace core;
using namespace core::test;
namespace md = metadata;

// Wires the fake graph, KV, scheduler and tokenizer into one decode context. Its target
// participant is built over the fake graph's ports, with a runner factory that returns a new
// FakeRunner.
struct DecoderRig {
  DecoderRig() {
    // The factory ignores both of its arguments; the generic decode path runs over the fake
    // graph's own ports.
    state.target = ok(build_decoder_participant(graph, DecodePath{DecodePath::Generic{}}, graph.ports(), std::nullopt,
                                                1 << 20,
                                                [](std::optional<std::uint64_t>, bool)
                                                    -> std::expected<std::unique_ptr<DecodeRunner>, EngineError> {
                                                  return std::make_unique<FakeRunner>();
                                                }));
    // Greedy selection makes each step the argmax, which is what reference() reproduces.
    options.greedy = true;
  }
  FakeGraph graph{FakeGraphOptions{}};
  FakeKv kv;
  FakeScheduler scheduler;
  FakeTokenizer tokenizer;
  DecoderState state;
  // Declared after the members it is built from. Members initialize in declaration order, so
  // graph, kv, scheduler and state exist before the context is constructed.
  DecodeContext context{graph, kv, scheduler, state, nullptr, 7};
  GenerateOptions options;
  ProcessorList processors;
  SamplingState sampling;
};

// Authors a workflow from a minimal ABI, input_ids in and logits out, with no KV. An authoring
// error is thrown with its text, and a setup error fails through ok().
std::unique_ptr<WorkflowPipeline> authored_pipeline(std::optional<std::uint64_t> max_length = std::nullopt) {
  md::DecoderAbi abi;
  abi.token_input = "input_ids";
  abi.logits_output = "logits";
  md::DecoderAuthoringContext context;
  context.max_length = max_length;
  auto spec = md::author_decoder_workflow(abi, "model.onnx", context);
  if (!spec) throw std::runtime_error(spec.error().text());
  return ok(setup_workflow_pipeline(std::move(*spec)));
}

// Greedy reference: appends model_argmax of the growing context n times. History {1, 2, 3} with n
// = 5 gives the five tokens that each case below takes a prefix of.
std::vector<TokenId> reference(std::vector<TokenId> history, std::size_t n) {
  std::vector<std::int64_t> context(history.begin(), history.end());
  std::vector<TokenId> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(model_argmax(context));
    context.push_back(out.back());
  }
  return out;
}

TEST(WorkflowDriverDecodeCore, AuthoredWorkflowGeneratesTheReferenceAndStreamsAfterCommit) {
  struct Case {
    const char* name;
    std::uint64_t max_new_tokens;
    bool eos_second;
    std::size_t generated;
    FinishReason finish;
  };
  // Each case expects a prefix of these five tokens: all five, the first two, or none.
  const auto expected = reference({1, 2, 3}, 5);
  const Case cases[] = {
      {"the bound ends the loop", 5, false, 5, FinishReason{FinishReason::Kind::MaxTokens}},
      {"an end-of-sequence token ends it", 5, true, 2, FinishReason{FinishReason::Kind::EosToken}},
      {"a zero bound generates nothing", 0, false, 0, FinishReason{FinishReason::Kind::MaxTokens}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipeline = authored_pipeline();
    DecoderRig rig;
    rig.state.tokens = {1, 2, 3};
    rig.options.max_new_tokens = c.max_new_tokens;
    // Making the second expected token an end-of-sequence id stops generation right after it. That
    // token is still returned and counted, so 2 are generated.
    if (c.eos_second) rig.options.eos_token_ids = {expected[1]};
    // The sampling state is built after the options are final for the case, max_new_tokens and eos
    // ids included.
    rig.sampling = ok(new_sampling_state(rig.options, 0));
    std::vector<TokenId> streamed;
    std::vector<std::uint64_t> committed_passes;
    std::optional<FinishReason> last_finish;
    StreamCallback stream = [&](const StreamChunk& chunk) -> std::expected<void, EngineError> {
      streamed.push_back(chunk.token_id);
      // Records how many passes had been committed when each chunk arrived.
      committed_passes.push_back((*pipeline->state.pass_statistics.read().value()).pass_count);
      if (chunk.finish) last_finish = chunk.finish;
      return {};
    };
    const std::vector<TokenId> prompt{1, 2, 3};
    auto result = generate_with_decode_core(*pipeline, rig.context, rig.sampling, prompt,
                                            DecoderRequest{std::nullopt, rig.options, rig.processors, rig.tokenizer},
                                            nullptr, stream);
    ASSERT_TRUE(result) << text_of(result.error());
    const std::vector<TokenId> want(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(c.generated));
    EXPECT_EQ(result->token_ids, want);
    EXPECT_EQ(result->finish_reason, c.finish);
    EXPECT_EQ(streamed, want);
    // commit_only: every token reached the caller after the turn committed
    for (const auto pass : committed_passes) EXPECT_EQ(pass, 1u);
    // The last chunk carries the same finish reason as the result; when nothing is generated, no
    // chunk arrives.
    if (c.generated > 0) EXPECT_EQ(last_finish, c.finish);
  }
}

// A forward failure from the fake graph aborts the turn: the error text carries the graph's
// message, nothing is streamed and no pass is committed.
TEST(WorkflowDriverDecodeCore, AFailingForwardPassAbortsTheTurn) {
  auto pipeline = authored_pipeline();
  DecoderRig rig;
  rig.state.tokens = {1, 2, 3};
  rig.options.max_new_tokens = 4;
  rig.sampling = ok(new_sampling_state(rig.options, 0));
  rig.graph.fail_with = "device lost";
  const std::vector<TokenId> prompt{1, 2, 3};
  std::vector<TokenId> streamed;
  StreamCallback stream = [&](const StreamChunk& chunk) -> std::expected<void, EngineError> {
    streamed.push_back(chunk.token_id);
    return {};
  };
  auto result = generate_with_decode_core(*pipeline, rig.context, rig.sampling, prompt,
                                          DecoderRequest{std::nullopt, rig.options, rig.processors, rig.tokenizer},
                                          nullptr, stream);
  ASSERT_FALSE(result);
  EXPECT_NE(text_of(result.error()).find("device lost"), std::string::npos);
  EXPECT_TRUE(streamed.empty());  // nothing reached the caller before a commit
  // Zero committed passes: the failed turn is not counted.
  EXPECT_EQ((*pipeline->state.pass_statistics.read().value()).pass_count, 0u);
}

}  // namespace
}  // namespace vantro::engine::workflow

namespace vantro::engine::workflow {
namespace {

// validate_generation_loop accepts the authored workflow both with and without KV. Each case then
// breaks one property of a copy of the KV-authored spec and expects the exact refusal.
TEST(WorkflowGenerationLoop, ValidationNamesWhatTheLoopLacks) {
  md::DecoderAbi abi;
  abi.token_input = "input_ids";
  abi.logits_output = "logits";
  abi.kv_inputs = std::vector<std::string>{"past_key_values.0.key", "past_key_values.0.value"};
  abi.kv_outputs = std::vector<std::string>{"present.0.key", "present.0.value"};
  auto authored = md::author_decoder_workflow(abi, "model.onnx", md::DecoderAuthoringContext{});
  ASSERT_TRUE(authored) << authored.error().text();
  EXPECT_TRUE(validate_generation_loop(*authored));
  // A decoder without KV or recurrent state has no state service to name, so no serving contract.
  md::DecoderAbi stateless = abi;
  // Dropping both KV lists authors a workflow with no serving contract, which still validates.
  stateless.kv_inputs.reset();
  stateless.kv_outputs.reset();
  auto plain = md::author_decoder_workflow(stateless, "model.onnx", md::DecoderAuthoringContext{});
  ASSERT_TRUE(plain) << plain.error().text();
  ASSERT_FALSE(plain->serving);
  EXPECT_TRUE(validate_generation_loop(*plain));
  struct Case {
    const char* name;
    std::function<void(md::WorkflowSpecWire&)> edit;
    std::string error;
  };
  // The edits rely on the authored layout: the loop is steps[0], its steps[1] is the token policy
  // (inserting a copy makes two), and its last step emits 'tokens'.
  const Case cases[] = {
      {"no serving", [](md::WorkflowSpecWire& s) { s.serving.reset(); },
       "this workflow declares a generation loop but no serving contract, so nothing names the cell its liveness predicate reads"},
      {"two policies",
       [](md::WorkflowSpecWire& s) {
         auto& loop = std::get<md::LoopStep>(s.steps[0]);
         loop.steps.insert(loop.steps.begin() + 1, loop.steps[1]);
       },
       "the generation loop applies 2 token policies, so nothing would select or stop exactly once per iteration"},
      {"no token emit",
       [](md::WorkflowSpecWire& s) { std::get<md::LoopStep>(s.steps[0]).steps.pop_back(); },
       "the generation loop never emits 'tokens', so it would decode without producing the token stream the caller reads"},
      {"unbounded by an input",
       [](md::WorkflowSpecWire& s) { std::get<md::LoopStep>(s.steps[0]).max_iterations = "limit"; },
       "this workflow's loop is bounded by 'limit', which it does not declare as an input; the runtime bounds generation "
       "by the request's max_new_tokens and cannot honour a bound it cannot see"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied per case so that edits do not accumulate across cases.
    auto spec = *authored;
    c.edit(spec);
    auto r = validate_generation_loop(spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), c.error);
  }
}

}  // namespace
}  // namespace vantro::engine::workflow
