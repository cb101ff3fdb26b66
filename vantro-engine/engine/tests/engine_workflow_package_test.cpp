// An engine loaded from a generating package of three ONNX components (tests/fixtures/
// workflow_package.py) through the public load path: greedy ids equal ONNX Runtime's Python loop
// over the same models, requests keep being admitted, and broken packages fail with their texts.
// Also the small rules of pipeline generation: session numbers, scheduler admission, EOS ids, the
// refusal of a generation control no driver honours, and the request's tool-call policy.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "test_files.hpp"
#include "core_fakes.hpp"
#include "engine/engine_state.hpp"
#include "engine/errors/session_errors.hpp"
#include "engine/generate/pipeline_generate.hpp"
#include "engine/load/workflow_engine.hpp"
#include "tool_policy_cases.hpp"
#include "word_tokenizer.hpp"
#include "vantro/document/json.hpp"
#include "vantro/engine/engine.hpp"
#include "vantro/runtime_config/runtime_config.hpp"
#include "requests.hpp"

namespace vantro::engine {
namespace {

using test_files::read_file;
using test_files::write_file;
using test_files::PackageCopy;

using core::test::ok;
namespace fs = std::filesystem;
namespace pg = pipeline_generation;

// The tests that only read the package load it from here in place; the broken-package cases edit a
// PackageCopy instead, so the shared directory is never changed.
fs::path package_dir() { return fs::path(VANTRO_FIXTURES_DIR) / "workflow-package"; }

// One greedy run read from the expected-results document: the prompt ids, the token budget, the
// ids the run produced and how it ended.
struct ExpectedCase {
  std::string name;
  std::vector<TokenId> prompt;
  std::uint64_t max_new_tokens = 0;
  std::vector<TokenId> ids;
  FinishReason finish;
};

// The greedy runs the fixture script computed with onnxruntime.
std::vector<ExpectedCase> expected_cases() {
  // The parsed value borrows from the text, so the text outlives it.
  const auto text = read_file(fs::path(VANTRO_FIXTURES_DIR) / "workflow-package-expected.json");
  // A document that does not parse throws with the file's name, so every test that needs the cases
  // fails at this point with that text.
  auto parsed = document::parse_json(text);
  if (!parsed) throw std::runtime_error("workflow-package-expected.json does not parse");
  const auto tree = document::to_value_tree(*parsed);
  // Reads each JSON number as a u64 and narrows it to TokenId, so an array [11, 4] becomes the ids
  // {11, 4}.
  auto ids_of = [](const document::JsonValue& v) {
    std::vector<TokenId> ids;
    for (const auto& id : v.as_array()) ids.push_back(static_cast<TokenId>(id.as_u64()));
    return ids;
  };
  std::vector<ExpectedCase> cases;
  // The cases keep the document's order; the tests below rely on it when they take front() or
  // back().
  for (const auto& c : tree.find("cases")->as_array()) {
    ExpectedCase e;
    e.name = c.find("name")->as_string();
    e.prompt = ids_of(*c.find("prompt"));
    e.max_new_tokens = c.find("max_new_tokens")->as_u64();
    e.ids = ids_of(*c.find("ids"));
    // Only the exact string "eos_token" maps to EosToken; any other finish text is read as
    // MaxTokens.
    e.finish = c.find("finish")->as_string() == "eos_token" ? FinishReason{FinishReason::Kind::EosToken}
                                                             : FinishReason{FinishReason::Kind::MaxTokens};
    cases.push_back(std::move(e));
  }
  return cases;
}

using test_requests::token_request;

// Throws the load error's text rather than returning an empty engine, so a package that does not
// load fails the test at the load with its own message.
Engine load_package(const fs::path& dir, EngineConfig config = {}) {
  auto engine = Engine::load(dir, std::move(config));
  if (!engine) throw std::runtime_error(engine.error().to_string());
  return std::move(*engine);
}

TEST(WorkflowPackageEngine, GreedyIdsEqualOnnxRuntimeComponentByComponent) {
  auto engine = load_package(package_dir());
  const auto cases = expected_cases();
  // The document is expected to hold exactly three runs; a regenerated document with a different
  // count is caught here before any comparison.
  ASSERT_EQ(cases.size(), 3u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases run on one engine, one after another, so the later cases also check that an
    // earlier request leaves no state that changes the next one's ids.
    auto result = engine.generate(token_request(c.prompt, c.max_new_tokens));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->token_ids, c.ids);
    EXPECT_EQ(result->finish_reason, c.finish);
    // The text is the package tokenizer's decoding of the ids.
    EXPECT_EQ(ok(engine.tokenize(result->text)), c.ids) << result->text;
  }
}

TEST(WorkflowPackageEngine, TextPromptsAndStreamsGiveTheSameTokens) {
  auto engine = load_package(package_dir());
  const auto c = expected_cases().front();
  std::string prompt;
  // Writes each id as the word "w<id>", separated by spaces; for example, ids {11, 4} become "w11
  // w4". The test therefore holds only while the package tokenizer reads "w<id>" back as that id.
  for (auto id : c.prompt) prompt += (prompt.empty() ? "w" : " w") + std::to_string(id);
  GenerateRequest request;
  request.prompt = PromptText{prompt};
  request.options.max_new_tokens = c.max_new_tokens;
  std::vector<TokenId> streamed;
  std::vector<std::optional<FinishReason>> finishes;
  // Records every event. Returning an empty success lets generation continue to the next token.
  auto result = engine.generate_stream(std::move(request), [&](const StreamEvent& e) -> std::expected<void, EngineError> {
    streamed.push_back(e.token_id);
    finishes.push_back(e.finish_reason);
    return {};
  });
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->token_ids, c.ids);
  EXPECT_EQ(streamed, c.ids);
  // Only the last event carries a finish reason; every earlier event must carry none. An empty
  // stream would make the back() below meaningless.
  ASSERT_FALSE(finishes.empty());
  EXPECT_EQ(finishes.back(), std::optional<FinishReason>(c.finish));
  for (std::size_t i = 0; i + 1 < finishes.size(); ++i) EXPECT_FALSE(finishes[i]);

