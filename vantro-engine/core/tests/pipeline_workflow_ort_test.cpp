// The authored decoder workflow over the tiny fixture decoders: the decode core runs the real ONNX
// Runtime sessions as the workflow's hosted decoder and token policy.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "core_fakes.hpp"
#include "engine/decode_core/participant.hpp"
#include "pipeline/workflow/driver.hpp"
#include "pipeline/workflow/interpreter.hpp"
#include "pipeline/workflow/turn.hpp"
#include "vantro/metadata/decoder_workflow.hpp"
#include "contracts.hpp"

namespace vantro::engine::workflow {
namespace {

using namespace core;
using namespace core::test;
namespace md = metadata;
using test_contracts::contract;

// Layer count of the tiny-kv fixture, used both by the reference formula and to name its KV ports.
constexpr int kLayers = 2;

// Closed-form next token for the tiny KV decoder, checked against the real session below. Each
// position j adds (j + 1) times a per-layer sum, and the total is taken mod 16. For {2, 5, 7}, the
// rows are 11, 23 and 32, weighted to 11 + 46 + 96 = 153, and 153 mod 16 = 9.
TokenId reference_next(const std::vector<TokenId>& context) {
  double total = 0.0;
  for (std::size_t j = 0; j < context.size(); ++j) {
    double row = 0.0;
    for (int layer = 0; layer < kLayers; ++layer) {
      row += (layer + 1) * ((static_cast<double>(context[j]) + layer) + (static_cast<double>(j) + 1));
    }
    total += static_cast<double>(j + 1) * row;
  }
  // Results fall in 0-15, and 0 is the eos id that run() sets.
  return static_cast<TokenId>(std::fmod(total, 16));
}

// Opens <fixtures>/<name>/model.onnx with the default session config.
OrtGraphSession open(const std::string& name) {
  const auto model = std::filesystem::path(VANTRO_FIXTURES_DIR) / name / "model.onnx";
  auto env = ok(ort::OrtEnvironment::acquire("workflow-tests"));
  return OrtGraphSession(ok(ort::Session::create(env, model.string(), ort::default_session_config(runtime_config::RuntimeConfig{}))));
}

// Past and present names per layer, key before value: past_key_values.L.key maps to present.L.key,
// and likewise for value, for both layers.
std::vector<std::pair<std::string, std::string>> kv_pairs() {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int layer = 0; layer < kLayers; ++layer) {
    for (const char* kind : {"key", "value"}) {
      pairs.emplace_back(fmt::format("past_key_values.{}.{}", layer, kind), fmt::format("present.{}.{}", layer, kind));
    }
  }
  return pairs;
}

struct Run {
  std::vector<TokenId> ids;
  FinishReason finish;
  std::string streamed;
};

// Runs one generation over a fixture. The same port names go into the workflow ABI and into the
// DecoderPorts the decode state is built from; eos is token 0, and the streamed chunk texts are
// concatenated.
Run run(const std::string& fixture, bool kv, std::vector<TokenId> prompt, std::uint64_t max_new_tokens) {
  md::DecoderAbi abi;
  abi.token_input = "input_ids";
  abi.attention_mask_input = "attention_mask";
  abi.position_ids_input = "position_ids";
  abi.logits_output = "logits";
  DecoderPorts ports;
  ports.token_input = "input_ids";
  ports.attention_mask_input = "attention_mask";
  ports.position_ids_input = "position_ids";
  ports.logits_output = "logits";
  // With KV, each past/present pair is declared both in the ABI lists and as a port pair, in the
  // same order.
  if (kv) {
    abi.kv_inputs.emplace();
    abi.kv_outputs.emplace();
    for (const auto& [in, out] : kv_pairs()) {
      abi.kv_inputs->push_back(in);
      abi.kv_outputs->push_back(out);
      ports.kv_pairs.emplace_back(in, out);
    }
  }
  auto spec = md::author_decoder_workflow(abi, "model.onnx", md::DecoderAuthoringContext{});
  if (!spec) throw std::runtime_error(spec.error().text());
  auto pipeline = ok(setup_workflow_pipeline(std::move(*spec)));

  auto session = open(fixture);
  // FakeKv stands in for the paged cache while the session itself is real.
  FakeKv cache;
  FakeScheduler scheduler;
  FakeTokenizer tokenizer;
  DecoderState state;
  state.target = ok(build_decode_state(session, ports, std::nullopt, 1 << 20));
  state.tokens = prompt;
  DecodeContext context{session, cache, scheduler, state, nullptr, 1};
  GenerateOptions options;
  // Token 0 ends generation, which is how the no-KV fixture stops before the 32-token bound.
  options.eos_token_ids = {0};
  options.max_new_tokens = max_new_tokens;
  ProcessorList processors;
  auto sampling = ok(new_sampling_state(options, 0));
  Run out;
  StreamCallback stream = [&](const StreamChunk& chunk) -> std::expected<void, EngineError> {
    out.streamed += chunk.text;
    return {};
  };
  auto result = ok(generate_with_decode_core(*pipeline, context, sampling, prompt,
                                             DecoderRequest{std::nullopt, options, processors, tokenizer}, nullptr, stream));
  out.ids = result.token_ids;
  out.finish = result.finish_reason;
  return out;
}

// From prompt {2, 3} the fixture emits 4 through 15 and then 0. That is 13 tokens, ending on eos
// well under the bound of 32, and each streamed text is "<id>".
TEST(WorkflowOrt, TinyDecoderWithoutKvCountsUpToEos) {
  const auto r = run("tiny-nokv", false, {2, 3}, 32);
  std::vector<TokenId> expected;
  for (TokenId t = 4; t < 16; ++t) expected.push_back(t);
  expected.push_back(0);
  EXPECT_EQ(r.ids, expected);
  EXPECT_EQ(r.finish, FinishReason{FinishReason::Kind::EosToken});
  std::string texts;
  for (const auto id : expected) texts += fmt::format("<{}>", id);
  EXPECT_EQ(r.streamed, texts);
}

// The reference is applied only for as many tokens as were generated, feeding each expected token
// back in; generation may stop early only on eos.
TEST(WorkflowOrt, TinyDecoderWithKvMatchesTheReference) {
  const std::vector<TokenId> prompt{2, 5, 7};
  const auto r = run("tiny-kv", true, prompt, 6);
  std::vector<TokenId> context = prompt;
  std::vector<TokenId> expected;
  // For example, the first expected token for {2, 5, 7} is 9.
  for (std::size_t i = 0; i < r.ids.size(); ++i) {
    expected.push_back(reference_next(context));
    context.push_back(expected.back());
  }
  ASSERT_FALSE(r.ids.empty());
  EXPECT_EQ(r.ids, expected);
  // Fewer than six tokens means generation stopped on eos rather than on the bound.
  if (r.ids.size() < 6) EXPECT_EQ(r.finish, FinishReason{FinishReason::Kind::EosToken});
}

// A component that no host serves runs its own ONNX artifact; its outputs are checked against the
// declared port contracts.
// The pipeline's root step over `env`, without a host.
std::expected<void, EngineError> run_root(WorkflowPipeline& pipeline, ValueEnv& env) {
  // Every table starts empty except the value env, so the step reads only the values in env and
  // writes its outputs back into it.
  SymbolBindings symbols;
  ExemptSymbols exempt;
  InstanceCounters counters;
  CarryBindings carries;
  ComponentOverrides overrides;
  PassRecord record;
  PassTables tables{&env, &symbols, &exempt, 1, &counters, &carries, &overrides, nullptr, &record, nullptr, nullptr};
  return execute_workflow_step(pipeline, pipeline.plan.root, tables);
}

// "gather" runs the tiny decoder over the values "ids", "mask" and "pos" into "out.logits".
std::unique_ptr<WorkflowPipeline> gather_pipeline(md::WorkflowSpecWire spec, md::WorkflowComponent gather) {
  // Adds "gather" and one invoke step binding its ports to values, then loads each component's
  // ONNX session from the fixtures directory so the component can run.
  spec.components["gather"] = std::move(gather);
  spec.steps.push_back(md::InvokeStep{
      "gather", {{"input_ids", "ids"}, {"attention_mask", "mask"}, {"position_ids", "pos"}}, {{"logits", "out.logits"}}});
  auto pipeline = ok(setup_workflow_pipeline(std::move(spec)));
  ok(load_component_sessions(*pipeline, VANTRO_FIXTURES_DIR, ort::default_session_config(runtime_config::RuntimeConfig{})));
  return pipeline;
}

// `rows` copies of the prompt [3, 15].
ValueEnv gather_inputs(std::int64_t rows) {
  // Row-major: each row appends [3, 15] to ids, [1, 1] to the mask and [0, 1] to positions, giving
  // [rows, 2] tensors.
  std::vector<std::int64_t> ids, mask, pos;
  for (std::int64_t r = 0; r < rows; ++r) {
    ids.insert(ids.end(), {3, 15});
    mask.insert(mask.end(), {1, 1});
    pos.insert(pos.end(), {0, 1});
  }
  ValueEnv env;
  env.insert("ids", ok(ort::OrtTensor::from_vec_i64(ids, {rows, 2})));
  env.insert("mask", ok(ort::OrtTensor::from_vec_i64(mask, {rows, 2})));
  env.insert("pos", ok(ort::OrtTensor::from_vec_i64(pos, {rows, 2})));
  return env;
}

// Runs the tiny no-KV model directly on one row. The logits contract either holds or fails on axis
// 2, whose real size is 16.
TEST(WorkflowOrt, UnhostedComponentRunsItsSession) {
  struct Case {
    const char* name;
    md::TensorContract logits;
    std::string error;
  };
  const Case cases[] = {
      {"declared contract holds", contract("float32", {std::string("b"), std::string("s"), std::uint64_t{16}}), ""},
      {"declared contract broken", contract("float32", {std::string("b"), std::string("s"), std::uint64_t{15}}),
       "workflow value 'out.logits' axis 2 is 16, expected 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    md::WorkflowSpecWire spec;
    md::WorkflowComponent gather;
    gather.implementation = md::OnnxImplementation{"tiny-nokv/model.onnx"};
    // Only the logits output gets a contract: batch and sequence are symbolic and the vocabulary
    // is fixed at 16.
    gather.ports.outputs["logits"] = c.logits;
    auto pipeline = gather_pipeline(std::move(spec), std::move(gather));
    ValueEnv env = gather_inputs(1);
    auto r = run_root(*pipeline, env);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << text_of(r.error());
      const auto logits = ok(env.get("out.logits")->to_vec_f32());
      // One row of two positions over 16 logits: 1 * 2 * 16 = 32.
      ASSERT_EQ(logits.size(), 32u);
      EXPECT_EQ(logits[4], 1.0f);       // token 3 scores 4
      EXPECT_EQ(logits[16 + 0], 1.0f);  // token 15 scores 0
      EXPECT_EQ(logits[3], -1.0f);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(text_of(r.error()), c.error);
      // A contract violation binds no output.
      EXPECT_FALSE(env.contains("out.logits"));
    }
  }
}

// Batch admission brackets an ONNX invocation: the inputs' request count must fit the component's
// capacity before the run, and the outputs must carry the same count after it. A refused
// invocation binds none of its outputs.
TEST(WorkflowOrt, OnnxInvocationIsAdmittedAsABatch) {
  // An int64 [b, s] contract with the case's batch layout.
  auto tensor = [](md::BatchLayout layout) {
    return contract("int64", {std::string("b"), std::string("s")}, std::move(layout));
  };
  struct Case {
    const char* name;
    std::int64_t rows;
    md::BatchLayout logits_layout;
    std::string error;
  };
  // Logits come out as [1, 2, 16]. RequestAligned{0} reads the request count from axis 0 (1,
  // matching the inputs), while RequestAligned{1} reads it from axis 1 (2, not matching). Two
  // input rows mean two requests, which are refused without a batch_capacity.
  const Case cases[] = {
      {"one request", 1, md::SharedLayout{}, ""},
      {"outputs keep the request count", 1, md::RequestAligned{0}, ""},
      {"two requests without capacity", 2, md::SharedLayout{},
       "component 'gather' carries 2 requests but declares no batch_capacity; absence permits exactly one request per "
       "invocation"},
      {"outputs carry another count", 1, md::RequestAligned{1},
       "component 'gather' inputs disagree on logical request count: '<inputs>' carries 1, while 'logits' carries 2; "
       "refusing a batch that could leak one request's values into another"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    md::WorkflowSpecWire spec;
    md::WorkflowComponent gather;
    gather.implementation = md::OnnxImplementation{"tiny-nokv/model.onnx"};
    // Aligning input_ids on axis 0 makes each input row one request, so gather_inputs(rows) sets
    // the count.
    gather.ports.inputs["input_ids"] = tensor(md::RequestAligned{0});
    md::TensorContract logits;
    logits.dtype = "float32";
    logits.shape = {std::string("b"), std::string("s"), std::uint64_t{16}};
    logits.batch_layout = c.logits_layout;
    gather.ports.outputs["logits"] = logits;
    auto pipeline = gather_pipeline(std::move(spec), std::move(gather));
    ValueEnv env = gather_inputs(c.rows);
    auto r = run_root(*pipeline, env);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << text_of(r.error());
      EXPECT_TRUE(env.contains("out.logits"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(text_of(r.error()), c.error);
      EXPECT_FALSE(env.contains("out.logits"));
    }
  }
}

// An application override runs another declared component in the overridden one's place, each
// invoked port reaching the replacement's port of the same semantic port. "embed" computes
// tanh(X * scale) and "head" relu(X + bias): the semantic port "param" is "scale" on one, "bias" on
// the other.
TEST(WorkflowOrt, ComponentOverridesRemapRenamedPortsThroughATurn) {
  // Two contracts: a [b, 8] row tensor for X and Y, and an [8] vector for the parameter port.
  const auto rows = contract("float32", {std::string("b"), std::uint64_t{8}});
  const auto vec = contract("float32", {std::uint64_t{8}});
  // Builds an elementwise island_chain component whose parameter port is named by param. Its
  // semantic contract ABI maps semantic names to its own port names, and it is marked
  // application-overridable.
  auto component = [&](const char* model, const char* param, md::StringMap abi) {
    md::WorkflowComponent c;
    c.implementation = md::OnnxImplementation{fmt::format("island_chain/{}.onnx", model)};
    c.ports.inputs = {{"X", rows}, {param, vec}};
    c.ports.outputs = {{"Y", rows}};
    c.contract = md::ComponentContract{"test.elementwise", "1", md::EquivalenceClass::Semantic, std::move(abi), {}};
    c.application_overridable = true;
    return c;
  };
  // Declares both application inputs x and s and invokes only "embed"; "head" can run only through
  // an override.
  auto workflow = [&](md::StringMap embed_abi, md::StringMap head_abi) {
    md::WorkflowSpecWire spec;
    for (const auto& [name, contract] : {std::pair{"x", rows}, std::pair{"s", vec}}) {
      md::WorkflowInput input;
      input.contract = contract;
      input.role = md::OpaqueRole{};
      input.source = md::ApplicationSource{name};
      spec.inputs[name] = input;
    }
    spec.components["embed"] = component("embed", "scale", std::move(embed_abi));
    spec.components["head"] = component("head", "bias", std::move(head_abi));
    spec.steps.push_back(md::InvokeStep{"embed", {{"X", "x"}, {"scale", "s"}}, {{"Y", "y"}}});
    return spec;
  };
  // Both full ABIs map x to X and y to Y, and param to their own parameter port.
  const md::StringMap embed_abi{{"x", "X"}, {"param", "scale"}, {"y", "Y"}};
  const md::StringMap head_abi{{"x", "X"}, {"param", "bias"}, {"y", "Y"}};
  const std::vector<float> x{0.5f, -1.0f, 2.0f, 0.0f, 1.0f, -2.0f, 0.25f, 3.0f};
  const std::vector<float> s{1.0f, 2.0f, -0.5f, 4.0f, -3.0f, 0.5f, 2.0f, -4.0f};
  std::vector<float> embedded, headed;
  // Expected outputs, computed elementwise: tanh(x * s) for embed and max(x + s, 0) for head.
  for (std::size_t i = 0; i < x.size(); ++i) {
    embedded.push_back(std::tanh(x[i] * s[i]));
    headed.push_back(std::max(x[i] + s[i], 0.0f));
  }
  struct Case {
    const char* name;
    md::WorkflowSpecWire spec;
    std::optional<std::string> replacement;
    std::vector<float> y;  // empty: the turn fails
    std::string error;     // and where: "prepare:" or "turn:"
  };
  // The coverage check on invoked ports fires only with an override: the same spec without one
  // runs embed normally. A replacement lacking the semantic param port is refused at prepare,
  // before any turn.
  const Case cases[] = {
      {"no override", workflow(embed_abi, head_abi), std::nullopt, embedded, ""},
      {"renamed port", workflow(embed_abi, head_abi), "head", headed, ""},
      {"a component replacing itself", workflow(embed_abi, head_abi), "embed", embedded, ""},
      {"bound port outside the semantic ABI", workflow({{"x", "X"}, {"y", "Y"}}, {{"x", "X"}, {"y", "Y"}}), "head", {},
       "turn:overridable component 'embed' invoked port 'scale' is not covered by its semantic contract ABI"},
      {"the ABI is not only checked for overrides", workflow({{"x", "X"}, {"y", "Y"}}, {{"x", "X"}, {"y", "Y"}}),
       std::nullopt, embedded, ""},
      {"replacement without every semantic port", workflow(embed_abi, {{"x", "X"}, {"y", "Y"}}), "head", {},
       "prepare:replacement component 'head' does not implement the complete semantic port ABI of 'embed'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipeline = ok(setup_workflow_pipeline(c.spec));
    ok(load_component_sessions(*pipeline, VANTRO_FIXTURES_DIR, ort::default_session_config(runtime_config::RuntimeConfig{})));
    // One-token prompt; the invoked step reads x and s from the supplied application values.
    auto context = new_pass_context(WorkflowRequest{PromptTokenIds{{1}}, GenerateOptions{}, std::nullopt});
    context.supplied.emplace("x", ok(ort::OrtTensor::from_vec_f32(x, {1, 8})));
    context.supplied.emplace("s", ok(ort::OrtTensor::from_vec_f32(s, {8})));
    if (c.replacement) context.component_overrides.emplace("embed", *c.replacement);
    auto pass = prepare_pass(*pipeline, std::move(context), {});
    if (!pass) {
      EXPECT_EQ("prepare:" + text_of(pass.error()), c.error);
      continue;
    }
    auto turn = execute_workflow_turn(*pipeline, std::move(*pass), nullptr);
    if (!turn) {
      EXPECT_EQ("turn:" + text_of(turn.error()), c.error);
      // A failed turn commits no pass.
      EXPECT_EQ((*pipeline->state.pass_statistics.read().value()).pass_count, 0u);
      continue;
    }
    ASSERT_TRUE(c.error.empty());
    const auto y = ok(turn->env.get("y")->to_vec_f32());
    ASSERT_EQ(y.size(), c.y.size());
    // The tolerance allows for float differences between the session's tanh and relu and the
    // values computed here.
    for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], c.y[i], 1e-6f) << i;
  }
}

}  // namespace
}  // namespace vantro::engine::workflow