  // A failing stream callback fails the request; the engine still serves the next one.
  GenerateRequest failing = token_request(c.prompt, c.max_new_tokens);
  // Fails on the first event, so the request stops after at most one token.
  auto refused = engine.generate_stream(std::move(failing), [](const StreamEvent&) -> std::expected<void, EngineError> {
    return std::unexpected(EngineError::message("caller went away"));
  });
  ASSERT_FALSE(refused);
  // The callback's error comes back with its text unchanged; no engine context is added to it.
  EXPECT_EQ(refused.error().to_string(), "caller went away");
  // A later request on the same engine still yields the same ids as before, so the refused stream
  // released whatever it held.
  EXPECT_EQ(ok(engine.generate(token_request(c.prompt, c.max_new_tokens))).token_ids, c.ids);
}

// Every request finishes its scheduler sequence, failed ones included: more requests than the
// batch limit (32) run one after another.
TEST(WorkflowPackageEngine, RequestsNeverHoldTheirAdmission) {
  auto engine = load_package(package_dir());
  const auto c = expected_cases().back();
  // Forty requests alternate between good and bad. Together they exceed the limit of 32, so any
  // request that kept its admission would make a later one fail.
  for (int i = 0; i < 40; ++i) {
    if (i % 2 == 1) {
      GenerateRequest bad;
      // An empty list of prompt tokens makes the request fail; the test only checks that it fails,
      // not the text.
      bad.prompt = PromptTokens{{}};
      bad.options.max_new_tokens = 2;
      EXPECT_FALSE(engine.generate(std::move(bad)));
      continue;
    }
    auto result = engine.generate(token_request(c.prompt, c.max_new_tokens));
    ASSERT_TRUE(result) << "request " << i << ": " << result.error().to_string();
    EXPECT_EQ(result->token_ids, c.ids);
  }
}

// Each case makes one change to a fresh copy of the package or to the config, then expects the
// exact text of the load error.
TEST(WorkflowPackageEngine, BrokenPackagesFailWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(PackageCopy&, EngineConfig&)> change;
    std::string error;  // "{dir}" stands for the copy's directory
  };
  const Case cases[] = {
      {"native backend",
       [](PackageCopy&, EngineConfig& c) { c.decode_backend = EngineDecodeBackend::Native; },
       "pipeline.workflow native execution needs the native decoder backend, which this build was compiled without; "
       "rebuild with native decoder support (the native CPU decode path or the native CUDA execution provider), or "
       "select the ORT backend (decode_backend = EngineDecodeBackend::Ort / VANTRO_BACKEND=ort)."},
      {"page size zero", [](PackageCopy&, EngineConfig& c) { c.page_size = 0; },
       "KV page_size must be greater than zero; set EngineConfig::page_size to the number of tokens per KV page"},
      {"adapter ABI not built in",
       [](PackageCopy& p, EngineConfig&) {
         // Inserts a component named telemetry, declared as an adapter of ABI vantro.telemetry
         // version 2, at the head of the components object.
         p.edit_metadata("\"components\": {",
                         "\"components\": {\"telemetry\": {\"implementation\": {\"kind\": \"adapter\", \"abi\": "
                         "\"vantro.telemetry\", \"version\": \"2\"}},");
         // The manifest pins the version, so the document validates and the runtime's check speaks.
         p.edit_metadata("\"adapter_abis\": {}", "\"adapter_abis\": {\"vantro.telemetry\": \"2\"}");
       },
       "workflow adapter 'telemetry' requires unsupported ABI vantro.telemetry@2"},
      {"component artifact missing", [](PackageCopy& p, EngineConfig&) { fs::remove(p.dir() / "lm.onnx"); },
       "IO error: workflow ONNX component file not found: {dir}/lm.onnx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for every case keeps one case's edits or deleted files out of the next case.
    PackageCopy copy("case");
    EngineConfig config;
    c.change(copy, config);
    auto engine = Engine::load(copy.dir(), std::move(config));
    ASSERT_FALSE(engine);
    auto want = c.error;
    // Replaces only the first "{dir}", which is five characters long; for example, "{dir}/lm.onnx"
    // becomes the copy's path followed by "/lm.onnx".
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, copy.dir().string());
    EXPECT_EQ(engine.error().to_string(), want);
  }
}

// The name must be ASCII digits with at most one leading '+'. Leading zeros are accepted. The
// largest accepted value is u64's maximum; one more, a minus sign, a sign with no digits, an empty
// name, or whitespace all give no number.
TEST(PipelineGeneration, SessionNamesThatAreNumbers) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"42", 42}, {"+42", 42}, {"042", 42}, {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt}, {"4a2", std::nullopt}, {"-1", std::nullopt}, {"+", std::nullopt},
      {"-", std::nullopt}, {"", std::nullopt}, {" 42", std::nullopt}, {"++1", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(pg::parse_session_number(name), want) << name;
}

TEST(PipelineGeneration, EndOfSequenceIdsByDocumentVersion) {
  // The ids found in the model directory, passed separately from the document.
  const std::vector<TokenId> model_dir{7, 9};
  // The package, tokenizer and special-token records are created only when ids are declared, so an
  // empty list means the document declares no eos_token_id at all.
  auto doc = [](std::optional<std::string> version, std::vector<TokenId> declared) {
    metadata::InferenceMetadata m;
    m.schema_version = std::move(version);
    if (!declared.empty()) {
      m.package.emplace().tokenizer.emplace().special_tokens.emplace().eos_token_id = std::move(declared);
    }
    return m;
  };
  struct Case {
    const char* name;
    metadata::InferenceMetadata doc;
    std::vector<TokenId> want;
  };
  const Case cases[] = {
      {"declared list wins", doc("v1.2", {3}), {3}},
      {"v1.1 takes the model directory's", doc("v1.1", {}), {7, 9}},
      {"no version counts as v1.0", doc(std::nullopt, {}), {7, 9}},
      {"v1.2 adds none", doc("v1.2", {}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ok(pg::request_eos_token_ids(c.doc, model_dir)), c.want);
  }
  // A version string that is not of the form "vX.Y" is an error rather than a fallback, and its
  // text must say something.
  auto bad = pg::request_eos_token_ids(doc("one point two", {}), model_dir);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().to_string().empty());
}

TEST(PipelineGeneration, SchedulerAdmissionIsOurRequestOrAnError) {
  scheduler::SchedulerConfig config;
  // A batch of one, so a second admission has to be refused.
  config.max_batch_size = 1;
  scheduler::Scheduler s(config);
  // The second argument is the session number (the error texts below name it), and the admitted
  // sequence takes that number as its id.
  auto first = ok(pg::admit_to_scheduler(s, 5, 10, 4, true));
  EXPECT_EQ(first.seq_id, 5u);
  // The batch is full: the scheduler's refusal, and nothing left waiting.
  auto full = pg::admit_to_scheduler(s, 6, 10, 4, true);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().to_string(),
            "scheduler admission failed: running batch is full (running 1 sequences, max_batch_size 1); wait for a "
            "running request to finish or raise SchedulerConfig::max_batch_size");
  // The refused request is not left in the waiting queue.
  EXPECT_EQ(s.waiting(), 0u);
  // Frees the only slot so the next part starts with an empty batch.
  s.finish_sequence(5);
  // An older waiting request is admitted instead of ours: both tickets are cancelled.
  const auto older = s.enqueue(8, 1, 1);
  auto other = pg::admit_to_scheduler(s, 9, 10, 4, true);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), fmt::format("scheduler admitted request {} for session 8, expected request {} "
                                                   "for session 9",
                                                   older, older + 1));
  // Both tickets are cancelled: nothing stays waiting and nothing stays running.
  EXPECT_EQ(s.waiting(), 0u);
  EXPECT_EQ(s.running(), 0u);
  // With the queue empty again, the same session is admitted.
  EXPECT_EQ(ok(pg::admit_to_scheduler(s, 9, 10, 4, true)).seq_id, 9u);
}

// The state of an engine loaded from a package, for calls below the public surface.
std::unique_ptr<EngineState> load_state(const fs::path& dir) {
  // Builds the engine state directly through the workflow loader, with the default EngineConfig
  // and the session config from the process runtime config. The tests can then reach the road,
  // metadata, tokenizer and request counter.
  auto state = std::make_unique<EngineState>();
  auto loaded = load::load_workflow_engine(*state, dir, EngineConfig{},
                                           ort::session_config_from_runtime(runtime_config::runtime_config()));
  if (!loaded) throw std::runtime_error(loaded.error().to_string());
  return state;
}

// The third field of the request is left empty; only the prompt ids and the token budget are set.
workflow::PassContext ids_context(std::vector<TokenId> prompt, std::uint64_t max_new_tokens) {
  GenerateOptions options;
  options.max_new_tokens = max_new_tokens;
  return workflow::new_pass_context(
      workflow::WorkflowRequest{workflow::PromptTokenIds{std::move(prompt)}, std::move(options), std::nullopt});
}

// Counts admissions, which tells whether a request reached the scheduler at all.
struct CountingObserver final : pg::PipelineObserver {
  int admitted = 0;
  void on_admitted(const scheduler::Admission&) override { ++admitted; }
};

TEST(PipelineGeneration, GenerationControlIsRefusedWithoutASpeculativeDriver) {
  auto state = load_state(package_dir());
  const auto c = expected_cases().back();
  CountingObserver observer;
  auto context = ids_context(c.prompt, c.max_new_tokens);
  // The context carries a control, which this package's workflow has no speculative driver to
  // honour.
  context.generation_control = std::make_shared<workflow::GenerationControl>();
  auto refused = pg::generate_with_pipeline_callbacks(*state, std::move(context), &observer, nullptr);
  ASSERT_FALSE(refused);
  const auto* typed = refused.error().cause<GenerationControlUnsupported>();
  ASSERT_NE(typed, nullptr) << refused.error().to_string();
  EXPECT_EQ(typed->operation, "Engine::generate_with_pipeline_callbacks");
  EXPECT_EQ(typed->runtime, "a workflow without a specialized speculative driver");
  EXPECT_EQ(refused.error().to_string(),
            "Engine::generate_with_pipeline_callbacks cannot accept request-scoped generation control for a workflow "
            "without a specialized speculative driver; use a cancellation-capable generation path rather than "
            "silently dropping the signal");
  // Refused before admission: no request id spent, nothing admitted, and the same request without
  // the control generates.
  EXPECT_EQ(observer.admitted, 0);
  // The counter did not move, so a refusal spends no request id.
  EXPECT_EQ(state->request_counter, 0u);
  // The same request without the control generates the expected ids and is admitted exactly once.
  auto result = pg::generate_with_pipeline_callbacks(*state, ids_context(c.prompt, c.max_new_tokens), &observer, nullptr);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->token_ids, c.ids);
  EXPECT_EQ(observer.admitted, 1);

  // A stored execution refusal comes before the policy and the control, and stays typed.
  state->workflow_road->admission.value = turns::WorkflowExecutionAdmission::DFlashUnavailable{"2"};
  auto both = ids_context(c.prompt, c.max_new_tokens);
  both.generation_control = std::make_shared<workflow::GenerationControl>();
  both.tool_policy = workflow::ToolCallPolicy::require("");
  auto first = pg::generate_with_pipeline_callbacks(*state, std::move(both), &observer, nullptr);
  ASSERT_FALSE(first);
  const auto* refusal = first.error().cause<WorkflowSessionError>();
  ASSERT_NE(refusal, nullptr) << first.error().to_string();
  EXPECT_EQ(first.error().to_string(), state->workflow_road->admission.unavailability_error()->display());
  // Still one admission: the refused request never reached the scheduler.
  EXPECT_EQ(observer.admitted, 1);
}

// The request's control (the very shared record) and its staged tool-call decoder reach the
// package's speculative driver; a request without a control hands over none.
TEST(PipelineGeneration, ControlAndToolDecoderReachTheSpeculativeDriver) {
  struct Case {
    const char* name;
    fs::path package;
    bool with_control;
    bool observe_tools;
  };
  const Case cases[] = {
      {"candidate tree with a control", fs::path(VANTRO_FIXTURES_DIR) / "tree-package", true, false},
      {"candidate tree without a control", fs::path(VANTRO_FIXTURES_DIR) / "tree-package", false, false},
      {"DFlash with a control and tool observation", package_dir(), true, true},
      {"DFlash without a control", package_dir(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = load_state(c.package);
    auto& road = *state->workflow_road;
    // A candidate-tree package goes through candidate_tree_driver. Every other package goes
    // through dflash_driver, which runs only once dflash_plan is set.
    const bool tree = std::holds_alternative<turns::WorkflowExecutionAdmission::CandidateTree>(road.admission.value);
    if (!tree) road.dflash_plan = true;
    if (c.observe_tools) {
      // Declares the tagged-json v1 protocol so that the observing policy can resolve a staged
      // tool decoder.
      state->metadata.package->tool_protocol = metadata::ToolProtocolDeclaration{"tagged-json", "v1"};
    }
    int calls = 0;
    const workflow::GenerationControl* seen_control = nullptr;
    workflow::StagedToolProtocol* seen_tools = nullptr;
    // Replaces the package's driver and records what it was handed. It returns an empty MaxTokens
    // result, so no model runs.
    pg::PipelineDriver recording = [&](pg::DriverCall& call) -> std::expected<GenerateResult, EngineError> {
      ++calls;
      seen_control = call.context.generation_control.get();
      seen_tools = call.tool_protocol;
      return GenerateResult{FinishReason{FinishReason::Kind::MaxTokens}, "", {}, {}, 0};
    };
    (tree ? road.candidate_tree_driver : road.dflash_driver) = recording;
    auto context = ids_context({1, 2, 3}, 2);
    auto control = c.with_control ? std::make_shared<workflow::GenerationControl>() : nullptr;
    context.generation_control = control;
    if (c.observe_tools) context.tool_policy = workflow::ToolCallPolicy::observe();
    auto result = pg::generate_with_pipeline_callbacks(*state, std::move(context), nullptr, nullptr);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(calls, 1);
    // Pointer equality means the driver got the request's own shared record, not a copy. Without a
    // control, both pointers are null.
    EXPECT_EQ(seen_control, control.get());
    // A tool decoder is handed over only when the request observes tool calls.
    EXPECT_EQ(seen_tools != nullptr, c.observe_tools);
  }
}

// A tokenizer of the fixture's vocabulary whose words for two ids are whole tool-call envelopes:
// the greedy run of prompt [11] (ids 15 15 22) then reads as calls get, get, put.
std::shared_ptr<const lexmint::Tokenizer> envelope_tokenizer() {
  // Ids 15 and 22 read as whole envelopes. Only the first carries the arguments {"k":1}, which
  // expect_tool_policy_outcome checks on the first call.
  return test_files::word_tokenizer(24, {{15, R"(<tool_call>{\"name\":\"get\",\"arguments\":{\"k\":1}}</tool_call>)"},
                                         {22, R"(<tool_call>{\"name\":\"put\",\"arguments\":{}}</tool_call>)"}});
}

// Each shared case gets a freshly loaded state, because the case replaces the package protocol and
// possibly the tokenizer.
TEST(PipelineGeneration, ToolCallPolicyOnTheWorkflowRoad) {
  for (const auto& c : test_files::tool_policy_cases()) {
    SCOPED_TRACE(c.name);
    auto state = load_state(package_dir());
    state->metadata.package->tool_protocol = c.protocol;
    // Without envelopes the default tokenizer reads the same ids as plain words, so no calls are
    // parsed.
    if (c.envelopes) state->tokenizer = envelope_tokenizer();
    CountingObserver observer;
    auto context = ids_context({11}, 3);
    context.tool_policy = c.policy;
    auto result = pg::generate_with_pipeline_callbacks(*state, std::move(context), &observer, nullptr);
    // Prompt [11] with a budget of three yields 15, 15, 22, the ids the shared outcome check
    // expects.
    test_files::expect_tool_policy_outcome(c, result, {15, 15, 22});
  }
}

}  // namespace
}  // namespace vantro::engine
